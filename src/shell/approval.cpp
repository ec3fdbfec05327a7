// The approval prompt: the system's presence check for every signature (with a
// deadline of its own), then, for a key that requires one, the key's PIN typed
// into the page. The PIN
// travels from submit_pin to the waiting request_approval through a
// one-message channel whose sender sits in pin_prompts.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/client_naming.h"
#include "platform/presence/presence_verifier.h"
#include "shell/commands.h"
#include "shell/shell_hooks.h"
#include "store/secret_rules.h"
#include "store/store_error.h"

namespace vorlind::shell {
namespace {

constexpr const char* kPinRequestExpired = "PIN request has expired";

// What the user is shown of one request, in the consent message and in the
// PIN prompt alike.
struct RequestTexts {
  std::string client;
  std::string key_name;
  std::string request;
};

RequestTexts request_texts(const KeyMeta& key, const ClientIdentity& client, const SignDataInfo& request) {
  std::optional<std::string> requester_name;
  if (client.requester) requester_name = client_display_name(*client.requester);
  return {requester_name ? std::move(*requester_name) : executable_file_name(client.executable),
          sanitize_display_text(key.name), describe_sign_request(request)};
}

std::string consent_message(const RequestTexts& texts) {
  return "Client: " + texts.client + "\nKey: \"" + texts.key_name + "\"\nRequest: " + texts.request;
}

// A stop token for the presence check: stopped when the client goes or when
// the deadline passes, whichever comes first. The timer ends with this object.
class PresenceDeadline {
 public:
  PresenceDeadline(std::stop_token client_gone, std::chrono::steady_clock::duration timeout)
      : on_client_gone_(std::move(client_gone), Stop{&stop_}),
        timer_([this, timeout](std::stop_token finished) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, finished, timeout, [] { return false; });
          if (!finished.stop_requested()) stop_.request_stop();
        }) {}
  PresenceDeadline(const PresenceDeadline&) = delete;
  PresenceDeadline& operator=(const PresenceDeadline&) = delete;

  std::stop_token token() const { return stop_.get_token(); }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source stop_;
  std::stop_callback<Stop> on_client_gone_;
  std::jthread timer_;  // declared last: stopped and joined first
};

// Only Verified approves; a check that cannot be made, a client that is gone,
// or a check still unanswered at its deadline denies.
bool presence_verified(presence::PresenceVerifier* verifier, const std::string& message,
                       const std::stop_token& client_gone, std::chrono::steady_clock::duration timeout) {
  if (verifier == nullptr || client_gone.stop_requested()) return false;
  std::optional<PresenceDeadline> deadline;
  try {
    deadline.emplace(client_gone, timeout);
  } catch (const std::system_error&) {
    return false;  // no thread for the timer: a check without a deadline is never started
  }
  if (verifier->check_availability(deadline->token()) != presence::Availability::Available) return false;
  return verifier->request_verification(message, deadline->token()) == presence::Verification::Verified;
}

// Events and window requests are posted to the main thread; a failure to
// deliver one is ignored and the prompt goes on.
template <typename Request>
void quietly(Request&& request) {
  try {
    request();
  } catch (...) {
  }
}

// Takes the sender of prompt `id` out of the map. The lock is held only for
// the removal, never while the sender is used.
std::optional<PinSender> take_prompt(PinPrompts& prompts, std::uint64_t id) {
  std::lock_guard lock(prompts.mutex);
  auto entry = prompts.entries.find(id);
  if (entry == prompts.entries.end()) return std::nullopt;
  std::optional<PinSender> sender(std::move(entry->second.sender));
  prompts.entries.erase(entry);
  return sender;
}

// The prompt's entry in pin_prompts, from registration to the end of the
// prompt; removed on every path out of request_approval.
class PinPromptEntry {
 public:
  PinPromptEntry(std::shared_ptr<PinPrompts> prompts, std::uint64_t id, PinSender sender, Json payload)
      : prompts_(std::move(prompts)), id_(id) {
    std::lock_guard lock(prompts_->mutex);
    prompts_->entries.insert_or_assign(id_, PinPrompt(std::move(sender), std::move(payload)));
  }
  ~PinPromptEntry() { remove(); }
  PinPromptEntry(const PinPromptEntry&) = delete;
  PinPromptEntry& operator=(const PinPromptEntry&) = delete;

  // Releases the sender if nobody has taken it out yet.
  void remove() { take_prompt(*prompts_, id_); }

 private:
  std::shared_ptr<PinPrompts> prompts_;
  std::uint64_t id_;
};

// A client that hangs up ends its prompt as closing the window does: the
// sender is taken out and answers with no PIN.
struct AnswerWithoutPin {
  std::shared_ptr<PinPrompts> prompts;
  std::uint64_t id;
  void operator()() const {
    if (auto sender = take_prompt(*prompts, id)) sender->send(PinReply{});
  }
};

}  // namespace

ApprovalOutcome ShellAgentHooks::request_approval(const KeyMeta& key, const ClientIdentity& client,
                                                  const SignDataInfo& request, std::stop_token client_gone) {
  const RequestTexts texts = request_texts(key, client, request);
  // The page (ended while the window was hidden) loads while presence is
  // asked, so the PIN prompt is ready when it is needed.
  if (key.require_pin) quietly([&] { app_->load_main_page(); });
  if (!presence_verified(settings_.presence.get(), consent_message(texts), client_gone,
                         settings_.presence_timeout)) {
    return ApprovalOutcome::denied();
  }
  if (!key.require_pin) return ApprovalOutcome::approved();
  // No PIN is asked for a client that has gone meanwhile.
  if (client_gone.stop_requested()) return ApprovalOutcome::denied();

  const std::uint64_t id = state_->prompt_ids->next();
  const Json prompt{{"id", id}, {"key_name", texts.key_name}, {"client", texts.client}, {"request", texts.request}};
  auto [sender, receiver] = make_reply_channel<PinReply>();
  PinPromptEntry entry(state_->pin_prompts, id, std::move(sender), prompt);
  std::stop_callback on_client_gone(client_gone, AnswerWithoutPin{state_->pin_prompts, id});

  quietly([&] { app_->show_main_window(); });
  quietly([&] { app_->focus_main_window(); });
  // Dropped when the page has not subscribed yet; on_page_listen sends it
  // again once it does.
  quietly([&] { app_->emit("pin-prompt", prompt); });

  std::optional<PinReply> reply;
  const bool timed_out = receiver.receive_for(settings_.pin_timeout, reply) == ReceiveStatus::TimedOut;
  entry.remove();
  quietly([&] { app_->emit("pin-dismiss", Json{{"id", id}, {"timed_out", timed_out}}); });

  if (timed_out || !reply || !*reply) return ApprovalOutcome::denied();
  return ApprovalOutcome::approved(std::move(**reply));
}

CommandResult submit_pin(const CommandContext& context, std::uint64_t id, std::optional<SecretBuffer> pin) {
  // The rules come first, so they answer even for a prompt that has ended;
  // the rejected PIN is wiped when `pin` goes.
  if (pin) {
    auto rule = check_secret_length(*pin, kKeyPinRule);
    if (!rule.ok()) return unexpected(format_store_error(rule.error()));
  }
  auto sender = take_prompt(*context.state->pin_prompts, id);
  // A send the waiting side can no longer read drops (and wipes) the PIN.
  if (!sender || !sender->send(std::move(pin))) return unexpected(std::string(kPinRequestExpired));
  return Json(nullptr);
}

}  // namespace vorlind::shell
