/*
 * Builds the table of client methods from the protobuf descriptors linked into the program and
 * supplies the message checks that the fuzz targets apply. The table is filled on the first call
 * and shared from then on. The text check walks a message by reflection and hands each proto3
 * string to the UTF-8 validator. A failed expectation, in the table or in a target, ends the
 * process.
 */
#include "tests/fuzz/operations.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace velkora::fuzz {
namespace pb = google::protobuf;

const std::vector<Operation>& ClientOperations() {
  static const std::vector<Operation> operations = [] {
    std::vector<Operation> out;
    std::stringstream files(VLK_CLIENT_SCHEMA_FILES);
    // Pieces are used exactly as split, so a space after a comma would become part of the path and
    // the lookup would abort.
    for (std::string path; std::getline(files, path, ',');) {
      const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(path);
      if (file == nullptr) Violated("registry", "schema file " + path + " is not registered");
      for (int s = 0; s < file->service_count(); ++s) {
        const pb::ServiceDescriptor* service = file->service(s);
        for (int m = 0; m < service->method_count(); ++m) {
          const pb::MethodDescriptor* method = service->method(m);
          out.push_back({"/" + service->full_name() + "/" + method->name(), method->output_type()});
        }
      }
    }
    if (out.empty()) Violated("registry", "no client operations");
    return out;
  }();
  return operations;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned c = *p++;
    if (c < 0x80) continue;
    int more;
    // Smallest code point that needs this many bytes; a lower result means an overlong form.
    unsigned min;
    if ((c & 0xE0) == 0xC0) {
      more = 1, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads p[0] to p[more - 1].
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    p += more;
    // Bytes C0 AF decode to 0x2F, below min 0x80, and are refused; E2 82 AC gives 0x20AC, above
    // min 0x800, and passes.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

namespace {

// Depth-first search over the fields that are set, in field number order. The prefix carries the
// path so far, giving results such as "items[2].name".
std::string InvalidUtf8Field(const pb::Message& message, const std::string& prefix) {
  const pb::Reflection* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    const std::string name = prefix + field->name();
    // Bytes fields may hold anything, and proto2 strings are not refused at parsing, so neither is
    // checked.
    const bool checked = field->type() == pb::FieldDescriptor::TYPE_STRING &&
                         field->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3;
    if (field->is_repeated()) {
      const int n = reflection->FieldSize(message, field);
      for (int i = 0; i < n; ++i) {
        const std::string at = name + "[" + std::to_string(i) + "]";
        if (checked && !IsValidUtf8(reflection->GetRepeatedString(message, field, i))) return at;
        if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
          std::string inner = InvalidUtf8Field(reflection->GetRepeatedMessage(message, field, i), at + ".");
          if (!inner.empty()) return inner;
        }
      }
    } else {
      if (checked && !IsValidUtf8(reflection->GetString(message, field))) return name;
      if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        std::string inner = InvalidUtf8Field(reflection->GetMessage(message, field), name + ".");
        if (!inner.empty()) return inner;
      }
    }
  }
  return "";
}

}  // namespace

std::string InvalidUtf8Field(const pb::Message& message) { return InvalidUtf8Field(message, ""); }

std::string Canonical(const pb::Message& message) {
  std::string out;
  {
    // The inner scope matters: the coded stream's destructor gives back unused buffer space, so
    // out has its final length only after the block.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    // Without this, map entries could come out in differing order for equal messages.
    coded.SetSerializationDeterministic(true);
    // The partial form also encodes messages that lack required fields.
    message.SerializePartialToCodedStream(&coded);
  }
  return out;
}

void Violated(const std::string& property, const std::string& detail) {
  std::fprintf(stderr, "\n*** property violated: %s\n%s\n", property.c_str(), detail.c_str());
  std::abort();
}

}  // namespace velkora::fuzz
