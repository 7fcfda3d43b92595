// boxctl: lists, describes and calls any method of the box's API gateway.
//
// It reaches the gateway as every program on the library does (the
// application certificates under /vlkapp/run/certs, the default socket,
// VLKAPP_API_GATEWAY_ADDRESS for plaintext), and knows every schema because
// the registry is linked in: no reflection service, no schema files.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "boxctl/core.h"
#include "boxctl/json_stream.h"
#include "sdk/gateway.h"
#include "sdk/generic.h"
#include "sdk/base/file.h"
#include "sdk/base/text.h"

namespace {

namespace sdk = velkora::sdk;
namespace boxctl = velkora::boxctl;
namespace pb = google::protobuf;

constexpr int kUsage = 1;    // bad usage or input; nothing was sent
constexpr int kGateway = 2;  // the gateway could not be built
constexpr int kAnswer = 64;  // plus the status code of an error answer

// The most one request's JSON text may hold: four times the library's 4 MiB
// answer limit, room for bytes fields written in base64.
constexpr std::size_t kRequestLimit = sdk::internal::kFileLimit;

// The status a failure of boxctl itself (out of memory) ends with: what the
// exit status says of the steps before it stays true.
int g_failure_status = kUsage;

// Goes to standard output when asked for and to standard error when no command is given. The raw
// string has no delimiter, so the text must not contain a closing parenthesis directly followed by
// a double quote.
constexpr const char* kHelp = R"(usage: boxctl COMMAND [ARGS] [OPTIONS]

Lists, describes and calls the methods of the box's API gateway.

commands:
  list                 every service of the registry, one full name a line
  list SERVICE         its methods with their kind
  describe SYMBOL      a service, method, message or enum as schema source
  call METHOD          calls a method of any kind, prints the answer as JSON
                       (a stream: one document per message, as they arrive)
  completion bash      prints a bash completion script
  help                 this text

METHOD: velkora.apis.common.BoxService.QueryInfo, the path form
  /velkora.apis.common.BoxService/QueryInfo (leading slash optional) or the
  gateway record's form Box.QueryInfo.

call options:
  -d, --data DATA          the request as JSON; @FILE reads a regular file, @-
                           standard input; without it the request is empty. A
                           client or bidirectional method takes a stream of
                           requests: JSON values one after another, each
                           checked before it is sent (none without -d). Each
                           request may hold 16 MiB
  -H, --header 'NAME: VALUE'  adds request metadata (repeatable)
  --timeout DUR            bounds the call (500ms, 5s, 2m, 1h; 1ms at least)
  --connect-timeout DUR    bounds the wait for the gateway (default 10s; 0
                           waits without limit)
  --certs DIR              reads DIR/app.crt, DIR/app.key and DIR/box.crt
                           (default /vlkapp/run/certs)
  --socket TARGET          the gateway target, reached with mutual TLS (a path
                           means unix:PATH); wins over VLKAPP_API_GATEWAY_ADDRESS
  --emit-defaults          prints fields at their default too
  --compact                one line per JSON document
  --allow-unknown-fields   ignores request fields the message does not have
  --error-format text|json how an error answer is printed on standard error
  -v, --verbose            prints on standard error the request metadata, the
                           response header and trailer, and the time taken to
                           connect, to the first response byte, by each stream
                           message and by the whole call. Values of metadata
                           that carries credentials (authorization, cookie,
                           names with token, key, secret, password, session or
                           auth) show as <masked, N bytes>; -bin values as
                           base64; control characters from the gateway escaped
  --show-secrets           with -v, shows credential metadata values unmasked

exit status:
  0       success
  1       a usage error or bad input; nothing was sent (of a stream of
          requests: none from the bad one on, which is named by number)
  2       the gateway cannot be built (certificates, target, connect timeout)
  64+N    the gateway answered with gRPC status code N (NotFound: 69), printed
          on standard error as the code's name and the message
)";

struct Options {
  std::vector<std::string> args;  // the command and its operands
  std::optional<std::string> data;
  std::vector<std::string> headers;
  std::optional<std::string> timeout;
  std::string connect_timeout = "10s";
  std::optional<std::string> certs;
  std::optional<std::string> socket;
  bool emit_defaults = false;
  bool compact = false;
  bool allow_unknown = false;
  bool json_errors = false;
  bool verbose = false;
  bool show_secrets = false;
  bool help = false;
};

