// standin-gateway: a stand-in for the box's API gateway. See --help.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <limits>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/json.h"
#include "sdk/generic.h"
#include "sdk/base/file.h"
#include "sdk/status.h"
#include "standin/standin.h"

namespace {

// Printed whole by --help on standard output with exit status 0, while refusals go to standard
// error through Fail. The option chain in main parses what is described here, so an option changed
// in one place needs the same change in the other.
constexpr char kUsage[] =
    "usage: standin-gateway --listen TARGET [options]\n"
    "\n"
    "A stand-in for the box's API gateway: a gRPC server that answers every\n"
    "method path and prints one JSON line per finished call on standard output\n"
    "(method, authority, request bytes in hex, client certificate).\n"
    "\n"
    "  --listen TARGET      unix:/path/to.socket, unix-abstract:NAME or HOST:PORT\n"
    "  --cert FILE          serve mutual TLS with this certificate chain ...\n"
    "  --key FILE           ... and its key, requiring a client certificate that\n"
    "  --client-ca FILE     chains to this CA file. Without them: plaintext.\n"
    "\n"
    "How to answer (before any --method: every call; after --method PATH: calls\n"
    "of PATH, e.g. /velkora.apis.common.BoxService/Shutdown):\n"
    "  --status CODE        status code, by number or name (14, UNAVAILABLE); default OK\n"
    "  --message TEXT       status message\n"
    "  --reply-hex HEX      a reply message as hex bytes; repeat for a stream of\n"
    "                       several; default one empty message\n"
    "  --reply-file FILE    a reply message as the raw bytes of FILE; repeatable\n"
    "  --reply-json JSON    a reply message as protobuf JSON of the method's\n"
    "                       answer type (after --method); repeatable\n"
    "  --repeat N           send the replies given so far N times over\n"
    "  --no-reply           send no reply message, only the status\n"
    "  --delay MS           wait MS milliseconds before answering\n"
    "  --never-answer       keep calls open until the client goes away\n"
    "  --hold               after the replies, keep the call open until the client\n"
    "                       goes away, without a status\n"
    "  --method PATH        start the answer for PATH, a method of the registered\n"
    "                       schemas; a bidirectional method is answered request by\n"
    "                       request (the next reply to each), a client stream once\n"
    "                       the client has sent its last request\n"
    "\n"
    "  --exit-after N       exit once N calls have finished\n"
    "  --help               this text\n"
    "\n"
    "Example (certificates from the devcerts tool):\n"
    "  standin-gateway --listen unix:/tmp/gw.sock --cert gateway.crt \\\n"
    "      --key gateway.key --client-ca box.crt \\\n"
    "      --method /velkora.apis.common.BoxService/QueryInfo \\\n"
    "      --reply-json '{\"display_name\": \"Desk box\"}'\n";

// Indexed by the numeric gRPC status code, so the order is fixed: ParseCode casts the index
// straight to grpc::StatusCode. UNAVAILABLE stands at index 14 because its code is 14.
const char* const kCodes[] = {"OK",
                              "CANCELLED",
                              "UNKNOWN",
                              "INVALID_ARGUMENT",
                              "DEADLINE_EXCEEDED",
                              "NOT_FOUND",
                              "ALREADY_EXISTS",
                              "PERMISSION_DENIED",
                              "RESOURCE_EXHAUSTED",
                              "FAILED_PRECONDITION",
                              "ABORTED",
                              "OUT_OF_RANGE",
                              "UNIMPLEMENTED",
                              "INTERNAL",
                              "UNAVAILABLE",
                              "DATA_LOSS",
                              "UNAUTHENTICATED"};

// Ends the process with status 2. Because it never returns, the parsers below can call it in place
// of returning a value, and the code after a failed check may rely on the check having held.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "standin-gateway: %s\n", message.c_str());
  std::exit(2);
}

// A certificate, key or reply file, read as a regular file within 16 MiB.
std::string ReadFile(const std::string& path) {
  auto data = velkora::sdk::internal::ReadRegularFile(path);
  if (!data) Fail(velkora::sdk::internal::FileStatus("file", path, data.error()).message());
  return std::move(*data);
}

grpc::StatusCode ParseCode(const std::string& text) {
  std::string upper;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char above 0x7f can be.
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int i = 0; i < 17; ++i) {
    // A number must be spelled exactly as to_string writes it: "14" and "unavailable" both give
    // index 14, while "014" and "+14" match nothing and reach Fail.
    if (upper == kCodes[i] || text == std::to_string(i)) return static_cast<grpc::StatusCode>(i);
  }
  Fail("unknown status code \"" + text + "\"");
}

