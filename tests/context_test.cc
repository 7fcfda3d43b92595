// Call contexts under concurrency: children made, used and dropped while their
// parent is cancelled, cancellation racing deadlines, and callbacks that touch
// the context that runs them.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/box.pb.h"
#include "sdk/context.h"
#include "sdk/gateway.h"
#include "sdk/base/context_state.h"
#include "tests/support/fixtures.h"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using sdk::Context;
using sdk::StatusCode;

// Runs body in a child process and fails (instead of hanging the suite) when
// it has not finished within limit. The child reports failure by its status.
void RunBounded(const std::function<bool()>& body, std::chrono::seconds limit,
                const std::string& what) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << strerror(errno);
  if (pid == 0) _exit(body() ? 0 : 1);
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << what << ": still running after " << limit.count() << " s (deadlocked)";
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << what << ": child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << what << ": failed in the child process (1: a context ended with the wrong status; "
      << "otherwise see a sanitizer's report above)";
}

// Four threads make children of a parent (each used or dropped at once) while
// another thread cancels the parent. A child dropped during the parent's
// cancellation used to be destroyed inside it, under the parent's lock.
bool ChildChurnWhileCancelling(int rounds, std::chrono::seconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < until; ++round) {
    Context parent = Context().WithCancel();
    std::atomic<bool> wrong{false};
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t) {
      makers.emplace_back([&, t] {
        while (!parent.Done()) {
          Context child = parent.WithTimeout(5s);
          if (t % 2 == 0) {
            Context grandchild = child.WithCancel();
            (void)grandchild.Err();
          }
        }
        // A child made after the parent ended is born ended.
        if (parent.WithTimeout(5s).Err().code() != StatusCode::CANCELLED) wrong = true;
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * (round % 50)));
    parent.Cancel();
    for (auto& m : makers) m.join();
    if (wrong) return false;
  }
  return true;
}

TEST(ContextTest, ChildrenDroppedWhileTheParentIsCancelledDoNotDeadlock) {
  RunBounded([] { return ChildChurnWhileCancelling(300, 20s); }, 90s, "rounds of child churn");
}

TEST(ContextTest, EndedContextsReportWhyAndReachTheirChildren) {
  struct Case {
    const char* name;
    std::function<Context()> make;
    StatusCode want;
  };
  const Case cases[] = {
      {"cancelled parent, child made before",
       [] {
         Context p;
         Context c = p.WithTimeout(1h);
         p.Cancel();
         return c;
       },
       StatusCode::CANCELLED},
      {"cancelled parent, child made after",
       [] {
         Context p;
         p.Cancel();
         return p.WithCancel();
       },
       StatusCode::CANCELLED},
      {"parent deadline passed",
       [] { return Context().WithTimeout(-1s).WithCancel(); }, StatusCode::DEADLINE_EXCEEDED},
      {"child's own deadline earlier than the parent's",
       [] { return Context().WithTimeout(1h).WithTimeout(-1ms); }, StatusCode::DEADLINE_EXCEEDED},
      {"grandchild of a cancelled context",
       [] {
         Context p;
         Context g = p.WithCancel().WithCancel();
         p.Cancel();
         return g;
       },
       StatusCode::CANCELLED},
      {"cancelled after its deadline passed: cancellation wins",
       [] {
         Context c = Context().WithTimeout(-1s);
         c.Cancel();
         return c;
       },
       StatusCode::CANCELLED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.make().Err().code(), c.want) << c.name;
  }
  // Cancelling a child leaves the parent live.
  Context parent;
  parent.WithCancel().Cancel();
  EXPECT_TRUE(parent.Err().ok());
}