// Returns the exit status so that callers can report and leave in a single statement.
int UsageError(const std::string& message) {
  std::cerr << "boxctl: " << message << "\n";
  return kUsage;
}

std::optional<std::string> ParseArgs(int argc, char** argv, Options* o) {
  bool operands_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (operands_only || arg == "-" || !arg.starts_with("-")) {
      o->args.push_back(arg);
      continue;
    }
    if (arg == "--") {
      operands_only = true;
      continue;
    }
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    auto flag = [&](bool* target) -> std::optional<std::string> {
      if (inline_value) return "option " + arg + " takes no value";
      *target = true;
      return std::nullopt;
    };
    std::optional<std::string> error;
    if (arg == "-h" || arg == "--help") {
      error = flag(&o->help);
    } else if (arg == "--emit-defaults") {
      error = flag(&o->emit_defaults);
    } else if (arg == "--compact") {
      error = flag(&o->compact);
    } else if (arg == "--allow-unknown-fields") {
      error = flag(&o->allow_unknown);
    } else if (arg == "-v" || arg == "--verbose") {
      error = flag(&o->verbose);
    } else if (arg == "--show-secrets") {
      error = flag(&o->show_secrets);
    } else if (arg == "-d" || arg == "--data" || arg == "-H" || arg == "--header" ||
               arg == "--timeout" || arg == "--connect-timeout" || arg == "--certs" ||
               arg == "--socket" || arg == "--error-format") {
      auto v = value();
      if (!v) return "option " + arg + " needs a value";
      if (arg == "-d" || arg == "--data") {
        if (o->data) return "the request is given twice (-d)";
        o->data = *v;
      } else if (arg == "-H" || arg == "--header") {
        o->headers.push_back(*v);
      } else if (arg == "--timeout") {
        o->timeout = *v;
      } else if (arg == "--connect-timeout") {
        o->connect_timeout = *v;
      } else if (arg == "--certs") {
        o->certs = *v;
      } else if (arg == "--socket") {
        o->socket = *v;
      } else if (*v == "json" || *v == "text") {
        o->json_errors = *v == "json";
      } else {
        return "--error-format takes text or json, not \"" + *v + "\"";
      }
    } else {
      return "unknown option " + arg + " (see boxctl --help)";
    }
    if (error) return error;
  }
  return std::nullopt;
}

// Prints the error the gateway (or the library on its behalf) answered with.
// Its message is the gateway's text: escaped, so that it cannot move the
// cursor, recolour the terminal or forge a line; as JSON always valid JSON.
void PrintError(const Options& o, const sdk::Status& status, std::string_view context = {}) {
  if (o.json_errors) {
    std::cerr << "{\"code\":" << static_cast<int>(status.code())
              << ",\"name\":" << boxctl::JsonQuote(sdk::StatusCodeName(status.code()))
              << ",\"message\":" << boxctl::JsonQuote(status.message()) << "}\n";
  } else {
    std::cerr << context << sdk::StatusCodeName(status.code()) << ": "
              << sdk::internal::Escaped(status.message()) << "\n";
  }
}

// Why the request file path (or standard input, for "-") cannot be read.
std::string RequestFileError(const std::string& path, const sdk::internal::FileProblem& problem) {
  using Problem = sdk::internal::FileProblem;
  const std::string named = path == "-" ? "standard input" : path;
  std::string link;
  if (!problem.link_target.empty()) link = " (a link to " + problem.link_target + ")";
  switch (problem.kind) {
    case Problem::kUnreadable:
      return "cannot read the request file " + named + link + ": " + problem.reason;
    case Problem::kTooLarge:
      return "request from " + named + link + " " + problem.reason;
    case Problem::kNotRegular:
      break;
  }
  std::string text = "request file " + named + link + " " + problem.reason;
  if (problem.reason.find("FIFO") != std::string::npos) text += "; give a pipe as -d @-";
  return text;
}

