/*
 * Runs a function on a fresh pthread with an 8 MiB stack and joins it before returning. Thread
 * creation failure, join failure and an exception leaving the function each become a
 * ContextThreadFailure. The ThreadJob lives on the caller's stack and is shared with the worker;
 * the caller reads its failure field only after pthread_join, which orders the worker's writes
 * before that read. build_context_on_thread uses this to construct the AppContext on that thread.
 */
#include "config/context/context_thread.h"

#include <pthread.h>

#include <exception>
#include <optional>

#include "util/os_error.h"

namespace vorlind {
namespace {

// Points at the caller's function instead of owning it. The pointer is valid only because the
// caller joins before its own frame ends.
struct ThreadJob {
  const std::function<void()>* body;
  std::optional<std::string> failure;
};

// Exceptions are caught here and stored as text, because the thread start routine cannot carry
// them back to the joining caller.
void* run_job(void* argument) {
  auto* job = static_cast<ThreadJob*>(argument);
  // "gen-context" is 11 characters, within the 16-byte limit that Linux thread names allow
  // including the terminator. The call's result is ignored.
  pthread_setname_np(pthread_self(), "gen-context");
  try {
    (*job->body)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

}  // namespace

// The Panicked line leaves out the exception's message, in keeping with the rule that detail is
// for debugging only.
std::string ContextThreadFailure::report() const {
  switch (kind) {
    case Kind::ThreadNotCreated:
      return "unable to create thread with 8MiB stack: " + detail;
    case Kind::JoinFailed:
      return "failed to join the generated context thread: " + detail;
    case Kind::Panicked:
      return "the generated context panicked during its creation";
  }
  return {};
}

Result<void, ContextThreadFailure> run_on_context_thread(const std::function<void()>& body) {
  ThreadJob job{&body, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // If setting the stack size fails, pthread_create is skipped, and that status is reported as
  // ThreadNotCreated. The attributes are destroyed on both paths.
  int status = pthread_attr_setstacksize(&attributes, kContextThreadStackSize);
  pthread_t thread{};
  if (status == 0) status = pthread_create(&thread, &attributes, run_job, &job);
  pthread_attr_destroy(&attributes);
  if (status != 0)
    return unexpected(ContextThreadFailure{ContextThreadFailure::Kind::ThreadNotCreated,
                                           os_error_text(status)});
  // A join failure is checked before job.failure, so a thread that both threw and could not be
  // joined reports JoinFailed.
  status = pthread_join(thread, nullptr);
  if (status != 0)
    return unexpected(ContextThreadFailure{ContextThreadFailure::Kind::JoinFailed,
                                           os_error_text(status)});
  if (job.failure)
    return unexpected(ContextThreadFailure{ContextThreadFailure::Kind::Panicked, *job.failure});
  return {};
}

Result<AppContext, ContextThreadFailure> build_context_on_thread(EmbeddedAssets assets) {
  std::optional<AppContext> context;
  // The context is emplaced only if generated_context returns. When it throws, `ran` carries the
  // error and the empty optional is never dereferenced.
  auto ran = run_on_context_thread([&] { context.emplace(generated_context(std::move(assets))); });
  if (!ran) return unexpected(std::move(ran).error());
  return std::move(*context);
}

}  // namespace vorlind
