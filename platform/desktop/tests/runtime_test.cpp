#include "platform/desktop/runtime.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace vorlind::desktop {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  std::promise<std::tuple<std::thread::id, std::thread::id, std::thread::id, int>> seen;
  runtime.spawn([](Runtime& runtime, auto& seen) -> asio::awaitable<void> {
    auto task_thread = std::this_thread::get_id();
    std::thread::id job_thread;
    int value = co_await runtime.run_blocking([&] {
      job_thread = std::this_thread::get_id();
      return 41 + 1;
    });
    seen.set_value({task_thread, job_thread, std::this_thread::get_id(), value});
  }(runtime, seen));
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [task_thread, job_thread, resumed_thread, value] = future.get();
  EXPECT_EQ(value, 42);
  EXPECT_NE(job_thread, task_thread);
  EXPECT_NE(job_thread, resumed_thread);
}

TEST(Runtime, BlockingFailureReachesTheAwaitingTask) {
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  std::promise<std::string> caught;
  runtime.spawn([](Runtime& runtime, std::promise<std::string>& caught) -> asio::awaitable<void> {
    try {
      co_await runtime.run_blocking([]() -> void { throw std::runtime_error("tpm gone"); });
      caught.set_value("no exception");
    } catch (const std::exception& e) {
      caught.set_value(e.what());
    }
  }(runtime, caught));
  auto future = caught.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "tpm gone");
}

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
