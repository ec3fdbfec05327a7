#include "platform/desktop/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace vorlind::desktop {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BusyBlockingPoolDoesNotStallTasks) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::promise<void> release;
  auto released = release.get_future().share();
  runtime.spawn_blocking([released] { released.wait(); });  // occupies the only blocking thread
  std::promise<void> task_ran;
  asio::post(runtime.executor(), [&] { task_ran.set_value(); });
  EXPECT_EQ(task_ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
}

TEST(Runtime, ShutdownDoesNotWaitForAStuckJob) {
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto never = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  runtime->spawn_blocking([never, started] {
    started->set_value();
    never->get_future().wait_for(std::chrono::hours(1));
  });
  started->get_future().wait();
  // Shutdown and destruction run on a thread of their own, so a runtime that
  // waits for the stuck job fails here instead of hanging the test.
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  std::thread stopper([&] {
    runtime->shutdown(50ms);
    runtime.reset();
    ended.set_value();
  });
  const bool returned = ended_future.wait_for(30s) == std::future_status::ready;
  never->set_value();  // lets the job end either way, so the stopper can be joined
  stopper.join();
  EXPECT_TRUE(returned) << "shutdown waited for a job that had not finished";
}

}  // namespace
}  // namespace vorlind::desktop
