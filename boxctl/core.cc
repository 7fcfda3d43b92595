#include "boxctl/core.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "common/security_context.pb.h"
#include "sdk/generic.h"
#include "sdk/security.h"

namespace velkora::boxctl {

namespace {

const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// The gateway record's members and the services their clients call.
struct RecordMember {
  const char* member;
  const char* service;
};
constexpr RecordMember kRecord[] = {
    {"Box", "velkora.apis.common.BoxService"},
    {"Users", "velkora.apis.common.UserManager"},
    {"Devices", "velkora.apis.common.EndDeviceService"},
    {"Permisions", "velkora.apis.common.PermissionManager"},
    {"PeripheralDevice", "velkora.apis.common.PeripheralDeviceService"},
    {"FileTransfer", "velkora.apis.common.FileTransferService"},
    {"PkgManager", "velkora.apis.sys.PackageManager"},
    {"AccessControler", "velkora.apis.sys.AccessControlerService"},
    {"Btrfs", "velkora.apis.sys.BtrfsUtil"},
    {"DirMonitor", "velkora.apis.sys.DirMonitor"},
    {"Message", "velkora.apis.common.MessageService"},
    {"TvOS", "velkora.apis.sys.TvOS"},
    {"Version", "velkora.apis.sys.VersionInfoService"},
};

const pb::ServiceDescriptor* RecordService(std::string_view member) {
  for (const RecordMember& m : kRecord) {
    if (member == m.member) return Pool().FindServiceByName(m.service);
  }
  return nullptr;
}

const char* RecordMemberOf(const pb::ServiceDescriptor& service) {
  for (const RecordMember& m : kRecord) {
    if (service.full_name() == m.service) return m.member;
  }
  return nullptr;
}

// Every file linked into the program, in name order.
std::vector<const pb::FileDescriptor*> Files() {
  std::vector<std::string> names;
  pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&names);
  std::sort(names.begin(), names.end());
  std::vector<const pb::FileDescriptor*> files;
  for (const std::string& name : names) {
    if (const pb::FileDescriptor* file = Pool().FindFileByName(name)) files.push_back(file);
  }
  return files;
}

void AddTypes(const pb::Descriptor& message, std::vector<std::string>* out) {
  if (message.options().map_entry()) return;
  out->push_back(message.full_name());
  for (int i = 0; i < message.nested_type_count(); ++i) AddTypes(*message.nested_type(i), out);
  for (int i = 0; i < message.enum_type_count(); ++i) out->push_back(message.enum_type(i)->full_name());
}

void AddMethods(std::vector<std::string>* out) {
  for (const pb::ServiceDescriptor* service : Services()) {
    const char* member = RecordMemberOf(*service);
    for (int i = 0; i < service->method_count(); ++i) {
      out->push_back(service->method(i)->full_name());
      if (member) out->push_back(std::string(member) + "." + service->method(i)->name());
    }
  }
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string NotFound(std::string_view what, std::string_view name,
                     const std::vector<std::string>& candidates) {
  std::string text = "unknown " + std::string(what) + " \"" + std::string(name) + "\"";
  std::vector<std::string> closest = ClosestNames(name, candidates);
  if (!closest.empty()) {
    text += "; closest:";
    for (const std::string& c : closest) text += "\n  " + c;
  }
  return text;
}

// Finds a method in the forms a user types, without suggestions.
const pb::MethodDescriptor* FindMethodQuietly(std::string_view name) {
  if (auto method = sdk::FindMethod(name)) return *method;
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos) {
    return nullptr;
  }
  const pb::ServiceDescriptor* service = RecordService(name.substr(0, dot));
  return service ? service->FindMethodByName(std::string(name.substr(dot + 1))) : nullptr;
}

// Checks JSON syntax (RFC 8259) and reports the first fault with its offset.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : s_(text) {}

  std::expected<void, RequestError> Check() {
    SkipSpace();
    if (i_ == s_.size()) return Fail("no JSON value (an empty request is {})");
    if (!Value(0)) return std::unexpected(error_);
    SkipSpace();
    if (i_ != s_.size()) return Fail("unexpected text after the JSON value");
    return {};
  }

 private:
  static constexpr int kMaxDepth = 100;