// A whole non-negative decimal number for option, or a clear refusal.
long ParseNumber(const std::string& option, const std::string& text) {
  long value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no blanks and takes no leading plus sign. It stops at the first character
  // that does not fit, so "12ms" parses as 12 but leaves ptr short of end and is refused; a number
  // too large for long is refused through ec.
  if (text.empty() || ec != std::errc() || ptr != end || value < 0) {
    Fail(option + " needs a whole number of at least 0, not \"" + text + "\"");
  }
  return value;
}

// The path of a --method: a method of the registered schemas, by its path.
std::string ParseMethod(const std::string& path) {
  if (!path.starts_with('/')) {
    Fail("--method needs a method path with its leading slash, such as "
         "/velkora.apis.common.BoxService/Shutdown, not \"" + path + "\"");
  }
  auto method = velkora::sdk::FindMethod(path);
  if (!method) Fail("--method: " + method.error().message());
  // The gateway looks answers up by the exact path of the incoming call, so a name that FindMethod
  // resolves but that is spelled differently would be stored under a key no call matches. Hence
  // only the exact path is let through.
  if (velkora::sdk::MethodPath(**method) != path) {
    Fail("--method: \"" + path + "\" is not a method path; did you mean " +
         velkora::sdk::MethodPath(**method) + "?");
  }
  return path;
}

// Turns hex text into raw bytes, ignoring white space and the case of the digits: "0a 1F" becomes
// "0a1F" and then the two bytes 10 and 31 (1 * 16 + 15). Empty text gives an empty message, which
// is still a reply.
std::string FromHex(const std::string& hex) {
  std::string clean;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  }
  if (clean.size() % 2 != 0) Fail("--reply-hex needs an even number of hex digits");
  std::string out;
  // Digits only: no sign, no "0x".
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The size is known to be even here, so clean[i + 1] exists for every i the loop reaches.
  for (size_t i = 0; i < clean.size(); i += 2) {
    const int high = digit(clean[i]);
    const int low = digit(clean[i + 1]);
    if (high < 0 || low < 0) Fail("--reply-hex: \"" + clean.substr(i, 2) + "\" is not a hex byte");
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// A reply of the method at `path` from protobuf JSON of its answer type.
std::string FromJson(const std::string& path, const std::string& json) {
  if (path.empty()) {
    Fail("--reply-json needs a --method before it: the reply's type is the method's answer type");
  }
  auto method = velkora::sdk::FindMethod(path);
  if (!method) Fail("--reply-json: " + method.error().message());
  const auto& type = *(*method)->output_type();
  auto reply = velkora::sdk::ParseJson(type, json);
  if (!reply) Fail("--reply-json for " + path + " (" + type.full_name() + "): " + reply.error().ToString());
  // Answers hold encoded messages, so the parsed JSON is serialized here once, while the options
  // are read, and a bad reply stops the program before it listens.
  return (*reply)->SerializeAsString();
}

std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Taking each byte as unsigned keeps both table indexes within 0 to 15; a negative char would
  // shift to a negative index. Byte 0xaf gives index 10, then 15: "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // An escape takes six characters and the terminating null, so eight bytes are enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Shared by the platform threads that run PrintCall and by main's waiting loop. Both have static
// storage, so they outlive the gateway, which is a local of main.
std::atomic<int> finished{0};
std::mutex out_mu;

// Runs as the gateway's on_done callback, possibly on several threads at once. The line is put
// together before the lock is taken, so the lock covers only the output and keeps lines from
// mixing.
void PrintCall(const velkora::standin::RecordedCall& call) {
  std::ostringstream line;
  line << "{\"method\":" << Json(call.method) << ",\"authority\":" << Json(call.authority)
       << ",\"requests_hex\":[";
  for (size_t i = 0; i < call.requests.size(); ++i) {
    line << (i ? "," : "") << Json(ToHex(call.requests[i]));
  }
  line << "],\"client_cert\":" << (call.client_cert ? "true" : "false")
       << ",\"client_subject\":" << Json(call.client_subject)
       << ",\"cancelled\":" << (call.cancelled ? "true" : "false") << "}\n";
  std::lock_guard lock(out_mu);
  std::cout << line.str() << std::flush;
  // Counted only after the flush: once main sees N finished calls, N lines have been written out,
  // and --exit-after cannot cut one off.
  ++finished;
}

}  // namespace

