// Writes the seeds that come from the schemas:
//   DIR/decode_fuzz/            for every client operation an empty answer and
//                               one with every field set, as received bytes
//   DIR/security_options_fuzz/  the stored options of every method and message
//                               of the client schema files that state a
//                               requirement, and the same split in two
// Usage: vlk_fuzz_seeds DIR
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include "tests/fuzz/operations.h"

namespace pb = google::protobuf;
namespace fs = std::filesystem;

namespace {

// Sets every field of message (two elements of a list, one map entry), to
// depth 3, with values that are not defaults.
void Fill(pb::Message* message, int depth) {
  const pb::Descriptor* type = message->GetDescriptor();
  const pb::Reflection* r = message->GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* f = type->field(i);
    if (f->containing_oneof() && r->HasOneof(*message, f->containing_oneof())) continue;
    const int count = f->is_map() ? 1 : f->is_repeated() ? 2 : 1;
    for (int n = 0; n < count; ++n) {
      using T = pb::FieldDescriptor;
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case T::CPPTYPE_INT32: rep ? r->AddInt32(message, f, -7 - n) : r->SetInt32(message, f, -7); break;
        case T::CPPTYPE_INT64: rep ? r->AddInt64(message, f, 1LL << 40) : r->SetInt64(message, f, -(1LL << 40)); break;
        case T::CPPTYPE_UINT32: rep ? r->AddUInt32(message, f, 300 + n) : r->SetUInt32(message, f, 300); break;
        case T::CPPTYPE_UINT64: rep ? r->AddUInt64(message, f, 1ULL << 50) : r->SetUInt64(message, f, 1ULL << 50); break;
        case T::CPPTYPE_DOUBLE: rep ? r->AddDouble(message, f, 2.5) : r->SetDouble(message, f, -0.5); break;
        case T::CPPTYPE_FLOAT: rep ? r->AddFloat(message, f, 1.5f) : r->SetFloat(message, f, 3.25f); break;
        case T::CPPTYPE_BOOL: rep ? r->AddBool(message, f, true) : r->SetBool(message, f, true); break;
        case T::CPPTYPE_ENUM: {
          const int value = f->enum_type()->value(f->enum_type()->value_count() - 1)->number();
          rep ? r->AddEnumValue(message, f, value + n) : r->SetEnumValue(message, f, value);
          break;
        }
        case T::CPPTYPE_STRING: {
          const std::string text = f->type() == T::TYPE_BYTES ? std::string("\x00\xff\x80", 3) : "Grüße ✓ " + f->name();
          rep ? r->AddString(message, f, text + std::to_string(n)) : r->SetString(message, f, text);
          break;
        }
        case T::CPPTYPE_MESSAGE:
          if (depth > 0) Fill(rep ? r->AddMessage(message, f) : r->MutableMessage(message, f), depth - 1);
          break;
      }
    }
  }
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vlk_fuzz_seeds DIR\n", stderr);
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir / "decode_fuzz");
  fs::create_directories(dir / "security_options_fuzz");

  const auto& operations = velkora::fuzz::ClientOperations();
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(operations[i].response);
    std::unique_ptr<pb::Message> full(prototype->New());
    Fill(full.get(), 3);
    const std::string id(1, static_cast<char>(i));
    Write(dir / "decode_fuzz" / ("empty-" + std::to_string(i)), id + '\0');
    Write(dir / "decode_fuzz" / ("full-" + std::to_string(i)), id + '\3' + full->SerializeAsString());
  }

  int written = 0;
  auto option_seed = [&](const pb::Message& options) {
    const std::string bytes = options.SerializeAsString();
    if (bytes.empty()) return;
    Write(dir / "security_options_fuzz" / ("stored-" + std::to_string(written)), bytes);
    // The same options stored twice: a message option is read merged, a
    // scalar's last occurrence wins.
    Write(dir / "security_options_fuzz" / ("twice-" + std::to_string(written)), bytes + bytes);
    ++written;
  };
  std::set<std::string> seen;
  for (const auto& op : operations) {
    const std::string name = op.path.substr(1);
    const pb::MethodDescriptor* method =
        pb::DescriptorPool::generated_pool()->FindMethodByName(name.substr(0, name.find('/')) + "." +
                                                               name.substr(name.find('/') + 1));
    if (method) option_seed(method->options());
    if (method && seen.insert(method->input_type()->full_name()).second) {
      option_seed(method->input_type()->options());
    }
  }
  std::printf("%zu operations, %d option seeds\n", operations.size(), written);
  return 0;
}