  std::unexpected<RequestError> Fail(std::string reason) {
    Error(std::move(reason));
    return std::unexpected(error_);
  }
  bool Error(std::string reason) {
    if (error_.reason.empty()) {
      error_.offset = i_;
      error_.reason = std::move(reason);
    }
    return false;
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Value(int depth) {
    if (i_ == s_.size()) return Error("unexpected end of the JSON text, a value was expected");
    switch (s_[i_]) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default:
        if (s_[i_] == '-' || std::isdigit(static_cast<unsigned char>(s_[i_]))) return Number();
        return Error("expected a JSON value");
    }
  }
  bool Word(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return Error("expected a JSON value");
    i_ += word.size();
    return true;
  }
  bool Digits() {
    if (i_ == s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return Error("expected a digit");
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return true;
  }
  bool Number() {
    if (s_[i_] == '-') ++i_;
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Error("control character in a string (escape it)");
      if (c == '\\') {
        ++i_;
        if (i_ == s_.size()) break;
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) {
              i_ += k;
              return Error("\\u must be followed by four hexadecimal digits");
            }
          }
          i_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Error("invalid escape in a string");
        }
      }
      ++i_;
    }
    return Error("unterminated string");
  }
  bool Object(int depth) {
    return Items(depth, '}', "an object", [&] {
      if (i_ == s_.size() || s_[i_] != '"') return Error("expected an object key in double quotes");
      if (!String()) return false;
      SkipSpace();
      if (!Take(':')) return Error("expected ':' after an object key");
      SkipSpace();
      return Value(depth);
    });
  }
  bool Array(int depth) {
    return Items(depth, ']', "an array", [&] { return Value(depth); });
  }
  // The members of an object or the elements of an array, from the opening
  // bracket: element() reads one at a time, ',' separates them, close ends.
  template <class Element>
  bool Items(int depth, char close, const char* what, Element element) {
    if (depth > kMaxDepth) return Error("JSON nested too deeply");
    ++i_;
    SkipSpace();
    if (Take(close)) return true;
    while (true) {
      SkipSpace();
      if (!element()) return false;
      SkipSpace();
      if (Take(',')) continue;
      if (Take(close)) return true;
      return Error(std::string("expected ',' or '") + close + "' in " + what);
    }
  }
  bool Take(char c) {
    if (i_ == s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  RequestError error_;
};

RequestError Located(std::string_view text, RequestError error) {
  if (error.offset == RequestError::kNoPosition) return error;
  error.line = 1;
  error.column = 1;
  for (std::size_t i = 0; i < error.offset && i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++error.line;
      error.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++error.column;  // continuation bytes belong to the character before
    }
  }
  return error;
}

RequestError Reason(std::string reason) {
  RequestError error;
  error.reason = std::move(reason);
  return error;
}

std::optional<std::string> StrictValue(const pb::FieldDescriptor& field, const pb::Value& value,
                                       const std::string& where);

// The JSON parser also takes "true", "yes", "1" and the like in quotes for a
// bool; the JSON mapping has true and false only. Everything else it checks.
std::optional<std::string> StrictBools(const pb::Descriptor& type, const pb::Struct& object,
                                       const std::string& path) {
  for (const auto& [key, value] : object.fields()) {
    const pb::FieldDescriptor* field = type.FindFieldByName(key);
    for (int i = 0; field == nullptr && i < type.field_count(); ++i) {
      if (type.field(i)->json_name() == key) field = type.field(i);
    }
    if (field == nullptr) continue;  // the parser reports it, or ignores it
    const std::string where = path.empty() ? field->name() : path + "." + field->name();
    if (field->is_map() && value.has_struct_value()) {
      const pb::FieldDescriptor& map_value = *field->message_type()->map_value();
      for (const auto& [k, v] : value.struct_value().fields()) {
        if (auto e = StrictValue(map_value, v, where + "[" + k + "]")) return e;
      }
    } else if (field->is_repeated() && value.has_list_value()) {
      for (int i = 0; i < value.list_value().values_size(); ++i) {
        auto e = StrictValue(*field, value.list_value().values(i),
                             where + "[" + std::to_string(i) + "]");
        if (e) return e;
      }
    } else if (auto e = StrictValue(*field, value, where)) {
      return e;
    }
  }
  return std::nullopt;
}

