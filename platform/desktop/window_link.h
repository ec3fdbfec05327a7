#pragma once
// The connection between the program and the process that shows its window
// (a socket pair made for that process alone, never a path in the file
// system). Each frame is a small JSON header and an optional body of raw
// bytes (a page message, a script, an asset), so neither side ever escapes
// or copies a body into JSON text. Everything runs on the thread of GLib's
// default main context; sending never blocks: what the socket does not take
// at once waits in order and goes as the peer reads.
//
// Every byte read or written is wiped once it is handled: a page message may
// carry a PIN, and the buffers are freed without a trace of it.
//
// Frame: header length and body length (4 bytes each, big-endian), then the
// header (a JSON object with a member "t" naming the kind), then the body.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/secret_buffer.h"
#include "util/unique_fd.h"

namespace vorlind::desktop {

using Json = nlohmann::ordered_json;

class WindowLink {
 public:
  // `header` is the frame's JSON header; `body` is valid only during the
  // call (its bytes are wiped after it).
  using FrameHandler = std::function<void(const Json& header, std::string_view body)>;
  // The peer closed its end, or the link broke (a read or write error, a
  // frame that does not parse or is larger than kMaxFrame): called once,
  // after which the link sends and receives nothing more.
  using EndHandler = std::function<void(const std::string& why)>;

  static constexpr std::size_t kMaxFrame = 64u << 20;

  // Takes a connected stream socket (made non-blocking here) and watches it
  // on the default main context.
  WindowLink(UniqueFd socket, FrameHandler on_frame, EndHandler on_end);
  ~WindowLink();
  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  // Queues one frame; false once the link has ended (the frame is dropped).
  bool send(const Json& header, std::string_view body = {});
  // Writes what waits, blocking up to `timeout_ms` (for an orderly end, when
  // the main loop no longer turns); true when everything went.
  bool flush(int timeout_ms);
  bool open() const { return open_; }

  // Encodes one frame (exposed for tests).
  static std::string encode(const Json& header, std::string_view body);

 private:
  static int on_ready(int fd, unsigned condition, void* self);
  void read_available();
  void write_waiting();
  void watch(bool want_write);
  void end(const std::string& why);

  UniqueFd socket_;
  FrameHandler on_frame_;
  EndHandler on_end_;
  unsigned source_ = 0;
  bool watching_write_ = false;
  bool open_ = true;
  // Incoming bytes not yet handled, and outgoing ones not yet written, from
  // their offsets on.
  SecretBuffer in_;
  SecretBuffer out_;
  std::size_t out_sent_ = 0;
  // Tells a handler's caller that the handler destroyed the link.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorlind::desktop
