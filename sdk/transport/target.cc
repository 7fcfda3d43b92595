// Gateway targets: the checks of a target (its scheme, socket path or name, and
// port), and the socket path a unix: target names.
#include "sdk/transport/target.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "sdk/transport/quote.h"

namespace velkora::sdk::internal {

Status BadTarget(const std::string& target, const std::string& why) {
  return Status(StatusCode::INVALID_ARGUMENT, "gateway target " + Quote(target) + ": " + why);
}

namespace {

// Why port cannot be a TCP port, or OK.
Status CheckPort(const std::string& target, std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && port.size() <= 5 && ec == std::errc() &&
      end == port.data() + port.size() && value <= 65535) {
    return Status();
  }
  return BadTarget(target, "port \"" + std::string(port) + "\" is not a number from 0 to 65535");
}

}  // namespace

StatusOr<std::string> CheckTarget(const std::string& target) {
  if (target.empty()) return BadTarget(target, "is empty");
  // The platform reads the target as a C string and would dial only the part
  // before the NUL.
  if (target.find('\0') != std::string::npos) {
    return BadTarget(target, "holds a NUL byte");
  }
  // The platform reads the target as a URI: a socket path or host name would
  // end there, and the rest is refused or ignored.
  if (auto at = target.find_first_of("?#"); at != std::string::npos) {
    return BadTarget(target, std::string("holds '") + target[at] +
                                                 "', which the RPC platform reads as the start of "
                                                 "a URI query or fragment");
  }
  if (target.starts_with("unix:")) {
    std::string_view rest = std::string_view(target).substr(5);
    if (rest.starts_with("//")) {
      std::string_view after = rest.substr(2);
      if (!after.starts_with("/")) {
        std::string host(after.substr(0, after.find('/')));
        return BadTarget(
            target, "names the host \"" + host +
                        "\"; a Unix socket target is unix:///absolute/path or unix:relative/path");
      }
      rest = after;
    }
    if (rest.empty()) return BadTarget(target, "names no socket path");
    if (rest.size() > 107) {
      return BadTarget(target, "socket path is longer than 107 bytes");
    }
    return target;
  }
  if (target.starts_with("unix-abstract:")) {
    std::string_view name = std::string_view(target).substr(std::strlen("unix-abstract:"));
    if (name.empty()) return BadTarget(target, "names no abstract socket");
    if (name.starts_with("//")) {
      return BadTarget(
          target, "abstract socket name begins with \"//\", which the RPC platform reads as a "
                  "host part; use unix-abstract:NAME");
    }
    // One byte of the 108 of a socket address marks the abstract namespace.
    if (name.size() > 107) {
      return BadTarget(target, "abstract socket name is longer than 107 bytes");
    }
    return target;
  }
  if (target.starts_with("dns:")) {
    std::string_view rest = std::string_view(target).substr(4);
    if (rest.starts_with("//")) {
      rest = rest.substr(2);
      auto slash = rest.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    } else if (rest.starts_with("/")) {
      rest.remove_prefix(1);  // dns:/host:port
    }
    if (rest.empty()) return BadTarget(target, "names no host");
    return target;
  }
  if (target.find("://") != std::string::npos) {
    std::string scheme = target.substr(0, target.find("://"));
    return BadTarget(
        target, "scheme \"" + scheme +
                    "\" is not supported; use unix:, unix-abstract:, dns:/// or host:port");
  }
  // host:port, [v6]:port, or a bare host (the platform then uses port 443).
  if (target.starts_with("[")) {
    auto close = target.find(']');
    if (close == std::string::npos) {
      return BadTarget(target, "has no closing ']'");
    }
    std::string_view tail = std::string_view(target).substr(close + 1);
    if (!tail.empty()) {
      if (!tail.starts_with(":")) {
        return BadTarget(target, "has text after ']' that is not :port");
      }
      if (Status s = CheckPort(target, tail.substr(1)); !s.ok()) return s;
    }
    return target;
  }
  auto colon = target.rfind(':');
  if (colon != std::string::npos) {
    std::string_view host = std::string_view(target).substr(0, colon);
    std::string_view port = std::string_view(target).substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return 
          BadTarget(target, "an IPv6 address must be written in brackets: [addr]:port");
    }
    if (Status s = CheckPort(target, port); !s.ok()) return s;
    // ":port" means this host.
    if (host.empty()) return "localhost" + target;
  }
  return target;
}

std::string SocketPathOf(const std::string& target) {
  if (!target.starts_with("unix:")) return "";
  std::string path = target.substr(5);
  if (path.starts_with("//")) path = path.substr(2);
  if (path.empty()) return "";
  if (!path.starts_with("/")) {
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return "";
    path = std::string(cwd) + "/" + path;
  }
  return path;
}

}  // namespace velkora::sdk::internal