std::optional<std::string> StrictValue(const pb::FieldDescriptor& field, const pb::Value& value,
                                       const std::string& where) {
  if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL && value.has_string_value()) {
    return where + ": a bool takes true or false, not the string \"" + value.string_value() + "\"";
  }
  // Well-known types have JSON forms of their own.
  if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && value.has_struct_value() &&
      !field.message_type()->file()->name().starts_with("google/protobuf/")) {
    return StrictBools(*field.message_type(), value.struct_value(), where);
  }
  return std::nullopt;
}

}  // namespace

std::vector<const pb::ServiceDescriptor*> Services() {
  std::vector<const pb::ServiceDescriptor*> services;
  for (const pb::FileDescriptor* file : Files()) {
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i));
  }
  std::sort(services.begin(), services.end(),
            [](auto* a, auto* b) { return a->full_name() < b->full_name(); });
  return services;
}

std::vector<std::string> MethodNames() {
  std::vector<std::string> names;
  AddMethods(&names);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SymbolNames() {
  std::vector<std::string> names;
  for (const pb::FileDescriptor* file : Files()) {
    for (int i = 0; i < file->service_count(); ++i) names.push_back(file->service(i)->full_name());
    for (int i = 0; i < file->message_type_count(); ++i) AddTypes(*file->message_type(i), &names);
    for (int i = 0; i < file->enum_type_count(); ++i) names.push_back(file->enum_type(i)->full_name());
  }
  for (const RecordMember& m : kRecord) names.push_back(m.member);
  AddMethods(&names);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> ClosestNames(std::string_view name,
                                      const std::vector<std::string>& candidates,
                                      std::size_t count) {
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const std::string& candidate : candidates) {
    std::size_t distance = EditDistance(name, candidate);
    // A name typed without its package is compared with the last parts too.
    for (std::size_t dot = candidate.find('.'); dot != std::string::npos;
         dot = candidate.find('.', dot + 1)) {
      distance = std::min(distance, EditDistance(name, std::string_view(candidate).substr(dot + 1)));
    }
    const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
    if (distance <= limit) scored.emplace_back(distance, candidate);
  }
  // By distance, keeping the candidates' order among equals. (std::sort on
  // the position: libstdc++'s stable_sort uses a buffer API deprecated in C++23.)
  std::vector<std::size_t> order(scored.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&scored](std::size_t a, std::size_t b) {
    return scored[a].first != scored[b].first ? scored[a].first < scored[b].first : a < b;
  });
  std::vector<std::string> closest;
  for (std::size_t i = 0; i < order.size() && closest.size() < count; ++i) {
    closest.push_back(scored[order[i]].second);
  }
  return closest;
}

std::expected<const pb::MethodDescriptor*, std::string> LookupMethod(std::string_view name) {
  if (const pb::MethodDescriptor* method = FindMethodQuietly(name)) return method;
  return std::unexpected(NotFound("method", name, MethodNames()));
}

std::expected<Symbol, std::string> LookupSymbol(std::string_view name) {
  const std::string full(name);
  if (auto* s = Pool().FindServiceByName(full)) return s;
  if (auto* m = Pool().FindMessageTypeByName(full)) return m;
  if (auto* e = Pool().FindEnumTypeByName(full)) return e;
  if (auto* m = FindMethodQuietly(name)) return m;
  if (auto* s = RecordService(name)) return s;
  return std::unexpected(NotFound("symbol", name, SymbolNames()));
}

std::string_view MethodKind(const pb::MethodDescriptor& method) {
  if (method.client_streaming()) {
    return method.server_streaming() ? "bidirectional" : "client streaming";
  }
  return method.server_streaming() ? "server streaming" : "unary";
}

