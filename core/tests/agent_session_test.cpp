// The agent protocol session over a socket pair: framing and deadlines,
// identities, sign with its events, session binds, the approval gate.
#include "agent/agent_session.h"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include "sshwire/sshwire.h"
#include "tests/support/agent_client.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_hooks.h"
#include "tests/support/soft_key_store.h"

namespace vorlind {
namespace {

using namespace std::chrono_literals;
using testing::AgentTestClient;
using testing::ByteVector;
using testing::ScriptedHooks;
using testing::SoftKeyStore;
using testing::TestHostKey;

const ByteVector kFailure{5};
const ByteVector kSuccess{6};
const ByteVector kExtensionFailure{28};

class AgentSessionTest : public ::testing::Test {
 protected:
  AgentSessionTest() : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {
    key_ = store_->add_key({.name = "laptop", .pin = "1234"});
    hooks_->set_answer(ScriptedHooks::Answer::ApproveWithPin, "1234");
  }
  ~AgentSessionTest() override {
    hooks_->release();  // a test that failed while a prompt was held
    work_.reset();
    io_.stop();
    runner_.join();
  }

  // A session on one end of a socket pair; the test talks on the other end.
  AgentTestClient connect(ClientIdentity client = default_client(), ApprovalGate* gate = nullptr) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    asio::local::stream_protocol::socket server(io_);
    server.assign(asio::local::stream_protocol(), pair[0]);
    SessionOptions options{pool_.get_executor(), limits_, gate != nullptr ? gate : &gate_};
    asio::co_spawn(io_, handle_agent_connection(std::move(server), store_, hooks_, std::move(client), options),
                   asio::detached);
    return AgentTestClient(pair[1]);
  }

  static ClientIdentity default_client() { return {"/usr/bin/ssh", "/opt/Editor", 4242}; }

