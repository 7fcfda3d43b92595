/*
 * Resolves names typed by a user against the protobuf descriptors linked into the program, and
 * converts between text and the values a call needs. A name goes through LookupMethod or
 * LookupSymbol, which try several spellings and, when none fits, build an error listing the
 * nearest known names. ParseRequest chains that lookup with JSON parsing to produce a message and
 * its encoded bytes, while Describe and FormatMessage go the other way, from descriptors and
 * messages to text. Durations, headers and masked metadata values have parsers and printers of
 * their own. Failures come back as values carrying text, and the lookups share only the generated
 * descriptor pool and the constant table kRecord.
 */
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
#include "sdk/base/text.h"
#include "sdk/security.h"

namespace velkora::boxctl {

namespace {

// The pool owns every descriptor it hands out, so the rest of the code passes plain pointers
// around and frees none of them.
const pb::DescriptorPool& Pool() { return *pb::DescriptorPool::generated_pool(); }

// The gateway record's members and the services their clients call.
struct RecordMember {
  const char* member;
  // Full protobuf name, package included and without a leading dot, as FindServiceByName expects
  // it.
  const char* service;
};
// Member names are compared exactly, and they are also what the suggestions and name lists offer,
// so changing a spelling here changes what a user has to type.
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

// Case-sensitive. Null means either that the member is not in the table or that its service is not
// in the pool.
const pb::ServiceDescriptor* RecordService(std::string_view member) {
  for (const RecordMember& m : kRecord) {
    if (member == m.member) return Pool().FindServiceByName(m.service);
  }
  return nullptr;
}

// The reverse lookup. Null for a service outside the table, whose methods then have only their
// full names.
const char* RecordMemberOf(const pb::ServiceDescriptor& service) {
  for (const RecordMember& m : kRecord) {
    if (service.full_name() == m.service) return m.member;
  }
  return nullptr;
}

// Every file linked into the program, in name order.
std::vector<const pb::FileDescriptor*> Files() {
  std::vector<std::string> names;
  // The pool builds files lazily, when they are looked up, so the names have to come from the
  // database behind it; the FindFileByName calls below then build each file. A file the pool
  // cannot build is left out.
  pb::DescriptorPool::internal_generated_database()->FindAllFileNames(&names);
  std::sort(names.begin(), names.end());
  std::vector<const pb::FileDescriptor*> files;
  for (const std::string& name : names) {
    if (const pb::FileDescriptor* file = Pool().FindFileByName(name)) files.push_back(file);
  }
  return files;
}

// Walks depth first: the message itself, its nested messages with all they contain, then its own
// enums.
void AddTypes(const pb::Descriptor& message, std::vector<std::string>* out) {
  // A map field gets a synthetic nested entry message that nobody writes in a .proto file, so it
  // is kept out of the names.
  if (message.options().map_entry()) return;
  out->push_back(message.full_name());
  for (int i = 0; i < message.nested_type_count(); ++i) AddTypes(*message.nested_type(i), out);
  for (int i = 0; i < message.enum_type_count(); ++i) out->push_back(message.enum_type(i)->full_name());
}

// A method of a service in kRecord goes in twice: Shutdown of BoxService becomes both
// velkora.apis.common.BoxService.Shutdown and Box.Shutdown, the two forms FindMethodQuietly is
// there to resolve.
void AddMethods(std::vector<std::string>* out) {
  for (const pb::ServiceDescriptor* service : Services()) {
    const char* member = RecordMemberOf(*service);
    for (int i = 0; i < service->method_count(); ++i) {
      out->push_back(service->method(i)->full_name());
      if (member) out->push_back(std::string(member) + "." + service->method(i)->name());
    }
  }
}

// A name longer than this gets no suggestion (and is shown shortened): no
// name of the registry is near it, and comparing it with every name would
// take time in proportion to its length times theirs.
constexpr std::size_t kLongestSuggestedName = 256;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 0x7f are where char is signed.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Levenshtein distance ignoring case, with a single row kept instead of the whole table. For "Bx"
// against "box" the row starts as 0 1 2 3, becomes 1 0 1 2 after "B" and 2 1 1 1 after "x"; the
// last cell gives 1, the missing "o".
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old cell must be saved before it is overwritten, since it is the diagonal neighbour of
      // the next column.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Finds a method in the forms a user types, without suggestions.
const pb::MethodDescriptor* FindMethodQuietly(std::string_view name) {
  // The error of sdk::FindMethod is dropped here; callers that report a failure write their own,
  // with suggestions.
  if (auto method = sdk::FindMethod(name)) return *method;
  // What remains is the short form Member.Method, which has exactly one dot. No dot, or a second
  // one, rules it out.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.find('.', dot + 1) != std::string_view::npos) {
    return nullptr;
  }
  const pb::ServiceDescriptor* service = RecordService(name.substr(0, dot));
  return service ? service->FindMethodByName(std::string(name.substr(dot + 1))) : nullptr;
}

// For failures found before any JSON is read: only the reason is set, and the other fields keep
// their defaults.
RequestError Reason(std::string reason) {
  RequestError error;
  error.reason = std::move(reason);
  return error;
}

}  // namespace

