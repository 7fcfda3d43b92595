#include "codegen/names.h"

#include <cctype>
#include <string_view>
#include <utility>

#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace vlk::codegen {

namespace {

std::string StripProto(const std::string& path) {
  return path.ends_with(".proto") ? path.substr(0, path.size() - 6) : path;
}

std::string Namespace(const pb::FileDescriptor* file) {
  return "::" + Replace(file->package(), ".", "::");
}

// text as Doxygen comment lines ("/// ..."), each led by indent.
std::string DoxLines(const std::string& text, const std::string& indent) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.front() == ' ') line.erase(0, 1);
    // A comment line that ends in a backslash would swallow the next line.
    if (!line.empty() && line.back() == '\\') line += "<!-- -->";
    out += indent + (line.empty() ? "///" : "/// " + line) + "\n";
    start = end + 1;
  }
  return out;
}

// The service's comment from the schema, as Doxygen lines, with a blank
// comment line after it; empty where there is none.
std::string ServiceDoc(const pb::ServiceDescriptor* service) {
  const std::string comment = SchemaComment(service);
  return comment.empty() ? "" : DoxLines(DoxText(comment), "") + "///\n";
}

// What a mock's operation op of service svc answers when nobody set it up.
std::string NotSetUpText(const std::string& svc, const std::string& op) {
  return svc + "." + op + " is not set up in this mock";
}

// The same as a Status, in C++: Unimplemented, naming the operation.
std::string NotSetUp(const std::string& svc, const std::string& op) {
  return "::velkora::sdk::Status(::velkora::sdk::StatusCode::UNIMPLEMENTED,\n"
         "    \"" + NotSetUpText(svc, op) + "\")";
}

Method MakeMethod(const pb::MethodDescriptor* m, const Vars& service) {
  const Kind kind = m->client_streaming() ? (m->server_streaming() ? Kind::kBidiStream
                                                                   : Kind::kClientStream)
                    : m->server_streaming() ? Kind::kServerStream
                                            : Kind::kUnary;
  const KindNames& names = NamesOf(kind);
  const std::string svc = service.at("svc");
  Vars v = service;
  v["name"] = m->name();
  v["path"] = "/" + m->service()->full_name() + "/" + m->name();
  v["in"] = CppType(m->input_type());
  v["out"] = CppType(m->output_type());
  v["stream"] = svc + "_" + m->name() + "Client";
  v["async"] = svc + "_" + m->name() + (kind == Kind::kServerStream   ? "AsyncReader"
                                         : kind == Kind::kClientStream ? "AsyncWriter"
                                                                       : "AsyncReaderWriter");
  v["server_stream"] = svc + "_" + m->name() + "Server";
  v["handler"] = svc + "_" + m->name() + "_Handler";
  v["stream_type"] = Substitute(std::string("::velkora::sdk::") + names.client_stream, v);
  v["server_stream_type"] = Substitute(std::string("::velkora::sdk::") + names.server_stream, v);
  v["async_type"] = Substitute(std::string("::velkora::sdk::") + names.async_handle, v);
  v["async_path"] = names.async_path;
  v["async_types"] = m->client_streaming() ? v["in"] + ", " + v["out"] : v["out"];

  const std::string status = "::velkora::sdk::Status";
  const std::string answer = "::velkora::sdk::StatusOr<" + v["out"] + ">";
  v["request_param"] = m->client_streaming() ? "" : " const " + v["in"] + "& request,";
  v["request_arg"] = m->client_streaming() ? "" : " request,";
  switch (kind) {
    case Kind::kUnary:
      v["client_result"] = answer;
      v["server_result"] = answer;
      v["server_params"] = "const ::velkora::sdk::Context& ctx, const " + v["in"] + "& request";
      v["server_types"] = "const ::velkora::sdk::Context&,\n    const " + v["in"] + "&";
      break;
    case Kind::kServerStream:
      v["client_result"] = "::velkora::sdk::StatusOr<" + v["stream"] + ">";
      v["server_result"] = status;
      v["server_params"] = "const " + v["in"] + "& request, " + v["server_stream"] + "& stream";
      v["server_types"] = "const " + v["in"] + "&, " + v["server_stream"] + "&";
      break;
    case Kind::kClientStream:
    case Kind::kBidiStream:
      v["client_result"] = "::velkora::sdk::StatusOr<" + v["stream"] + ">";
      v["server_result"] = kind == Kind::kClientStream ? answer : status;
      v["server_params"] = v["server_stream"] + "& stream";
      v["server_types"] = v["server_stream"] + "&";
      break;
  }
  v["unimplemented"] =
      v["server_result"] == status
          ? "return {::velkora::sdk::StatusCode::UNIMPLEMENTED, \"method " + m->name() +
                " not implemented\"};"
          : "return ::velkora::sdk::Error(::velkora::sdk::StatusCode::UNIMPLEMENTED,\n"
            "                              \"method " + m->name() + " not implemented\");";
  v["not_set_up"] = NotSetUpText(svc, m->name());
  return {m, kind, std::move(v)};
}

