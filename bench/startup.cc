// Start-up cost of the registry. Built twice: with the schema library linked
// whole (every file registered before main) and without it. With --walk, the
// registered program also looks every schema file up, which builds all their
// descriptors.
#include <cstring>

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#ifdef VLK_WITH_REGISTRY
#include "sdk/gateway.h"
#endif

int main(int argc, char** argv) {
#ifdef VLK_WITH_REGISTRY
  if (argc > 1 && std::strcmp(argv[1], "--walk") == 0) {
    const char* const paths[] = {
        "common/box.proto", "common/users.proto", "sys/tvos.proto", "localdevice/remote-control.proto",
        "localdevice/photo.proto", "baseos/hserver.proto", "baseos/power.proto", "sys/devopt.proto"};
    int found = 0;
    for (const char* path : paths) {
      found += google::protobuf::DescriptorPool::generated_pool()->FindFileByName(path) != nullptr;
    }
    // Every other file is reached as an import or by the full-name index.
    found += google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                 "velkora.boxservice.daemon.ShutdownRequest") != nullptr;
    return found == 9 ? 0 : 1;
  }
#endif
  (void)argc;
  (void)argv;
  // Keep the platform libraries linked in both programs.
  return grpc::Version().empty() ? 1 : 0;
}
