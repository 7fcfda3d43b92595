// protoc plugin that writes the typed service clients of the gateway client
// library: for a schema file x.proto with services, x.client.h and
// x.client.cc. Every operation is a thin call into the library's shared call
// paths, so clients differ only in names, types and method paths.
//
// Server interfaces: the services whose streams all come from the server
// carry theirs, with their descriptor table and the adapter that serves it,
// beside the client. For every other service (those without streams, and
// those with client or bidirectional streams) the interface and its adapter
// go to x.server.h and x.server.cc, which only the testing library compiles:
// the client library has no server side for them. x.server.h includes
// whichever holds each interface, and mocks/x.mock.h has a GoogleMock mock of
// each.
//
// Every name of a method that the generated files use (its path, its C++
// request and response types, its stream classes, its signatures) is made
// once, by MakeService, and every writer prints from that set.
//
// Every generated client operation (blocking and asynchronous), reader, server
// operation and mock carries its method's comment from the schema as a
// Doxygen comment, with the method path and links to its request and response
// types; those types are described on a reference page per schema file,
// x.dox, which the API reference reads (protobuf's generated headers carry
// no comments of the schema).
//
//   protoc --plugin=protoc-gen-vlk=PATH --vlk_out=OUT_DIR x.proto
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

namespace pb = google::protobuf;

namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string StripProto(const std::string& path) {
  return path.ends_with(".proto") ? path.substr(0, path.size() - 6) : path;
}

std::string Namespace(const pb::FileDescriptor* file) {
  return "::" + Replace(file->package(), ".", "::");
}