// The request text of -d: DATA itself, a regular file's or standard input's,
// each within kRequestLimit.
sdk::Result<std::string, std::string> ReadData(const std::string& data) {
  if (!data.starts_with("@")) return data;
  const std::string path = data.substr(1);
  auto text = path == "-" ? sdk::internal::ReadAtMost(STDIN_FILENO, kRequestLimit)
                          : sdk::internal::ReadRegularFile(path, kRequestLimit);
  if (!text) return sdk::Unexpected(RequestFileError(path, text.error()));
  return std::move(*text);
}

// Reads a descriptor as a stream, which it closes; a failed read sets the
// stream's badbit.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd = -1) : fd_(fd) {}
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;
  ~FdStreamBuf() override {
    if (fd_ >= 0) close(fd_);
  }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    setg(buffer_, buffer_, buffer_);
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    ssize_t got;
    do {
      got = read(fd_, buffer_, sizeof buffer_);
    } while (got < 0 && errno == EINTR);
    // The stream turns the exception into its badbit.
    if (got < 0) throw std::ios_base::failure(std::strerror(errno));
    if (got == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  char buffer_[64 * 1024];
};

int List(const Options& o) {
  if (o.args.size() > 2) return UsageError("list takes at most one service");
  if (o.args.size() == 1) {
    for (const pb::ServiceDescriptor* s : boxctl::Services()) std::cout << s->full_name() << "\n";
    return 0;
  }
  auto symbol = boxctl::LookupSymbol(o.args[1]);
  auto* const* service =
      symbol ? std::get_if<const pb::ServiceDescriptor*>(&*symbol) : nullptr;
  if (service == nullptr) {
    std::vector<std::string> services;
    for (const pb::ServiceDescriptor* s : boxctl::Services()) services.push_back(s->full_name());
    return UsageError(boxctl::UnknownName("service", o.args[1], services));
  }
  for (int i = 0; i < (*service)->method_count(); ++i) {
    const pb::MethodDescriptor* m = (*service)->method(i);
    std::cout << m->full_name() << "  " << boxctl::MethodKind(*m) << "\n";
  }
  return 0;
}

int Describe(const Options& o) {
  if (o.args.size() != 2) return UsageError("describe takes one symbol");
  auto symbol = boxctl::LookupSymbol(o.args[1]);
  if (!symbol) return UsageError(symbol.error());
  std::cout << boxctl::Describe(*symbol);
  return 0;
}

int Completion(const Options& o) {
  if (o.args.size() == 2 && o.args[1] == "bash") {
    std::cout << boxctl::BashCompletion();
    return 0;
  }
  // Names for the completion script.
  if (o.args.size() == 3 && o.args[1] == "names") {
    std::vector<std::string> names;
    if (o.args[2] == "services") {
      for (const pb::ServiceDescriptor* s : boxctl::Services()) names.push_back(s->full_name());
    } else if (o.args[2] == "methods") {
      names = boxctl::MethodNames();
    } else if (o.args[2] == "symbols") {
      names = boxctl::SymbolNames();
    }
    // An unknown kind leaves names empty and prints nothing, which the shell treats as no
    // completions.
    for (const std::string& n : names) std::cout << n << "\n";
    return 0;
  }
  return UsageError("usage: boxctl completion bash");
}

// Prints the messages of reader as they arrive; the status it ended with.
template <class Reader>
sdk::Status PrintAnswers(const Options& o, Reader& reader) {
  while (true) {
    auto message = reader.Recv();
    if (!message) return message.error();
    // A null message is the regular end of the stream; an ending with an error status arrives
    // through the branch above.
    if (*message == nullptr) return sdk::Status();
    // Flushed for each message, so that a pipe gets an answer when it arrives and not when a
    // buffer fills.
    std::cout << boxctl::FormatMessage(**message, o.emit_defaults, o.compact) << std::flush;
  }
}

