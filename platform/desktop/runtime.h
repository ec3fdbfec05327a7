#pragma once
// The asynchronous runtime: a pool of worker threads for tasks (Asio
// coroutines) and a separate pool for blocking work (TPM operations, waiting
// for the user), so that a blocked job never stalls the tasks. A task awaits
// blocking work with run_blocking (agent/blocking_task.h) on
// blocking_executor().
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace vorlind::desktop {

struct RuntimeOptions {
  unsigned worker_threads = 0;  // 0: one per processor (at least 2)
  unsigned blocking_threads = 16;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() const;
  asio::any_io_executor blocking_executor() const;

  // Starts a detached task on the workers; an exception ends only that task.
  void spawn(asio::awaitable<void> task) const;
  // Runs a function on the blocking pool, detached.
  void spawn_blocking(std::function<void()> job) const;

  // Stops taking work and waits up to `grace` for the threads; threads still
  // busy after that are left to end with the process (a blocked job must not
  // hold up the exit).
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

 private:
  struct Pool;
  std::shared_ptr<Pool> workers_;
  std::shared_ptr<Pool> blocking_;
};

}  // namespace vorlind::desktop