Service MakeService(const pb::ServiceDescriptor* service) {
  Service out{service, {}, {}, false};
  const std::string svc = service->name();
  out.vars = {{"svc", svc},
              {"full", service->full_name()},
              {"client", svc + "Client"},
              {"server", svc + "Server"},
              {"stub", svc + "Stub"},
              {"mock_stub", "Mock" + svc + "Stub"},
              {"file", service->file()->name()},
              {"file_ref", "\\ref " + Label("file", service->file()->name()) + " \"" +
                               service->file()->name() + "\""},
              {"service_doc", ServiceDoc(service)}};
  bool streams = false;
  bool client_streams = false;
  for (int i = 0; i < service->method_count(); ++i) {
    out.methods.push_back(MakeMethod(service->method(i), out.vars));
    streams = streams || out.methods.back().Streams();
    client_streams = client_streams || out.methods.back().ClientStreams();
  }
  out.table = streams && !client_streams;
  out.vars["table"] = svc + (out.table ? "_ServiceDesc" : "_ServerTable");
  return out;
}

}  // namespace

std::string Substitute(const std::string& text, const Vars& vars) {
  std::string out;
  {
    pb::io::StringOutputStream stream(&out);
    pb::io::Printer p(&stream, '$');
    p.Print(vars, text.c_str());
  }
  return out;
}

const KindNames& NamesOf(Kind kind) {
  static const KindNames unary = {
      "", "", "", "", "", "", "Serves it: the response, or the status to answer with.",
      "AsyncUnary", "", ""};
  static const KindNames server = {
      " (server streaming)",
      "StreamReader<$out$>",
      "ServerStreamWriter<$out$>",
      "Reader of its stream: one message per Recv.",
      "Opens the stream; its reader yields the messages.",
      "Writer of its stream, server side: Send sends one message.",
      "Serves it: Send each message on stream, then return how the stream ends.",
      "AsyncServerStream",
      "AsyncStreamReader<$out$>",
      "Asynchronous reader of its stream: one message per Recv(token)."};
  static const KindNames client = {
      " (client streaming)",
      "StreamWriter<$in$, $out$>",
      "ServerStreamReader<$in$>",
      "Writer of its stream: Write sends one request, Finish gives the answer.",
      "Opens the stream; its writer sends the requests and gives the answer.",
      "Reader of its stream, server side: Recv yields one request.",
      "Serves it: Recv the requests from stream, then return the answer, or the status to "
      "answer with.",
      "AsyncClientStream",
      "AsyncStreamWriter<$in$, $out$>",
      "Asynchronous writer of its stream: Write(request, token) sends one request, "
      "Finish(token) gives the answer."};
  static const KindNames bidi = {
      " (bidirectional streaming)",
      "StreamReaderWriter<$in$, $out$>",
      "ServerStreamReaderWriter<$in$, $out$>",
      "Reader-writer of its streams: Write sends one request, Recv yields one answer.",
      "Opens the streams; its reader-writer sends the requests and yields the answers.",
      "Reader-writer of its streams, server side: Recv yields one request, Send sends one answer.",
      "Serves it: Recv the requests from stream and Send the answers on it, then return how the "
      "call ends.",
      "AsyncBidiStream",
      "AsyncStreamReaderWriter<$in$, $out$>",
      "Asynchronous reader-writer of its streams: Write(request, token) sends one request, "
      "Recv(token) yields one answer."};
  switch (kind) {
    case Kind::kServerStream: return server;
    case Kind::kClientStream: return client;
    case Kind::kBidiStream: return bidi;
    case Kind::kUnary: break;
  }
  return unary;
}

