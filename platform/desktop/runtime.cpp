#include "platform/desktop/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorlind::desktop {

// One io_context run by its own threads. The threads share ownership of the
// pool, so one left running past shutdown never touches freed memory.
struct Runtime::Pool : std::enable_shared_from_this<Runtime::Pool> {
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(context)};
  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = 0;

  void start(unsigned count) {
    running = count;
    for (unsigned i = 0; i < count; ++i) {
      std::thread([self = shared_from_this()] {
        self->context.run();
        std::lock_guard lock(self->mutex);
        --self->running;
        self->finished.notify_all();
      }).detach();
    }
  }

  // Returns true when every thread has ended within the deadline.
  bool stop(std::chrono::steady_clock::time_point deadline) {
    work.reset();
    context.stop();
    std::unique_lock lock(mutex);
    return finished.wait_until(lock, deadline, [&] { return running == 0; });
  }
};

Runtime::Runtime(RuntimeOptions options)
    : workers_(std::make_shared<Pool>()), blocking_(std::make_shared<Pool>()) {
  unsigned workers = options.worker_threads;
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_->start(workers);
  blocking_->start(std::max(1u, options.blocking_threads));
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return workers_->context.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() const {
  return blocking_->context.get_executor();
}

void Runtime::spawn(asio::awaitable<void> task) const {
  asio::co_spawn(executor(), std::move(task), asio::detached);
}

void Runtime::spawn_blocking(std::function<void()> job) const {
  asio::post(blocking_executor(), [job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // A detached job has no one to report to; the pool thread must survive.
    }
  });
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  workers_->stop(deadline);
  blocking_->stop(deadline);
}

}  // namespace vorlind::desktop