  ByteVector sign_body(const ByteVector& data) { return testing::sign_request(key_.public_blob, data); }
  ByteVector sshsig_data() {
    ByteVector data{'S', 'S', 'H', 'S', 'I', 'G'};
    testing::put_string(data, std::string("file"));
    return data;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  SessionLimits limits_;
  ApprovalGate gate_;
  std::shared_ptr<SoftKeyStore> store_ = std::make_shared<SoftKeyStore>();
  std::shared_ptr<ScriptedHooks> hooks_ = std::make_shared<ScriptedHooks>();
  KeyMeta key_;
  std::thread runner_;
};

TEST_F(AgentSessionTest, IdentitiesListSigningKeysWithTheirComments) {
  store_->add_key({.name = "no-pin", .require_pin = false});
  auto client = connect();
  auto reply = client.request({11, 0xff});  // bytes after the message number are ignored
  ASSERT_TRUE(reply);
  ByteVector expected{12};
  testing::put_u32(expected, 1);
  testing::put_string(expected, key_.public_blob);
  testing::put_string(expected, std::string("laptop@vorlind"));
  EXPECT_EQ(*reply, expected);
  ASSERT_TRUE(hooks_->wait_for_events(1));
  ActivityEvent event = hooks_->events()[0];
  EXPECT_EQ(event, new_activity_event("list", default_client(), "ok", std::nullopt, std::nullopt));

  store_->set_policy_verified(false);
  reply = client.request(testing::identities_request());
  EXPECT_EQ(*reply, (ByteVector{12, 0, 0, 0, 0}));
  EXPECT_EQ(hooks_->results(), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(AgentSessionTest, ApprovedSignatureVerifiesAndLeavesRequestedThenOk) {
  auto client = connect();
  const ByteVector data = sshsig_data();
  auto reply = client.request(sign_body(data));
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 5u);
  EXPECT_EQ((*reply)[0], 14);
  SshReader reader(ByteView(*reply), 1);
  auto signature = reader.read_string();
  ASSERT_TRUE(signature && reader.at_end());
  EXPECT_TRUE(verify_ecdsa_signature(key_.public_blob, data, *signature));
  EXPECT_EQ(hooks_->results(), (std::vector<std::string>{"requested", "ok"}));
  auto events = hooks_->events();
  EXPECT_EQ(events[1].key_id, key_.id);
  EXPECT_EQ(events[1].key_name, "laptop");
  auto prompts = hooks_->prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].client, default_client());
  EXPECT_EQ(std::get<SignDataInfo::SshSig>(prompts[0].request.kind).sig_namespace, "file");
}

TEST_F(AgentSessionTest, EachRefusalGetsFailureAndItsEvents) {
  const KeyMeta no_pin = store_->add_key({.name = "no-pin", .require_pin = false});
  ByteVector extra = sign_body(sshsig_data());
  extra.push_back(0);
  ByteVector truncated{13};
  testing::put_string(truncated, key_.public_blob);
  testing::put_u32(truncated, 100);
  struct Case {
    const char* name;
    ScriptedHooks::Answer answer;
    std::string pin;
    ByteVector body;
    std::vector<std::string> results;
  } cases[] = {
      {"denied", ScriptedHooks::Answer::Deny, "", sign_body(sshsig_data()), {"requested", "denied"}},
      {"wrong PIN", ScriptedHooks::Answer::ApproveWithPin, "0000", sign_body(sshsig_data()),
       {"requested", "error: TPM / crypto provider error: sign: the authorization value is wrong (0x0000098E)"}},
      {"unknown key", ScriptedHooks::Answer::Approve, "", testing::sign_request({1, 2, 3}, sshsig_data()),
       {"unknown-key"}},
      {"key without PIN", ScriptedHooks::Answer::Approve, "", testing::sign_request(no_pin.public_blob, {1}),
       {"unknown-key"}},
      {"byte after the flags", ScriptedHooks::Answer::Approve, "", extra, {}},
      {"data past the end", ScriptedHooks::Answer::Approve, "", truncated, {}},
      {"add identity", ScriptedHooks::Answer::Approve, "", {17, 0, 0, 0, 0}, {}},
      {"lock", ScriptedHooks::Answer::Approve, "", {22}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = std::make_shared<ScriptedHooks>(c.answer, c.pin);
    hooks_ = hooks;
    ApprovalGate fresh_gate;  // no cooldown carried over between cases
    SessionOptions options{pool_.get_executor(), limits_, &fresh_gate};
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    asio::local::stream_protocol::socket server(io_);
    server.assign(asio::local::stream_protocol(), pair[0]);
    asio::co_spawn(io_, handle_agent_connection(std::move(server), store_, hooks, default_client(), options),
                   asio::detached);
    AgentTestClient client(pair[1]);
    EXPECT_EQ(client.request(c.body), kFailure);
    client.close();
    EXPECT_EQ(hooks->results(), c.results);
    if (c.results.size() == 1) {
      EXPECT_EQ(hooks->events()[0].key_id, std::nullopt);
    }
    hooks->wait_for_prompts_finished(hooks->prompts_started());
  }
}

TEST_F(AgentSessionTest, GateRefusals) {
  auto client = connect(ClientIdentity{"/usr/bin/ssh", std::nullopt, 0});
  EXPECT_EQ(client.request(sign_body(sshsig_data())), kFailure);
  EXPECT_EQ(hooks_->results(), (std::vector<std::string>{"unidentified-client"}));

  // One prompt at a time: while it runs a second connection is refused.
  hooks_->hold();
  auto first = connect();
  ASSERT_TRUE(first.send_frame(sign_body(sshsig_data())));
  ASSERT_TRUE(hooks_->wait_for_prompts_started(1));
  auto second = connect();
  EXPECT_EQ(second.request(sign_body(sshsig_data())), kFailure);
  hooks_->release();
  ASSERT_TRUE(first.read_frame().has_value());
  EXPECT_EQ(hooks_->results(),
            (std::vector<std::string>{"unidentified-client", "requested", "approval-busy", "ok"}));
}

// The second hop of `ssh -J` asks for the same key right after the first:
// it waits out the cooldown and is then prompted.
TEST_F(AgentSessionTest, ARequestInTheCooldownWaitsForItsEndAndIsPrompted) {
  auto first = connect();
  auto second = connect();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(first.send_frame(sign_body(sshsig_data())));
  auto first_reply = first.read_frame();
  std::this_thread::sleep_until(sent + 100ms);
  auto second_reply = second.request(sign_body(sshsig_data()));
  ASSERT_TRUE(first_reply && second_reply);
  EXPECT_EQ(first_reply->at(0), 14);
  EXPECT_EQ(second_reply->at(0), 14);
  EXPECT_EQ(hooks_->results(), (std::vector<std::string>{"requested", "ok", "requested", "ok"}));
  auto prompts = hooks_->prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_GE(prompts[1].started_at - prompts[0].finished_at, ApprovalGate::kCooldown);
}

// After the wait the gate is asked once more, and that answer is final.
TEST_F(AgentSessionTest, TheGatesAnswerAfterTheCooldownWaitIsFinal) {
  // A clock that never moves: the key never leaves its cooldown.
  const auto frozen_now = std::chrono::steady_clock::now();
  ApprovalGate frozen([frozen_now] { return frozen_now; });
  auto client = connect(default_client(), &frozen);
  auto approved = client.request(sign_body(sshsig_data()));
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->at(0), 14);
  EXPECT_EQ(client.request(sign_body(sshsig_data())), kFailure);
  EXPECT_EQ(hooks_->results(), (std::vector<std::string>{"requested", "ok", "approval-cooldown"}));
  EXPECT_EQ(hooks_->prompts_started(), 1);
}

// A prompt that does not end when told the client left still holds the gate,
// and its approval signs nothing.
TEST_F(AgentSessionTest, PermitIsHeldUntilThePromptEndsEvenWhenTheClientLeaves) {
  hooks_->hold(/*ends_when_client_leaves=*/false);
  auto client = connect();
  ASSERT_TRUE(client.send_frame(sign_body(sshsig_data())));
  ASSERT_TRUE(hooks_->wait_for_prompts_started(1));
  client.close();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gate_.busy());
  hooks_->release();
  ASSERT_TRUE(hooks_->wait_for_prompts_finished(1));
  EXPECT_TRUE(testing::wait_until([&] { return !gate_.busy(); }));
  ASSERT_TRUE(hooks_->wait_for_events(2));
  EXPECT_EQ(hooks_->results(), (std::vector<std::string>{"requested", "denied"}));
  EXPECT_EQ(store_->sign_calls(), 0);
}

