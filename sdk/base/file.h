// Reading a file a user names (a certificate, a key, a request): as a file,
// within a bound, and never blocking on what only looks like one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sdk/status.h"

namespace velkora::sdk::internal {

// The most a named file may hold: a CA bundle of thousands of certificates
// is a few MiB.
inline constexpr std::size_t kFileLimit = std::size_t{16} << 20;

// Why a named file could not be read.
struct FileProblem {
  enum Kind {
    kUnreadable,  // it could not be opened or read: reason is the system's
    kNotRegular,  // a directory, FIFO, device or socket
    kTooLarge,    // more than the bound
  };
  Kind kind = kUnreadable;
  StatusCode code = StatusCode::FAILED_PRECONDITION;
  // "No such file or directory", "is a directory", "is a FIFO (named pipe),
  // not a regular file", "is larger than 16 MiB", ...
  std::string reason;
  // Where the path leads when it is a symbolic link (empty otherwise).
  std::string link_target;
};

// The whole of the regular file at path (symbolic links followed), at most
// limit bytes. It is opened without blocking (a FIFO, a terminal or a device
// in its place is refused, not waited on) and judged by what was opened.
Result<std::string, FileProblem> ReadRegularFile(const std::string& path,
                                                        std::size_t limit = kFileLimit);

// Opens the regular file at path for reading as ReadRegularFile does, without
// reading it: the descriptor (close-on-exec, blocking reads), for a file that
// is read as it is used.
Result<int, FileProblem> OpenRegularFile(const std::string& path);

// Everything fd (a pipe, a terminal, a file) gives until its end, at most
// limit bytes.
Result<std::string, FileProblem> ReadAtMost(int fd, std::size_t limit);

// "16 MiB", "4096 bytes".
std::string SizeText(std::size_t bytes);

// The library's form of a problem with a named file: `read <what> "<path>":
// <reason>` when it could not be read, `<what> "<path>" <reason>` when it is
// not a file or too large; a link's target is named too.
Status FileStatus(std::string_view what, std::string_view path, const FileProblem& problem);

}  // namespace velkora::sdk::internal