std::string RequirementText(const pb::MethodDescriptor& method) {
  namespace common = velkora::apis::common;
  if (!method.options().HasExtension(common::scontext)) return "none";
  auto requirement = sdk::MethodRequirement(method.full_name());
  if (!requirement) return "unreadable: " + requirement.error().ToString();
  std::vector<std::string> parts;
  parts.push_back("user class " + common::UserClass_Name(requirement->require_user_class()));
  if (requirement->require_permissions_size() > 0) {
    std::string permissions = "permissions";
    for (int i = 0; i < requirement->require_permissions_size(); ++i) {
      const int p = requirement->require_permissions(i);
      const std::string& name = common::Permission_Name(static_cast<common::Permission>(p));
      permissions += (i ? ", " : " ") + (name.empty() ? std::to_string(p) : name);
    }
    parts.push_back(permissions);
  }
  if (requirement->require_from_backend()) parts.push_back("called from the backend only");
  if (requirement->disable_behalf_of_uid()) parts.push_back("not on behalf of another user");
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

std::string Describe(const Symbol& symbol) {
  struct Visitor {
    std::string operator()(const pb::ServiceDescriptor* s) const {
      return "// service " + s->full_name() + ", in " + s->file()->name() + "\n" + s->DebugString();
    }
    std::string operator()(const pb::MethodDescriptor* m) const {
      return "// method " + m->full_name() + ", in " + m->service()->file()->name() + "\n" +
             "// path: " + sdk::MethodPath(*m) + "\n" +
             "// kind: " + std::string(MethodKind(*m)) + "\n" +
             "// request: " + m->input_type()->full_name() + "\n" +
             "// response: " + m->output_type()->full_name() + "\n" +
             "// security requirement: " + RequirementText(*m) + "\n" + m->DebugString();
    }
    std::string operator()(const pb::Descriptor* d) const {
      return "// message " + d->full_name() + ", in " + d->file()->name() + "\n" + d->DebugString();
    }
    std::string operator()(const pb::EnumDescriptor* e) const {
      return "// enum " + e->full_name() + ", in " + e->file()->name() + "\n" + e->DebugString();
    }
  };
  return std::visit(Visitor{}, symbol);
}

std::string RequestError::ToString() const {
  if (offset == kNoPosition) return reason;
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

std::expected<Request, RequestError> ParseRequest(const pb::Descriptor& type,
                                                  std::string_view json, bool allow_unknown) {
  if (std::size_t bad = InvalidUtf8Offset(json); bad != std::string_view::npos) {
    RequestError error;
    error.offset = bad;
    error.reason = "invalid UTF-8";
    return std::unexpected(Located(json, std::move(error)));
  }
  if (auto syntax = JsonChecker(json).Check(); !syntax) {
    return std::unexpected(Located(json, std::move(syntax).error()));
  }
  auto prototype = sdk::Prototype(type);
  if (!prototype) return std::unexpected(Reason(prototype.error().message()));

  Request request;
  request.message.reset((*prototype)->New());
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = allow_unknown;
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()),
                                              request.message.get(), options);
  if (!status.ok()) {
    // The parser's message may go on with a snippet of the input and a caret:
    // the first line says what is wrong.
    std::string what(status.message());
    what.resize(std::min(what.size(), what.find('\n')));
    return std::unexpected(Reason("not a valid " + type.full_name() + ": " + what));
  }
  if (json.find_first_not_of(" \t\r\n") != std::string_view::npos &&
      json[json.find_first_not_of(" \t\r\n")] == '{' &&
      !type.file()->name().starts_with("google/protobuf/")) {
    pb::Struct tree;
    if (pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &tree).ok()) {
      if (auto e = StrictBools(type, tree, "")) {
        return std::unexpected(Reason("not a valid " + type.full_name() + ": " + *e));
      }
    }
  }
  // Escapes such as a lone "\ud800" decode to bytes that are not UTF-8, which
  // the encoder writes without complaint but the gateway would refuse.
  if (!request.message->SerializeToString(&request.encoded)) {
    return std::unexpected(Reason("cannot encode " + type.full_name()));
  }
  std::unique_ptr<pb::Message> check(request.message->New());
  if (!check->ParseFromString(request.encoded)) {
    return std::unexpected(
        Reason("not a valid " + type.full_name() + ": a string would hold invalid UTF-8"));
  }
  return request;
}

std::expected<Request, RequestError> ParseRequest(std::string_view type_or_method,
                                                  std::string_view json, bool allow_unknown) {
  auto symbol = LookupSymbol(type_or_method);
  if (!symbol) return std::unexpected(Reason(symbol.error()));
  if (auto* const* message = std::get_if<const pb::Descriptor*>(&*symbol)) {
    return ParseRequest(**message, json, allow_unknown);
  }
  if (auto* const* method = std::get_if<const pb::MethodDescriptor*>(&*symbol)) {
    return ParseRequest(*(*method)->input_type(), json, allow_unknown);
  }
  return std::unexpected(
      Reason("\"" + std::string(type_or_method) + "\" is neither a message nor a method"));
}