std::string Indent(const std::string& text, const std::string& indent) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += indent + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string CppType(const pb::Descriptor* d) {
  std::string name = d->name();
  for (const pb::Descriptor* outer = d->containing_type(); outer; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return Namespace(d->file()) + "::" + name;
}

std::string DoxText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\@<>&#%$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return Replace(out, "*/", "* /");
}

bool HasPage(const pb::FileDescriptor* file) {
  return file->service_count() > 0 && file->package().starts_with("velkora.");
}

std::string Label(const std::string& kind, const std::string& name) {
  std::string label = "schema_" + kind + "_";
  for (char c : name) label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return label;
}

File MakeFile(const pb::FileDescriptor* file) {
  File out{file,
           {{"file", file->name()},
            {"base", StripProto(file->name())},
            {"ns", Namespace(file).substr(2)}},
           {}};
  for (int s = 0; s < file->service_count(); ++s) {
    out.services.push_back(MakeService(file->service(s)));
  }
  return out;
}

namespace {
const char kOptionsType[] = "const ::velkora::sdk::CallOptions&";
}  // namespace

std::string StubOp::Lead(const std::string& sep) const {
  std::string out;
  for (const Param& p : lead) out += (out.empty() ? "" : sep) + p.type + " " + p.name;
  return out;
}

std::string StubOp::Params(const std::string& sep) const {
  std::string out = Lead(sep);
  if (async()) out += sep + "::velkora::sdk::Completion<" + outcome + "> done";
  return out + sep + kOptionsType + " options";
}

std::string StubOp::MockParams(const std::string& sep) const {
  if (mock_uses_args) return Params(sep);
  std::string out;
  for (const Param& p : lead) out += (out.empty() ? "" : sep) + p.type;
  if (async()) out += sep + "::velkora::sdk::Completion<" + outcome + "> done";
  return out + sep + kOptionsType;
}

std::string StubOp::Args() const {
  std::string out;
  for (const Param& p : lead) {
    out += (out.empty() ? "" : ", ") + (p.moved ? "std::move(" + p.name + ")" : p.name);
  }
  if (async()) out += ", std::move(done)";
  return out + ", options";
}

std::string StubOp::Captures() const {
  std::string out;
  for (const Param& p : lead) {
    out += (out.empty() ? "" : ", ") + (p.moved ? p.name + " = std::move(" + p.name + ")" : p.name);
  }
  return out + ", options";
}