// A client or bidirectional call: each JSON value of requests is checked, then
// sent, while the answers of a bidirectional call are printed as they arrive.
// The call's status, or (the call cancelled) why request N could not be sent.
sdk::Result<sdk::Status, std::string> SendStream(const Options& o, const pb::MethodDescriptor& m,
                                                   const sdk::Conn& conn, const sdk::Context& ctx,
                                                   const pb::Message& response_prototype,
                                                   const sdk::CallOptions& call_options,
                                                   std::istream& requests) {
  const std::string path = sdk::MethodPath(m);
  std::optional<sdk::MessageWriter> writer;
  std::optional<sdk::MessageReaderWriter> rw;
  sdk::Status read_status;
  std::exception_ptr reading_failure;
  std::thread reading;
  // The call opens once the first request has passed its check (or the
  // requests turn out to be none).
  auto open = [&]() -> sdk::Status {
    if (m.server_streaming()) {
      auto opened = sdk::CallBidiStream(conn, ctx, path, response_prototype, call_options);
      if (!opened) return opened.error();
      rw.emplace(std::move(*opened));
      reading = std::thread([&] {
        try {
          read_status = PrintAnswers(o, *rw);
        } catch (...) {
          reading_failure = std::current_exception();
        }
      });
    } else {
      auto opened = sdk::CallClientStream(conn, ctx, path, response_prototype, call_options);
      if (!opened) return opened.error();
      writer.emplace(std::move(*opened));
    }
    return sdk::Status();
  };

  boxctl::JsonValueStream values(requests, kRequestLimit);
  std::string refused;
  for (int n = 1;; ++n) {
    auto text = values.Next();
    if (text && !*text) break;
    auto request = text ? boxctl::ParseRequest(*m.input_type(), **text, o.allow_unknown)
                        : sdk::Unexpected(boxctl::RequestError{.reason = text.error()});
    if (!request) {
      refused = "bad request " + std::to_string(n) + ": " + request.error().ToString();
      ctx.Cancel();
      break;
    }
    if (!rw && !writer) {
      if (sdk::Status s = open(); !s.ok()) return s;
    }
    // A failed write means the call has ended: its status tells why.
    if (!(rw ? rw->Write(*request->message) : writer->Write(*request->message)).ok()) break;
  }
  if (!rw && !writer && refused.empty()) {
    if (sdk::Status s = open(); !s.ok()) return s;
  }
  sdk::Status status;
  if (rw) {
    if (refused.empty()) (void)rw->WritesDone();
    reading.join();
    if (reading_failure) std::rethrow_exception(reading_failure);
    status = read_status;
  } else if (writer && refused.empty()) {
    auto answer = writer->Finish();
    if (answer) {
      std::cout << boxctl::FormatMessage(**answer, o.emit_defaults, o.compact) << std::flush;
    } else {
      status = answer.error();
    }
  }
  if (!refused.empty()) return sdk::Unexpected(refused);
  return status;
}

// The timeline of one call for -v, on standard error: "*" lines are the
// program's, ">" what was sent, "<" what arrived; times from the start.
// Metadata values that carry credentials are masked unless show_secrets;
// every line is escaped, as it holds the gateway's text.
class Verbose {
 public:
  Verbose(bool on, bool show_secrets, std::chrono::steady_clock::time_point began)
      : on_(on), show_secrets_(show_secrets), began_(began) {}
  void Line(const std::string& text, char mark = '*') const {
    if (!on_) return;
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began_);
    char at[32];
    std::snprintf(at, sizeof at, "%9.3f ms", ms.count());
    std::cerr << mark << " " << at << "  " << sdk::internal::Escaped(text) << "\n";
  }
  void Metadata(const sdk::Metadata& metadata, const std::string& what, char mark) const {
    if (metadata.empty()) Line(what + ": (none)", mark);
    for (const auto& [key, value] : metadata) {
      Line(what + " " + key + ": " + boxctl::ShowMetadataValue(key, value, show_secrets_), mark);
    }
  }

 private:
  bool on_;
  bool show_secrets_;
  std::chrono::steady_clock::time_point began_;
};

