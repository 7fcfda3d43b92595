// rawclient: the floor for the library's non-blocking calls, gRPC C++ alone
// with its completion queue: the generic stub, one completion queue polled by
// one thread (the main one), one connection made as the library makes it
// (mutual TLS over the Unix socket, the same credentials and channel
// arguments), the same messages encoded and decoded with Protobuf. Output as
// bench/throughput's, for bench/run.sh.
//
//   rawclient unary N SECONDS [POLLERS [shared|own]]
//                                Box.Shutdown with N calls in flight, each
//                                completion starting the next; calls/s and
//                                CPU per call (the whole process). POLLERS
//                                threads poll the queue (default 1); with
//                                "own", each polls a queue of its own and the
//                                calls are dealt out among them
//   rawclient streams N SECONDS  opens N LatestMessage streams that the gateway
//                                holds open, reads the first message of each,
//                                holds them for SECONDS; threads and peak RSS
//
// The certificate folder and the socket come from VLK_BENCH_CERTS and
// VLK_BENCH_SOCKET.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include "common/box.pb.h"
#include "common/message.pb.h"

namespace {

namespace common = velkora::apis::common;
using Clock = std::chrono::steady_clock;

constexpr char kShutdown[] = "/velkora.apis.common.BoxService/Shutdown";
constexpr char kLatestMessage[] = "/velkora.apis.common.MessageService/LatestMessage";

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "rawclient: %s\n", why.c_str());
  std::exit(2);
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) Fail(std::string(name) + " is not set");
  return value;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  if (!in) Fail("cannot read " + path);
  return all.str();
}

// One channel as the library's dial builds it.
std::shared_ptr<grpc::Channel> Dial() {
  const std::string certs = Env("VLK_BENCH_CERTS");
  namespace gx = grpc::experimental;
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      ReadFile(certs + "/box.crt"),
      std::vector<gx::IdentityKeyCertPair>{{ReadFile(certs + "/app.key"), ReadFile(certs + "/app.crt")}});
  gx::TlsChannelCredentialsOptions options;
  options.set_certificate_provider(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  options.set_verify_server_certs(true);
  options.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  options.set_check_call_host(false);
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20000);
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 30 * 60 * 1000);
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  args.SetMaxSendMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("unix://" + Env("VLK_BENCH_SOCKET"), gx::TlsCredentials(options), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20))) Fail("the gateway is not reachable");
  return channel;
}

grpc::ByteBuffer Encode(const google::protobuf::Message& message) {
  std::string bytes;
  if (!message.SerializeToString(&bytes)) Fail("cannot encode " + message.GetTypeName());
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

void Decode(grpc::ByteBuffer* buffer, google::protobuf::Message* message) {
  grpc::ProtoBufferReader reader(buffer);
  if (!reader.status().ok() || !message->ParseFromZeroCopyStream(&reader)) {
    Fail("cannot decode " + message->GetTypeName());
  }
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// One call in flight: its context, reader and buffers, reused for the next
// call once it completes (a context serves one call: it is made anew).
struct Call {
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  grpc::ByteBuffer response;
  grpc::Status status;

  void Start(grpc::GenericStub& stub, grpc::CompletionQueue& cq) {
    const common::ShutdownRequest request;
    context = std::make_unique<grpc::ClientContext>();
    reader = stub.PrepareUnaryCall(context.get(), kShutdown, Encode(request), &cq);
    reader->StartCall();
    reader->Finish(&response, &status, this);
  }
};

// pollers threads poll; with own_queues each has a queue of its own and the
// calls are dealt out among the queues, else all poll the one queue.
int Unary(int in_flight, double seconds, int pollers, bool own_queues) {
  auto channel = Dial();
  grpc::GenericStub stub(channel);
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  for (int i = 0; i < (own_queues ? pollers : 1); ++i) queues.push_back(std::make_unique<grpc::CompletionQueue>());
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  const auto stop = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<Call> calls(static_cast<size_t>(in_flight));
  for (size_t i = 0; i < calls.size(); ++i) calls[i].Start(stub, *queues[i % queues.size()]);
  std::atomic<long> done{0};
  std::vector<std::atomic<int>> running(queues.size());
  for (size_t i = 0; i < calls.size(); ++i) running[i % queues.size()].fetch_add(1);
  auto poll = [&](size_t q) {
    grpc::CompletionQueue& cq = *queues[q];
    void* tag = nullptr;
    bool ok = false;
    while (running[q].load() > 0 && cq.Next(&tag, &ok)) {
      auto* call = static_cast<Call*>(tag);
      if (!ok || !call->status.ok()) Fail("call failed: " + call->status.error_message());
      google::protobuf::Empty reply;
      Decode(&call->response, &reply);
      done.fetch_add(1, std::memory_order_relaxed);
      if (Clock::now() < stop) {
        call->Start(stub, cq);
      } else if (running[q].fetch_sub(1) == 1) {
        cq.Shutdown();
      }
    }
  };
  {
    std::vector<std::jthread> more;
    for (int i = 1; i < pollers; ++i) more.emplace_back(poll, static_cast<size_t>(i) % queues.size());
    poll(0);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const auto n = static_cast<double>(done.load());
  std::printf("calls/s %.0f cpu_us/call %.1f\n", n / wall, cpu * 1e6 / n);
  for (auto& cq : queues) {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
    }
  }
  return 0;
}

// A held stream: the request is written with the end of the sending side,
// then its first message read.
struct Held {
  enum Step { kStarted, kWritten, kRead };
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
  grpc::ByteBuffer message;
  Step step = kStarted;
};

int Streams(int n, double seconds) {
  auto channel = Dial();
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  const google::protobuf::Empty request;
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < n; ++i) {
    auto h = std::make_unique<Held>();
    h->context.AddMetadata("vlk-bench-hold", "1");
    h->stream = stub.PrepareCall(&h->context, kLatestMessage, &cq);
    h->stream->StartCall(h.get());
    held.push_back(std::move(h));
  }
  int first = 0;
  void* tag = nullptr;
  bool ok = false;
  while (first < n && cq.Next(&tag, &ok)) {
    auto* h = static_cast<Held*>(tag);
    if (!ok) Fail("a held stream failed");
    switch (h->step) {
      case Held::kStarted:
        h->step = Held::kWritten;
        h->stream->WriteLast(Encode(request), grpc::WriteOptions(), h);
        break;
      case Held::kWritten:
        h->step = Held::kRead;
        h->stream->Read(&h->message, h);
        break;
      case Held::kRead: {
        common::Msg msg;
        Decode(&h->message, &msg);
        ++first;
        break;
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  int threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("streams %d threads %d peak_rss_kib %ld\n", n, threads, ru.ru_maxrss);
  std::fflush(stdout);
  // Ends the streams as a program would before it exits.
  for (auto& h : held) h->context.TryCancel();
  std::quick_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "unary" && argc >= 4 && argc <= 6) {
    const bool own = argc == 6 && std::string(argv[5]) == "own";
    if (argc == 6 && !own && std::string(argv[5]) != "shared") Fail("queues: \"shared\" or \"own\"");
    return Unary(std::atoi(argv[2]), std::atof(argv[3]), argc >= 5 ? std::atoi(argv[4]) : 1, own);
  }
  if (mode == "streams" && argc == 4) return Streams(std::atoi(argv[2]), std::atof(argv[3]));
  Fail("usage: rawclient unary N SECONDS [POLLERS [shared|own]] | streams N SECONDS");
}
