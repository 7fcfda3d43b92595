// devcerts DIR: writes development certificates for trying programs against
// the stand-in gateway: box.crt (CA), app.crt and app.key (the application),
// gateway.crt and gateway.key (the gateway). Not for a real box.
#include <cstdio>
#include <cstring>
#include <string>

#include "devcerts/devpki.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr,
                 "usage: devcerts DIR\n"
                 "Writes box.crt, app.crt, app.key, gateway.crt and gateway.key into DIR\n"
                 "(development certificates for the stand-in gateway; not for a real box).\n");
    return argc == 2 ? 0 : 2;
  }
  std::string error = velkora::devpki::WriteDevCerts(argv[1]);
  if (!error.empty()) {
    std::fprintf(stderr, "devcerts: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