std::vector<StubOp> StubOps(const Method& m) {
  std::vector<Param> lead = {{"const ::velkora::sdk::Context&", "ctx"}};
  if (!m.ClientStreams()) lead.push_back({"const " + m["in"] + "&", "request"});
  const std::string request_arg = m.ClientStreams() ? "" : "request, ";
  const std::string path = "\"" + m["path"] + "\"";
  const std::string name = m["name"];
  std::vector<StubOp> ops;

  // The blocking operation: the call, or the opening of the stream.
  StubOp blocking{name, m["client_result"], lead, "", "", "return " + NotSetUp(m["svc"], name) + ";",
                  false, NamesOf(m.kind).call_role};
  switch (m.kind) {
    case Kind::kUnary:
      blocking.over_conn = "return ::velkora::sdk::internal::Unary<" + m["out"] +
                           ">(conn_, ctx, " + path + ", request, options);";
      break;
    case Kind::kServerStream:
      blocking.over_conn = "return ::velkora::sdk::internal::ServerStream<" + m["out"] +
                           ">(conn_, ctx, " + path + ", request, options);";
      break;
    case Kind::kClientStream:
    case Kind::kBidiStream:
      blocking.over_conn = Substitute(
          "auto stream = ::velkora::sdk::internal::OpenClientStream(conn_, ctx, $path$, options,\n"
          "    ::velkora::sdk::internal::CallKind::$call_kind$);\n"
          "if (!stream) return std::move(stream).error();\n"
          "return $stream$(std::move(*stream));",
          {{"path", path},
           {"stream", m["stream"]},
           {"call_kind", m.kind == Kind::kClientStream ? "kClientStream" : "kBidiStream"}});
      break;
  }
  ops.push_back(blocking);

  // Its asynchronous form. A mock's unary AsyncNAME answers what NAME does; a
  // stream's opening has no blocking counterpart to borrow from.
  ops.push_back({"Async" + name, "void", lead, m.Streams() ? m["async"] : m["out"],
                 "::velkora::sdk::internal::" + m["async_path"] + "<" + m["async_types"] +
                     ">(conn_, ctx, " + path + ", " + request_arg + "std::move(done), options);",
                 m.Streams() ? "done(" + NotSetUp(m["svc"], "Async" + name) + ");"
                             : "done(" + name + "(ctx, request, options));",
                 !m.Streams(), name + " without blocking: done gets the outcome, once."});
  if (m.kind != Kind::kServerStream) return ops;

  // The followers (sdk/follow.h): the stream opened again across gateway
  // restarts. A mock's AsyncFollowNAME answers what FollowNAME does.
  const std::string follower = "::velkora::sdk::Follower<" + m["out"] + ">";
  std::vector<Param> follow_lead = lead;
  follow_lead.push_back({"const " + follower + "&", "follower"});
  ops.push_back({"Follow" + name, "::velkora::sdk::Status", follow_lead, "",
                 "return ::velkora::sdk::internal::Follow<" + m["out"] + ">(conn_, ctx, " + path +
                     ", request, follower, options);",
                 "return " + NotSetUp(m["svc"], "Follow" + name) + ";", false,
                 "Follows the stream across gateway restarts: opens it again whenever it ends\n"
                 "with a code of follower.reopen_on (Unavailable and the gateway's own Cancelled\n"
                 "unless told otherwise), and calls follower.opened at every open\n"
                 "(velkora::sdk::Follower). The status it ended with."});
  follow_lead.back() = {follower, "follower", true};
  ops.push_back({"AsyncFollow" + name, "void", follow_lead, "void",
                 "::velkora::sdk::internal::AsyncFollow<" + m["out"] + ">(conn_, ctx, " + path +
                     ", request, std::move(follower), std::move(done), options);",
                 "::velkora::sdk::internal::OnStatus(std::move(done))(\n    Follow" + name +
                     "(ctx, request, follower, options));",
                 true, "Follow" + name + " without blocking: done gets the status it ended with, once."});
  return ops;
}

bool File::AnyMethod(bool (Method::*test)() const) const {
  for (const Service& service : services) {
    for (const Method& m : service.methods) {
      if ((m.*test)()) return true;
    }
  }
  return false;
}

std::string MethodDoc(const Method& m, const std::string& indent, const std::string& role) {
  const std::string comment = SchemaComment(m.desc);
  const std::string path = "`" + m["path"] + "`" + NamesOf(m.kind).note + ".";
  std::string text = comment.empty() ? path + "\n" : DoxText(comment) + "\n\n" + path + "\n";
  if (!role.empty()) text += role + "\n";
  text += std::string("\\see Request ") + (m.ClientStreams() ? "stream of " : "") +
          TypeRef(m.desc->input_type(), "msg") + ", response " +
          (m.ServerStreams() ? "stream of " : "") + TypeRef(m.desc->output_type(), "msg") + ".";
  return DoxLines(text, indent);
}

}  // namespace vlk::codegen