// A call of either kind, with -v: it goes out as a stream (a unary call is one
// message each way on the wire), so that the header's arrival shows apart
// from the answer's.
sdk::Status CallVerbosely(const Options& o, const Verbose& v, const sdk::APIGateway& gateway,
                          const sdk::Context& ctx, const std::string& path,
                          const pb::MethodDescriptor& m, const pb::Message& request,
                          const pb::Message& prototype, sdk::CallOptions options,
                          std::optional<std::chrono::milliseconds> timeout) {
  v.Line("request " + path + " (" + std::string(boxctl::MethodKind(m)) + ", " +
             std::to_string(request.ByteSizeLong()) + " bytes)",
         '>');
  sdk::Metadata sent;
  for (const std::string& h : o.headers) {
    if (auto header = boxctl::ParseHeader(h)) sent.insert(*header);
  }
  if (timeout) sent.emplace("grpc-timeout", std::to_string(timeout->count()) + "ms");
  v.Metadata(sent, "metadata", '>');
  auto reader = sdk::CallServerStream(gateway.connection(), ctx, path, request, prototype, options);
  if (!reader) {
    v.Line("call failed to open: " + reader.error().ToString());
    return reader.error();
  }
  auto header = reader->Header();
  v.Line("first response byte (header)", '<');
  if (header) v.Metadata(*header, "header", '<');
  sdk::Status status;
  int messages = 0;
  // A unary call's answer, printed once the call has ended with OK; a second
  // message ends the call at once.
  std::unique_ptr<pb::Message> answer;
  while (true) {
    auto message = reader->Recv();
    if (!message) {
      status = message.error();
      break;
    }
    if (*message == nullptr) break;
    ++messages;
    v.Line("message " + std::to_string(messages) + " (" +
               std::to_string((*message)->ByteSizeLong()) + " bytes)",
           '<');
    if (m.server_streaming()) {
      std::cout << boxctl::FormatMessage(**message, o.emit_defaults, o.compact) << std::flush;
    } else if (messages > 1) {
      status = sdk::Status(sdk::StatusCode::INTERNAL,
                           "the gateway sent more than one message in answer to a unary call");
      break;
    } else {
      answer = std::move(*message);
    }
  }
  v.Metadata(reader->Trailer(), "trailer", '<');
  if (status.ok() && !m.server_streaming() && messages != 1) {
    status = sdk::Status(sdk::StatusCode::INTERNAL, "the unary answer held " +
                                                        std::to_string(messages) + " messages");
  }
  if (status.ok() && answer) {
    std::cout << boxctl::FormatMessage(*answer, o.emit_defaults, o.compact) << std::flush;
  }
  v.Line("call ended: " + status.ToString());
  return status;
}

