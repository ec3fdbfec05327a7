#pragma once
// Runs a blocking call (a user prompt, a TPM signature) on the blocking pool
// while the calling coroutine is suspended; the coroutine resumes on its own
// executor. An exception thrown by the call reaches the awaiting coroutine.
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace vorlind {

// The callable is moved to the pool and lives there until it has returned,
// even if the awaiting coroutine is destroyed first. (Plain handlers rather
// than a coroutine on the pool: no coroutine frame owns the callable.)
template <typename F>
auto run_blocking(asio::any_io_executor pool, F call) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
      [pool](auto handler, F task) {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool, [handler = std::move(handler), task = std::move(task), home = std::move(home)]() mutable {
          std::exception_ptr error;
          std::optional<R> result;
          try {
            result.emplace(task());
          } catch (...) {
            error = std::current_exception();
          }
          asio::dispatch(home, [handler = std::move(handler), error, result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(call));
}

}  // namespace vorlind
