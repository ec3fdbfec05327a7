#pragma once
// The asynchronous runtime: a pool of worker threads for tasks (Asio
// coroutines) and a separate pool for blocking work (TPM operations, waiting
// for the user), so that a blocked job never stalls the tasks.
#include <asio.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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

  // Runs `job` on the blocking pool and resumes the awaiting coroutine on its
  // own executor with the result (or the exception).
  template <typename F>
  auto run_blocking(F job) const -> asio::awaitable<std::invoke_result_t<F>>;

  // Stops taking work and waits up to `grace` for the threads; threads still
  // busy after that are left to end with the process (a blocked job must not
  // hold up the exit).
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

 private:
  struct Pool;
  std::shared_ptr<Pool> workers_;
  std::shared_ptr<Pool> blocking_;
};

namespace detail {
template <typename R, typename Token>
auto async_on_pool(asio::any_io_executor pool, std::function<R()> job, Token&& token) {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  return asio::async_initiate<Token, void(std::exception_ptr, std::optional<Value>)>(
      [pool](auto handler, std::function<R()> job) {
        auto home = asio::get_associated_executor(handler, pool);
        auto guard = asio::make_work_guard(home);
        asio::post(pool, [handler = std::move(handler), job = std::move(job),
                          guard = std::move(guard)]() mutable {
          std::exception_ptr failure;
          std::optional<Value> value;
          try {
            if constexpr (std::is_void_v<R>) {
              job();
              value.emplace();
            } else {
              value.emplace(job());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto home = guard.get_executor();
          asio::dispatch(home, [handler = std::move(handler), failure,
                                value = std::move(value)]() mutable {
            std::move(handler)(failure, std::move(value));
          });
          guard.reset();
        });
      },
      token, std::move(job));
}
}  // namespace detail

template <typename F>
auto Runtime::run_blocking(F job) const -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto value = co_await detail::async_on_pool<R>(blocking_executor(),
                                                 std::function<R()>(std::move(job)),
                                                 asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace vorlind::desktop
