#include "platform/desktop/main_queue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace vorlind::desktop {
namespace {

// Runs the default main context until `done` or a generous deadline.
void run_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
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
  run_until([&] { return ran.size() == kThreads * kTasks; });
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(kThreads * kTasks));
  std::map<int, int> next;
  for (auto [thread, index] : ran) EXPECT_EQ(index, next[thread]++) << "thread " << thread;
}

TEST(MainQueue, TaskPostedByATaskRunsAfterTheOthers) {
  MainQueue queue;
  std::vector<int> order;
  queue.post([&] {
    order.push_back(1);
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { order.push_back(2); });
  run_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, ClosedQueueRefusesAndDropsTasks) {
  MainQueue queue;
  bool ran = false;
  auto token = std::make_shared<int>(0);
  EXPECT_TRUE(queue.post([&ran, token] { ran = true; }));
  queue.close();
  EXPECT_EQ(token.use_count(), 1);  // the waiting task was dropped
  EXPECT_FALSE(queue.post([&ran] { ran = true; }));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vorlind::desktop
