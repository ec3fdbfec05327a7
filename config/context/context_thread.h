#pragma once
// Start-up builds the context on a short-lived thread of its own with an
// 8 MiB stack and waits for it at once.
#include <cstddef>
#include <functional>
#include <string>

#include "config/context/app_context.h"
#include "util/result.h"

namespace vorlind {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;

struct ContextThreadFailure {
  enum class Kind {
    ThreadNotCreated,  // detail: the system error
    JoinFailed,        // detail: the system error
    Panicked,          // the body threw; detail: its message, for debugging only
  };
  Kind kind;
  std::string detail;

  // The one line start-up writes to standard error before exiting with 101.
  std::string report() const;
};

// Runs `body` on a new thread with an 8 MiB stack and joins it.
Result<void, ContextThreadFailure> run_on_context_thread(const std::function<void()>& body);

// generated_context over `assets`, on the context thread.
Result<AppContext, ContextThreadFailure> build_context_on_thread(EmbeddedAssets assets);

}  // namespace vorlind