// The C++ class protoc gives a message: nested names are joined with '_'.
std::string CppType(const pb::Descriptor* d) {
  std::string name = d->name();
  for (const pb::Descriptor* outer = d->containing_type(); outer; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return Namespace(d->file()) + "::" + name;
}

// The comment the schema places before an element, without its "//" marks.
template <class D>
std::string SchemaComment(const D* d) {
  pb::SourceLocation where;
  if (!d->GetSourceLocation(&where)) return "";
  std::string text = where.leading_comments;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Schema text as Doxygen reads it literally: its command and markup
// characters escaped, and nothing that would end a comment block.
std::string DoxText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\@<>&#%$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return Replace(out, "*/", "* /");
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

// Messages and enums of the box's own service schemas are described on the
// reference page of their schema file (written for every file with
// services); other types (the well-known ones) are named only.
bool HasPage(const pb::FileDescriptor* file) {
  return file->service_count() > 0 && file->package().starts_with("velkora.");
}

// A Doxygen label for a schema element: kind and name, in word characters.
std::string Label(const std::string& kind, const std::string& name) {
  std::string label = "schema_" + kind + "_";
  for (char c : name) label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return label;
}

template <class D>
std::string TypeRef(const D* d, const std::string& kind) {
  if (!HasPage(d->file())) return "`" + d->full_name() + "`";
  return "\\ref " + Label(kind, d->full_name()) + " \"" + d->full_name() + "\"";
}

using Vars = std::map<std::string, std::string>;

enum class Kind { kUnary, kServerStream, kClientStream, kBidiStream };

// What each kind of call adds to the names of its method: the note after its
// path, the class of its stream on either side (empty for unary calls), its
// non-blocking path and handle, and what each generated declaration of it is,
// in the words of its comment.
struct KindNames {
  const char* note;           // after the method path in comments
  const char* client_stream;  // template of the client's stream, over $in$ and $out$
  const char* server_stream;  // template of the server's stream
  const char* stream_role;    // the client's stream class
  const char* call_role;      // the client's blocking operation
  const char* server_stream_role;
  const char* serve_role;     // the server interface's operation
  const char* async_path;     // the library's asynchronous path (sdk/async.h)
  const char* async_handle;   // template of the non-blocking handle; empty for unary calls
  const char* async_role;     // the non-blocking handle
};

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

// One method: its descriptor, kind and the printer variables that name it:
//   name, path             "createDir", "/velkora.apis.common.FileHandler/createDir"
//   in, out                its C++ request and response types
//   svc, client, server    its service's name, client and server interface
//   stream, stream_type    the client's stream class (Svc_NameClient) and what it is
//   async, async_type      the client's non-blocking handle of a stream
//                          (Svc_NameAsyncReader, ...Writer, ...ReaderWriter) and what it is
//   async_path, async_types  the library's non-blocking path of its kind and its types
//   server_stream(_type)   the server's stream class (Svc_NameServer) and what it is
//   handler                the table's handler (Svc_Name_Handler)
//   client_result, request_param, request_arg, call   the client's operations
//   server_result, server_params, server_types, unimplemented   the server's operation
struct Method {
  const pb::MethodDescriptor* desc;
  Kind kind;
  Vars vars;

  const std::string& operator[](const std::string& key) const { return vars.at(key); }
  bool ClientStreams() const { return desc->client_streaming(); }
  bool ServerStreams() const { return desc->server_streaming(); }
  bool Streams() const { return kind != Kind::kUnary; }
  // vars with more (which win).
  Vars With(Vars more) const {
    more.insert(vars.begin(), vars.end());
    return more;
  }
};

// One service: its descriptor, its methods and the printer variables svc,
// full, client, server, table (its descriptor table), file, file_ref (a link
// to the file's page) and service_doc (its schema comment).
struct Service {
  const pb::ServiceDescriptor* desc;
  Vars vars;
  std::vector<Method> methods;
  // Whether its descriptor table and server interface go beside the client:
  // it has streams, all from the server.
  bool table = false;

  const std::string& operator[](const std::string& key) const { return vars.at(key); }
};

std::string Fill(std::string text, const Vars& vars) {
  for (const auto& [key, value] : vars) text = Replace(text, "$" + key + "$", value);
  return text;
}

// The service's comment from the schema, as Doxygen lines, with a blank
// comment line after it; empty where there is none.
std::string ServiceDoc(const pb::ServiceDescriptor* service) {
  const std::string comment = SchemaComment(service);
  return comment.empty() ? "" : DoxLines(DoxText(comment), "") + "///\n";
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
  v["stream_type"] = Fill(std::string("::velkora::sdk::") + names.client_stream, v);
  v["server_stream_type"] = Fill(std::string("::velkora::sdk::") + names.server_stream, v);
  v["async_type"] = Fill(std::string("::velkora::sdk::") + names.async_handle, v);
  v["async_path"] = names.async_path;
  v["async_types"] = m->client_streaming() ? v["in"] + ", " + v["out"] : v["out"];

  const std::string status = "::velkora::sdk::Status";
  const std::string answer = "::velkora::sdk::StatusOr<" + v["out"] + ">";
  v["request_param"] = m->client_streaming() ? "" : " const " + v["in"] + "& request,";
  v["request_arg"] = m->client_streaming() ? "" : " request,";
  switch (kind) {
    case Kind::kUnary:
      v["client_result"] = answer;
      v["call"] = "return ::velkora::sdk::internal::Unary<" + v["out"] +
                  ">(conn_, ctx, kPath, request, options);";
      v["server_result"] = answer;
      v["server_params"] = "const ::velkora::sdk::Context& ctx, const " + v["in"] + "& request";
      v["server_types"] = "const ::velkora::sdk::Context&,\n    const " + v["in"] + "&";
      break;
    case Kind::kServerStream:
      v["client_result"] = "::velkora::sdk::StatusOr<std::unique_ptr<" + v["stream"] + ">>";
      v["call"] = "return ::velkora::sdk::internal::ServerStream<" + v["out"] +
                  ">(conn_, ctx, kPath, request, options);";
      v["server_result"] = status;
      v["server_params"] = "const " + v["in"] + "& request, " + v["server_stream"] + "& stream";
      v["server_types"] = "const " + v["in"] + "&, " + v["server_stream"] + "&";
      break;
    case Kind::kClientStream:
    case Kind::kBidiStream:
      v["client_result"] = "::velkora::sdk::StatusOr<std::unique_ptr<" + v["stream"] + ">>";
      v["call"] = Fill(
          "auto stream = ::velkora::sdk::internal::OpenClientStream(conn_, ctx, kPath, options,\n"
          "      ::velkora::sdk::internal::CallKind::$call_kind$);\n"
          "  if (!stream) return std::unexpected(std::move(stream).error());\n"
          "  return std::make_unique<$stream$>(std::move(*stream));",
          {{"stream", v["stream"]},
           {"call_kind", kind == Kind::kClientStream ? "kClientStream" : "kBidiStream"}});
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
  return {m, kind, std::move(v)};
}

Service MakeService(const pb::ServiceDescriptor* service) {
  Service out{service, {}, {}, false};
  const std::string svc = service->name();
  out.vars = {{"svc", svc},
              {"full", service->full_name()},
              {"client", svc + "Client"},
              {"server", svc + "Server"},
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

std::vector<Service> Services(const pb::FileDescriptor* file) {
  std::vector<Service> out;
  for (int s = 0; s < file->service_count(); ++s) out.push_back(MakeService(file->service(s)));
  return out;
}

// The Doxygen comment of a generated declaration for method m: the schema's
// comment (or, where it has none, the method path and kind alone), then the
// path, what this declaration is (role, may be empty), and links to the
// request and response types.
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

// What the services of a file need: any stream, any stream from the client.
bool AnyMethod(const std::vector<Service>& services, bool (Method::*test)() const) {
  for (const Service& service : services) {
    for (const Method& m : service.methods) {
      if ((m.*test)()) return true;
    }
  }
  return false;
}

class Generator final : public pb::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const pb::FileDescriptor* file, const std::string& /*parameter*/,
                pb::compiler::GeneratorContext* context, std::string* /*error*/) const override {
    if (file->service_count() == 0) return true;
    const std::vector<Service> services = Services(file);
    const Vars vars = {{"file", file->name()},
                       {"base", StripProto(file->name())},
                       {"ns", Namespace(file).substr(2)}};
    WriteHeader(services, vars, context);
    WriteSource(services, vars, context);
    WriteServer(services, vars, context);
    WriteMock(services, vars, context);
    WritePage(file, services, vars, context);
    return true;
  }

 private:
  static std::unique_ptr<pb::io::ZeroCopyOutputStream> Open(pb::compiler::GeneratorContext* context,
                                                            const std::string& name) {
    return std::unique_ptr<pb::io::ZeroCopyOutputStream>(context->Open(name));
  }

  // The alias of one of m's stream classes (name: the variable that names it;
  // name_type: what it is), after lead and its comment, which says role.
  static void PrintAlias(pb::io::Printer& p, const Method& m, const std::string& name,
                         const std::string& role, const std::string& lead) {
    p.Print(m.With({{"lead", lead},
                    {"doc", MethodDoc(m, "", role)},
                    {"alias", m[name]},
                    {"aliased", m[name + "_type"]}}),
            "$lead$$doc$using $alias$ = $aliased$;\n");
  }

  static void WriteHeader(const std::vector<Service>& services,
                          const Vars& vars, pb::compiler::GeneratorContext* context) {
    auto out = Open(context, vars.at("base") + ".client.h");
    pb::io::Printer p(out.get(), '$');
    p.Print(vars,
            "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
            "#pragma once\n\n"
            "#include <utility>\n\n"
            "#include \"$base$.pb.h\"\n"
            "#include \"sdk/async.h\"\n"
            "#include \"sdk/call_options.h\"\n"
            "#include \"sdk/conn.h\"\n"
            "#include \"sdk/context.h\"\n"
            "#include \"sdk/status.h\"\n");
    if (AnyMethod(services, &Method::Streams)) {
      p.Print("#include \"sdk/follow.h\"\n#include \"sdk/server.h\"\n#include \"sdk/stream.h\"\n");
    }
    if (AnyMethod(services, &Method::ClientStreams)) p.Print("#include \"sdk/generic.h\"\n");
    p.Print(vars, "\nnamespace $ns$ {\n");

    for (const Service& service : services) {
      // The stream classes first: the client's operations return them.
      for (const Method& m : service.methods) {
        if (!m.Streams()) continue;
        PrintAlias(p, m, "stream", NamesOf(m.kind).stream_role, "\n");
        PrintAlias(p, m, "async", NamesOf(m.kind).async_role, "");
      }
      p.Print(service.vars,
              "\n$service_doc$"
              "/// Client of $full$ ($file_ref$). It holds only the connection it was built\n"
              "/// over; every operation applies its call options unchanged and returns the\n"
              "/// response or the RPC error, never both.\n"
              "class $client$ {\n"
              " public:\n"
              "  /// A client over conn; does no I/O and cannot fail.\n"
              "  explicit $client$(::velkora::sdk::Conn conn);\n");
      for (const Method& m : service.methods) {
        p.Print(m.With({{"doc", MethodDoc(m, "  ", NamesOf(m.kind).call_role)}}),
                "\n$doc$"
                "  $client_result$ $name$(\n"
                "      const ::velkora::sdk::Context& ctx,$request_param$\n"
                "      const ::velkora::sdk::CallOptions& options = {}) const;\n");
      }
      // The non-blocking forms: templates over the completion token, each a
      // call into the library's asynchronous path of its kind.
      for (const Method& m : service.methods) {
        const std::string outcome = m.Streams() ? m["async"] : m["out"].substr(2);
        p.Print(m.With({{"doc", MethodDoc(m, "  ", m["name"] + " without blocking: the outcome (" +
                                                       outcome + ") goes to token (sdk/async.h).")}}),
                "\n$doc$"
                "  template <class Token>\n"
                "  auto Async$name$(const ::velkora::sdk::Context& ctx,$request_param$ Token&& token,\n"
                "      const ::velkora::sdk::CallOptions& options = {}) const {\n"
                "    return ::velkora::sdk::internal::$async_path$<$async_types$>(conn_, ctx, \"$path$\",$request_arg$\n"
                "        std::forward<Token>(token), options);\n"
                "  }\n");
      }
      // The followers (sdk/follow.h): the stream opened again across gateway
      // restarts.
      for (const Method& m : service.methods) {
        if (m.kind != Kind::kServerStream) continue;
        p.Print(m.vars,
                "\n  /// Follows the stream of $name$ ($path$) across gateway restarts: opens\n"
                "  /// it again whenever it ends with Unavailable, and calls follower.opened\n"
                "  /// at every open (velkora::sdk::Follower).\n"
                "  ::velkora::sdk::Status Follow$name$(const ::velkora::sdk::Context& ctx, const $in$& request,\n"
                "      const ::velkora::sdk::Follower<$out$>& follower,\n"
                "      const ::velkora::sdk::CallOptions& options = {}) const {\n"
                "    return ::velkora::sdk::internal::Follow<$out$>(conn_, ctx, \"$path$\", request, follower,\n"
                "        options);\n"
                "  }\n"
                "  /// Follow$name$ without blocking: the outcome (the status it ended with)\n"
                "  /// goes to token (sdk/async.h).\n"
                "  template <class Token>\n"
                "  auto AsyncFollow$name$(const ::velkora::sdk::Context& ctx, const $in$& request,\n"
                "      ::velkora::sdk::Follower<$out$> follower, Token&& token,\n"
                "      const ::velkora::sdk::CallOptions& options = {}) const {\n"
                "    return ::velkora::sdk::internal::AsyncFollow<$out$>(conn_, ctx, \"$path$\", request,\n"
                "        std::move(follower), std::forward<Token>(token), options);\n"
                "  }\n");
      }
      p.Print(service.vars,
              "\n private:\n"
              "  ::velkora::sdk::Conn conn_;\n"
              "};\n\n"
              "/// Builds a $client$ over conn; does no I/O and cannot fail.\n"
              "$client$ New$client$(::velkora::sdk::Conn conn);\n");
      if (service.table) WriteServerHeader(p, service);
    }
    p.Print(vars, "\n}  // namespace $ns$\n");
  }

  static void WriteServerHeader(pb::io::Printer& p, const Service& service) {
    for (const Method& m : service.methods) {
      if (!m.Streams()) continue;
      PrintAlias(p, m, "server_stream", NamesOf(m.kind).server_stream_role, "\n");
    }
    p.Print(service.vars,
            "\n$service_doc$"
            "/// What a server of $full$ implements. Every method not overridden\n"
            "/// answers Unimplemented.\n"
            "class $server$ {\n"
            " public:\n"
            "  virtual ~$server$() = default;\n");
    for (const Method& m : service.methods) {
      p.Print(m.With({{"doc", MethodDoc(m, "  ", NamesOf(m.kind).serve_role)}}),
              "$doc$"
              "  virtual $server_result$ $name$(\n      $server_params$);\n");
    }
    p.Print("};\n");
    if (service.table) {
      p.Print(service.vars,
              "\n/// The descriptor table of $full$: unary methods and streams in schema\n"
              "/// order, each with the handler that calls a $server$.\n"
              "extern const ::velkora::sdk::ServiceDesc $table$;\n");
    }
    p.Print(service.vars,
            "\n/// A gRPC service (for a grpc::ServerBuilder) serving impl, which must outlive\n"
            "/// it; the interceptor, if any, runs around every unary method.\n"
            "std::unique_ptr<::grpc::Service> New$server$Service(\n"
            "    $server$* impl, ::velkora::sdk::UnaryServerInterceptor interceptor = nullptr);\n");
  }

  // The server interface's default operations, the table's handlers, the
  // table and the adapter over it.
  static void WriteServerSource(pb::io::Printer& p, const Service& service) {
    for (const Method& m : service.methods) {
      p.Print(m.vars,
              "\n$server_result$ $server$::$name$($server_types$) {\n"
              "  $unimplemented$\n"
              "}\n\n"
              "namespace {\n");
      switch (m.kind) {
        case Kind::kUnary:
          p.Print(m.vars,
                  "::velkora::sdk::StatusOr<::velkora::sdk::MessagePtr> $handler$(\n"
                  "    void* server, const ::velkora::sdk::Context& ctx, const ::velkora::sdk::Decoder& dec,\n"
                  "    const ::velkora::sdk::UnaryServerInterceptor* interceptor) {\n"
                  "  auto request = std::make_unique<$in$>();\n"
                  "  if (::velkora::sdk::Status s = dec(request.get()); !s.ok()) return std::unexpected(s);\n"
                  "  auto* impl = static_cast<$server$*>(server);\n"
                  "  if (interceptor == nullptr || !*interceptor) {\n"
                  "    return ::velkora::sdk::internal::BoxResult(impl->$name$(ctx, *request));\n"
                  "  }\n"
                  "  return (*interceptor)(\n"
                  "      ctx, *request, ::velkora::sdk::UnaryServerInfo{server, \"$path$\"},\n"
                  "      [impl](const ::velkora::sdk::Context& c, const ::google::protobuf::Message& r) {\n"
                  "        return ::velkora::sdk::internal::BoxResult(impl->$name$(c, static_cast<const $in$&>(r)));\n"
                  "      });\n"
                  "}\n");
          break;
        case Kind::kServerStream:
          p.Print(m.vars,
                  "::velkora::sdk::Status $handler$(void* server, ::velkora::sdk::ServerStream& stream) {\n"
                  "  $in$ request;\n"
                  "  auto got = stream.RecvMsg(&request);\n"
                  "  if (!got) return got.error();\n"
                  "  if (!*got) return {::velkora::sdk::StatusCode::INTERNAL, \"$path$: no request\"};\n"
                  "  $server_stream$ writer(stream);\n"
                  "  return static_cast<$server$*>(server)->$name$(request, writer);\n"
                  "}\n");
          break;
        case Kind::kClientStream:
          p.Print(m.vars,
                  "::velkora::sdk::Status $handler$(void* server, ::velkora::sdk::ServerStream& stream) {\n"
                  "  $server_stream$ reader(stream);\n"
                  "  auto answer = static_cast<$server$*>(server)->$name$(reader);\n"
                  "  if (!answer) return answer.error();\n"
                  "  return stream.SendMsg(*answer);\n"
                  "}\n");
          break;
        case Kind::kBidiStream:
          p.Print(m.vars,
                  "::velkora::sdk::Status $handler$(void* server, ::velkora::sdk::ServerStream& stream) {\n"
                  "  $server_stream$ reader_writer(stream);\n"
                  "  return static_cast<$server$*>(server)->$name$(reader_writer);\n"
                  "}\n");
          break;
      }
      p.Print("}  // namespace\n");
    }
    // Services without a public descriptor table are served through a table of
    // the same form that only this file sees.
    if (!service.table) p.Print("\nnamespace {");
    p.Print(service.vars,
            "\nconst ::velkora::sdk::ServiceDesc $table$ = {\n"
            "    \"$full$\",\n"
            "    &typeid($server$),\n"
            "    {\n");
    for (const Method& m : service.methods) {
      if (!m.Streams()) p.Print(m.vars, "        {\"$name$\", &$handler$},\n");
    }
    p.Print("    },\n    {\n");
    for (const Method& m : service.methods) {
      if (!m.Streams()) continue;
      p.Print(m.With({{"ss", m.ServerStreams() ? "true" : "false"},
                      {"cs", m.ClientStreams() ? "true" : "false"}}),
              "        {\"$name$\", &$handler$, $ss$, $cs$},\n");
    }
    p.Print(service.vars, "    },\n    \"$file$\",\n};\n");
    if (!service.table) p.Print("}  // namespace\n");
    p.Print(service.vars,
            "\nstd::unique_ptr<::grpc::Service> New$server$Service(\n"
            "    $server$* impl, ::velkora::sdk::UnaryServerInterceptor interceptor) {\n"
            "  return ::velkora::sdk::NewTableService($table$, impl, std::move(interceptor));\n"
            "}\n");
  }

  // x.dox: the reference page of the schema file: its services with their
  // methods, and every message and enum with the schema's comments, fields
  // and values. The generated declarations link to its sections.
  static void WritePage(const pb::FileDescriptor* file, const std::vector<Service>& services,
                        const Vars& vars, pb::compiler::GeneratorContext* context) {
    auto out = Open(context, vars.at("base") + ".dox");
    pb::io::Printer p(out.get(), '$');
    Vars names = vars;
    names["label"] = Label("file", file->name());
    names["package"] = file->package();
    p.Print(names,
            "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
            "/** \\page $label$ $file$\n\n"
            "The schema file $file$, package `$package$`: its services, messages and enums. The\n"
            "C++ classes of its messages and enums are protobuf's, in namespace `$ns$`,\n"
            "header `$base$.pb.h`; its clients are in `$base$.client.h`.\n");
    for (const Service& service : services) {
      p.Print("\n\\section $label$ Service $name$\n\n$comment$Client: $ns$::$name$Client.\n\n",
              "label", Label("svc", service["full"]), "name", service["svc"], "comment",
              Paragraph(SchemaComment(service.desc)), "ns", vars.at("ns"));
      p.Print("| Method | Request | Response | |\n|---|---|---|---|\n");
      for (const Method& m : service.methods) {
        p.Print(m.With({{"ns", vars.at("ns")},
                        {"in_ref", TypeRef(m.desc->input_type(), "msg")},
                        {"out_ref", TypeRef(m.desc->output_type(), "msg")},
                        {"in_stream", m.ClientStreams() ? "stream of " : ""},
                        {"out_stream", m.ServerStreams() ? "stream of " : ""},
                        {"comment", Cell(SchemaComment(m.desc))}}),
                "| $ns$::$client$::$name$ | $in_stream$$in_ref$ | $out_stream$$out_ref$ | $comment$ |\n");
      }
    }
    for (int i = 0; i < file->enum_type_count(); ++i) WriteEnumSection(p, file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) WriteMessageSection(p, file->message_type(i));
    p.Print("*/\n");
  }

  // A schema comment as a paragraph of a page, followed by a blank line.
  static std::string Paragraph(const std::string& comment) {
    return comment.empty() ? "" : DoxText(comment) + "\n\n";
  }

  // A schema comment in one table cell.
  static std::string Cell(const std::string& comment) { return Replace(DoxText(comment), "\n", " "); }

  static void WriteEnumSection(pb::io::Printer& p, const pb::EnumDescriptor* e) {
    p.Print("\n\\section $label$ Enum $name$\n\n$comment$| Value | Number | |\n|---|---|---|\n",
            "label", Label("enum", e->full_name()), "name", e->full_name(), "comment",
            Paragraph(SchemaComment(e)));
    for (int i = 0; i < e->value_count(); ++i) {
      const pb::EnumValueDescriptor* v = e->value(i);
      p.Print("| `$name$` | $number$ | $comment$ |\n", "name", v->name(), "number",
              std::to_string(v->number()), "comment", Cell(SchemaComment(v)));
    }
  }

  static std::string FieldType(const pb::FieldDescriptor* f) {
    if (f->is_map()) {
      return "map\\<" + FieldType(f->message_type()->map_key()) + ", " +
             FieldType(f->message_type()->map_value()) + "\\>";
    }
    std::string type = f->type() == pb::FieldDescriptor::TYPE_MESSAGE ? TypeRef(f->message_type(), "msg")
                       : f->type() == pb::FieldDescriptor::TYPE_ENUM  ? TypeRef(f->enum_type(), "enum")
                                                                      : std::string(f->type_name());
    return f->is_repeated() ? "repeated " + type : type;
  }

  static void WriteMessageSection(pb::io::Printer& p, const pb::Descriptor* d) {
    if (d->options().map_entry()) return;
    p.Print("\n\\section $label$ Message $name$\n\n$comment$C++ class `$cpp$`.\n",
            "label", Label("msg", d->full_name()), "name", d->full_name(), "comment",
            Paragraph(SchemaComment(d)), "cpp", CppType(d).substr(2));
    if (d->field_count() > 0) {
      p.Print("\n| Field | Type | Number | |\n|---|---|---|---|\n");
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        const pb::OneofDescriptor* oneof = f->real_containing_oneof();
        p.Print("| `$name$` | $type$ | $number$ | $oneof$$comment$ |\n", "name", f->name(), "type",
                FieldType(f), "number", std::to_string(f->number()), "oneof",
                oneof ? "one of `" + oneof->name() + "`. " : "", "comment", Cell(SchemaComment(f)));
      }
    }
    for (int i = 0; i < d->enum_type_count(); ++i) WriteEnumSection(p, d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); ++i) WriteMessageSection(p, d->nested_type(i));
  }

  // mocks/x.mock.h: for each service a GoogleMock mock of its server
  // interface, one MOCK_METHOD per operation, with the server operation's
  // signature.
  static void WriteMock(const std::vector<Service>& services, const Vars& vars,
                        pb::compiler::GeneratorContext* context) {
    auto out = Open(context, "mocks/" + vars.at("base") + ".mock.h");
    pb::io::Printer p(out.get(), '$');
    p.Print(vars,
            "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
            "#pragma once\n\n"
            "#include <gmock/gmock.h>\n\n"
            "#include \"$base$.server.h\"\n\n"
            "namespace $ns$ {\n");
    for (const Service& service : services) {
      p.Print(service.vars,
              "\n/// A $server$ whose operations are GoogleMock mock methods. Serve it with\n"
              "/// New$server$Service (or a FakeGateway); an operation without an expectation\n"
              "/// answers with an empty response.\n"
              "class Mock$server$ : public $server$ {\n"
              " public:\n");
      for (const Method& m : service.methods) {
        p.Print(m.With({{"doc", MethodDoc(m, "  ", "Mock of its server operation.")}}),
                "$doc$"
                "  MOCK_METHOD($server_result$, $name$,\n"
                "              ($server_params$), (override));\n");
      }
      p.Print("};\n");
    }
    p.Print(vars, "\n}  // namespace $ns$\n");
  }

  static void WriteSource(const std::vector<Service>& services, const Vars& vars,
                          pb::compiler::GeneratorContext* context) {
    auto out = Open(context, vars.at("base") + ".client.cc");
    pb::io::Printer p(out.get(), '$');
    p.Print(vars,
            "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
            "#include \"$base$.client.h\"\n\n"
            "#include <memory>\n#include <typeinfo>\n#include <utility>\n\n"
            "#include \"sdk/call/call.h\"\n"
            "#include \"sdk/call/stream.h\"\n\n"
            "namespace $ns$ {\n");
    for (const Service& service : services) {
      p.Print(service.vars,
              "\n$client$::$client$(::velkora::sdk::Conn conn) : conn_(std::move(conn)) {}\n\n"
              "$client$ New$client$(::velkora::sdk::Conn conn) { return $client$(std::move(conn)); }\n");
      for (const Method& m : service.methods) {
        p.Print(m.vars,
                "\n$client_result$ $client$::$name$(\n"
                "    const ::velkora::sdk::Context& ctx,$request_param$\n"
                "    const ::velkora::sdk::CallOptions& options) const {\n"
                "  static constexpr char kPath[] = \"$path$\";\n"
                "  $call$\n"
                "}\n");
      }
      if (service.table) WriteServerSource(p, service);
    }
    p.Print(vars, "\n}  // namespace $ns$\n");
  }

  // x.server.h and x.server.cc: the server interfaces and adapters of the
  // services that carry no descriptor table.
  static void WriteServer(const std::vector<Service>& services, const Vars& vars,
                          pb::compiler::GeneratorContext* context) {
    WriteServerPart(services, vars, context, ".server.h",
                    "// The server interfaces of the services of $file$ (testing library).\n"
                    "#pragma once\n\n"
                    "#include \"$base$.client.h\"\n"
                    "#include \"sdk/server.h\"\n",
                    &WriteServerHeader);
    WriteServerPart(services, vars, context, ".server.cc",
                    "#include \"$base$.server.h\"\n\n"
                    "#include <memory>\n#include <typeinfo>\n#include <utility>\n\n"
                    "#include \"sdk/call/call.h\"\n"
                    "#include \"sdk/call/stream.h\"\n",
                    &WriteServerSource);
  }

  // One of the two: its preamble, then what write makes of each service
  // without a public table, in the file's namespace.
  static void WriteServerPart(const std::vector<Service>& services, const Vars& vars,
                              pb::compiler::GeneratorContext* context, const std::string& suffix,
                              const char* preamble,
                              void (*write)(pb::io::Printer&, const Service&)) {
    auto out = Open(context, vars.at("base") + suffix);
    pb::io::Printer p(out.get(), '$');
    p.Print(vars, "// Generated by protoc-gen-vlk from $file$. Do not edit.\n");
    p.Print(vars, preamble);
    p.Print(vars, "\nnamespace $ns$ {\n");
    for (const Service& service : services) {
      if (!service.table) write(p, service);
    }
    p.Print(vars, "\n}  // namespace $ns$\n");
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
