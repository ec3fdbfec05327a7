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
  runtime->shutdown(50ms);  // returns although the job still runs
  runtime.reset();
  never->set_value();
}

}  // namespace
}  // namespace vorlind::desktop