// A wall-clock deadline is converted into time left once, when given, and
// read back as a wall-clock time; times at the ends of the clocks' ranges
// (a deadline meant as "never", or as long past) hold there instead of
// overflowing.
TEST(ContextTest, DeadlinesAtAnyWallClockTimeOrTimeout) {
  const auto now = Context::Clock::now();
  struct Case {
    const char* name;
    Context ctx;
    bool done;
  };
  const Case cases[] = {
      {"an hour ahead", Context().WithDeadline(now + 1h), false},
      {"an hour past", Context().WithDeadline(now - 1h), true},
      {"the wall clock's last time", Context().WithDeadline(Context::Clock::time_point::max()),
       false},
      {"the wall clock's first time", Context().WithDeadline(Context::Clock::time_point::min()),
       true},
      {"the longest timeout", Context().WithTimeout(Context::Clock::duration::max()), false},
      {"the most negative timeout", Context().WithTimeout(Context::Clock::duration::min()), true},
      {"the longest timeout under an earlier deadline",
       Context().WithTimeout(1h).WithTimeout(Context::Clock::duration::max()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ctx.Done(), c.done);
    EXPECT_EQ(c.ctx.Err().code(), c.done ? StatusCode::DEADLINE_EXCEEDED : StatusCode::OK);
    ASSERT_TRUE(c.ctx.deadline().has_value());
    EXPECT_EQ(*c.ctx.deadline() <= Context::Clock::now(), c.done);
  }
  // Read back, an hour ahead is an hour ahead, and a child keeps the earlier.
  Context hour = Context().WithDeadline(now + 1h);
  EXPECT_LT(std::chrono::abs(*hour.deadline() - (now + 1h)), 1s);
  EXPECT_LT(std::chrono::abs(*hour.WithTimeout(2h).deadline() - (now + 1h)), 1s);
  EXPECT_FALSE(Context().deadline().has_value());
}

TEST(ContextTest, CallbacksMayUseTheirOwnContextAndOutliveNoRemove) {
  // A callback that reads and cancels its own context, and one that drops the
  // last reference to a child: both used to run under the context's lock.
  RunBounded(
      [] {
        Context ctx;
        auto& state = sdk::internal::ContextAccess::state(ctx);
        int ran = 0;
        bool saw_cancelled = false;
        state.OnCancel([&] {
          saw_cancelled = ctx.Err().code() == StatusCode::CANCELLED;
          ctx.Cancel();
          ++ran;
        });
        auto child = std::make_shared<Context>(ctx.WithCancel());
        state.OnCancel([&ran, child = std::move(child)]() mutable {
          child.reset();
          ++ran;
        });
        ctx.Cancel();
        return ran == 2 && saw_cancelled;
      },
      30s, "callbacks using their own context");

  // Remove from another thread waits while the callback runs.
  Context slow;
  auto& slow_state = sdk::internal::ContextAccess::state(slow);
  std::atomic<bool> started{false}, finished{false};
  const std::uint64_t id = slow_state.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { slow.Cancel(); });
  while (!started) std::this_thread::yield();
  slow_state.Remove(id);
  EXPECT_TRUE(finished) << "Remove returned while its callback was still running";
  canceller.join();
}

// Calls under children of a parent that is cancelled mid-way all end, with
// Cancelled, and nothing is left waiting.
class ContextCallsTest : public ConnectedTest {};

TEST_F(ContextCallsTest, CallsUnderChildrenEndWhenTheParentIsCancelled) {
  standin_->SetAnswer("/velkora.apis.common.BoxService/QueryInfo", {.delay = 20ms});
  for (int round = 0; round < 5; ++round) {
    Context parent = Context().WithCancel();
    std::atomic<bool> wrong{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        while (!parent.Done()) {
          auto got = gateway_->Box.QueryInfo(parent.WithTimeout(5s), {});
          if (!got && got.error().code() != StatusCode::CANCELLED) wrong = true;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    parent.Cancel();
    for (auto& c : callers) c.join();
    EXPECT_FALSE(wrong) << "round " << round << ": a call ended with a status other than Cancelled";
  }
}

}  // namespace
}  // namespace velkora::testing
