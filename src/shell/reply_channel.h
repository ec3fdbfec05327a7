#pragma once
// One-message reply channels between a waiting approval and whoever answers it
// (submit_pin, submit_presence, the window-close handler).
//
// The waiting side owns the receiver; the prompt map holds the sender. A send
// fails once the receiver is gone; a second send fails too. A PIN sent but
// never read is wiped when the channel is released (SecretBuffer zeroes on
// destruction).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/secret_buffer.h"

namespace vorlind::shell {

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> message;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

enum class ReceiveStatus { Received, TimedOut, SenderDropped };

template <typename T>
class ReplySender;
template <typename T>
class ReplyReceiver;
template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel();

template <typename T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { release(); }

  // False when the receiver is gone or a message was already sent; the value
  // is dropped (and a SecretBuffer wiped) then.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->sent) return false;
    state_->message.emplace(std::move(value));
    state_->sent = true;
    state_->changed.notify_all();
    return true;
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel<T>();
  explicit ReplySender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      state_->changed.notify_all();
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { release(); }

  // Waits on a monotonic clock until a message arrives, the sender is dropped
  // without sending, or `timeout` passes. `out` receives the message.
  ReceiveStatus receive_for(std::chrono::steady_clock::duration timeout, std::optional<T>& out) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (state_->sent && state_->message) {
        out = std::move(state_->message);
        state_->message.reset();
        return ReceiveStatus::Received;
      }
      if (state_->sender_gone) return ReceiveStatus::SenderDropped;
      if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
          !(state_->sent && state_->message) && !state_->sender_gone) {
        return ReceiveStatus::TimedOut;
      }
    }
  }

 private:
  friend std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel<T>();
  explicit ReplyReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->message.reset();  // an unread PIN is wiped here
    }
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

// The PIN channel carries an optional PIN: none means refused.
using PinReply = std::optional<SecretBuffer>;
using PinSender = ReplySender<PinReply>;
using PinReceiver = ReplyReceiver<PinReply>;
// The presence channel carries approved or not.
using PresenceSender = ReplySender<bool>;
using PresenceReceiver = ReplyReceiver<bool>;

}  // namespace vorlind::shell
