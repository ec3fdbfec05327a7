// The link between the program and its window's process: frames arrive
// whole and in order however the stream is cut, a body larger than the
// socket's buffer waits and goes as the peer reads (never blocking the
// sender), and a broken or lying peer ends the link once, with a reason.
#include "platform/desktop/window_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <glib.h>

namespace vorlind::desktop {
namespace {

using Clock = std::chrono::steady_clock;

struct Received {
  std::vector<std::pair<Json, std::string>> frames;
  std::vector<std::string> ends;
};

std::pair<UniqueFd, UniqueFd> socket_pair() {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::unique_ptr<WindowLink> listening(UniqueFd socket, Received& into) {
  return std::make_unique<WindowLink>(
      std::move(socket),
      [&into](const Json& header, std::string_view body) { into.frames.emplace_back(header, std::string(body)); },
      [&into](const std::string& why) { into.ends.push_back(why); });
}

// Turns the default main context until `done` or the deadline.
bool turn_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

TEST(WindowLink, FramesArriveWholeAndInOrderHoweverTheStreamIsCut) {
  auto [ours, theirs] = socket_pair();
  Received received;
  auto link = listening(std::move(ours), received);
  std::string stream;
  const std::vector<std::pair<Json, std::string>> sent{
      {Json{{"t", "message"}, {"id", 1}, {"local", true}}, R"({"kind":"invoke","cmd":"list_keys"})"},
      {Json{{"t", "committed"}}, ""},
      {Json{{"t", "asset"}, {"id", 2}}, std::string("\0\x01\xff binary", 10)},
  };
  for (const auto& [header, body] : sent) stream += WindowLink::encode(header, body);
  // One byte at a time: every frame is handed on only once it is whole.
  for (char byte : stream) {
    ASSERT_EQ(::write(theirs.get(), &byte, 1), 1);
    g_main_context_iteration(nullptr, FALSE);
  }
  ASSERT_TRUE(turn_until([&] { return received.frames.size() == sent.size(); }));
  EXPECT_EQ(received.frames, sent);
  EXPECT_TRUE(received.ends.empty());
}

TEST(WindowLink, ABodyLargerThanTheSocketTakesWaitsWithoutBlockingAndArrivesWhole) {
  auto [left, right] = socket_pair();
  Received at_left;
  Received at_right;
  auto sender = listening(std::move(left), at_left);
  auto receiver = listening(std::move(right), at_right);
  const std::string big(8u << 20, 'x');
  const auto before = Clock::now();
  ASSERT_TRUE(sender->send(Json{{"t", "evaluate"}, {"id", 7}}, big));
  ASSERT_TRUE(sender->send(Json{{"t", "evaluate"}, {"id", 8}}, "after"));
  // Queued, not written out while the caller waits.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  ASSERT_TRUE(turn_until([&] { return at_right.frames.size() == 2; }));
  EXPECT_EQ(at_right.frames[0].second.size(), big.size());
  EXPECT_EQ(at_right.frames[0].second, big);
  EXPECT_EQ(at_right.frames[1].first["id"], 8);
  EXPECT_TRUE(at_left.ends.empty());
  EXPECT_TRUE(at_right.ends.empty());
}

TEST(WindowLink, APeerThatGoesOrLiesEndsTheLinkOnceWithTheReason) {
  struct Case {
    const char* name;
    std::string bytes;  // written before the peer closes (or not)
    bool close;
    std::string why;
  };
  std::string huge_lengths("\x7f\xff\xff\xff\x00\x00\x00\x00", 8);
  const Case cases[] = {
      {"the peer closes", "", true, "the other end closed the connection"},
      {"the peer closes within a frame", WindowLink::encode(Json{{"t", "x"}}, "body").substr(0, 10), true,
       "the other end closed the connection"},
      {"a frame larger than allowed", huge_lengths, false, "a frame of 2147483647 bytes is larger than allowed"},
      {"a header that is not JSON", std::string("\0\0\0\x03\0\0\0\0{{{", 11), false, "a frame without a valid header"},
      {"a header without a kind", WindowLink::encode(Json{{"id", 1}}, ""), false, "a frame without a valid header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = socket_pair();
    Received received;
    auto link = listening(std::move(ours), received);
    if (!c.bytes.empty()) ASSERT_EQ(::write(theirs.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    if (c.close) theirs.reset();
    ASSERT_TRUE(turn_until([&] { return !received.ends.empty(); }));
    for (int turn = 0; turn < 10; ++turn) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(received.ends, std::vector<std::string>{c.why});
    EXPECT_TRUE(received.frames.empty());
    EXPECT_FALSE(link->open());
    EXPECT_FALSE(link->send(Json{{"t", "late"}}));
  }
}

}  // namespace
}  // namespace vorlind::desktop