// A client that hangs up while its prompt is up: the prompt is told and ends
// (here it approves all the same), nothing is signed and no "ok" is recorded.
// Closing the connection is hanging up, with or without its next request
// unread; so is shutting down its sending side with nothing unread.
TEST_F(AgentSessionTest, ClientThatHangsUpEndsItsPendingApproval) {
  struct Case {
    const char* name;
    bool next_request_first;
    int shutdown_how;  // -1: close
  } cases[] = {
      {"closed", false, -1},
      {"stopped sending", false, SHUT_WR},
      {"shut both sides", false, SHUT_RDWR},
      {"closed behind its next request", true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->release();  // an earlier case that failed while its prompt was held
    hooks_ = std::make_shared<ScriptedHooks>();
    hooks_->hold();
    ApprovalGate gate;
    auto client = connect(default_client(), &gate);
    ASSERT_TRUE(client.send_frame(sign_body(sshsig_data())));
    ASSERT_TRUE(hooks_->wait_for_prompts_started(1));
    if (c.next_request_first) ASSERT_TRUE(client.send_frame(testing::identities_request()));
    if (c.shutdown_how < 0) {
      client.close();
    } else {
      ASSERT_EQ(::shutdown(client.fd(), c.shutdown_how), 0);
    }
    ASSERT_TRUE(hooks_->wait_for_prompts_finished(1));
    EXPECT_TRUE(hooks_->prompts()[0].client_gone);
    ASSERT_TRUE(hooks_->wait_for_events(2));
    EXPECT_EQ(hooks_->results(), (std::vector<std::string>{"requested", "denied"}));
    EXPECT_EQ(store_->sign_calls(), 0);
    EXPECT_TRUE(testing::wait_until([&] { return !gate.busy(); }));
    if (c.shutdown_how == SHUT_WR) {  // it still reads: the refusal, then the end
      EXPECT_EQ(client.read_frame(), kFailure);
      EXPECT_TRUE(client.closed_without_reply());
    }
  }
}

// Data that a client sends while its prompt is up (its next request) is no
// hang-up: the approval goes on and the early request is answered after the
// signature. The watch wakes once for that data instead of spinning while
// the prompt stays up, so other clients are served as fast as ever. The end
// of a stream comes after what was sent before it: a client that sent its
// next request and then shut down its sending side is served both replies.
TEST_F(AgentSessionTest, ClientThatSendsItsNextRequestEarlyGetsItsSignature) {
  struct Case {
    const char* name;
    bool then_stops_sending;
  } cases[] = {
      {"next request", false},
      {"next request, then stopped sending", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_->release();  // an earlier case that failed while its prompt was held
    hooks_ = std::make_shared<ScriptedHooks>(ScriptedHooks::Answer::ApproveWithPin, "1234");
    hooks_->hold();
    ApprovalGate gate;
    auto client = connect(default_client(), &gate);
    ASSERT_TRUE(client.send_frame(sign_body(sshsig_data())));
    ASSERT_TRUE(hooks_->wait_for_prompts_started(1));
    const std::uint64_t wakeups_before = detail::hang_up_watch_wakeups();
    ASSERT_TRUE(client.send_frame(testing::identities_request()));
    if (c.then_stops_sending) ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    // Each request of another client takes the session's thread through its
    // event loop at least once: a watch that woke again and again would
    // show by now.
    auto other = connect(default_client(), &gate);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(other.request(testing::identities_request())) << i;
    EXPECT_EQ(detail::hang_up_watch_wakeups() - wakeups_before, 1u);

    hooks_->release();
    auto signature = client.read_frame();
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->at(0), 14);
    EXPECT_FALSE(hooks_->prompts()[0].client_gone);
    auto listed = client.read_frame();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->at(0), 12);
    if (c.then_stops_sending) EXPECT_TRUE(client.closed_without_reply());
  }
}

