// run_blocking: the call runs on the blocking pool, the awaiting coroutine
// resumes on its own executor with the value or the exception, and that
// executor has work outstanding until the call has returned.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/blocking_task.h"

namespace vorlind {
namespace {

TEST(BlockingTask, TheCallRunsOnThePoolAndItsOutcomeReachesTheCoroutineOnItsOwnThread) {
  struct Case {
    std::string name;
    std::function<int()> call;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"value", [] { return 42; }, "42"},
      {"exception", []() -> int { throw std::runtime_error("tpm gone"); }, "tpm gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context home;  // the coroutine's executor, run on this thread
    asio::thread_pool pool(1);
    std::thread::id call_thread;
    std::thread::id resumed_thread;
    std::string outcome = "never resumed";
    asio::co_spawn(
        home,
        [&]() -> asio::awaitable<void> {
          try {
            std::optional<int> value = co_await run_blocking(pool.get_executor(), [&] {
              call_thread = std::this_thread::get_id();
              return c.call();
            });
            outcome = value ? std::to_string(*value) : "no value";
          } catch (const std::exception& error) {
            outcome = error.what();
          }
          resumed_thread = std::this_thread::get_id();
        },
        asio::detached);
    // Returns only when nothing is left to do: the pending call counts as
    // work of `home` until its outcome has been delivered.
    home.run();
    pool.join();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(resumed_thread, std::this_thread::get_id());
    EXPECT_NE(call_thread, std::this_thread::get_id());
    EXPECT_NE(call_thread, std::thread::id());
  }
}

}  // namespace
}  // namespace vorlind
