#pragma once
// Tasks for the main thread, run by the GLib default main context in the order
// they were posted. Posting never blocks and works from any thread.
#include <deque>
#include <functional>
#include <mutex>

namespace vorlind::desktop {

class MainQueue {
 public:
  MainQueue() = default;
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // False once the queue is closed: the task is dropped.
  bool post(std::function<void()> task);
  // Stops taking tasks and drops those still waiting.
  void close();

 private:
  static int drain(void* self);
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
  unsigned source_ = 0;
};

}  // namespace vorlind::desktop
