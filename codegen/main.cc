// protoc plugin that writes the typed service clients of the gateway client
// library: for a schema file x.proto with services, x.client.h and
// x.client.cc. Every operation is a thin call into the library's shared call
// paths, so clients differ only in names, types and method paths.
//
// Server interfaces: the services with streaming methods carry theirs, with
// their descriptor table and the adapter that serves it, beside the client.
// For every other service the interface and its adapter go to x.server.h and
// x.server.cc, which only the testing library compiles: the client library
// has no server side for them. x.server.h includes whichever holds each
// interface, and mocks/x.mock.h has a GoogleMock mock of each.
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

bool Streams(const pb::MethodDescriptor* m) {
  return m->client_streaming() || m->server_streaming();
}

bool HasTable(const pb::ServiceDescriptor* service) {
  for (int i = 0; i < service->method_count(); ++i) {
    if (Streams(service->method(i))) return true;
  }
  return false;
}

std::string MethodPath(const pb::MethodDescriptor* m) {
  return "/" + m->service()->full_name() + "/" + m->name();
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

// The Doxygen comment of a generated declaration for method m: the schema's
// comment (or, where it has none, the method path and kind alone), then the
// path, what this declaration is (role, may be empty), and links to the
// request and response types.
std::string MethodDoc(const pb::MethodDescriptor* m, const std::string& indent,
                      const std::string& role) {
  const std::string comment = SchemaComment(m);
  const std::string path =
      "`" + MethodPath(m) + "`" + (m->server_streaming() ? " (server streaming)." : ".");
  std::string text = comment.empty() ? path + "\n" : DoxText(comment) + "\n\n" + path + "\n";
  if (!role.empty()) text += role + "\n";
  text += "\\see Request " + TypeRef(m->input_type(), "msg") + ", response " +
          (m->server_streaming() ? "stream of " : "") + TypeRef(m->output_type(), "msg") + ".";
  return DoxLines(text, indent);
}

// The service's comment from the schema, as Doxygen lines, with a blank
// comment line after it; empty where there is none.
std::string ServiceDoc(const pb::ServiceDescriptor* service) {
  const std::string comment = SchemaComment(service);
  return comment.empty() ? "" : DoxLines(DoxText(comment), "") + "///\n";
}

class Generator final : public pb::compiler::CodeGenerator {
 public:
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const pb::FileDescriptor* file, const std::string& /*parameter*/,
                pb::compiler::GeneratorContext* context, std::string* error) const override {
    if (file->service_count() == 0) return true;
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      for (int i = 0; i < service->method_count(); ++i) {
        const pb::MethodDescriptor* m = service->method(i);
        if (m->client_streaming()) {
          *error = m->full_name() + ": client-streaming methods have no client form";
          return false;
        }
      }
    }
    const std::string base = StripProto(file->name());
    WriteHeader(file, base, context);
    WriteSource(file, base, context);
    WriteServer(file, base, context);
    WriteMock(file, base, context);
    WritePage(file, base, context);
    return true;
  }

 private:
  static void WriteHeader(const pb::FileDescriptor* file, const std::string& base,
                          pb::compiler::GeneratorContext* context) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".client.h"));
    pb::io::Printer p(out.get(), '$');
    p.Print(
        "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
        "#pragma once\n\n"
        "#include <utility>\n\n"
        "#include \"$base$.pb.h\"\n"
        "#include \"sdk/async.h\"\n"
        "#include \"sdk/call_options.h\"\n"
        "#include \"sdk/conn.h\"\n"
        "#include \"sdk/context.h\"\n"
        "#include \"sdk/status.h\"\n",
        "file", file->name(), "base", base);
    bool any_stream = false;
    for (int s = 0; s < file->service_count(); ++s) {
      for (int i = 0; i < file->service(s)->method_count(); ++i) {
        any_stream = any_stream || Streams(file->service(s)->method(i));
      }
    }
    if (any_stream) {
      p.Print("#include \"sdk/follow.h\"\n#include \"sdk/server.h\"\n#include \"sdk/stream.h\"\n");
    }
    p.Print("\nnamespace $ns$ {\n", "ns", Namespace(file).substr(2));

    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      const std::string client = service->name() + "Client";
      // Readers first: the client's operations return them.
      for (int i = 0; i < service->method_count(); ++i) {
        const pb::MethodDescriptor* m = service->method(i);
        if (!m->server_streaming()) continue;
        p.Print(
            "\n$doc$"
            "using $reader$ = ::velkora::sdk::StreamReader<$out$>;\n"
            "$async_doc$"
            "using $async$ = ::velkora::sdk::AsyncStreamReader<$out$>;\n",
            "doc", MethodDoc(m, "", "Reader of its stream: one message per Recv."), "async_doc",
            MethodDoc(m, "", "Asynchronous reader of its stream: one message per Recv(token)."),
            "out", CppType(m->output_type()), "reader", service->name() + "_" + m->name() + "Client",
            "async", service->name() + "_" + m->name() + "AsyncReader");
      }
      p.Print(
          "\n$service_doc$"
          "/// Client of $full$ ($file$). It holds only the connection it was built\n"
          "/// over; every operation applies its call options unchanged and returns the\n"
          "/// response or the RPC error, never both.\n"
          "class $client$ {\n"
          " public:\n"
          "  /// A client over conn; does no I/O and cannot fail.\n"
          "  explicit $client$(::velkora::sdk::Conn conn);\n",
          "service_doc", ServiceDoc(service), "full", service->full_name(), "file",
          "\\ref " + Label("file", file->name()) + " \"" + file->name() + "\"", "client", client);
      for (int i = 0; i < service->method_count(); ++i) {
        const pb::MethodDescriptor* m = service->method(i);
        std::string result = m->server_streaming()
                                 ? "std::unique_ptr<" + service->name() + "_" + m->name() + "Client>"
                                 : CppType(m->output_type());
        p.Print(
            "\n$doc$"
            "  ::velkora::sdk::StatusOr<$result$> $name$(\n"
            "      const ::velkora::sdk::Context& ctx, const $in$& request,\n"
            "      const ::velkora::sdk::CallOptions& options = {}) const;\n",
            "doc",
            MethodDoc(m, "  ",
                      m->server_streaming() ? "Opens the stream; its reader yields the messages."
                                            : ""),
            "result", result, "name", m->name(), "in", CppType(m->input_type()));
      }
      // The non-blocking forms: templates over the completion token, each a
      // call into the library's shared asynchronous paths.
      for (int i = 0; i < service->method_count(); ++i) {
        const pb::MethodDescriptor* m = service->method(i);
        p.Print(
            "\n$doc$"
            "  template <class Token>\n"
            "  auto Async$name$(const ::velkora::sdk::Context& ctx, const $in$& request, Token&& token,\n"
            "      const ::velkora::sdk::CallOptions& options = {}) const {\n"
            "    return ::velkora::sdk::internal::$path_fn$<$out$>(conn_, ctx, \"$path$\", request,\n"
            "        std::forward<Token>(token), options);\n"
            "  }\n",
            "doc",
            MethodDoc(m, "  ",
                      m->name() + " without blocking: the outcome (" +
                          (m->server_streaming() ? service->name() + "_" + m->name() + "AsyncReader"
                                                 : CppType(m->output_type()).substr(2)) +
                          ") goes to token (sdk/async.h)."),
            "name", m->name(), "in", CppType(m->input_type()), "out", CppType(m->output_type()), "path_fn",
            m->server_streaming() ? "AsyncServerStream" : "AsyncUnary", "path",
            MethodPath(m));
      }
      // The followers (sdk/follow.h): the stream opened again across gateway
      // restarts.
      for (int i = 0; i < service->method_count(); ++i) {
        const pb::MethodDescriptor* m = service->method(i);
        if (!m->server_streaming() || m->client_streaming()) continue;
        p.Print(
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
            "  }\n",
            "name", m->name(), "in", CppType(m->input_type()), "out", CppType(m->output_type()),
            "path", "/" + service->full_name() + "/" + m->name());
      }
      p.Print(
          "\n private:\n"
          "  ::velkora::sdk::Conn conn_;\n"
          "};\n\n"
          "/// Builds a $client$ over conn; does no I/O and cannot fail.\n"
          "$client$ New$client$(::velkora::sdk::Conn conn);\n",
          "client", client);
      if (HasTable(service)) WriteServerHeader(p, service);
    }
    p.Print("\n}  // namespace $ns$\n", "ns", Namespace(file).substr(2));
  }

  static void WriteServerHeader(pb::io::Printer& p, const pb::ServiceDescriptor* service) {
    const std::string server = service->name() + "Server";
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      if (!m->server_streaming()) continue;
      p.Print(
          "\n$doc$"
          "using $writer$ = ::velkora::sdk::ServerStreamWriter<$out$>;\n",
          "doc", MethodDoc(m, "", "Writer of its stream, server side: Send sends one message."),
          "out", CppType(m->output_type()), "writer", service->name() + "_" + m->name() + "Server");
    }
    p.Print(
        "\n$service_doc$"
        "/// What a server of $full$ implements. Every method not overridden\n"
        "/// answers Unimplemented.\n"
        "class $server$ {\n"
        " public:\n"
        "  virtual ~$server$() = default;\n",
        "service_doc", ServiceDoc(service), "full", service->full_name(), "server", server);
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      p.Print("$doc$", "doc",
              MethodDoc(m, "  ",
                        m->server_streaming()
                            ? "Serves it: Send each message on stream, then return how the stream ends."
                            : "Serves it: the response, or the status to answer with."));
      if (m->server_streaming()) {
        p.Print(
            "  virtual ::velkora::sdk::Status $name$(const $in$& request, $writer$& stream);\n",
            "name", m->name(), "in", CppType(m->input_type()), "writer",
            service->name() + "_" + m->name() + "Server");
      } else {
        p.Print(
            "  virtual ::velkora::sdk::StatusOr<$out$> $name$(const ::velkora::sdk::Context& ctx,\n"
            "      const $in$& request);\n",
            "name", m->name(), "in", CppType(m->input_type()), "out", CppType(m->output_type()));
      }
    }
    p.Print("};\n");
    if (HasTable(service)) {
      p.Print(
          "\n/// The descriptor table of $full$: unary methods and streams in schema\n"
          "/// order, each with the handler that calls a $server$.\n"
          "extern const ::velkora::sdk::ServiceDesc $svc$_ServiceDesc;\n",
          "full", service->full_name(), "server", server, "svc", service->name());
    }
    p.Print(
        "\n/// A gRPC service (for a grpc::ServerBuilder) serving impl, which must outlive\n"
        "/// it; the interceptor, if any, runs around every unary method.\n"
        "std::unique_ptr<::grpc::Service> New$server$Service(\n"
        "    $server$* impl, ::velkora::sdk::UnaryServerInterceptor interceptor = nullptr);\n",
        "server", server);
  }

  static void WriteServerSource(pb::io::Printer& p, const pb::ServiceDescriptor* service) {
    const std::string server = service->name() + "Server";
    const std::string svc = service->name();
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      std::map<std::string, std::string> v = {
          {"server", server}, {"svc", svc}, {"name", m->name()},
          {"in", CppType(m->input_type())}, {"out", CppType(m->output_type())},
          {"path", MethodPath(m)},
          {"writer", svc + "_" + m->name() + "Server"}};
      if (m->server_streaming()) {
        p.Print(v,
                "\n::velkora::sdk::Status $server$::$name$(const $in$&, $writer$&) {\n"
                "  return {::velkora::sdk::StatusCode::UNIMPLEMENTED, \"method $name$ not implemented\"};\n"
                "}\n\n"
                "namespace {\n"
                "::velkora::sdk::Status $svc$_$name$_Handler(void* server, ::velkora::sdk::ServerStream& stream) {\n"
                "  $in$ request;\n"
                "  auto got = stream.RecvMsg(&request);\n"
                "  if (!got) return got.error();\n"
                "  if (!*got) return {::velkora::sdk::StatusCode::INTERNAL, \"$path$: no request\"};\n"
                "  $writer$ writer(stream);\n"
                "  return static_cast<$server$*>(server)->$name$(request, writer);\n"
                "}\n"
                "}  // namespace\n");
      } else {
        p.Print(v,
                "\n::velkora::sdk::StatusOr<$out$> $server$::$name$(const ::velkora::sdk::Context&,\n"
                "    const $in$&) {\n"
                "  return ::velkora::sdk::Error(::velkora::sdk::StatusCode::UNIMPLEMENTED,\n"
                "                              \"method $name$ not implemented\");\n"
                "}\n\n"
                "namespace {\n"
                "::velkora::sdk::StatusOr<::velkora::sdk::MessagePtr> $svc$_$name$_Handler(\n"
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
                "}\n"
                "}  // namespace\n");
      }
    }
    // Services without a public descriptor table are served through a table of
    // the same form that only this file sees.
    const std::string table = HasTable(service) ? svc + "_ServiceDesc" : svc + "_ServerTable";
    if (!HasTable(service)) p.Print("\nnamespace {");
    p.Print("\nconst ::velkora::sdk::ServiceDesc $table$ = {\n"
            "    \"$full$\",\n"
            "    &typeid($server$),\n"
            "    {\n",
            "table", table, "full", service->full_name(), "server", server);
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      if (Streams(m)) continue;
      p.Print("        {\"$name$\", &$svc$_$name$_Handler},\n", "name", m->name(), "svc", svc);
    }
    p.Print("    },\n    {\n");
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      if (!Streams(m)) continue;
      p.Print("        {\"$name$\", &$svc$_$name$_Handler, $ss$, $cs$},\n", "name", m->name(), "svc", svc,
              "ss", m->server_streaming() ? "true" : "false", "cs", m->client_streaming() ? "true" : "false");
    }
    p.Print("    },\n    \"$file$\",\n};\n", "file", service->file()->name());
    if (!HasTable(service)) p.Print("}  // namespace\n");
    p.Print("\nstd::unique_ptr<::grpc::Service> New$server$Service(\n"
            "    $server$* impl, ::velkora::sdk::UnaryServerInterceptor interceptor) {\n"
            "  return ::velkora::sdk::NewTableService($table$, impl, std::move(interceptor));\n"
            "}\n",
            "server", server, "table", table);
  }

  // x.dox: the reference page of the schema file: its services with their
  // methods, and every message and enum with the schema's comments, fields
  // and values. The generated declarations link to its sections.
  static void WritePage(const pb::FileDescriptor* file, const std::string& base,
                        pb::compiler::GeneratorContext* context) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".dox"));
    pb::io::Printer p(out.get(), '$');
    p.Print(
        "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
        "/** \\page $label$ $file$\n\n"
        "The schema file $file$, package `$package$`: its services, messages and enums. The\n"
        "C++ classes of its messages and enums are protobuf's, in namespace `$ns$`,\n"
        "header `$base$.pb.h`; its clients are in `$base$.client.h`.\n",
        "file", file->name(), "label", Label("file", file->name()), "package", file->package(),
        "ns", Namespace(file).substr(2), "base", base);
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      p.Print("\n\\section $label$ Service $name$\n\n$comment$Client: $ns$::$name$Client.\n\n",
              "label", Label("svc", service->full_name()), "name", service->name(), "comment",
              Paragraph(SchemaComment(service)), "ns", Namespace(file).substr(2));
      p.Print("| Method | Request | Response | |\n|---|---|---|---|\n");
      for (int i = 0; i < service->method_count(); ++i) {
        const pb::MethodDescriptor* m = service->method(i);
        p.Print("| $ns$::$svc$Client::$name$ | $in$ | $stream$$out$ | $comment$ |\n", "ns",
                Namespace(file).substr(2), "svc", service->name(), "name", m->name(), "in",
                TypeRef(m->input_type(), "msg"), "stream", m->server_streaming() ? "stream of " : "",
                "out", TypeRef(m->output_type(), "msg"), "comment", Cell(SchemaComment(m)));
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
  // interface, one MOCK_METHOD per operation, streams taking the request and
  // the writer.
  static void WriteMock(const pb::FileDescriptor* file, const std::string& base,
                        pb::compiler::GeneratorContext* context) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open("mocks/" + base + ".mock.h"));
    pb::io::Printer p(out.get(), '$');
    p.Print(
        "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
        "#pragma once\n\n"
        "#include <gmock/gmock.h>\n\n"
        "#include \"$base$.server.h\"\n\n"
        "namespace $ns$ {\n",
        "file", file->name(), "base", base, "ns", Namespace(file).substr(2));
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      p.Print(
          "\n/// A $server$ whose operations are GoogleMock mock methods. Serve it with\n"
          "/// New$server$Service (or a FakeGateway); an operation without an expectation\n"
          "/// answers with an empty response.\n"
          "class Mock$server$ : public $server$ {\n"
          " public:\n",
          "server", service->name() + "Server");
      for (int i = 0; i < service->method_count(); ++i) {
        const pb::MethodDescriptor* m = service->method(i);
        p.Print("$doc$", "doc", MethodDoc(m, "  ", "Mock of its server operation."));
        if (m->server_streaming()) {
          p.Print(
              "  MOCK_METHOD(::velkora::sdk::Status, $name$,\n"
              "              (const $in$& request, $writer$& stream), (override));\n",
              "name", m->name(), "in", CppType(m->input_type()), "writer",
              service->name() + "_" + m->name() + "Server");
        } else {
          p.Print(
              "  MOCK_METHOD(::velkora::sdk::StatusOr<$out$>, $name$,\n"
              "              (const ::velkora::sdk::Context& ctx, const $in$& request), (override));\n",
              "name", m->name(), "in", CppType(m->input_type()), "out", CppType(m->output_type()));
        }
      }
      p.Print("};\n");
    }
    p.Print("\n}  // namespace $ns$\n", "ns", Namespace(file).substr(2));
  }

  static void WriteSource(const pb::FileDescriptor* file, const std::string& base,
                          pb::compiler::GeneratorContext* context) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".client.cc"));
    pb::io::Printer p(out.get(), '$');
    p.Print(
        "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
        "#include \"$base$.client.h\"\n\n"
        "#include <memory>\n#include <typeinfo>\n#include <utility>\n\n"
        "#include \"sdk/internal/call.h\"\n"
        "#include \"sdk/internal/stream.h\"\n\n"
        "namespace $ns$ {\n",
        "file", file->name(), "base", base, "ns", Namespace(file).substr(2));
    for (int s = 0; s < file->service_count(); ++s) {
      const pb::ServiceDescriptor* service = file->service(s);
      const std::string client = service->name() + "Client";
      p.Print(
          "\n$client$::$client$(::velkora::sdk::Conn conn) : conn_(std::move(conn)) {}\n\n"
          "$client$ New$client$(::velkora::sdk::Conn conn) { return $client$(std::move(conn)); }\n",
          "client", client);
      for (int i = 0; i < service->method_count(); ++i) {
        const pb::MethodDescriptor* m = service->method(i);
        const std::string path = MethodPath(m);
        if (m->server_streaming()) {
          const std::string reader = service->name() + "_" + m->name() + "Client";
          p.Print(
              "\n::velkora::sdk::StatusOr<std::unique_ptr<$reader$>> $client$::$name$(\n"
              "    const ::velkora::sdk::Context& ctx, const $in$& request,\n"
              "    const ::velkora::sdk::CallOptions& options) const {\n"
              "  static constexpr char kPath[] = \"$path$\";\n"
              "  return ::velkora::sdk::internal::ServerStream<$out$>(conn_, ctx, kPath, request, "
              "options);\n"
              "}\n",
              "reader", reader, "client", client, "name", m->name(), "in",
              CppType(m->input_type()), "out", CppType(m->output_type()), "path", path);
        } else {
          p.Print(
              "\n::velkora::sdk::StatusOr<$out$> $client$::$name$(\n"
              "    const ::velkora::sdk::Context& ctx, const $in$& request,\n"
              "    const ::velkora::sdk::CallOptions& options) const {\n"
              "  static constexpr char kPath[] = \"$path$\";\n"
              "  return ::velkora::sdk::internal::Unary<$out$>(conn_, ctx, kPath, request, "
              "options);\n"
              "}\n",
              "client", client, "name", m->name(), "in", CppType(m->input_type()), "out",
              CppType(m->output_type()), "path", path);
        }
      }
      if (HasTable(service)) WriteServerSource(p, service);
    }
    p.Print("\n}  // namespace $ns$\n", "ns", Namespace(file).substr(2));
  }

  // x.server.h and x.server.cc: the server interfaces and adapters of the
  // services that carry no descriptor table.
  static void WriteServer(const pb::FileDescriptor* file, const std::string& base,
                          pb::compiler::GeneratorContext* context) {
    const std::string ns = Namespace(file).substr(2);
    {
      std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".server.h"));
      pb::io::Printer p(out.get(), '$');
      p.Print(
          "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
          "// The server interfaces of the services of $file$ (testing library).\n"
          "#pragma once\n\n"
          "#include \"$base$.client.h\"\n"
          "#include \"sdk/server.h\"\n\n"
          "namespace $ns$ {\n",
          "file", file->name(), "base", base, "ns", ns);
      for (int s = 0; s < file->service_count(); ++s) {
        if (!HasTable(file->service(s))) WriteServerHeader(p, file->service(s));
      }
      p.Print("\n}  // namespace $ns$\n", "ns", ns);
    }
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".server.cc"));
    pb::io::Printer p(out.get(), '$');
    p.Print(
        "// Generated by protoc-gen-vlk from $file$. Do not edit.\n"
        "#include \"$base$.server.h\"\n\n"
        "#include <memory>\n#include <typeinfo>\n#include <utility>\n\n"
        "#include \"sdk/internal/call.h\"\n"
        "#include \"sdk/internal/stream.h\"\n\n"
        "namespace $ns$ {\n",
        "file", file->name(), "base", base, "ns", ns);
    for (int s = 0; s < file->service_count(); ++s) {
      if (!HasTable(file->service(s))) WriteServerSource(p, file->service(s));
    }
    p.Print("\n}  // namespace $ns$\n", "ns", ns);
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
