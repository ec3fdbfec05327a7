#pragma once
// Runs a blocking call (a user prompt, a TPM signature) on the blocking pool
// while the calling coroutine is suspended; the coroutine resumes on its own
// executor. An exception thrown by the call reaches the awaiting coroutine.
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>

namespace vorlind {

namespace detail {
// co_spawn needs a default-constructible result; the optional gives one.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> call_on_pool(F call) {
  co_return call();
}
}  // namespace detail

// The callable is moved to the pool and lives there until it has returned,
// even if the awaiting coroutine is destroyed first.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F call) {
  auto result = co_await asio::co_spawn(pool, detail::call_on_pool(std::move(call)), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace vorlind
