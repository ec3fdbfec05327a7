#include "platform/desktop/main_queue.h"

#include <glib.h>

namespace vorlind::desktop {

MainQueue::~MainQueue() { close(); }

bool MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    // One idle source drains everything queued so far, so tasks run in order.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::drain),
                              this, nullptr);
  }
  return true;
}

int MainQueue::drain(void* raw) {
  auto* self = static_cast<MainQueue*>(raw);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->tasks_);
    self->scheduled_ = false;
    self->source_ = 0;
  }
  // Tasks posted while this batch runs schedule the next drain, after this one.
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
    if (source_ != 0) {
      g_source_remove(source_);
      source_ = 0;
      scheduled_ = false;
    }
  }
  // Destroyed outside the lock: a task's captures may post again.
}

}  // namespace vorlind::desktop
