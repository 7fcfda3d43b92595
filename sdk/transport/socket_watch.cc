// The socket watch: one inotify thread per process, while any record asks for it,
// that has the channels dialling a socket file attempt at once when it appears.
#include "sdk/transport/socket_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>

namespace velkora::sdk::internal {
namespace {

constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::atomic<long> g_resets{0};

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Parent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether something listens on the socket at path: a file created by bind()
// refuses connections until its server calls listen().
bool Listening(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: let the channel find out
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int err = errno;
  close(fd);
  return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
}

class SocketWatch {
 public:
  static SocketWatch& Get() {
    // Never destroyed: a record may be closed during static destruction.
    static SocketWatch* watch = new SocketWatch();
    return *watch;
  }

  std::uint64_t Add(const std::string& path, std::weak_ptr<grpc::Channel> channel) {
    std::lock_guard life(life_mu_);
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
      entries_[id] = Entry{path, Parent(path), path.substr(path.rfind('/') + 1), std::move(channel), {}};
      dirty_ = true;
    }
    if (!thread_.joinable()) {
      inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      stop_ = false;
      if (inotify_ >= 0 && wake_ >= 0) thread_ = std::thread([this] { Run(); });
    }
    Wake();
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard life(life_mu_);
    bool last;
    {
      std::lock_guard lock(mu_);
      entries_.erase(id);
      dirty_ = true;
      last = entries_.empty();
      if (last) stop_ = true;
    }
    Wake();
    if (!last) return;
    // The watch thread never drops a registration, so this is another thread.
    if (thread_.joinable()) thread_.join();
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
    inotify_ = wake_ = -1;
    dirs_.clear();
  }

 private:
  struct Entry {
    std::string path, dir, name;
    std::weak_ptr<grpc::Channel> channel;
    std::string watched;  // the directory watched for it: dir or its nearest existing parent
  };
  struct Target {
    std::string path;
    std::weak_ptr<grpc::Channel> channel;
  };

  void Wake() {
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake_, &one, sizeof(one));
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), "vlk-socketwatch");
    for (;;) {
      bool rebuild = false;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        rebuild = dirty_;
        dirty_ = false;
      }
      if (rebuild) Rebuild();
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto r = read(wake_, &n, sizeof(n));
      }
      if (fds[0].revents & POLLIN) ReadEvents();
    }
  }

  void ReadEvents() {
    alignas(inotify_event) char buf[4096];
    std::vector<std::string> created;  // full paths created or moved in
    bool rebuild = false;
    for (;;) {
      ssize_t n = read(inotify_, buf, sizeof(buf));
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          rebuild = true;
          continue;
        }
        auto dir = dirs_.find(ev->wd);
        if (dir == dirs_.end()) continue;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) rebuild = true;
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
          std::string path = (dir->second == "/" ? "" : dir->second) + "/" + ev->name;
          created.push_back(path);
          if (ev->mask & IN_ISDIR) rebuild = true;  // a folder on the way to a socket
        }
      }
    }
    std::vector<Target> reset;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, e] : entries_) {
        for (const std::string& path : created) {
          if (path == e.path) reset.push_back({e.path, e.channel});
        }
      }
    }
    if (rebuild) Rebuild();
    Reset(reset);
  }

  // Watches, for every entry, its socket's folder or the nearest existing
  // parent of it; drops watches no entry needs.
  void Rebuild() {
    std::vector<Target> appeared;
    std::set<std::string> wanted;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, e] : entries_) {
        std::string dir = e.dir;
        while (dir != "/" && !IsDir(dir)) dir = Parent(dir);
        Watch(dir);
        // A deeper folder may have been created before the watch was in place.
        while (dir != e.dir) {
          std::string deeper = e.dir;
          while (Parent(deeper) != dir) deeper = Parent(deeper);
          if (!IsDir(deeper) || !Watch(deeper)) break;
          dir = deeper;
        }
        // The socket may have been created while its folder was not yet watched.
        const bool arrived = !e.watched.empty() && e.watched != e.dir && dir == e.dir;
        e.watched = dir;
        wanted.insert(dir);
        if (arrived && access(e.path.c_str(), F_OK) == 0) appeared.push_back({e.path, e.channel});
      }
    }
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (!wanted.contains(it->second)) {
        inotify_rm_watch(inotify_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
    Reset(appeared);
  }

  bool Watch(const std::string& dir) {
    int wd = inotify_add_watch(inotify_, dir.c_str(), kDirEvents);
    if (wd < 0) return false;
    dirs_[wd] = dir;
    return true;
  }

  void Reset(const std::vector<Target>& targets) {
    std::set<std::string> waited;
    for (const Target& t : targets) {
      // The file appears at bind(); give the server the moment it takes to
      // listen(), or the attempt is refused and the backoff starts over.
      // A server that binds and never listens is given up on after 2 s; the
      // backoff then governs as before.
      if (waited.insert(t.path).second) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        auto pause = std::chrono::milliseconds(1);
        while (!Listening(t.path) && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(pause);
          pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
      }
      if (auto channel = t.channel.lock()) {
        grpc::experimental::ChannelResetConnectionBackoff(channel.get());
        g_resets.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  std::mutex life_mu_;  // serialises starting and stopping the thread
  std::thread thread_;
  int inotify_ = -1;
  int wake_ = -1;

  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  bool dirty_ = false;
  bool stop_ = false;

  // Touched by the watch thread only (and by Remove once it has ended).
  std::map<int, std::string> dirs_;
};

}  // namespace

std::shared_ptr<void> WatchSocketFile(const std::string& socket_path,
                                      std::weak_ptr<grpc::Channel> channel) {
  std::uint64_t id = SocketWatch::Get().Add(socket_path, std::move(channel));
  return std::shared_ptr<void>(nullptr, [id](void*) { SocketWatch::Get().Remove(id); });
}

long SocketWatchResets() { return g_resets.load(std::memory_order_relaxed); }

}  // namespace velkora::sdk::internal