std::vector<const pb::ServiceDescriptor*> Services() {
  std::vector<const pb::ServiceDescriptor*> services;
  for (const pb::FileDescriptor* file : Files()) {
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i));
  }
  // Files come in order of file name, which says nothing about the order of the services in them,
  // hence a sort of its own.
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

// Gathers what LookupSymbol accepts: services, messages, enums, record members and both forms of
// method names. It walks every linked file, so it is called for listings and errors rather than on
// each lookup.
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
  // unique drops only neighbouring duplicates, so it relies on the sort just before.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> ClosestNames(std::string_view name,
                                      const std::vector<std::string>& candidates,
                                      std::size_t count) {
  if (name.size() > kLongestSuggestedName) return {};
  // A third of the typed length may differ, and at least 2 edits. "Box.Shutdwn" has 11 characters,
  // so the limit is 3, and Box.Shutdown at distance 1 is suggested.
  const std::size_t limit = std::max<std::size_t>(2, name.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> scored;
  for (const std::string& candidate : candidates) {
    // Starts just over the limit, so a candidate whose every comparison is skipped for its length
    // is dropped below.
    std::size_t distance = limit + 1;
    // The distance is at least the difference in length: a name that much
    // longer or shorter is not compared.
    const auto compare = [&](std::string_view other) {
      const std::size_t longer = std::max(other.size(), name.size());
      const std::size_t shorter = std::min(other.size(), name.size());
      if (longer - shorter <= limit) distance = std::min(distance, EditDistance(name, other));
    };
    compare(candidate);
    // A name typed without its package is compared with the last parts too.
    for (std::size_t dot = candidate.find('.'); dot != std::string::npos;
         dot = candidate.find('.', dot + 1)) {
      // For "a.b.C" this tries "b.C" and then "C". The smallest distance counts, but the full
      // candidate is what gets suggested.
      compare(std::string_view(candidate).substr(dot + 1));
    }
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

std::string UnknownName(std::string_view what, std::string_view name,
                        const std::vector<std::string>& candidates) {
  std::string text = "unknown " + std::string(what) + " ";
  if (name.size() > kLongestSuggestedName) {
    text += "\"" + std::string(name.substr(0, 64)) + "...\" (" + std::to_string(name.size()) +
            " characters)";
  } else {
    text += "\"" + std::string(name) + "\"";
  }
  std::vector<std::string> closest = ClosestNames(name, candidates);
  if (!closest.empty()) {
    text += "; closest:";
    for (const std::string& c : closest) text += "\n  " + c;
  }
  return text;
}

// The list of all method names is built only on failure, so a successful lookup does not pay for
// it.
sdk::Result<const pb::MethodDescriptor*, std::string> LookupMethod(std::string_view name) {
  if (const pb::MethodDescriptor* method = FindMethodQuietly(name)) return method;
  return sdk::Unexpected(UnknownName("method", name, MethodNames()));
}

// Full names are tried first, then the method forms, then record members; the first match wins, so
// the order decides what an ambiguous name means.
sdk::Result<Symbol, std::string> LookupSymbol(std::string_view name) {
  const std::string full(name);
  if (auto* s = Pool().FindServiceByName(full)) return s;
  if (auto* m = Pool().FindMessageTypeByName(full)) return m;
  if (auto* e = Pool().FindEnumTypeByName(full)) return e;
  if (auto* m = FindMethodQuietly(name)) return m;
  // A bare member stands for its service: "Box" gives velkora.apis.common.BoxService, unless an
  // earlier lookup has matched it.
  if (auto* s = RecordService(name)) return s;
  return sdk::Unexpected(UnknownName("symbol", name, SymbolNames()));
}

std::string_view MethodKind(const pb::MethodDescriptor& method) {
  if (method.client_streaming()) {
    return method.server_streaming() ? "bidirectional" : "client streaming";
  }
  return method.server_streaming() ? "server streaming" : "unary";
}

// Returns text in every case, so that Describe can still print the rest of a method whose
// requirement cannot be read. The parts are joined with "; ", and only conditions that are set add
// a part after the user class.
std::string RequirementText(const pb::MethodDescriptor& method) {
  namespace common = velkora::apis::common;
  // Tested first, so that a method without the option reads "none" and "unreadable" is kept for a
  // requirement that is there but fails to load.
  if (!method.options().HasExtension(common::scontext)) return "none";
  auto requirement = sdk::MethodRequirement(method.full_name());
  if (!requirement) return "unreadable: " + requirement.error().ToString();
  std::vector<std::string> parts;
  parts.push_back("user class " + common::UserClass_Name(requirement->require_user_class()));
  if (requirement->require_permissions_size() > 0) {
    std::string permissions = "permissions";
    for (int i = 0; i < requirement->require_permissions_size(); ++i) {
      const int p = requirement->require_permissions(i);
      // Permission_Name gives an empty string for a number the enum does not define; the bare
      // number is shown then, so the permission does not vanish from the list.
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

// The added lines start with "//", so together with DebugString the result reads like commented
// .proto source. The visitor needs one overload for each alternative of Symbol: a new alternative
// does not compile until it has one here.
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


// Fills both forms of the request, the message and its wire bytes.
sdk::Result<Request, RequestError> ParseRequest(const pb::Descriptor& type,
                                                  std::string_view json, bool allow_unknown) {
  auto message = sdk::ParseJson(type, json, allow_unknown);
  if (!message) return sdk::Unexpected(std::move(message).error());
  Request request;
  request.message = std::move(*message);
  // The bytes are a snapshot: a later change to message does not reach encoded. An empty encoded
  // is valid, since a message with no field set encodes to zero bytes.
  request.message->SerializeToString(&request.encoded);
  return request;
}


// A method name stands for its request type, so the same JSON can be checked against either name.
// A failed lookup passes its suggestions on in the reason.
sdk::Result<Request, RequestError> ParseRequest(std::string_view type_or_method,
                                                  std::string_view json, bool allow_unknown) {
  auto symbol = LookupSymbol(type_or_method);
  if (!symbol) return sdk::Unexpected(Reason(symbol.error()));
  if (auto* const* message = std::get_if<const pb::Descriptor*>(&*symbol)) {
    return ParseRequest(**message, json, allow_unknown);
  }
  if (auto* const* method = std::get_if<const pb::MethodDescriptor*>(&*symbol)) {
    return ParseRequest(*(*method)->input_type(), json, allow_unknown);
  }
  // The name exists but is a service or an enum, neither of which has a JSON request.
  return sdk::Unexpected(
      Reason("\"" + std::string(type_or_method) + "\" is neither a message nor a method"));
}

// The text ends in a newline whatever the flags, so a caller need not add one.
std::string FormatMessage(const pb::Message& message, bool emit_defaults, bool compact) {
  sdk::JsonFormat format;
  format.emit_defaults = emit_defaults;
  format.compact = compact;
  return sdk::ToJson(message, format) + "\n";
}


// Splits the text into a number and a unit and scales it to milliseconds: "1.5s" is 1.5 times
// 1000, so 1500. "0s" gives zero just as "0" does.
sdk::Result<std::chrono::milliseconds, std::string> ParseDuration(std::string_view text) {
  const std::string bad = "invalid duration \"" + std::string(text) +
                          "\" (use a number and a unit: 500ms, 5s, 2m, 1h; or 0)";
  if (text == "0") return std::chrono::milliseconds(0);
  // Stops at the first character that is neither a digit nor a dot. A sign therefore leaves the
  // number empty, and "-5s" is refused below.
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
  // scale is still 0 for an unknown or absent unit, so "5" is refused, as are ".5s", "5.s" and
  // "1.2.3s".
  if (scale == 0 || number.empty() || number.front() == '.' || number.back() == '.' ||
      std::count(number.begin(), number.end(), '.') > 1) {
    return sdk::Unexpected(bad);
  }
  double value = 0;
  // from_chars ignores the locale, so the decimal point is a dot everywhere, and it reports a
  // number out of range through ec instead of throwing.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return sdk::Unexpected(bad);
  const double ms = value * scale;
  // The limit, about 31 years, also keeps the conversion to a 64-bit integer below within range.
  if (ms > 1e12) return sdk::Unexpected("duration \"" + std::string(text) + "\" is too long");
  // Rounded to zero, a bound would read as none.
  if (ms > 0 && ms < 1) {
    return sdk::Unexpected("duration \"" + std::string(text) +
                           "\" is under 1 ms, the least a bound can be (0 alone means none)");
  }
  // Adding 0.5 before the cast, which truncates, rounds to the nearest millisecond: "1.5ms"
  // becomes 2.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms + 0.5));
}

// Splits at the first colon, so the value may hold more of them: "X-Id: a:b" gives the name "x-id"
// and the value "a:b". An empty value is accepted. The errors never repeat the value, which may be
// a credential.
sdk::Result<std::pair<std::string, std::string>, std::string> ParseHeader(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return sdk::Unexpected("no \":\" between name and value");
  if (colon == 0) return sdk::Unexpected("no name before the \":\"");
  std::string name;
  for (std::size_t i = 0; i < colon; ++i) {
    // Lowercased because gRPC metadata keys must be lowercase; the prefix and suffix tests below
    // count on it too.
    const char c = Lower(text[i]);
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
      return sdk::Unexpected("the name holds a character other than letters, digits, '-', '_' "
                             "and '.' (character " + std::to_string(i + 1) + ")");
    }
    name += c;
  }
  if (name.starts_with("grpc-")) {
    return sdk::Unexpected("header name \"" + name + "\" is reserved for gRPC");
  }
  // Spaces and tabs around the value are dropped for -bin names as well.
  std::string_view value = text.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // gRPC carries the values of -bin names as binary, so only the others are held to printable
  // ASCII.
  if (!name.ends_with("-bin")) {
    for (char c : value) {
      // Works whether char is signed or not: a byte above 0x7f is either negative, and caught by
      // the first test, or large, and caught by the second.
      if (c < 0x20 || c > 0x7e) {
        return sdk::Unexpected("header \"" + name +
                               "\": the value must be printable ASCII (or name it NAME-bin)");
      }
    }
  }
  return std::pair{std::move(name), std::string(value)};
}

// Judges by name alone and leans towards masking: "x-monkey-id" counts as a credential because it
// contains "key". It lowercases the name itself, so any spelling may be passed in.
bool IsCredentialMetadata(std::string_view name) {
  std::string lower;
  for (char c : name) lower += Lower(c);
  // "cookie" and "set-cookie" contain none of the words searched for below, so they have to be
  // listed here.
  if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
      lower == "set-cookie") {
    return true;
  }
  for (std::string_view word : {"token", "key", "secret", "password", "session", "auth"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string ShowMetadataValue(std::string_view name, std::string_view value, bool show_secrets) {
  // Must come before the -bin case, or a name such as "token-bin" would show its secret as base64,
  // which anyone can decode.
  if (!show_secrets && IsCredentialMetadata(name)) {
    return "<masked, " + std::to_string(value.size()) + " bytes>";
  }
  if (name.ends_with("-bin")) {
    return "base64:" + sdk::internal::Base64(value);
  }
  return std::string(value);
}


// The script runs the program itself ("completion names ...") for services, symbols and methods,
// so those follow what is linked in. Commands and options are spelled out and must be kept in step
// by hand. An option that takes a value also belongs in the first case list, or its value would be
// taken for the command.
std::string BashCompletion() {
  // The raw string needs its "bash" delimiter: the script contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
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
    COMPREPLY=($(compgen -W "--help --certs --socket --connect-timeout -d --data -H --header --timeout --emit-defaults --compact --allow-unknown-fields --error-format -v --verbose --show-secrets" -- "$cur"))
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
