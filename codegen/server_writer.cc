#include "codegen/server_writer.h"

#include "codegen/output.h"

namespace vlk::codegen {

namespace {

// A service's server interface, the stream classes of its server side, its
// table's declaration where public, and its adapter's declaration.
void PrintServerDeclarations(pb::io::Printer& p, const Service& service) {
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
void PrintServerDefinitions(pb::io::Printer& p, const Service& service) {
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
                "  if (::velkora::sdk::Status s = dec(request.get()); !s.ok()) return s;\n"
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

// One of the two files: its preamble, then what print makes of each service,
// in the file's namespace.
void WriteServerPart(const File& file, pb::io::Printer& p, const char* preamble,
                     void (*print)(pb::io::Printer&, const Service&)) {
  p.Print(file.vars, "// Generated by protoc-gen-vlk from $file$. Do not edit.\n");
  p.Print(file.vars, preamble);
  p.Print(file.vars, "\nnamespace $ns$ {\n");
  for (const Service& service : file.services) print(p, service);
  p.Print(file.vars, "\n}  // namespace $ns$\n");
}

}  // namespace

bool WriteServer(const File& file, pb::compiler::GeneratorContext* context, std::string* error) {
  static constexpr char kHeader[] =
      "// The server interfaces of the services of $file$ (testing library).\n"
      "#pragma once\n\n"
      "#include \"$base$.client.h\"\n"
      "#include \"sdk/server.h\"\n";
  static constexpr char kSource[] =
      "#include \"$base$.server.h\"\n\n"
      "#include <memory>\n#include <typeinfo>\n#include <utility>\n\n"
      "#include \"sdk/call/call.h\"\n"
      "#include \"sdk/call/stream.h\"\n";
  auto part = [&file](const char* preamble, void (*print)(pb::io::Printer&, const Service&)) {
    return [&file, preamble, print](pb::io::Printer& p) {
      WriteServerPart(file, p, preamble, print);
    };
  };
  return WriteFile(context, file["base"] + ".server.h", part(kHeader, &PrintServerDeclarations),
                   error) &&
         WriteFile(context, file["base"] + ".server.cc", part(kSource, &PrintServerDefinitions),
                   error);
}

}  // namespace vlk::codegen