int main(int argc, char** argv) {
  velkora::standin::Options options;
  std::string cert, key, client_ca;
  int exit_after = 0;
  // Points at the answer that the following options fill in: the default one first, then the entry
  // of the latest --method. Entries of a std::map stay where they are when others are added, so
  // the pointer holds while options are parsed.
  velkora::standin::Answer* answer = &options.answer;
  std::string method;  // the path of the last --method
  bool replies_set = false;
  // The first reply given replaces the default one.
  auto add_reply = [&](std::string reply) {
    if (!replies_set) answer->replies.clear();
    replies_set = true;
    answer->replies.push_back(std::move(reply));
  };

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. With
    // "--listen" at index 1 the value comes from index 2, and the loop goes on at 3. The value is
    // taken as it stands, even if it begins with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(arg + " needs a value (see --help)");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--listen") {
      options.listen = value();
    } else if (arg == "--cert") {
      cert = value();
    } else if (arg == "--key") {
      key = value();
    } else if (arg == "--client-ca") {
      client_ca = value();
    } else if (arg == "--status") {
      answer->code = ParseCode(value());
    } else if (arg == "--message") {
      answer->message = value();
    } else if (arg == "--reply-hex") {
      add_reply(FromHex(value()));
    } else if (arg == "--reply-file") {
      add_reply(ReadFile(value()));
    } else if (arg == "--reply-json") {
      add_reply(FromJson(method, value()));
    } else if (arg == "--repeat") {
      const long times = ParseNumber(arg, value());
      if (times < 1) Fail("--repeat needs a count of at least 1");
      // A copy is needed because a vector's insert must not be given a range of the vector itself.
      // The loop adds it times - 1 times: replies A, B with --repeat 3 become A, B, A, B, A, B.
      const std::vector<std::string> once = answer->replies;
      for (long n = 1; n < times; ++n) {
        answer->replies.insert(answer->replies.end(), once.begin(), once.end());
      }
    } else if (arg == "--no-reply") {
      answer->replies.clear();
      // Marks the list as deliberately empty, so that it counts as given rather than as the
      // default.
      replies_set = true;
    } else if (arg == "--delay") {
      answer->delay = std::chrono::milliseconds(ParseNumber(arg, value()));
    } else if (arg == "--never-answer") {
      answer->never = true;
    } else if (arg == "--hold") {
      answer->hold = true;
    } else if (arg == "--method") {
      method = ParseMethod(value());
      // Starts from a fresh Answer: nothing set before --method carries over to PATH, and naming
      // the same PATH again discards what was set for it earlier.
      options.answers[method] = velkora::standin::Answer();
      answer = &options.answers[method];
      replies_set = false;
    } else if (arg == "--exit-after") {
      const long count = ParseNumber(arg, value());
      // Checked before the cast below, which would otherwise change a count that does not fit an
      // int.
      if (count > std::numeric_limits<int>::max()) Fail("--exit-after: " + std::to_string(count) + " is too many");
      exit_after = static_cast<int>(count);
    } else {
      Fail("unknown option \"" + arg + "\" (see --help)");
    }
  }
  if (options.listen.empty()) Fail("--listen is required (see --help)");
  // Each test adds 0 or 1, so the sum is the number of TLS files named; only none or all three can
  // be served.
  const int tls_files = !cert.empty() + !key.empty() + !client_ca.empty();
  if (tls_files != 0 && tls_files != 3) Fail("--cert, --key and --client-ca go together");
  if (tls_files == 3) {
    options.cert_pem = ReadFile(cert);
    options.key_pem = ReadFile(key);
    options.client_ca_pem = ReadFile(client_ca);
  }
  options.on_done = PrintCall;
  // Every call is printed; a gateway that runs for long keeps none of them.
  options.keep_calls = false;

  // Signals are taken by sigwait below, not by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before Start: threads inherit the signal mask of the thread that creates them. A
  // platform thread with SIGTERM unblocked could receive it, and the default action would end the
  // process without a shutdown.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Read now because options is moved into Start on the next line. The prefix covers both unix:
  // and unix-abstract: targets, for which no port is reported.
  const bool options_listen_is_unix = options.listen.starts_with("unix");
  auto gateway = velkora::standin::Gateway::Start(std::move(options));
  if (!gateway) Fail(gateway.error().message());
  std::fprintf(stderr, "standin-gateway: listening%s\n",
               tls_files == 3 ? " with mutual TLS" : " in plaintext");
  if (!options_listen_is_unix && (*gateway)->port() > 0) std::fprintf(stderr, "standin-gateway: port %d\n", (*gateway)->port());

  // Waits in slices of 50 milliseconds, so the count of finished calls is looked at about twenty
  // times a second without a second wake-up mechanism.
  timespec slice{0, 50 * 1000 * 1000};
  for (;;) {
    // A positive result is the number of the signal taken; a timeout gives -1 and the loop goes on
    // to the count. With exit_after at 0, only a signal ends the loop, and more than N calls may
    // finish before a check sees the count.
    if (sigtimedwait(&signals, nullptr, &slice) > 0) break;
    if (exit_after > 0 && finished.load() >= exit_after) break;
  }
  (*gateway)->Shutdown();
  return 0;
}
