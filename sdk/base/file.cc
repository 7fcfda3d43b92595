#include "sdk/base/file.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace velkora::sdk::internal {
namespace {

StatusCode CodeForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return StatusCode::NOT_FOUND;
    case EACCES:
    case EPERM:
      return StatusCode::PERMISSION_DENIED;
    default:
      return StatusCode::FAILED_PRECONDITION;
  }
}

// Where path leads, when it is a symbolic link: the final file, or, for a
// link that leads nowhere, the link's own text.
std::string LinkTarget(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };
  if (std::unique_ptr<char, FreeDeleter> real(realpath(path.c_str(), nullptr)); real) {
    return real.get();
  }
  char text[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), text, sizeof text);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

FileProblem Problem(FileProblem::Kind kind, StatusCode code, std::string reason,
                    const std::string& path) {
  return FileProblem{kind, code, std::move(reason), path.empty() ? "" : LinkTarget(path)};
}

FileProblem Unreadable(int err, const std::string& path) {
  return Problem(FileProblem::kUnreadable, CodeForErrno(err), std::strerror(err ? err : EIO), path);
}

FileProblem TooLarge(std::size_t limit, const std::string& path) {
  return Problem(FileProblem::kTooLarge, StatusCode::INVALID_ARGUMENT,
                 "is larger than " + SizeText(limit), path);
}

// What a file that is not a regular file is.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO (named pipe), not a regular file";
  if (S_ISCHR(mode)) return "is a character device, not a regular file";
  if (S_ISBLK(mode)) return "is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens path without blocking (a FIFO with no writer, a terminal, a device
// would otherwise hold the open) and checks what was opened, not what the
// path named a moment before.
Result<int, FileProblem> OpenChecked(const std::string& path, struct stat* st) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A Unix socket cannot be opened at all: say what it is.
    struct stat named {};
    if (err == ENXIO && stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
      return 
          Problem(FileProblem::kNotRegular, StatusCode::INVALID_ARGUMENT, KindOf(named.st_mode), path);
    }
    return Unreadable(err, path);
  }
  Fd owned(fd);
  if (fstat(fd, st) != 0) return Unreadable(errno, path);
  if (!S_ISREG(st->st_mode)) {
    return 
        Problem(FileProblem::kNotRegular, StatusCode::INVALID_ARGUMENT, KindOf(st->st_mode), path);
  }
  return owned.release();
}

// Reads fd to its end into a buffer first sized for expected bytes, so that
// a file read whole (a key) is not left behind in copies of a growing buffer.
Result<std::string, FileProblem> ReadToEnd(int fd, std::size_t limit, std::size_t expected,
                                                  const std::string& path) {
  std::string data;
  // One byte more than the bound, to see that there is more.
  data.resize(std::min(expected, limit) + 1);
  std::size_t n = 0;
  for (;;) {
    if (n == data.size()) {
      if (n > limit) return TooLarge(limit, path);
      data.resize(std::min(limit + 1, std::max<std::size_t>(data.size() * 2, 4096)));
    }
    const ssize_t got = ::read(fd, data.data() + n, data.size() - n);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor given non-blocking (a pipe on standard input): wait.
        pollfd p{fd, POLLIN, 0};
        (void)poll(&p, 1, -1);
        continue;
      }
      return Unreadable(errno, path);
    }
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  data.resize(n);
  return data;
}

}  // namespace

std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Result<std::string, FileProblem> ReadRegularFile(const std::string& path,
                                                        std::size_t limit) {
  struct stat st {};
  auto fd = OpenChecked(path, &st);
  if (!fd) return std::move(fd).error();
  Fd owned(*fd);
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit) return TooLarge(limit, path);
  return ReadToEnd(owned.get(), limit, size, path);
}

Result<int, FileProblem> OpenRegularFile(const std::string& path) {
  struct stat st {};
  auto fd = OpenChecked(path, &st);
  if (!fd) return fd;
  const int flags = fcntl(*fd, F_GETFL);
  if (flags >= 0) (void)fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string, FileProblem> ReadAtMost(int fd, std::size_t limit) {
  return ReadToEnd(fd, limit, 64 * 1024, "");
}

Status FileStatus(std::string_view what, std::string_view path, const FileProblem& problem) {
  std::string named = std::string(what) + " \"" + std::string(path) + "\"";
  if (!problem.link_target.empty()) named += " (a link to \"" + problem.link_target + "\")";
  if (problem.kind == FileProblem::kUnreadable) {
    return Status(problem.code, "read " + named + ": " + problem.reason);
  }
  return Status(problem.code, named + " " + problem.reason);
}

}  // namespace velkora::sdk::internal
