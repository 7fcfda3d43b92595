// registry_check FILE...: exits 0 when every named schema file is in the
// process-wide registry at the start of main, 1 (naming the missing ones)
// otherwise. Includes the gateway header and calls nothing of the library.
#include <cstdio>

#include <google/protobuf/descriptor.h>

#include "sdk/gateway.h"

int main(int argc, char** argv) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  int missing = 0;
  for (int i = 1; i < argc; ++i) {
    if (pool->FindFileByName(argv[i]) == nullptr) {
      std::fprintf(stderr, "not registered: %s\n", argv[i]);
      ++missing;
    }
  }
  std::printf("%d of %d schema files registered\n", argc - 1 - missing, argc - 1);
  return missing == 0 && argc > 1 ? 0 : 1;
}