std::string FormatMessage(const pb::Message& message, bool emit_defaults, bool compact) {
  pb::util::JsonPrintOptions options;
  options.add_whitespace = !compact;
  options.always_print_primitive_fields = emit_defaults;
  options.preserve_proto_field_names = true;
  std::string out;
  auto status = pb::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    // Only a broken registry gets here; say so rather than print half.
    return "{\"error\": " + JsonQuote(std::string(status.message())) + "}\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out + "\n";
}

std::expected<std::chrono::milliseconds, std::string> ParseDuration(std::string_view text) {
  const std::string bad = "invalid duration \"" + std::string(text) +
                          "\" (use a number and a unit: 500ms, 5s, 2m, 1h; or 0)";
  if (text == "0") return std::chrono::milliseconds(0);
  std::size_t unit_at = 0;
  while (unit_at < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[unit_at])) || text[unit_at] == '.')) {
    ++unit_at;
  }
  const std::string_view number = text.substr(0, unit_at);
  const std::string_view unit = text.substr(unit_at);
  double scale = 0;
  if (unit == "ms") scale = 1;
  else if (unit == "s") scale = 1e3;
  else if (unit == "m") scale = 60e3;
  else if (unit == "h") scale = 3600e3;
  if (scale == 0 || number.empty() || number.front() == '.' || number.back() == '.' ||
      std::count(number.begin(), number.end(), '.') > 1) {
    return std::unexpected(bad);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::unexpected(bad);
  const double ms = value * scale;
  if (ms > 1e12) return std::unexpected("duration \"" + std::string(text) + "\" is too long");
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms + 0.5));
}

std::expected<std::pair<std::string, std::string>, std::string> ParseHeader(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected("invalid header \"" + std::string(text) + "\" (use 'name: value')");
  }
  std::string name;
  for (char c : text.substr(0, colon)) {
    c = Lower(c);
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
      return std::unexpected("invalid header name \"" + std::string(text.substr(0, colon)) +
                             "\": letters, digits, '-', '_' and '.' only");
    }
    name += c;
  }
  if (name.starts_with("grpc-")) {
    return std::unexpected("header name \"" + name + "\" is reserved for gRPC");
  }
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!name.ends_with("-bin")) {
    for (char c : value) {
      if (c < 0x20 || c > 0x7e) {
        return std::unexpected("header \"" + name +
                               "\": the value must be printable ASCII (or name it NAME-bin)");
      }
    }
  }
  return std::pair{std::move(name), std::string(value)};
}

std::size_t InvalidUtf8Offset(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return i;
    }
    if (i + length > text.size()) return i;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return i;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kMin[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string BashCompletion() {
  return R"bash(# bash completion for boxctl; load with: source <(boxctl completion bash)
_boxctl() {
  local cur prev cmd i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  cmd=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -d|--data|-H|--header|--timeout|--connect-timeout|--certs|--socket|--error-format) ((i++)) ;;
      -*) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $prev in
    --certs) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    -d|--data)
      if [[ $cur == @* ]]; then COMPREPLY=($(compgen -f -P @ -- "${cur#@}")); fi
      return ;;
    --error-format) COMPREPLY=($(compgen -W "text json" -- "$cur")); return ;;
    -H|--header|--timeout|--connect-timeout|--socket) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--help --certs --socket --connect-timeout -d --data -H --header --timeout --emit-defaults --compact --allow-unknown-fields --error-format" -- "$cur"))
    return
  fi
  case $cmd in
    '') COMPREPLY=($(compgen -W "list describe call completion help" -- "$cur")) ;;
    list) COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" completion names services 2>/dev/null)" -- "$cur")) ;;
    describe) COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" completion names symbols 2>/dev/null)" -- "$cur")) ;;
    call) COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" completion names methods 2>/dev/null)" -- "$cur")) ;;
    completion) COMPREPLY=($(compgen -W "bash" -- "$cur")) ;;
  esac
}
complete -F _boxctl boxctl
)bash";
}

}  // namespace velkora::boxctl
