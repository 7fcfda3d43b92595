// The generator's naming model: for a schema file, its services and their
// methods, every name the generated files use (a method's path, its C++
// request and response types, its stream classes, its signatures, its
// Doxygen comments), made once by MakeFile. Every writer prints from that
// set, through google::protobuf::io::Printer's $variable$ substitution.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace vlk::codegen {

namespace pb = google::protobuf;

// Printer variables: name to value, each written $name$ in a template.
using Vars = std::map<std::string, std::string>;

// text with every $name$ of vars replaced by its value, as Printer prints it.
std::string Substitute(const std::string& text, const Vars& vars);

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

const KindNames& NamesOf(Kind kind);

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
//   client_result, request_param, request_arg   the client's blocking operation
//   server_result, server_params, server_types, unimplemented   the server's operation
//   not_set_up             what a mock's operation nobody set up answers with
//                          ("BoxService.QueryInfo is not set up in this mock")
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

// A parameter of a generated operation; moved, when it is forwarded, if it is
// taken by value.
struct Param {
  std::string type;
  std::string name;
  bool moved = false;
};

// One operation of a client's stub (Svc_Stub), which the client forwards to
// and a test may replace. A method has two or four: NAME and AsyncNAME (for a
// stream, its opening), and for a server stream FollowNAME and
// AsyncFollowNAME. Each has its name and result, the parameters before the
// completion and the options (lead), the outcome its completion gets (empty
// for a blocking one), how the stub over a connection runs it, what the
// GoogleMock stub does when nobody set it up (using only done, unless
// mock_uses_args), and what it is, in the words of its comment.
struct StubOp {
  std::string name;
  std::string result;
  std::vector<Param> lead;
  std::string outcome;
  std::string over_conn;
  std::string not_set_up;
  bool mock_uses_args = false;
  std::string role;

  bool async() const { return !outcome.empty(); }
  // The stub's parameters, declared: lead, the completion, the options; sep
  // between them.
  std::string Params(const std::string& sep = ", ") const;
  // The same, as the mock's default action takes them (unused ones unnamed).
  std::string MockParams(const std::string& sep = ", ") const;
  // Its arguments as forwarded to the stub (done and options named so).
  std::string Args() const;
  // lead declared, as the client declares it.
  std::string Lead(const std::string& sep = ", ") const;
  // What the client's asynchronous form captures of its parameters.
  std::string Captures() const;
};

// The stub operations of method m, each blocking one before its asynchronous form.
std::vector<StubOp> StubOps(const Method& m);

// One service: its descriptor, its methods and the printer variables svc,
// full, client, server, table (its descriptor table), stub and mock_stub (the
// client's replaceable calls and their GoogleMock mock), file, file_ref (a
// link to the file's page) and service_doc (its schema comment).
struct Service {
  const pb::ServiceDescriptor* desc;
  Vars vars;
  std::vector<Method> methods;
  // Whether its descriptor table is public (Svc_ServiceDesc): it has streams,
  // all from the server. The others' tables (Svc_ServerTable) are seen only
  // by the file that serves them.
  bool table = false;

  const std::string& operator[](const std::string& key) const { return vars.at(key); }
};

// One schema file with services: its descriptor, the printer variables file
// ("common/box.proto"), base ("common/box", what the outputs are named
// after) and ns (its C++ namespace, "velkora::apis::common"), and its
// services in schema order.
struct File {
  const pb::FileDescriptor* desc;
  Vars vars;
  std::vector<Service> services;

  const std::string& operator[](const std::string& key) const { return vars.at(key); }
  // Whether any method of its services passes test (Method::Streams, ...).
  bool AnyMethod(bool (Method::*test)() const) const;
};

File MakeFile(const pb::FileDescriptor* file);

// The Doxygen comment of a generated declaration for method m: the schema's
// comment (or, where it has none, the method path and kind alone), then the
// path, what this declaration is (role, may be empty), and links to the
// request and response types; each line led by indent.
std::string MethodDoc(const Method& m, const std::string& indent, const std::string& role);

// text with each of its lines led by indent, and ending in a newline.
std::string Indent(const std::string& text, const std::string& indent);

// s with every from replaced by to.
std::string Replace(std::string s, const std::string& from, const std::string& to);

// The C++ class protoc gives a message ("::velkora::apis::common::Msg"):
// nested names are joined with '_'.
std::string CppType(const pb::Descriptor* d);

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
std::string DoxText(const std::string& text);

// Messages and enums of the box's own service schemas are described on the
// reference page of their schema file (written for every file with
// services); other types (the well-known ones) are named only.
bool HasPage(const pb::FileDescriptor* file);

// A Doxygen label for a schema element: kind and name, in word characters.
std::string Label(const std::string& kind, const std::string& name);

// A link to the section of a message ("msg") or enum ("enum") on its file's
// reference page, or its name alone where it has none.
template <class D>
std::string TypeRef(const D* d, const std::string& kind) {
  if (!HasPage(d->file())) return "`" + d->full_name() + "`";
  return "\\ref " + Label(kind, d->full_name()) + " \"" + d->full_name() + "\"";
}

}  // namespace vlk::codegen
