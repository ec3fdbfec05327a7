/*
 * Tests MainQueue, which runs posted tasks on the default GLib main context. Posts from several
 * threads keep each thread's order, and a task posted from inside a running task runs after those
 * already waiting. close() drops waiting tasks and refuses new ones. An Application destroyed with
 * a folder pick still queued still answers the picking thread, with nullopt. The tests turn the
 * context themselves with g_main_context_iteration.
 */
#include "platform/desktop/main_queue.h"

#include "platform/desktop/application.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace vorlind::desktop {
namespace {

// Runs the default main context until `done` or a generous deadline.
void run_until(const std::function<bool()>& done) {
  // The deadline makes a lost task fail the following assertion instead of hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // FALSE means the call never blocks, so done() is checked again after every turn.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
}

TEST(MainQueue, TasksFromManyThreadsRunInPostingOrder) {
  MainQueue queue;
  constexpr int kThreads = 4;
  constexpr int kTasks = 500;
  std::vector<std::pair<int, int>> ran;  // touched only by the main context
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) EXPECT_TRUE(queue.post([&ran, t, i] { ran.emplace_back(t, i); }));
    });
  }
  for (auto& poster : posters) poster.join();
  // Every poster is joined first, so all tasks are queued before any runs.
  run_until([&] { return ran.size() == kThreads * kTasks; });
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kTasks));
  std::map<int, int> next;
  // Only per-thread order is checked, since how threads interleave depends on scheduling.
  for (auto [thread, index] : ran) EXPECT_EQ(index, next[thread]++) << "thread " << thread;
}

TEST(MainQueue, TaskPostedByATaskRunsAfterTheOthers) {
  MainQueue queue;
  std::vector<int> order;
  queue.post([&] {
    order.push_back(1);
    // Posted while task 1 runs, after task 2 is already queued, so it must run third.
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { order.push_back(2); });
  run_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, ClosedQueueRefusesAndDropsTasks) {
  MainQueue queue;
  bool ran = false;
  // The token is shared with the task's closure. A use_count of 1 after close() shows that the
  // closure was destroyed.
  auto token = std::make_shared<int>(0);
  EXPECT_TRUE(queue.post([&ran, token] { ran = true; }));
  queue.close();
  EXPECT_EQ(token.use_count(), 1);  // the waiting task was dropped
  EXPECT_FALSE(queue.post([&ran] { ran = true; }));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

TEST(MainQueue, FolderPickDroppedWithTheQueueStillAnswersItsThread) {
  auto app = std::make_unique<Application>(DesktopConfig{}, RuntimeOptions{});
  AppHandle handle = app->handle();
  auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto answered = answer->get_future();
  // The promise is shared, so it outlives this test for the detached thread.
  std::thread([handle, answer] { answer->set_value(handle.pick_folder({"Pick", std::nullopt})); })
      .detach();
  // The pick is queued once the queue's idle source is attached; the loop
  // never runs it, and the application ends with the task still waiting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // g_main_context_pending only looks, so the queued pick is never run.
  while (!g_main_context_pending(nullptr) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();  // checks without running anything
  }
  ASSERT_TRUE(g_main_context_pending(nullptr));
  app.reset();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A pick dropped with the queue answers with no folder.
  EXPECT_EQ(answered.get(), std::nullopt);
}

}  // namespace
}  // namespace vorlind::desktop
