#include "sdk/transport/platform.h"

#include <cstdlib>
#include <mutex>

#include "sdk/observe/platform_logs.h"

#ifdef VLK_UBSAN_SUPPRESSIONS
// In builds with UndefinedBehaviorSanitizer only: the checks it may pass over
// (see CMakeLists.txt). UBSAN_OPTIONS still sets everything else.
extern "C" const char* __ubsan_default_options() {
  return "suppressions=" VLK_UBSAN_SUPPRESSIONS;
}
#endif

namespace velkora::sdk::internal {

void QuietPlatformLogs() { PlatformLogs(false, 0); }

void PrimeHeapForReads() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    // gRPC reads a busy connection into 64 KiB buffers, a batch of them at a
    // time, and frees each as soon as the messages in it are decoded. With
    // glibc's initial thresholds a freed buffer at the top of the heap is
    // handed back to the kernel and the next read maps it in again: a system
    // call and 16 page faults per 64 KiB, most of the time of a long stream,
    // or none of it, depending only on where earlier allocations left the
    // top of the heap. glibc raises its thresholds by itself once a program
    // frees a large block it had mapped (mmap threshold to the block's size,
    // trim threshold to twice that); freeing one block of kReadAhead (about
    // the most gRPC reads ahead on a connection) brings that about at the
    // first connection instead of by chance. Thresholds the program chose
    // (mallopt, GLIBC_TUNABLES) turn the adjustment off and stay as set.
    constexpr std::size_t kReadAhead = std::size_t{16} << 20;
    void* block = std::malloc(kReadAhead);
    // Keep the compiler from eliding the pair.
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
  });
#endif
}

}  // namespace velkora::sdk::internal