int Call(const Options& o) {
  if (o.args.size() != 2) return UsageError("call takes one method (see boxctl --help)");
  auto method = boxctl::LookupMethod(o.args[1]);
  if (!method) return UsageError(method.error());
  const pb::MethodDescriptor& m = **method;
  std::optional<std::chrono::milliseconds> timeout;
  if (o.timeout) {
    auto d = boxctl::ParseDuration(*o.timeout);
    if (!d) return UsageError("--timeout: " + d.error());
    timeout = *d;
  }
  auto connect_timeout = boxctl::ParseDuration(o.connect_timeout);
  if (!connect_timeout) return UsageError("--connect-timeout: " + connect_timeout.error());
  sdk::CallOptions call_options;
  for (std::size_t i = 0; i < o.headers.size(); ++i) {
    auto header = boxctl::ParseHeader(o.headers[i]);
    if (!header) return UsageError("header argument " + std::to_string(i + 1) + " (-H): " + header.error());
    call_options.push_back(sdk::WithMetadata(header->first, header->second));
  }

  auto response_prototype = sdk::Prototype(*m.output_type());
  if (!response_prototype) return UsageError(response_prototype.error().message());
  std::unique_ptr<pb::Message> request;
  // A stream of requests is read as it is sent, each request within
  // kRequestLimit; a file must open first.
  FdStreamBuf request_buffer;
  std::istream request_file(&request_buffer);
  std::istringstream request_text;
  std::istream* requests = &request_text;
  if (m.client_streaming() && o.data) {
    if (*o.data == "@-") {
      requests = &std::cin;
    } else if (o.data->starts_with("@")) {
      const std::string file = o.data->substr(1);
      auto fd = sdk::internal::OpenRegularFile(file);
      if (!fd) return UsageError(RequestFileError(file, fd.error()));
      request_buffer.Reset(*fd);
      requests = &request_file;
    } else {
      request_text.str(*o.data);
    }
  } else if (o.data) {
    auto text = ReadData(*o.data);
    if (!text) return UsageError(text.error());
    auto parsed = boxctl::ParseRequest(*m.input_type(), *text, o.allow_unknown);
    if (!parsed) return UsageError("bad request: " + parsed.error().ToString());
    request = std::move(parsed->message);
  } else if (!m.client_streaming()) {
    auto prototype = sdk::Prototype(*m.input_type());
    if (!prototype) return UsageError(prototype.error().message());
    request.reset((*prototype)->New());
  }

  if (o.certs) {
    sdk::CAPath = *o.certs + "/box.crt";
    sdk::APPCertPath = *o.certs + "/app.crt";
    sdk::APPKeyPath = *o.certs + "/app.key";
  }
  if (o.socket) {
    sdk::RuntimeSocketPath = o.socket->starts_with("/") ? "unix:" + *o.socket : *o.socket;
    unsetenv(sdk::kGatewayAddressEnv);
  }
  const sdk::Context background;
  g_failure_status = kGateway;
  const auto began = std::chrono::steady_clock::now();
  Verbose verbose(o.verbose, o.show_secrets, began);
  auto gateway = sdk::NewAPIGateway(connect_timeout->count() == 0
                                        ? background
                                        : background.WithTimeout(*connect_timeout));
  if (!gateway) {
    PrintError(o, gateway.error(), "boxctl: cannot build the gateway: ");
    return kGateway;
  }

  // From here on the call may have gone out: a failure of boxctl itself is
  // reported as the platform would, as Unknown.
  g_failure_status = kAnswer + static_cast<int>(sdk::StatusCode::UNKNOWN);
  const sdk::Context ctx = timeout ? background.WithTimeout(*timeout) : background;
  const std::string path = sdk::MethodPath(m);
  sdk::Status status;
  if (m.client_streaming()) {
    verbose.Line("connected to " + gateway->connection().target());
    auto sent = SendStream(o, m, gateway->connection(), ctx.WithCancel(), **response_prototype,
                           call_options, *requests);
    if (!sent) {
      (void)gateway->Close();
      return UsageError(sent.error());
    }
    status = *sent;
  } else if (o.verbose) {
    verbose.Line("connected to " + gateway->connection().target());
    status = CallVerbosely(o, verbose, *gateway, ctx, path, m, *request, **response_prototype,
                           std::move(call_options), timeout);
  } else if (!m.server_streaming()) {
    auto answer = sdk::CallUnary(gateway->connection(), ctx, path, *request,
                                 **response_prototype, call_options);
    if (answer) {
      std::cout << boxctl::FormatMessage(**answer, o.emit_defaults, o.compact);
    } else {
      status = answer.error();
    }
  } else {
    auto reader = sdk::CallServerStream(gateway->connection(), ctx, path, *request,
                                        **response_prototype, call_options);
    status = reader ? PrintAnswers(o, *reader) : reader.error();
  }
  std::cout.flush();
  (void)gateway->Close();
  if (status.ok()) return 0;
  PrintError(o, status);
  // The library gives only gRPC's codes; a code past them must still not
  // read as success (or as a code the exit status does not document).
  const int code = static_cast<int>(status.code());
  if (code <= 0 || code > static_cast<int>(sdk::StatusCode::UNAUTHENTICATED)) {
    return kAnswer + static_cast<int>(sdk::StatusCode::UNKNOWN);
  }
  return kAnswer + code;
}

int Main(int argc, char** argv) {
  Options o;
  if (auto error = ParseArgs(argc, argv, &o)) return UsageError(*error);
  if (o.args.empty() && !o.help) {
    std::cerr << kHelp;
    return kUsage;
  }
  if (o.help || o.args[0] == "help") {
    std::cout << kHelp;
    return 0;
  }
  const std::string& command = o.args[0];
  if (command == "list") return List(o);
  if (command == "describe") return Describe(o);
  if (command == "call") return Call(o);
  if (command == "completion") return Completion(o);
  return UsageError("unknown command \"" + command + "\" (see boxctl --help)");
}

// A failure of boxctl itself (std::bad_alloc above all) ends it with one line
// and the status of the step it happened in, never with an abort. The
// handler covers what escapes a thread.
[[noreturn]] void Failed(const char* what) {
  std::string line = std::string("boxctl: ") + what + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(g_failure_status);
}

[[noreturn]] void Terminated() {
  if (std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      Failed("out of memory");
    } catch (const std::exception& e) {
      Failed(e.what());
    } catch (...) {
    }
  }
  Failed("internal error");
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(Terminated);
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    Failed("out of memory");
  } catch (const std::exception& e) {
    std::cout.flush();
    Failed(e.what());
  }
}
