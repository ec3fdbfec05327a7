/*
 * Carries framed messages over a nonblocking socket inside GLib's main loop: each frame is two
 * 4-byte big-endian lengths (header, body), then the header as JSON, then the body. Sending queues
 * the frame in `out_` and writes as much as the socket takes, leaving the rest to a write watch.
 * Reading drains the socket into `in_`, hands each complete frame to `on_frame_` and keeps any
 * partial one for the next wake. Oversized or malformed frames, a closed peer or an I/O error end
 * the link once, through `end()`, which then calls `on_end_`. The shared `alive_` flag lets the
 * loops notice when a handler has destroyed the link.
 */
#include "platform/desktop/window_link.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vorlind::desktop {

namespace {

// The two length fields that open every frame: 4 bytes of header size, then 4 of body size.
constexpr std::size_t kLengths = 8;

// Most significant byte first, e.g. 300 is written as bytes 0, 0, 1, 44.
void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

std::uint32_t get_u32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Drops the first `count` bytes; what follows moves to the front and the
// bytes it leaves are zeroed.
void drop_front(SecretBuffer& buffer, std::size_t count) {
  if (count == 0) return;
  // The caller keeps `count` at most `buffer.size()`.
  const std::size_t rest = buffer.size() - count;
  std::memmove(buffer.data(), buffer.data() + count, rest);
  buffer.resize_down(rest);
}

}  // namespace

std::string WindowLink::encode(const Json& header, std::string_view body) {
  // With the replace handler, invalid UTF-8 in the header's strings is replaced rather than
  // thrown.
  std::string head = header.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string frame;
  frame.reserve(kLengths + head.size() + body.size());
  put_u32(frame, static_cast<std::uint32_t>(head.size()));
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame += head;
  frame.append(body);
  return frame;
}

WindowLink::WindowLink(UniqueFd socket, FrameHandler on_frame, EndHandler on_end)
    : socket_(std::move(socket)), on_frame_(std::move(on_frame)), on_end_(std::move(on_end)) {
  // Nonblocking, so `send`/`recv` give EAGAIN instead of stalling GTK's loop.
  int flags = ::fcntl(socket_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
  watch(false);
}

WindowLink::~WindowLink() {
  *alive_ = false;
  if (source_) g_source_remove(source_);
}

void WindowLink::watch(bool want_write) {
  if (!open_) return;
  // Read, hangup and error are always watched; the source is only swapped when write interest
  // changes, and not at all once ended.
  if (source_ && want_write == watching_write_) return;
  if (source_) g_source_remove(source_);
  const auto condition = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR | (want_write ? G_IO_OUT : 0));
  source_ = g_unix_fd_add(socket_.get(), condition, reinterpret_cast<GUnixFDSourceFunc>(&WindowLink::on_ready), this);
  watching_write_ = want_write;
}

int WindowLink::on_ready(int, unsigned condition, void* raw) {
  auto* self = static_cast<WindowLink*>(raw);
  // Both are captured before any handler runs: writing may swap `source_`, and a frame handler may
  // destroy `self`.
  const unsigned source = self->source_;
  std::shared_ptr<bool> alive = self->alive_;
  if (condition & G_IO_OUT) self->write_waiting();
  if (*alive && self->open_ && (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR))) self->read_available();
  // Another source took this one's place (the write watch changed), or the
  // link ended or went: this one is done.
  if (!*alive || self->source_ != source) return G_SOURCE_REMOVE;
  return G_SOURCE_CONTINUE;
}

bool WindowLink::send(const Json& header, std::string_view body) {
  if (!open_) return false;
  std::string frame = encode(header, body);
  out_.append(frame);
  secure_zero(frame.data(), frame.size());
  write_waiting();
  return open_;
}

void WindowLink::write_waiting() {
  while (open_ && out_sent_ < out_.size()) {
    ssize_t written = ::send(socket_.get(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (written > 0) {
      out_sent_ += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // What went is dropped once it is a good part of what waits.
      if (out_sent_ > out_.size() / 2) {
        drop_front(out_, out_sent_);
        out_sent_ = 0;
      }
      watch(true);
      return;
    }
    end(std::string("write: ") + std::strerror(errno));
    return;
  }
  // Everything went out: the buffer resets and the watch goes back to read only.
  if (!open_) return;
  out_.clear();
  out_sent_ = 0;
  watch(false);
}

// Blocks, polling for writability, until all is written, the deadline passes (false) or the link
// ends (false).
bool WindowLink::flush(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (open_ && out_sent_ < out_.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{socket_.get(), POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    write_waiting();
  }
  return open_;
}

void WindowLink::read_available() {
  std::shared_ptr<bool> alive = alive_;
  char chunk[65536];
  bool ended = false;
  std::string why;
  // Reading stops once more than one largest frame is buffered; the rest stays in the socket and
  // the level-triggered watch fires again.
  while (in_.size() <= kMaxFrame + kLengths) {
    ssize_t got = ::recv(socket_.get(), chunk, sizeof chunk, 0);
    if (got > 0) {
      in_.append(std::string_view(chunk, static_cast<std::size_t>(got)));
      secure_zero(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;
    why = got == 0 ? "the other end closed the connection" : std::string("read: ") + std::strerror(errno);
    break;
  }

  std::size_t used = 0;
  while (in_.size() - used >= kLengths) {
    std::uint8_t* at = in_.data() + used;
    const std::size_t head_size = get_u32(at);
    const std::size_t body_size = get_u32(at + 4);
    // Checked from the lengths alone, so an oversized frame ends the link before its bytes are
    // awaited.
    if (head_size + body_size > kMaxFrame) {
      end("a frame of " + std::to_string(head_size + body_size) + " bytes is larger than allowed");
      return;
    }
    const std::size_t frame_size = kLengths + head_size + body_size;
    // An incomplete frame waits at the front of `in_` for more bytes.
    if (in_.size() - used < frame_size) break;
    std::string_view head(reinterpret_cast<const char*>(at + kLengths), head_size);
    std::string_view body(reinterpret_cast<const char*>(at + kLengths + head_size), body_size);
    Json header = Json::parse(head, nullptr, false);
    if (header.is_discarded() || !header.is_object() || !header.contains("t") || !header["t"].is_string()) {
      end("a frame without a valid header");
      return;
    }
    on_frame_(header, body);
    // The handler may have ended or destroyed the link; the buffer is wiped
    // as it goes either way.
    if (!*alive) return;
    secure_zero(at, frame_size);
    used += frame_size;
    if (!open_) return;
  }
  // Consumed frames go in one move, after the loop rather than per frame.
  drop_front(in_, used);
  // Frames that arrived before the close are delivered first.
  if (ended) end(why);
}

void WindowLink::end(const std::string& why) {
  if (!open_) return;
  open_ = false;
  if (source_) {
    g_source_remove(source_);
    source_ = 0;
  }
  socket_.reset();
  in_.clear();
  out_.clear();
  out_sent_ = 0;
  // Called last, once the socket is closed and both buffers are empty; a second `end()` does
  // nothing.
  if (on_end_) on_end_(why);
}

}  // namespace vorlind::desktop
