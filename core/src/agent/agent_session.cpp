#include "agent/agent_session.h"

#include <asio/this_coro.hpp>

#include "agent/blocking_task.h"

namespace vorlind {
namespace {

Bytes single_byte(std::uint8_t message) { return Bytes{message}; }

// The approval and, when approved, the signature, in one task on the
// blocking pool (one hand-over instead of two). The permit travels with the
// task and is finished right after the prompt, before the signature is made:
// the gate stays closed exactly as long as a prompt is really running, even
// when the connection that asked has already gone.
struct ApproveAndSignTask {
  std::shared_ptr<AgentHooks> hooks;
  std::shared_ptr<KeyStore> store;
  std::shared_ptr<std::atomic<bool>> session_alive;
  KeyMeta key;
  ClientIdentity client;
  SignDataInfo info;
  ApprovalPermit permit;
  Bytes data;
  std::uint32_t flags = 0;
  std::stop_token client_gone;  // stopped when the client hangs up

  struct Result {
    bool approved = false;
    // Absent when the signing failed abnormally (or was not started).
    std::optional<StoreResult<Bytes>> signature;
  };

  Result operator()() {
    // A TPM that locks every key refuses whatever PIN is typed: say so
    // instead of asking for presence and a PIN that cannot work.
    StoreResult<void> usable;
    try {
      usable = store->refuse_while_locked_out();
    } catch (...) {
      usable = {};  // cannot be told: the signature says what happens
    }
    if (!usable) {
      finish_approval(std::move(permit));
      Result refused;
      refused.signature = unexpected(std::move(usable).error());
      return refused;
    }
    ApprovalOutcome outcome = ApprovalOutcome::denied();
    try {
      outcome = hooks->request_approval(key, client, info, client_gone);
    } catch (...) {
      outcome = ApprovalOutcome::denied();  // a failed prompt is a denial
    }
    // An approval whose client hung up while it was pending is cancelled,
    // whatever the prompt answered: a cancelled approval counts as denied.
    if (client_gone.stop_requested()) {
      if (SecretBuffer* pin = outcome.pin()) pin->clear();
      outcome = ApprovalOutcome::denied();
    }
    finish_approval(std::move(permit));
    Result result;
    result.approved = outcome.is_approved();
    if (!result.approved) return result;

    std::optional<SecretBuffer> pin;
    if (SecretBuffer* approved_pin = outcome.pin()) pin = std::move(*approved_pin);
    // Nobody is left to receive a signature: do not make one.
    if (session_alive->load(std::memory_order_acquire)) {
      try {
        result.signature = store->sign(key.id, data, pin, flags);
      } catch (...) {
        result.signature.reset();
      }
    }
    if (pin) pin->clear();  // zeroes the whole capacity
    return result;
  }
};

}  // namespace

namespace detail {

namespace {
std::atomic<std::uint64_t> watch_wakeups{0};
}  // namespace

std::uint64_t hang_up_watch_wakeups() { return watch_wakeups.load(std::memory_order_relaxed); }
void count_hang_up_watch_wakeup() { watch_wakeups.fetch_add(1, std::memory_order_relaxed); }

asio::awaitable<void> watch_deadline(std::shared_ptr<SessionDeadline> deadline, std::function<void()> expire) {
  using Clock = SessionDeadline::Clock;
  while (!deadline->finished) {
    const auto now = Clock::now();
    if (deadline->at != Clock::time_point::max() && now >= deadline->at) {
      expire();
      co_return;
    }
    deadline->timer.expires_at(deadline->at == Clock::time_point::max() ? now + deadline->period : deadline->at);
    asio::error_code ignored;
    co_await deadline->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

Bytes frame_reply(const Bytes& body) {
  Bytes frame;
  frame.reserve(body.size() + 4);
  write_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

}  // namespace detail

AgentSession::AgentSession(std::shared_ptr<KeyStore> store, std::shared_ptr<AgentHooks> hooks,
                           ClientIdentity client, SessionOptions options)
    : store_(std::move(store)),
      hooks_(std::move(hooks)),
      client_(std::move(client)),
      options_(std::move(options)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

AgentSession::~AgentSession() { alive_->store(false, std::memory_order_release); }

asio::awaitable<Bytes> AgentSession::handle_request(ByteView body, std::stop_token client_gone) {
  if (body.empty()) co_return single_byte(agent_message::kFailure);
  switch (body[0]) {
    case agent_message::kRequestIdentities:
      co_return handle_identities();
    case agent_message::kSignRequest:
      co_return co_await handle_sign(body, std::move(client_gone));
    case agent_message::kExtension:
      co_return handle_extension(body);
    default:
      co_return single_byte(agent_message::kFailure);
  }
}

void AgentSession::record(std::string_view kind, std::string result, const KeyMeta* key) {
  std::optional<std::string> key_id, key_name;
  if (key != nullptr) {
    key_id = key->id;
    key_name = key->name;
  }
  hooks_->record_activity(
      new_activity_event(std::string(kind), client_, std::move(result), std::move(key_id), std::move(key_name)));
}

Bytes AgentSession::handle_identities() {
  std::vector<KeyMeta> keys;
  if (auto listed = store_->list_signing_keys(); listed.ok()) keys = std::move(listed.value());
  Bytes reply;
  write_byte(reply, agent_message::kIdentitiesAnswer);
  write_u32(reply, static_cast<std::uint32_t>(keys.size()));
  for (const auto& key : keys) {
    write_ssh_string(reply, ByteView(key.public_blob));
    write_ssh_string(reply, key.name + "@vorlind");
  }
  record("list", activity_result::kOk, nullptr);
  return reply;
}

asio::awaitable<Bytes> AgentSession::handle_sign(ByteView body, std::stop_token client_gone) {
  const Bytes failure = single_byte(agent_message::kFailure);
  SshReader reader(body, 1);
  auto key_blob = reader.read_string();
  auto data = key_blob ? reader.read_string() : std::nullopt;
  auto flags = data ? reader.read_u32() : std::nullopt;
  if (!flags || !reader.at_end()) co_return failure;

  std::optional<KeyMeta> found;
  if (auto lookup = store_->find_signing_key(*key_blob); lookup.ok()) found = std::move(lookup.value());
  if (!found) {
    record("sign", activity_result::kUnknownKey, nullptr);
    co_return failure;
  }
  const KeyMeta& key = *found;

  SignDataInfo info = classify_sign_data(*data);
  const bool strict_after_failed_bind = bind_failed_ && key.destination_mode == DestinationMode::Strict;
  if (strict_after_failed_bind || !check_destination(session_binds_, key, *data, info)) {
    record("sign", activity_result::kUnverifiedDestination, &key);
    co_return failure;
  }

  auto permit = options_.gate->try_begin_approval(key.id, client_.pid);
  if (!permit.ok() && permit.error() == ApprovalRefusal::Cooldown) {
    // Prompts for one key stay 750 ms apart, yet a request that comes right
    // after the last one (the second hop of `ssh -J`) is served once they
    // have passed. The gate's next answer is final.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer cooldown(executor, options_.gate->cooldown_left(key.id));
    asio::error_code ignored;
    co_await cooldown.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    permit = options_.gate->try_begin_approval(key.id, client_.pid);
  }
  if (!permit.ok()) {
    record("sign", std::string(approval_refusal_word(permit.error())), &key);
    co_return failure;
  }
  record("sign", activity_result::kRequested, &key);

  std::optional<ApproveAndSignTask::Result> done;
  try {
    // Named steps rather than temporaries inside the co_await expression:
    // GCC 12 mishandles a temporary holding a moved-in permit there.
    ApproveAndSignTask task{hooks_, store_, alive_, key, client_, info, std::move(permit.value()),
                            Bytes(data->begin(), data->end()), *flags, client_gone};
    auto pending = run_blocking(options_.blocking, std::move(task));
    done = co_await std::move(pending);
  } catch (...) {
    done.reset();  // the task could not run: counts as a denial
  }
  // A refusal made before any prompt carries its error, not a denial.
  if (!done || (!done->approved && !done->signature)) {
    record("sign", activity_result::kDenied, &key);
    co_return failure;
  }
  if (!done->signature) co_return failure;  // the signing failed abnormally: no event
  const StoreResult<Bytes>& signed_result = *done->signature;
  if (!signed_result.ok()) {
    record("sign", "error: " + format_store_error(signed_result.error()), &key);
    co_return failure;
  }
  record("sign", activity_result::kOk, &key);
  Bytes reply;
  write_byte(reply, agent_message::kSignResponse);
  write_ssh_string(reply, ByteView(signed_result.value()));
  co_return reply;
}

Bytes AgentSession::handle_extension(ByteView body) {
  SshReader reader(body, 1);
  auto name = reader.read_string();
  if (!name || !bytes_equal(*name, kSessionBindExtension)) return single_byte(agent_message::kExtensionFailure);
  if (!verify_session_bind(session_binds_, reader.remaining())) {
    bind_failed_ = true;
    return single_byte(agent_message::kExtensionFailure);
  }
  return single_byte(agent_message::kSuccess);
}

}  // namespace vorlind