TEST_F(AgentSessionTest, SessionBindsDecideStrictKeys) {
  TestHostKey host(TestHostKey::Type::Ed25519);
  const KeyMeta strict = store_->add_key({.name = "strict",
                                          .mode = DestinationMode::Strict,
                                          .pinned_host_keys = {ssh_fingerprint(host.public_blob())},
                                          .pin = "1234"});
  const ByteVector sid(32, 9);
  auto client = connect();
  // Not bound yet: a strict key refuses the user authentication.
  EXPECT_EQ(client.request(testing::sign_request(strict.public_blob, testing::userauth_data(sid))), kFailure);
  EXPECT_EQ(client.request(testing::session_bind_request(host.public_blob(), sid, host.sign(sid), 0)), kSuccess);
  auto reply = client.request(testing::sign_request(strict.public_blob, testing::userauth_data(sid)));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], 14);
  EXPECT_EQ(hooks_->results(), (std::vector<std::string>{"unverified-destination", "requested", "ok"}));
  auto prompts = hooks_->prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(std::get<SignDataInfo::UserAuth>(prompts[0].request.kind).destination,
            ssh_fingerprint(host.public_blob()));
  // A connection bound for an authentication takes no further bind; the
  // refused one closes strict keys on it.
  EXPECT_EQ(client.request(testing::session_bind_request(host.public_blob(), sid, host.sign(sid), 0)),
            kExtensionFailure);
  EXPECT_EQ(client.request(testing::sign_request(strict.public_blob, testing::userauth_data(sid))), kFailure);
  EXPECT_EQ(hooks_->results().back(), "unverified-destination");

  // A forwarded binding closes strict keys for the whole connection.
  auto forwarded = connect();
  EXPECT_EQ(forwarded.request(testing::session_bind_request(host.public_blob(), sid, host.sign(sid), 1)), kSuccess);
  EXPECT_EQ(forwarded.request(testing::sign_request(strict.public_blob, sshsig_data())), kFailure);
  EXPECT_EQ(hooks_->results().back(), "unverified-destination");
}

// A refused bind (a first hop with an RSA host key, a bad signature) leaves
// the connection's destination unknown: strict keys sign nothing more on
// it, even after a good bind; advisory keys go on signing.
TEST_F(AgentSessionTest, AFailedBindClosesStrictKeysOnItsConnection) {
  TestHostKey host(TestHostKey::Type::Ed25519);
  TestHostKey other(TestHostKey::Type::Ed25519);
  TestHostKey rsa(TestHostKey::Type::Rsa);
  const KeyMeta strict = store_->add_key({.name = "strict",
                                          .mode = DestinationMode::Strict,
                                          .pinned_host_keys = {ssh_fingerprint(host.public_blob())},
                                          .pin = "1234"});
  const ByteVector first_hop(32, 4), second_hop(32, 5);
  struct Case {
    const char* name;
    ByteVector failed_bind;
  } cases[] = {
      {"rsa host key", testing::session_bind_request(rsa.public_blob(), first_hop, rsa.sign(first_hop), 1)},
      {"forged signature", testing::session_bind_request(other.public_blob(), first_hop, host.sign(first_hop), 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalGate fresh_gate;  // no cooldown carried over between cases
    auto client = connect(default_client(), &fresh_gate);
    ASSERT_EQ(client.request(c.failed_bind), kExtensionFailure);
    // The next hop binds as if the connection were direct to the pinned host.
    ASSERT_EQ(client.request(testing::session_bind_request(host.public_blob(), second_hop, host.sign(second_hop), 0)),
              kSuccess);
    const std::size_t before = hooks_->events().size();
    EXPECT_EQ(client.request(testing::sign_request(strict.public_blob, testing::userauth_data(second_hop))),
              kFailure);
    EXPECT_EQ(client.request(testing::sign_request(strict.public_blob, sshsig_data())), kFailure);
    auto advisory = client.request(sign_body(sshsig_data()));
    ASSERT_TRUE(advisory);
    EXPECT_EQ(advisory->at(0), 14);
    auto results = hooks_->results();
    EXPECT_EQ(std::vector<std::string>(results.begin() + before, results.end()),
              (std::vector<std::string>{"unverified-destination", "unverified-destination", "requested", "ok"}));
  }
  // On a connection without a failed bind the same good bind opens the key.
  ApprovalGate fresh_gate;
  auto direct = connect(default_client(), &fresh_gate);
  ASSERT_EQ(direct.request(testing::session_bind_request(host.public_blob(), second_hop, host.sign(second_hop), 0)),
            kSuccess);
  auto reply = direct.request(testing::sign_request(strict.public_blob, testing::userauth_data(second_hop)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at(0), 14);
}

TEST_F(AgentSessionTest, CraftedBindsGetTheExtensionFailure) {
  TestHostKey host(TestHostKey::Type::Ed25519);
  TestHostKey other(TestHostKey::Type::Ed25519);
  TestHostKey rsa(TestHostKey::Type::Rsa);
  const ByteVector sid(32, 3);
  ByteVector trailing = testing::session_bind_request(host.public_blob(), sid, host.sign(sid), 0);
  trailing.push_back(0);
  struct Case {
    const char* name;
    ByteVector body;
  } cases[] = {
      {"forged signature", testing::session_bind_request(host.public_blob(), sid, other.sign(sid), 0)},
      {"rsa host key", testing::session_bind_request(rsa.public_blob(), sid, rsa.sign(sid), 0)},
      {"is_forwarding 2", testing::session_bind_request(host.public_blob(), sid, host.sign(sid), 2)},
      {"byte after is_forwarding", trailing},
  };
  auto client = connect();
  for (const auto& c : cases) EXPECT_EQ(client.request(c.body), kExtensionFailure) << c.name;

  // Forwarded binds: 32 distinct sessions, then neither a 33rd nor a repeat.
  for (std::uint8_t i = 0; i < 32; ++i) {
    const ByteVector id(32, i);
    ASSERT_EQ(client.request(testing::session_bind_request(host.public_blob(), id, host.sign(id), 1)), kSuccess);
  }
  const ByteVector extra(32, 77);
  EXPECT_EQ(client.request(testing::session_bind_request(host.public_blob(), extra, host.sign(extra), 1)),
            kExtensionFailure);
  auto repeat = connect();
  ASSERT_EQ(repeat.request(testing::session_bind_request(host.public_blob(), sid, host.sign(sid), 1)), kSuccess);
  EXPECT_EQ(repeat.request(testing::session_bind_request(host.public_blob(), sid, host.sign(sid), 1)),
            kExtensionFailure);
  EXPECT_TRUE(hooks_->events().empty());
}

TEST_F(AgentSessionTest, ExtensionNamesMustMatchExactly) {
  auto client = connect();
  for (std::string name : {"session-bind@openssh.co", "session-bind@openssh.comm", "Session-bind@openssh.com"}) {
    ByteVector body{27};
    testing::put_string(body, name);
    EXPECT_EQ(client.request(body), kExtensionFailure) << name;
  }
  EXPECT_EQ(client.request({27, 0, 0}), kExtensionFailure);  // truncated name
  EXPECT_TRUE(hooks_->events().empty());
}

TEST_F(AgentSessionTest, FrameLimits) {
  struct Case {
    const char* name;
    std::uint32_t length;
    bool answered;
  } cases[] = {{"zero", 0, false}, {"one too many", 262145, false}, {"largest", 262144, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    ByteVector frame;
    testing::put_u32(frame, c.length);
    ASSERT_TRUE(client.send_raw(frame));
    if (c.answered) {
      ByteVector body(c.length, 0);
      body[0] = 99;
      ASSERT_TRUE(client.send_raw(body));
      EXPECT_EQ(client.read_frame(), kFailure);
    } else {
      EXPECT_TRUE(client.closed_without_reply());
    }
  }
  EXPECT_TRUE(hooks_->events().empty());
}

TEST_F(AgentSessionTest, IdleAndStalledClientsAreClosedAtTheDeadline) {
  limits_.read_timeout = 200ms;
  auto idle = connect();
  EXPECT_TRUE(idle.closed_without_reply(5s));

  auto stalled = connect();
  ASSERT_TRUE(stalled.request(testing::identities_request()).has_value());  // served, then idle again
  ByteVector half;
  testing::put_u32(half, 10);
  half.push_back(11);
  ASSERT_TRUE(stalled.send_raw(half));
  EXPECT_TRUE(stalled.closed_without_reply(5s));
}

}  // namespace
}  // namespace vorlind
