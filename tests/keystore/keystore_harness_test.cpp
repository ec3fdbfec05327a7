// The TPM key store end to end: vorlind-harness on a real swtpm, vault and
// data folder, with OpenSSH clients (ssh-add, ssh-keygen -Y, ssh) and local
// sshd servers as the peers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/key_records.h"
#include "tests/support/child_process.h"
#include "tests/support/other_user.h"
#include "tests/support/sshd.h"
#include "tests/support/swtpm.h"
#include "tpm/user_key_flows.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using testing::folder_snapshot;
using testing::read_file;
using Json = nlohmann::json;
using testing::BackgroundProgram;
using testing::run_program;

constexpr char kHarness[] = VORLIND_HARNESS;
constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kPin[] = "1234";

class KeyStoreHarnessTest : public testing::SwtpmTest {
 protected:
  void TearDown() override {
    stop_agent();
    SwtpmTest::TearDown();
  }

  fs::path dir() { return home().root(); }
  fs::path socket() { return home().runtime_dir() / "agent.sock"; }
  fs::path events() { return dir() / "events.jsonl"; }
  fs::path data_folder() { return home().data_home() / "Vorlind"; }
  fs::path metadata() { return data_folder() / "keys.json"; }
  fs::path provider_folder() { return home().data_home() / "io.vorlind.agent" / "tpm-keys"; }
  fs::path vault_folder() { return home().state_home() / "io.vorlind.agent" / "credentials"; }

  // Everything the store keeps: data folder, provider folder, vault.
  std::vector<std::map<std::string, std::string>> store_files() {
    return {folder_snapshot(data_folder()), folder_snapshot(provider_folder()), folder_snapshot(vault_folder())};
  }

  // The store's folders (data and state) copied aside, to be put back before
  // every point of a fault loop.
  void save_store() {
    const fs::path saved = dir() / "saved";
    fs::remove_all(saved);
    for (const fs::path& folder : {home().data_home(), home().state_home()}) {
      fs::create_directories(saved / folder.filename());
      fs::copy(folder, saved / folder.filename(), fs::copy_options::recursive);
    }
  }
  void restore_store() {
    for (const fs::path& folder : {home().data_home(), home().state_home()}) {
      fs::remove_all(folder);
      fs::copy(dir() / "saved" / folder.filename(), folder, fs::copy_options::recursive);
    }
  }

  // A store command under strace with `strace_options` (an injection).
  testing::ProgramRun traced(const std::vector<std::string>& strace_options, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"strace", "-f", "-qq", "-o", "/dev/null"};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
    argv.push_back(kHarness);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {.timeout = std::chrono::minutes(2)});
  }

  // Every call of `calls` that a whole run of `args` makes, in order, each
  // with its number per call as strace's inject counts them and its line
  // (-y names each descriptor's file).
  struct TracedCall {
    std::string call;
    int nth;
    std::string line;
  };
  std::vector<TracedCall> traced_calls(const std::string& calls, const std::vector<std::string>& args) {
    const fs::path trace = dir() / "calls.trace";
    auto run = traced({"-y", "-o", trace.string(), "-e", "trace=" + calls}, args);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    std::vector<TracedCall> found;
    std::map<std::string, int> seen;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
      const auto open = line.find('(');
      if (open == std::string::npos || line.find(" resumed>") != std::string::npos) continue;
      std::string call = line.substr(0, open);
      call = call.substr(call.find_last_of(' ') + 1);
      found.push_back({call, ++seen[call], line});
    }
    return found;
  }

  std::vector<std::string> create_args(const std::string& name) {
    return {"create", "--policy-pin", kPolicyPin, "--name", name, "--pin", kPin};
  }

  // Runs a store command; its one JSON line.
  Json harness(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kHarness};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv);
    auto parsed = Json::parse(run.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "out: " << run.out << " err: " << run.err;
    EXPECT_EQ(run.exit_code, parsed.contains("error") ? 1 : 0) << run.out << run.err;
    return parsed;
  }
  // The error text, or a failure when the command succeeded.
  std::string refused(const std::vector<std::string>& args) {
    Json reply = harness(args);
    EXPECT_TRUE(reply.contains("error")) << reply.dump();
    return reply.value("error", "");
  }
  Json ok(const std::vector<std::string>& args) {
    Json reply = harness(args);
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    return reply;
  }

  void set_up_policy() { ok({"set-policy-pin", kPolicyPin}); }
  // Changes a few characters of keys.json's signature: every record still
  // reads whole, and the seal no longer verifies.
  void break_seal() {
    std::string text = read_file(metadata());
    const auto at = text.find('"', text.find("\"signature\"") + 12) + 5;
    ASSERT_LT(at + 3, text.size());
    for (std::size_t i = at; i < at + 3; ++i) text[i] = text[i] == 'A' ? 'B' : 'A';
    std::ofstream(metadata(), std::ios::binary | std::ios::trunc) << text;
  }
  // A new store with its policy PIN set, for each case of a table; the
  // agent of an earlier case is stopped first.
  void start_afresh() {
    stop_agent();
    fs::remove_all(home().data_home());
    fs::remove_all(home().state_home());
    set_up_policy();
  }

  Json create(const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"create", "--policy-pin", kPolicyPin, "--name", name, "--pin", kPin};
    args.insert(args.end(), more.begin(), more.end());
    return ok(args)["result"];
  }

  // Starts the agent on the real store; returns once it serves.
  void serve(const std::string& approve_pin = kPin) {
    agent_.reset();
    tpm().flush_all();
    fs::remove(events());
    agent_ = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{kHarness, "serve", "--socket", socket().string(), "--events", events().string(),
                                 "--approve-pin", approve_pin},
        testing::ProgramOptions{}, dir() / "harness.err");
    for (;;) {
      auto line = agent_->read_line();
      ASSERT_TRUE(line) << read_file(dir() / "harness.err");
      if (line->find("Running") != std::string::npos) break;
    }
  }
  // Stopping may interrupt TPM work: flush what a killed process left loaded.
  void stop_agent() {
    agent_.reset();
    tpm().flush_all();
  }

  std::map<std::string, std::string> agent_env() { return {{"SSH_AUTH_SOCK", socket().string()}}; }

  testing::ProgramRun ssh_add_list() { return run_program({"ssh-add", "-L"}, {.env = agent_env()}); }

  std::vector<std::string> event_results() {
    std::vector<std::string> results;
    std::istringstream lines(read_file(events()));
    for (std::string line; std::getline(lines, line);) {
      auto entry = Json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.contains("result")) results.push_back(entry["result"]);
    }
    return results;
  }

  // ssh-keygen -Y sign through the agent with the key of the public line.
  testing::ProgramRun agent_sign(const std::string& public_line, const fs::path& message) {
    const fs::path pub = dir() / "signing.pub";
    std::ofstream(pub) << public_line << "\n";
    fs::remove(message.string() + ".sig");
    return run_program({"ssh-keygen", "-Y", "sign", "-f", pub.string(), "-n", "file", message.string()},
                       {.env = agent_env()});
  }

  bool verify(const std::string& public_line, const fs::path& message) {
    const fs::path signers = dir() / "allowed_signers";
    std::ofstream(signers) << "signer@example " << public_line << "\n";
    auto run = run_program({"ssh-keygen", "-Y", "verify", "-f", signers.string(), "-I", "signer@example", "-n",
                            "file", "-s", message.string() + ".sig"},
                           {.input = read_file(message)});
    return run.exit_code == 0 && run.out.find("Good \"file\" signature") != std::string::npos;
  }

  std::unique_ptr<BackgroundProgram> agent_;
};

TEST_F(KeyStoreHarnessTest, FirstStartAndPolicyPinSetUp) {
  Json state = ok({"state"})["state"];
  EXPECT_EQ(state["policy"]["status"], "migration-required");
  EXPECT_EQ(state["authentication"]["state"], "setup-required");
  EXPECT_TRUE(state["keys"].empty());

  EXPECT_EQ(refused({"set-policy-pin", "1234567"}), "policy PIN must be at least 8 characters");
  state = ok({"set-policy-pin", "12345678"})["state"];
  EXPECT_EQ(state["policy"]["status"], "verified");
  EXPECT_EQ(state["epoch"], 1);
  EXPECT_EQ(state["authentication"]["state"], "locked");
  EXPECT_EQ(refused({"set-policy-pin", "abcdefgh"}), "changing an existing global policy PIN is not supported");
  EXPECT_EQ(refused({"create", "--name", "k", "--pin", kPin}), "this operation requires the global policy PIN");
}

// The first set-up killed at the rename that stores the policy-PIN salt,
// after the anchor key was written: nothing was sealed yet, so set-up is
// still to do, and the next set-up replaces that key and completes.
TEST_F(KeyStoreHarnessTest, FirstSetUpKilledBeforeItsSaltIsDoneAgain) {
  auto killed = run_program({"strace", "-f", "-o", "/dev/null", "-e",
                             "inject=rename,renameat,renameat2:signal=KILL:when=1", kHarness, "set-policy-pin",
                             kPolicyPin});
  ASSERT_NE(killed.exit_code, 0) << killed.out << killed.err;
  tpm().flush_all();
  ASSERT_TRUE(fs::exists(provider_folder() / "vorlind-policy-v3"));

  Json state = ok({"state"})["state"];
  EXPECT_EQ(state["policy"]["status"], "migration-required");
  EXPECT_EQ(state["authentication"]["state"], "setup-required");
  state = ok({"set-policy-pin", kPolicyPin})["state"];
  EXPECT_EQ(state["policy"]["status"], "verified");
  EXPECT_EQ(state["authentication"]["state"], "locked");

  const std::string public_line = create("laptop")["public_key"];
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after the interrupted set-up\n";
  serve();
  EXPECT_EQ(ssh_add_list().out, public_line + "\n");
  ASSERT_EQ(agent_sign(public_line, message).exit_code, 0);
  EXPECT_TRUE(verify(public_line, message));
}

TEST_F(KeyStoreHarnessTest, CreateServeSignRefuseDeleteAndRestart) {
  set_up_policy();
  Json key = create("laptop");
  const std::string public_line = key["public_key"];
  ASSERT_TRUE(public_line.ends_with(" laptop@vorlind"));

  // Refusals leave the provider folder and keys.json as they were.
  const auto provider_before = folder_snapshot(provider_folder());
  const std::string metadata_before = read_file(metadata());
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"--name", "laptop", "--pin", kPin}, "a key named 'laptop' already exists"},
      {{"--name", "other", "--pin", "123"}, "PIN must be at least 4 characters"},
      {{"--name", "other", "--pin", kPin, "--algorithm", "ed25519"}, "TPM does not support Ed25519"},
      {{"--name", "other", "--pin", kPin, "--algorithm", "rsa-2048"},
       "RSA is no longer offered; create an ECDSA P-256 key instead"},
  };
  for (const auto& [args, text] : refusals) {
    std::vector<std::string> full{"create", "--policy-pin", kPolicyPin};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(refused(full), text);
  }
  EXPECT_EQ(folder_snapshot(provider_folder()), provider_before);
  EXPECT_EQ(read_file(metadata()), metadata_before);

  // Served from the state the separate create process left: listed, signs.
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed through the TPM\n";
  serve();
  auto listed = ssh_add_list();
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.out, public_line + "\n");
  auto signed_run = agent_sign(public_line, message);
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
  EXPECT_TRUE(verify(public_line, message));

  // Restart on the same state, approving with a wrong PIN: no signature.
  serve("9999");
  EXPECT_EQ(ssh_add_list().out, public_line + "\n");
  auto wrong = agent_sign(public_line, message);
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_FALSE(fs::exists(message.string() + ".sig"));
  ASSERT_TRUE(testing::wait_until([&] {
    auto results = event_results();
    return !results.empty() && results.back().starts_with("error: ");
  }));
  EXPECT_TRUE(event_results().back().starts_with("error: wrong PIN; "))
      << event_results().back();

  // Restart again with the right PIN: it still signs.
  serve();
  ASSERT_EQ(agent_sign(public_line, message).exit_code, 0);
  EXPECT_TRUE(verify(public_line, message));
  stop_agent();

  const std::string id = key["id"];
  ok({"delete", "--policy-pin", kPolicyPin, "--id", id});
  EXPECT_FALSE(fs::exists(provider_folder() / id));
  EXPECT_EQ(read_file(metadata()).find(id), std::string::npos);
  EXPECT_EQ(refused({"delete", "--policy-pin", kPolicyPin, "--id", id}), "key not found");
  serve();
  auto empty = ssh_add_list();
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "The agent has no identities.\n");
}

// A strict key signs only for the server whose host key it pinned, as made
// and after a discard of a keys.json whose seal was broken: the discard keeps
// its destination mode, hosts and pinned host key, so it never turns into a
// key that signs for any server.
TEST_F(KeyStoreHarnessTest, StrictKeySignsOnlyForItsPinnedServer) {
  set_up_policy();
  testing::LocalSshd pinned(dir() / "sshd-pinned", {});
  testing::LocalSshd other(dir() / "sshd-other", {});
  const Json strict =
      create("strict", {"--host", "127.0.0.1", "--strict", "--pin-host-key", pinned.host_key_fingerprint()});
  const std::string advisory = create("advisory", {"--host", "127.0.0.1"})["public_key"];
  const fs::path known_hosts = dir() / "known_hosts";
  std::ofstream(known_hosts) << pinned.known_hosts_line() << "\n" << other.known_hosts_line() << "\n";

  auto login = [&](testing::LocalSshd& server, const std::string& allowed_key) {
    std::ofstream(dir() / (server.port() == pinned.port() ? "sshd-pinned" : "sshd-other") / "authorized_keys")
        << allowed_key << "\n";
    std::vector<std::string> argv{"ssh"};
    for (auto& option : testing::ssh_client_options(server, known_hosts)) argv.push_back(option);
    argv.insert(argv.end(), {"127.0.0.1", "true"});
    return run_program(argv, {.env = agent_env()});
  };
  const std::vector<std::string> stages = {"as made", "after a discard"};
  for (const std::string& stage : stages) {
    SCOPED_TRACE(stage);
    if (stage == "after a discard") {
      stop_agent();
      break_seal();
      ASSERT_EQ(ok({"state"})["state"]["policy"]["status"], "quarantined");
      const Json state = ok({"discard", "--policy-pin", kPolicyPin})["state"];
      ASSERT_EQ(state["policy"]["status"], "verified");
      ASSERT_EQ(state["keys"].size(), 2u);
      for (const Json& key : state["keys"]) {
        if (key["id"] != strict["id"]) continue;
        EXPECT_EQ(key["destination_mode"], "strict");
        EXPECT_EQ(key["hosts"], Json::array({"127.0.0.1"}));
        EXPECT_EQ(key["pinned_host_keys"], Json::array({pinned.host_key_fingerprint()}));
        EXPECT_EQ(key["require_pin"], true);
      }
    }
    serve();
    auto strict_pinned = login(pinned, strict["public_key"]);
    EXPECT_EQ(strict_pinned.exit_code, 0) << strict_pinned.err << pinned.log();
    auto strict_other = login(other, strict["public_key"]);
    EXPECT_NE(strict_other.exit_code, 0);
    ASSERT_TRUE(testing::wait_until([&] {
      auto results = event_results();
      return !results.empty() && results.back() == "unverified-destination";
    })) << read_file(events());

    auto advisory_pinned = login(pinned, advisory);
    EXPECT_EQ(advisory_pinned.exit_code, 0) << advisory_pinned.err;
    auto advisory_other = login(other, advisory);
    EXPECT_EQ(advisory_other.exit_code, 0) << advisory_other.err;
  }
}

TEST_F(KeyStoreHarnessTest, TamperedMetadataIsDiscardedAndKeysRecovered) {
  set_up_policy();
  Json key = create("laptop", {"--host", "git.example", "--strict", "--pin-host-key", "SHA256:pinned"});
  // A TPM key that no metadata lists.
  PinKdfConfig kdf;
  auto orphan = create_user_tpm_key(platform::system_key_storage(), "orphan pin", kdf,
                                    [](const std::string&, const Bytes&) { return StoreResult<void>(); });
  ASSERT_TRUE(orphan);

  std::string tampered = read_file(metadata());
  tampered.replace(tampered.find("git.example"), 11, "evil.example");
  std::ofstream(metadata(), std::ios::binary | std::ios::trunc) << tampered;
  Json state = ok({"state"})["state"];
  EXPECT_EQ(state["policy"]["status"], "quarantined");
  EXPECT_TRUE(state["keys"].empty());

  EXPECT_EQ(refused({"discard"}), "this operation requires the global policy PIN");
  Json reply = ok({"discard", "--policy-pin", kPolicyPin});
  const std::string backup = reply["result"]["backup"];
  EXPECT_EQ(backup, (data_folder() / "keys.json.quarantine.0.bak").string());
  auto decoded = base64_decode(Json::parse(read_file(backup))["metadata_base64"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), tampered);

  state = reply["state"];
  EXPECT_EQ(state["policy"]["status"], "verified");
  ASSERT_EQ(state["keys"].size(), 2u);
  std::map<std::string, Json> by_id;
  for (const Json& k : state["keys"]) by_id[k["id"]] = k;
  const Json& kept = by_id[key["id"]];
  EXPECT_EQ(kept["name"], "laptop");
  // The record reads whole: its restrictions stay, even the changed host
  // (a strict key pinned to a host key signs for no more than before).
  EXPECT_EQ(kept["hosts"], Json::array({"evil.example"}));
  EXPECT_EQ(kept["destination_mode"], "strict");
  EXPECT_EQ(kept["pinned_host_keys"], Json::array({"SHA256:pinned"}));
  const Json& recovered = by_id[orphan->id];
  EXPECT_EQ(recovered["name"], "recovered-" + orphan->id.substr(8, 8));
  EXPECT_EQ(recovered["require_pin"], false);

  // Only the key with a PIN is offered to SSH clients.
  serve();
  auto listed = ssh_add_list();
  EXPECT_EQ(listed.out, kept["public_key"].get<std::string>() + "\n");
}

// Damaged metadata files stay recoverable: each is quarantined with a reason
// that is valid UTF-8 (it is shown and written into the backup), the discard
// backs it up and recovers the key, and the key signs again.
TEST_F(KeyStoreHarnessTest, CorruptMetadataFilesAreQuarantinedAndRecovered) {
  set_up_policy();
  const Json key = create("laptop");
  const std::string public_line = key["public_key"];
  const fs::path marker = data_folder() / "keys.json.enrolled";
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after recovery\n";

  auto damage = [&](const fs::path& file, std::string_view from, std::string_view to) {
    std::string text = read_file(file);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string reason_start;
  };
  const std::vector<Case> cases = {
      {"invalid byte in the marker", [&] { damage(marker, "\"backend\"", "\"back\xff" "end\""); },
       "key policy metadata is quarantined: corrupt enrollment marker: "},
      {"invalid byte in keys.json", [&] { damage(metadata(), "\"laptop\"", "\"lap\xfftop\""); },
       "corrupt sealed metadata: "},
      {"FIFO as the marker",
       [&] {
         fs::remove(marker);
         ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
       },
       "io error: " + marker.string() + " is not a regular file"},
      {"marker linked to /dev/zero",
       [&] {
         fs::remove(marker);
         fs::create_symlink("/dev/zero", marker);
       },
       "io error: " + marker.string() + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    Json state = ok({"state"})["state"];
    EXPECT_EQ(state["policy"]["status"], "quarantined");
    const std::string reason = state["policy"].value("detail", "");
    EXPECT_TRUE(reason.starts_with(c.reason_start)) << reason;
    EXPECT_TRUE(is_valid_utf8(reason)) << reason;

    Json reply = ok({"discard", "--policy-pin", kPolicyPin});
    const Json backup = Json::parse(read_file(reply["result"]["backup"].get<std::string>()), nullptr, false);
    ASSERT_FALSE(backup.is_discarded());
    EXPECT_EQ(backup["reason"], reason);
    state = reply["state"];
    EXPECT_EQ(state["policy"]["status"], "verified");
    ASSERT_EQ(state["keys"].size(), 1u);
    EXPECT_EQ(state["keys"][0]["id"], key["id"]);
    EXPECT_EQ(state["keys"][0]["require_pin"], true);

    serve();
    EXPECT_EQ(ssh_add_list().out, state["keys"][0]["public_key"].get<std::string>() + "\n");
    auto signed_run = agent_sign(public_line, message);
    EXPECT_EQ(signed_run.exit_code, 0) << signed_run.err;
    EXPECT_TRUE(verify(public_line, message));
    stop_agent();
  }
}

// A keys.json damaged inside one key record: the discard recovers every
// other record with its PIN salt, so those keys are offered again and sign
// with their PINs; only the damaged record's key comes back as a recovered
// key that cannot sign.
TEST_F(KeyStoreHarnessTest, DiscardKeepsTheRecordsADamagedKeysJsonStillHolds) {
  struct Case {
    std::string name;
    std::size_t damaged;  // which of the three records
    std::function<void(std::string&, std::size_t record_start)> damage;
  };
  const std::vector<Case> cases = {
      {"cut inside the last record", 2,
       [](std::string& text, std::size_t at) { text.resize(text.find("\"public_blob\"", at)); }},
      {"one bit flipped inside the middle record", 1,
       [](std::string& text, std::size_t at) { text[text.find("\"name\":", at) + 6] ^= 0x01; }},
  };
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after the discard\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    std::vector<Json> keys;
    for (const std::string name : {"first", "second", "third"}) keys.push_back(create(name));

    std::string text = read_file(metadata());
    c.damage(text, text.find(keys[c.damaged]["id"].get<std::string>()));
    std::ofstream(metadata(), std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(ok({"state"})["state"]["policy"]["status"], "quarantined");

    Json state = ok({"discard", "--policy-pin", kPolicyPin})["state"];
    EXPECT_EQ(state["policy"]["status"], "verified");
    std::map<std::string, Json> by_id;
    for (const Json& key : state["keys"]) by_id[key["id"]] = key;
    ASSERT_EQ(by_id.size(), 3u);
    std::string offered;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Json& key = by_id[keys[i]["id"]];
      if (i == c.damaged) {
        EXPECT_EQ(key["name"], "recovered-" + keys[i]["id"].get<std::string>().substr(8, 8));
        EXPECT_EQ(key["require_pin"], false);
      } else {
        EXPECT_EQ(key["name"], keys[i]["name"]);
        EXPECT_EQ(key["require_pin"], true);
        offered += keys[i]["public_key"].get<std::string>() + "\n";
      }
    }

    serve();
    EXPECT_EQ(ssh_add_list().out, offered);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i == c.damaged) continue;
      const std::string public_line = keys[i]["public_key"];
      auto signed_run = agent_sign(public_line, message);
      EXPECT_EQ(signed_run.exit_code, 0) << keys[i]["name"] << ": " << signed_run.err;
      EXPECT_TRUE(verify(public_line, message)) << keys[i]["name"];
    }
  }
}

// A keys.json far beyond any real key list is refused for its size at once,
// reading no more than the limit, and the discard still recovers the key.
TEST_F(KeyStoreHarnessTest, OversizedKeysJsonIsRefusedQuickly) {
  set_up_policy();
  const Json key = create("laptop");
  {
    std::ofstream out(metadata(), std::ios::binary | std::ios::trunc);
    const std::string chunk = [] {
      std::string text;
      for (int i = 0; i < 4096; ++i) text += "0,";
      return text;
    }();
    out << "[";
    for (std::size_t written = 0; written < (32u << 20); written += chunk.size()) out << chunk;
    out << "0]";
  }
  // Loading it whole took GBs; under a 512 MiB address-space limit it must still answer.
  auto bounded = run_program({"prlimit", "--as=536870912", kHarness, "state"});
  ASSERT_EQ(bounded.exit_code, 0) << bounded.out << bounded.err;
  Json state = Json::parse(bounded.out)["state"];
  EXPECT_EQ(state["policy"]["status"], "quarantined");
  EXPECT_EQ(state["policy"]["detail"],
            "corrupt legacy metadata: " + metadata().string() + " is larger than 4194304 bytes");

  // The backup holds all 32 MiB (as base64): give a busy machine time for it.
  auto discard = run_program({kHarness, "discard", "--policy-pin", kPolicyPin}, {.timeout = std::chrono::minutes(3)});
  ASSERT_EQ(discard.exit_code, 0) << discard.out << discard.err;
  Json reply = Json::parse(discard.out);
  EXPECT_EQ(reply["state"]["policy"]["status"], "verified");
  ASSERT_EQ(reply["state"]["keys"].size(), 1u);
  EXPECT_EQ(reply["state"]["keys"][0]["id"], key["id"]);
}

// A create killed before its seal and a delete killed before it removed the
// key file leave a key file that keys.json does not list. The next load with
// a verified policy sets it aside (moved, not deleted), so a later discard
// never brings a key back that the user deleted or never got.
TEST_F(KeyStoreHarnessTest, LeftoversOfInterruptedCreateAndDeleteAreSetAside) {
  // `filter`: the strace options that pick the call the command is killed at.
  auto killed_at = [&](std::vector<std::string> filter, std::vector<std::string> command) {
    std::vector<std::string> argv{"strace", "-f", "-o", "/dev/null"};
    argv.insert(argv.end(), filter.begin(), filter.end());
    argv.push_back(kHarness);
    argv.insert(argv.end(), command.begin(), command.end());
    auto run = run_program(argv);
    EXPECT_NE(run.exit_code, 0) << run.out << run.err;
    tpm().flush_all();
  };
  struct Case {
    std::string name;
    std::function<void()> interrupt;
  };
  const std::vector<Case> cases = {
      {"create killed at the rename of keys.json",
       [&] {
         // The key file is linked into place; the first rename is that of keys.json.
         killed_at({"-e", "inject=rename:signal=KILL:when=1"},
                   {"create", "--policy-pin", kPolicyPin, "--name", "second", "--pin", kPin});
       }},
      {"delete killed at the removal of the key file",
       [&] {
         const std::string id = create("second")["id"];
         killed_at({"-P", (provider_folder() / id).string(), "-e", "inject=unlink,unlinkat:signal=KILL"},
                   {"delete", "--policy-pin", kPolicyPin, "--id", id});
       }},
  };
  auto names_in = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    const Json kept = create("kept");
    c.interrupt();
    auto files = names_in(provider_folder());
    ASSERT_EQ(files.size(), 3u);  // kept, the leftover, the policy key
    files.erase(kept["id"]);
    files.erase("vorlind-policy-v3");
    const std::string leftover = *files.begin();
    const std::string content = read_file(provider_folder() / leftover);

    Json state = ok({"state"})["state"];
    EXPECT_EQ(state["policy"]["status"], "verified");
    ASSERT_EQ(state["keys"].size(), 1u);
    EXPECT_EQ(state["keys"][0]["id"], kept["id"]);
    EXPECT_EQ(names_in(provider_folder()), (std::set<std::string>{kept["id"], "vorlind-policy-v3", "set-aside"}));
    EXPECT_EQ(read_file(provider_folder() / "set-aside" / leftover), content);

    // A later discard recovers what the TPM holds: the kept key alone.
    std::string text = read_file(metadata());
    text.replace(text.find("\"kept\""), 6, "\"kepT\"");
    std::ofstream(metadata(), std::ios::binary | std::ios::trunc) << text;
    state = ok({"discard", "--policy-pin", kPolicyPin})["state"];
    ASSERT_EQ(state["keys"].size(), 1u);
    EXPECT_EQ(state["keys"][0]["id"], kept["id"]);
    EXPECT_EQ(names_in(provider_folder() / "set-aside"), std::set<std::string>{leftover});
    serve();
    EXPECT_EQ(ssh_add_list().out, state["keys"][0]["public_key"].get<std::string>() + "\n");
  }
}

// A key made after the keys.json that is put back (a backup of the store
// copied back over it, or the previous keys.json put back while the last
// seal had not yet recorded its epoch) is named by no record of the trusted
// list. Its TPM key file is set aside, byte for byte, never deleted; a later
// discard does not bring it back; and the steps that SECURITY-MIGRATION.md
// gives return it: the file moved back, its record copied from the newer
// keys.json, a discard. It then signs with its PIN again.
TEST_F(KeyStoreHarnessTest, AKeyThatAnOlderListDoesNotNameIsSetAsideAndReturnsByHand) {
  const fs::path backup = dir() / "backup";
  const std::vector<fs::path> store_folders = {home().data_home(), home().state_home()};
  auto copy_over = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    auto copied = run_program({"cp", "-a", from.string() + "/.", to.string()});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
  };
  struct Scene {
    std::string name;
    // Creates the key "newer" and puts an older list back; gives the
    // keys.json that lists "newer".
    std::function<std::string()> make_newer_and_roll_back;
    // strace options for the load that sets the key aside (none: no strace).
    std::vector<std::string> load_faults;
  };
  const std::vector<Scene> scenes = {
      {"a backup of the data and state folders copied back",
       [&] {
         fs::remove_all(backup);
         for (const fs::path& folder : store_folders) copy_over(folder, backup / folder.filename());
         create("newer");
         const std::string newer_list = read_file(metadata());
         for (const fs::path& folder : store_folders) copy_over(backup / folder.filename(), folder);
         return newer_list;
       },
       {}},
      {"the previous keys.json put back after a seal whose epoch was not recorded",
       [&] {
         const std::string previous = read_file(metadata());
         // The epoch record's rename fails: keys.json lists the key (the
         // create answers success), the mark stays one seal behind.
         auto run = traced({"-e", "trace=renameat", "-e", "inject=renameat:error=EIO"}, create_args("newer"));
         EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
         const std::string newer_list = read_file(metadata());
         std::ofstream(metadata(), std::ios::binary | std::ios::trunc) << previous;
         return newer_list;
       },
       // And a file system that cannot rename without replacing: the key
       // is linked into the set-aside folder instead.
       {"-e", "trace=renameat2", "-e", "inject=renameat2:error=EINVAL"}},
  };
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed by a key returned by hand\n";
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    start_afresh();
    const Json old = create("old");
    const std::string newer_list = scene.make_newer_and_roll_back();
    std::string id;
    const Json newer_records = Json::parse(newer_list)["keys"];
    for (const Json& record : newer_records) {
      if (record["name"] == "newer") id = record["id"];
    }
    ASSERT_FALSE(id.empty()) << newer_list;
    const std::string key_file = read_file(provider_folder() / id);
    ASSERT_FALSE(key_file.empty());

    const fs::path set_aside = provider_folder() / "set-aside" / id;
    auto loaded =
        scene.load_faults.empty() ? run_program({kHarness, "state"}) : traced(scene.load_faults, {"state"});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.out << loaded.err;
    Json state = Json::parse(loaded.out)["state"];
    EXPECT_EQ(state["policy"]["status"], "verified");
    ASSERT_EQ(state["keys"].size(), 1u);
    EXPECT_EQ(state["keys"][0]["id"], old["id"]);
    EXPECT_FALSE(fs::exists(provider_folder() / id));
    EXPECT_EQ(read_file(set_aside), key_file);
    EXPECT_NE(loaded.err.find("TPM key " + id + " is listed by no record of " + metadata().string() +
                              "; it was set aside as " + set_aside.string()),
              std::string::npos)
        << loaded.err;

    // A discard recovers only what the provider holds: not the key set aside.
    break_seal();
    state = ok({"discard", "--policy-pin", kPolicyPin})["state"];
    ASSERT_EQ(state["keys"].size(), 1u);
    EXPECT_EQ(state["keys"][0]["id"], old["id"]);
    EXPECT_EQ(read_file(set_aside), key_file);

    // By hand, as SECURITY-MIGRATION.md says.
    const fs::path copy = dir() / "keys.json.newer";
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << newer_list;
    const std::string steps =
        "set -e\n"
        "id=" + id + "\n"
        "cd '" + provider_folder().string() + "'\n"
        "mv set-aside/$id $id\n"
        "cd '" + data_folder().string() + "'\n"
        "jq --arg id \"$id\" --slurpfile copy '" + copy.string() + "' \\\n"
        "  '.keys += [$copy[0].keys[] | select(.id == $id)]' keys.json > keys.edited\n"
        "mv keys.edited keys.json\n";
    auto by_hand = run_program({"sh", "-c", steps});
    ASSERT_EQ(by_hand.exit_code, 0) << by_hand.err;
    state = ok({"state"})["state"];
    EXPECT_EQ(state["policy"]["status"], "quarantined");
    EXPECT_TRUE(state["policy"].value("detail", "").ends_with("metadata signature verification failed"))
        << state.dump();
    EXPECT_EQ(read_file(provider_folder() / id), key_file);

    state = ok({"discard", "--policy-pin", kPolicyPin})["state"];
    EXPECT_EQ(state["policy"]["status"], "verified");
    std::map<std::string, Json> by_id;
    for (const Json& key : state["keys"]) by_id[key["id"]] = key;
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id[old["id"]]["name"], "old");
    EXPECT_EQ(by_id[id]["name"], "newer");
    EXPECT_EQ(by_id[id]["require_pin"], true);
    EXPECT_FALSE(fs::exists(set_aside));

    serve();
    for (const auto& [key_id, key] : by_id) {
      const std::string public_line = key["public_key"];
      auto signed_run = agent_sign(public_line, message);
      EXPECT_EQ(signed_run.exit_code, 0) << key["name"] << ": " << signed_run.err;
      EXPECT_TRUE(verify(public_line, message)) << key["name"];
    }
  }
}

// SECURITY-MIGRATION.md's steps after a cleared TPM, followed where the TPM
// was not cleared (an older version sent the user there when the policy key
// file was lost with its salt): the fresh start sets the SSH key aside, and
// the steps "Keys set aside" gives, with the list moved aside as the copy of
// its record, bring it back; it signs with its PIN again.
TEST_F(KeyStoreHarnessTest, AKeySetAsideAfterAFreshStartComesBackWithTheListMovedAside) {
  constexpr char kNewPolicyPin[] = "replacement-pin-2";
  start_afresh();
  const Json laptop = create("laptop");
  const std::string id = laptop["id"];
  ASSERT_TRUE(fs::remove(provider_folder() / "vorlind-policy-v3"));
  ASSERT_TRUE(fs::remove(vault_folder() / "io.vorlind.agent%2Fpolicy-pin-salt-v1"));
  const fs::path moved = home().data_home() / "Vorlind.before-tpm-clear";
  fs::rename(data_folder(), moved);
  Json state = ok({"state"})["state"];
  EXPECT_EQ(state["policy"]["status"], "migration-required");
  EXPECT_EQ(state["authentication"]["state"], "setup-required");
  ok({"set-policy-pin", kNewPolicyPin});
  auto started = run_program({kHarness, "state"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  state = Json::parse(started.out)["state"];
  EXPECT_EQ(state["keys"].size(), 0u);
  ASSERT_TRUE(fs::exists(provider_folder() / "set-aside" / id)) << started.err;

  const std::string steps =
      "set -e\n"
      "id=" + id + "\n"
      "cd '" + provider_folder().string() + "'\n"
      "mv set-aside/$id $id\n"
      "cd '" + data_folder().string() + "'\n"
      "jq --arg id \"$id\" --slurpfile copy '" + (moved / "keys.json").string() + "' \\\n"
      "  '.keys += [$copy[0].keys[] | select(.id == $id)]' keys.json > keys.edited\n"
      "mv keys.edited keys.json\n";
  auto by_hand = run_program({"sh", "-c", steps});
  ASSERT_EQ(by_hand.exit_code, 0) << by_hand.err;
  EXPECT_EQ(ok({"state"})["state"]["policy"]["status"], "quarantined");
  state = ok({"discard", "--policy-pin", kNewPolicyPin})["state"];
  EXPECT_EQ(state["policy"]["status"], "verified");
  ASSERT_EQ(state["keys"].size(), 1u);
  EXPECT_EQ(state["keys"][0]["name"], "laptop");
  EXPECT_EQ(state["keys"][0]["require_pin"], true);
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed by a key returned by hand\n";
  serve();
  const std::string public_line = laptop["public_key"];
  ASSERT_EQ(agent_sign(public_line, message).exit_code, 0);
  EXPECT_TRUE(verify(public_line, message));
}

// A discard that cannot read a key file (EIO at its open or at its read)
// fails with an error that names the file and changes nothing: it never
// seals a list without that key, which would lose the key's record. The
// next discard keeps every key, and each signs with its PIN.
TEST_F(KeyStoreHarnessTest, ADiscardThatCannotReadAKeyFileDropsNoKey) {
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after the discard\n";
  for (const std::string call : {"openat", "read"}) {
    SCOPED_TRACE(call);
    start_afresh();
    const Json first = create("first");
    const Json second = create("second");
    const fs::path unreadable = provider_folder() / second["id"].get<std::string>();
    break_seal();
    const Json before = ok({"state"})["state"]["policy"];
    ASSERT_EQ(before["status"], "quarantined");

    auto failed = traced({"-P", unreadable.string(), "-e", "trace=" + call, "-e", "inject=" + call + ":error=EIO"},
                         {"discard", "--policy-pin", kPolicyPin});
    EXPECT_EQ(failed.exit_code, 1) << failed.out << failed.err;
    EXPECT_EQ(Json::parse(failed.out, nullptr, false).value("error", ""),
              "io error: open CNG key: " + unreadable.string() + ": Input/output error (os error 5)")
        << failed.out;
    EXPECT_EQ(ok({"state"})["state"]["policy"], before);

    const Json state = ok({"discard", "--policy-pin", kPolicyPin})["state"];
    EXPECT_EQ(state["policy"]["status"], "verified");
    ASSERT_EQ(state["keys"].size(), 2u);
    serve();
    for (const Json& key : {first, second}) {
      const std::string public_line = key["public_key"];
      auto signed_run = agent_sign(public_line, message);
      EXPECT_EQ(signed_run.exit_code, 0) << key["name"] << ": " << signed_run.err;
      EXPECT_TRUE(verify(public_line, message)) << key["name"];
    }
  }
}

// What the discard cannot copy into its backup (a keys.json beyond the copy
// limit, a marker that is a folder) is moved aside whole. A discard that
// fails names the file and changes nothing that a second one needs.
TEST_F(KeyStoreHarnessTest, DiscardMovesAsideWhatItCannotCopy) {
  struct Case {
    std::string name;
    fs::path damaged;
    std::function<void()> damage;
  };
  const fs::path marker = data_folder() / "keys.json.enrolled";
  const std::vector<Case> cases = {
      {"keys.json of 70 MiB", metadata(),
       [&] { ASSERT_EQ(run_program({"truncate", "-s", "70M", metadata().string()}).exit_code, 0); }},
      {"marker is a folder", marker,
       [&] {
         fs::remove(marker);
         fs::create_directories(marker / "inside");
       }},
  };
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after the discard\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    const std::string public_line = create("laptop")["public_key"];
    c.damage();
    const std::string reason = ok({"state"})["state"]["policy"]["detail"];

    auto failed = run_program({"strace", "-f", "-o", "/dev/null", "-e", "inject=renameat2:error=EACCES", kHarness,
                               "discard", "--policy-pin", kPolicyPin});
    EXPECT_EQ(Json::parse(failed.out, nullptr, false).value("error", ""),
              "io error: " + c.damaged.string() + ": Permission denied (os error 13)")
        << failed.out << failed.err;
    EXPECT_EQ(ok({"state"})["state"]["policy"]["detail"], reason);

    Json reply = ok({"discard", "--policy-pin", kPolicyPin});
    EXPECT_EQ(reply["result"]["backup"], (data_folder() / "keys.json.quarantine.1.bak").string());
    EXPECT_TRUE(fs::exists(c.damaged.string() + ".quarantine.1.original"));
    EXPECT_EQ(reply["state"]["policy"]["status"], "verified");
    serve();
    EXPECT_EQ(ssh_add_list().out, public_line + "\n");
    ASSERT_EQ(agent_sign(public_line, message).exit_code, 0);
    EXPECT_TRUE(verify(public_line, message));
  }
}

TEST_F(KeyStoreHarnessTest, SetUpAfterTpmResetWithOldVaultEntries) {
  set_up_policy();
  create("before reset");
  restart_tpm_fresh();
  fs::remove_all(provider_folder());
  fs::remove_all(data_folder());

  Json state = ok({"state"})["state"];
  EXPECT_EQ(state["policy"]["status"], "migration-required");
  state = ok({"set-policy-pin", kPolicyPin})["state"];
  EXPECT_EQ(state["policy"]["status"], "verified");
  EXPECT_EQ(state["epoch"], 1);
  EXPECT_EQ(create("after reset")["name"], "after reset");
}

// The usual case: the TPM is cleared but nothing on disk is touched. The old
// anchor's key file can never load again, so the anchor counts as absent: the
// old metadata is quarantined (never re-sealed by another anchor), and once
// it is moved away set-up replaces the stale anchor file.
TEST_F(KeyStoreHarnessTest, SetUpAfterTpmResetWithTheOldFilesLeftOnDisk) {
  set_up_policy();
  create("before reset");
  restart_tpm_fresh();

  const std::string reason = "policy anchor is absent although enrollment or metadata already exists";
  Json state = ok({"state"})["state"];
  EXPECT_EQ(state["policy"]["status"], "quarantined");
  EXPECT_EQ(state["policy"]["detail"], reason);
  EXPECT_EQ(state["authentication"]["state"], "setup-required");
  const std::string prefix = "key policy metadata is quarantined: ";
  EXPECT_EQ(refused({"discard"}), prefix + "the original policy anchor is not available; refusing to re-anchor");
  EXPECT_EQ(refused({"set-policy-pin", kPolicyPin}), prefix + reason);

  fs::remove_all(data_folder());
  state = ok({"state"})["state"];
  EXPECT_EQ(state["policy"]["status"], "migration-required");
  state = ok({"set-policy-pin", kPolicyPin})["state"];
  EXPECT_EQ(state["policy"]["status"], "verified");
  EXPECT_EQ(state["epoch"], 1);
  const Json key = create("after reset");
  EXPECT_EQ(ok({"state"})["state"]["policy"]["status"], "verified");

  serve();
  auto listed = ssh_add_list();
  EXPECT_EQ(listed.out, key["public_key"].get<std::string>() + "\n") << listed.err;
}

// One writer per store: while a harness serves the store (holding it open),
// every store command is refused with a text naming the data folder and
// changes nothing; a killed holder frees the store at once.
TEST_F(KeyStoreHarnessTest, ASecondWriterIsRefusedWhileTheStoreIsOpen) {
  set_up_policy();
  const Json key = create("laptop");
  serve();
  const auto before = store_files();

  const std::string in_use =
      "failed to open key store: the key store in " + data_folder().string() + " is in use by another process";
  const std::vector<std::vector<std::string>> commands = {
      create_args("second"),
      {"delete", "--policy-pin", kPolicyPin, "--id", key["id"]},
      {"discard", "--policy-pin", kPolicyPin},
      {"retry"},
      {"state"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    EXPECT_EQ(refused(command), in_use);
  }
  EXPECT_EQ(store_files(), before);

  ::kill(agent_->pid(), SIGKILL);
  agent_.reset();
  EXPECT_EQ(create("second")["name"], "second");
  EXPECT_EQ(ok({"state"})["state"]["keys"].size(), 2u);
}

// Once the rename of an atomic write has succeeded, the file is written: a
// folder sync that fails after it (EIO injected at that very fsync) is
// reported on standard error, and the key that the new keys.json lists keeps
// its TPM key file, vault entry and all.
TEST_F(KeyStoreHarnessTest, AFolderSyncThatFailsAfterTheRenameFailsNoWrite) {
  set_up_policy();
  const std::vector<std::pair<fs::path, std::string>> folders = {
      {data_folder(), "keys.json"},
      {provider_folder(), "the new key's file"},
      {vault_folder(), "the high-water mark"},
  };
  int n = 0;
  for (const auto& [folder, what] : folders) {
    SCOPED_TRACE(what);
    const std::string name = "key " + std::to_string(++n);
    auto run = traced({"-e", "trace=fsync", "-P", folder.string(), "-e", "inject=fsync:error=EIO"}, create_args(name));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const Json key = Json::parse(run.out)["result"];
    EXPECT_EQ(key["name"], name);
    EXPECT_NE(run.err.find(", but flushing its folder " + folder.string() +
                           " failed: Input/output error (os error 5); the change may not survive a power cut\n"),
              std::string::npos)
        << run.err;

    const Json state = ok({"state"})["state"];
    EXPECT_EQ(state["policy"]["status"], "verified");
    ASSERT_EQ(state["keys"].size(), static_cast<std::size_t>(n));
    EXPECT_EQ(state["keys"].back()["id"], key["id"]);
    EXPECT_TRUE(fs::exists(provider_folder() / key["id"].get<std::string>()));
  }
}

// A writer killed at the very step that publishes its file (the link of a
// key file, the rename of a vault entry or of keys.json) leaves its
// temporary file behind; the next start removes it.
TEST_F(KeyStoreHarnessTest, TemporariesOfAWriterKilledBeforePublishingAreRemovedAtTheNextStart) {
  set_up_policy();
  auto temporaries = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    return names;
  };
  const std::vector<std::pair<std::string, fs::path>> steps = {
      {"link", provider_folder()},
      {"renameat", vault_folder()},
      {"rename", data_folder()},
  };
  int n = 0;
  for (const auto& [syscall, folder] : steps) {
    SCOPED_TRACE(syscall);
    auto run = traced({"-e", "trace=" + syscall, "-e", "inject=" + syscall + ":signal=KILL"},
                      create_args("killed " + std::to_string(++n)));
    EXPECT_NE(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(temporaries(folder).size(), 1u);

    EXPECT_EQ(ok({"state"})["state"]["policy"]["status"], "verified");
    EXPECT_TRUE(temporaries(folder).empty());
  }
}

// A delete answers what happened, wherever an I/O error strikes it (EIO
// injected at that very call): at each write to a file of the store, fsync,
// rename, renameat and unlink of the delete, and at every fifth write to the
// TPM. Either the answer is a failure, and the key is still listed and signs
// with its PIN; or it is success, and the key is gone for good, also through
// a later discard. Once keys.json without the key is in place the delete has
// happened, and a failure after it (the high-water mark) shows in the policy
// status instead.
TEST_F(KeyStoreHarnessTest, ADeleteAnswersWhatHappenedWhereverAnErrorStrikes) {
  constexpr int kTpmWriteStride = 5;
  set_up_policy();
  const Json kept = create("kept");
  const Json victim = create("victim");
  const std::string id = victim["id"];
  const std::vector<std::string> command{"delete", "--policy-pin", kPolicyPin, "--id", id};
  save_store();

  // The calls of one whole delete, numbered per call as strace's inject
  // counts them; -y names each descriptor's file or socket.
  struct Point {
    std::string call;
    int nth;
    std::string target;
  };
  std::vector<Point> points;
  {
    const fs::path trace = dir() / "delete.trace";
    auto run = traced({"-y", "-o", trace.string(), "-e", "trace=write,fsync,rename,renameat,unlink"}, command);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::map<std::string, int> seen;
    int tpm_writes = 0;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
      const auto open = line.find('(');
      if (open == std::string::npos || line.find(" resumed>") != std::string::npos) continue;
      std::string call = line.substr(0, open);
      call = call.substr(call.find_last_of(' ') + 1);
      const int nth = ++seen[call];
      const auto from = line.find_first_of("<\"", open);
      const std::string target = line.substr(from + 1, line.find_first_of(">\"", from + 1) - from - 1);
      if (target.starts_with("socket:")) {
        if (tpm_writes++ % kTpmWriteStride == 0) points.push_back({call, nth, "the TPM"});
      } else if (target.starts_with(home().root().string())) {
        points.push_back({call, nth, target});
      }  // the reply on standard output
    }
    restore_store();
  }
  ASSERT_GE(points.size(), 20u);

  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after a delete that failed\n";
  int failures = 0;
  int successes = 0;
  for (const Point& point : points) {
    const std::string where = point.call + " #" + std::to_string(point.nth) + " (" + point.target + ")";
    SCOPED_TRACE(where);
    restore_store();
    auto run = traced({"-e", "trace=" + point.call, "-e",
                       "inject=" + point.call + ":error=EIO:when=" + std::to_string(point.nth)},
                      command);
    tpm().flush_all();
    const Json reply = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << run.out << run.err;
    const bool deleted = !reply.contains("error");
    EXPECT_EQ(run.exit_code, deleted ? 0 : 1) << run.out;
    if (deleted && reply["state"]["policy"]["status"] != "verified") {
      EXPECT_TRUE(reply["state"]["policy"].value("detail", "").starts_with("policy epoch retirement failed: "))
          << reply.dump();
    }

    Json state = ok({"state"})["state"];
    EXPECT_EQ(state["policy"]["status"], "verified") << state.dump();
    std::set<std::string> listed;
    for (const Json& key : state["keys"]) listed.insert(key["name"]);
    EXPECT_TRUE(listed.contains("kept"));
    if (deleted) {
      ++successes;
      EXPECT_FALSE(listed.contains("victim")) << "answered success, but the key is listed";
      EXPECT_FALSE(fs::exists(provider_folder() / id));
      break_seal();
      state = ok({"discard", "--policy-pin", kPolicyPin})["state"];
      for (const Json& key : state["keys"]) EXPECT_NE(key["id"], id) << "the deleted key came back";
    } else {
      ++failures;
      EXPECT_TRUE(listed.contains("victim")) << "answered " << reply["error"] << ", but the key is gone";
      serve();
      auto signed_run = agent_sign(victim["public_key"], message);
      EXPECT_EQ(signed_run.exit_code, 0) << signed_run.err;
      EXPECT_TRUE(verify(victim["public_key"], message));
      stop_agent();
    }
  }
  std::printf("%zu error points: %d answered failure, %d answered success\n", points.size(), failures, successes);
}

// A discard of a store whose records loading gathers from a keys.json it
// cannot verify (the salt emptied, the marker emptied, the policy key file
// cut), with EIO or ENOSPC at each open and read of keys.json: a discard
// that answers success keeps every key's record, with its name, PIN salt and
// destinations; one that answers failure names keys.json and leaves the
// store's files as they were (a backup copy aside), or, once a discard making
// a new policy key has replaced keys.json, the records in an unsigned key
// list that set-up seals; either way the next command keeps every record.
TEST_F(KeyStoreHarnessTest, ADiscardThatCannotReadKeysJsonDropsNoRecord) {
  constexpr char kNewPolicyPin[] = "replacement-pin-2";
  const fs::path salt = vault_folder() / "io.vorlind.agent%2Fpolicy-pin-salt-v1";
  const fs::path marker = data_folder() / "keys.json.enrolled";
  const fs::path key_file = provider_folder() / "vorlind-policy-v3";
  struct Scene {
    std::string name;
    fs::path file;
    std::size_t keep;  // bytes of the file kept
    std::string policy_pin;
  };
  const std::vector<Scene> scenes = {
      {"salt emptied", salt, 0, kNewPolicyPin},
      {"marker emptied", marker, 0, kPolicyPin},
      {"policy key file cut", key_file, 100, kNewPolicyPin},
  };
  auto records = [&] { return testing::carried_key_records(metadata()); };
  // The files of the store, without the backups a discard adds.
  auto files_but_backups = [&] {
    auto files = store_files();
    for (auto& folder : files) std::erase_if(folder, [](const auto& entry) { return entry.first.ends_with(".bak"); });
    return files;
  };
  int points = 0;
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    start_afresh();
    create("laptop");
    create("server", {"--strict", "--host", "build.example"});
    const auto before = records();
    ASSERT_EQ(before.size(), 2u);
    {
      const std::string whole = read_file(scene.file);
      std::ofstream(scene.file, std::ios::binary | std::ios::trunc) << whole.substr(0, scene.keep);
    }
    ASSERT_EQ(ok({"state"})["state"]["policy"]["status"], "quarantined");
    save_store();
    const auto files_before = files_but_backups();
    const std::vector<std::string> command{"discard", "--policy-pin", scene.policy_pin};

    // How often the discard opens and reads keys.json.
    std::map<std::string, int> calls;
    {
      const fs::path trace = dir() / "discard.trace";
      auto run = traced({"-o", trace.string(), "-P", metadata().string(), "-e", "trace=openat,read"}, command);
      ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
      std::istringstream lines(read_file(trace));
      for (std::string line; std::getline(lines, line);) {
        for (const std::string call : {"openat", "read"}) {
          if (line.find(call + "(") != std::string::npos && line.find(" resumed>") == std::string::npos) ++calls[call];
        }
      }
      ASSERT_GE(calls["openat"], 2) << read_file(trace);
    }
    for (const auto& [call, count] : calls) {
      for (int nth = 1; nth <= count; ++nth) {
        for (const char* error : {"EIO", "ENOSPC"}) {
          const std::string where = call + " #" + std::to_string(nth) + " " + error;
          SCOPED_TRACE(where);
          restore_store();
          ++points;
          auto run = traced({"-P", metadata().string(), "-e", "trace=" + call, "-e",
                             "inject=" + call + ":error=" + error + ":when=" + std::to_string(nth)},
                            command);
          tpm().flush_all();
          const Json reply = Json::parse(run.out, nullptr, false);
          ASSERT_TRUE(reply.is_object()) << run.out << run.err;
          if (reply.contains("error")) {
            // The answer names the file and the error that struck it.
            const std::string text = reply["error"];
            EXPECT_NE(text.find(metadata().string()), std::string::npos) << text;
            EXPECT_NE(text.find(std::string(error) == "EIO" ? "Input/output error" : "No space left on device"),
                      std::string::npos)
                << text;
            // Until the discard replaces keys.json nothing changed; a discard
            // that makes a new policy key and stops after that point leaves
            // the records as an unsigned key list that set-up seals.
            if (files_but_backups() != files_before) {
              EXPECT_EQ(records(), before) << reply;
              const Json state = ok({"state"})["state"];
              ASSERT_EQ(state["policy"]["status"], "migration-required") << reply << state.dump();
              ok({"set-policy-pin", scene.policy_pin});
            } else {
              ok({"discard", "--policy-pin", scene.policy_pin});
            }
          }
          EXPECT_EQ(ok({"state"})["state"]["policy"]["status"], "verified") << reply;
          EXPECT_EQ(records(), before) << reply;
        }
      }
    }
  }
  std::printf("%d error points\n", points);
}

// A discard that has resealed keys.json has happened, whatever fails after
// it: EIO or ENOSPC at each call that writes the enrollment marker (its
// temporary's removal, open, write, flush, rename) or the high-water mark
// after the seal. It answers success, with the keys it resealed and the
// failure after them (naming the file); the policy status and standard
// error show the failure; the next start finds it done (verified at a new
// epoch, every record kept). A discard that made a new policy key says so,
// and its PIN is the policy PIN from then on.
TEST_F(KeyStoreHarnessTest, ADiscardThatHasResealedKeysJsonAnswersSuccessWhateverFailsAfterIt) {
  constexpr char kNewPolicyPin[] = "replacement-pin-2";
  const fs::path salt = vault_folder() / "io.vorlind.agent%2Fpolicy-pin-salt-v1";
  struct Scene {
    std::string name;
    std::function<void()> damage;
    std::string policy_pin;
    bool new_policy_key;
  };
  const std::vector<Scene> scenes = {
      {"a broken seal", [&] { break_seal(); }, kPolicyPin, false},
      {"the salt emptied", [&] { std::ofstream(salt, std::ios::trunc); }, kNewPolicyPin, true},
  };
  // The files written after the seal: the marker (through its temporary,
  // keys.json.<pid>.tmp) and the mark (through the vault's temporary).
  const std::string marker_file = (data_folder() / "keys.json.").string();
  const std::string mark_file = "policy-epoch-v3";
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after the discard\n";
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    start_afresh();
    const Json laptop = create("laptop");
    create("server", {"--strict", "--host", "build.example"});
    const auto before = testing::carried_key_records(metadata());
    const std::uint64_t epoch_before = ok({"state"})["state"]["epoch"];
    scene.damage();
    ASSERT_EQ(ok({"state"})["state"]["policy"]["status"], "quarantined");
    save_store();
    const std::vector<std::string> command{"discard", "--policy-pin", scene.policy_pin};

    // The calls after the last rename onto keys.json (the seal).
    const auto calls = traced_calls("unlink,openat,write,fsync,rename,renameat", command);
    restore_store();
    std::size_t sealed = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].call == "rename" && calls[i].line.find("\"" + metadata().string() + "\")") != std::string::npos) {
        sealed = i;
      }
    }
    ASSERT_LT(sealed, calls.size());
    struct Point {
      TracedCall at;
      bool marker;
    };
    std::vector<Point> points;
    for (std::size_t i = sealed + 1; i < calls.size(); ++i) {
      const bool marker = calls[i].line.find(marker_file) != std::string::npos;
      if (marker || calls[i].line.find(mark_file) != std::string::npos) points.push_back({calls[i], marker});
    }
    std::set<std::string> marker_calls;
    for (const Point& point : points) {
      if (point.marker) marker_calls.insert(point.at.call);
    }
    // The marker: removal of a stale temporary, open, write, flush, rename;
    // beside a new policy key it is written before the seal.
    if (scene.new_policy_key) {
      EXPECT_TRUE(marker_calls.empty());
    } else {
      EXPECT_EQ(marker_calls, (std::set<std::string>{"unlink", "openat", "write", "fsync", "rename"}));
    }
    ASSERT_GE(points.size(), 4u);

    for (const Point& point : points) {
      for (const std::string error : {"EIO", "ENOSPC"}) {
        if (error == "ENOSPC" && point.at.call == "unlink") continue;  // a removal needs no room
        const std::string where = point.at.call + " #" + std::to_string(point.at.nth) + " " + error + ": " +
                                  point.at.line.substr(0, 160);
        SCOPED_TRACE(where);
        restore_store();
        auto run = traced({"-e", "trace=" + point.at.call, "-e",
                           "inject=" + point.at.call + ":error=" + error + ":when=" + std::to_string(point.at.nth)},
                          command);
        tpm().flush_all();
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        const Json reply = Json::parse(run.out);
        const Json& outcome = reply["result"];
        EXPECT_EQ(outcome["resealed"], 2);
        EXPECT_EQ(outcome["without_record"], 0);
        EXPECT_EQ(outcome["new_policy_pin"], scene.new_policy_key);
        const std::string failure = outcome.value("failure_after", "");
        EXPECT_NE(failure.find(point.marker ? marker_file : mark_file), std::string::npos)
            << failure;
        EXPECT_NE(failure.find(error == "EIO" ? "Input/output error" : "No space left on device"), std::string::npos)
            << failure;
        EXPECT_EQ(reply["state"]["policy"]["status"], "unavailable");
        EXPECT_EQ(reply["state"]["policy"].value("detail", ""),
                  (point.marker ? "policy enrollment marker write failed: " : "policy epoch retirement failed: ") +
                      failure);
        EXPECT_NE(run.err.find("the quarantined policy was discarded"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(", but " + failure + "; the policy status shows it"), std::string::npos) << run.err;

        // The next start finds the discard done.
        const Json state = ok({"state"})["state"];
        EXPECT_EQ(state["policy"]["status"], "verified") << state.dump();
        EXPECT_GT(state["epoch"].get<std::uint64_t>(), scene.new_policy_key ? 0 : epoch_before);
        EXPECT_EQ(testing::carried_key_records(metadata()), before);
        EXPECT_EQ(state["authentication"]["state"], "locked");
      }
    }
    // Its PIN is the policy PIN, and the keys sign.
    if (scene.new_policy_key) EXPECT_EQ(refused(create_args("refused")).rfind("wrong policy PIN; ", 0), 0u);
    EXPECT_EQ(ok({"create", "--policy-pin", scene.policy_pin, "--name", "after", "--pin", kPin})["result"]["name"],
              "after");
    serve();
    const std::string public_line = laptop["public_key"];
    ASSERT_EQ(agent_sign(public_line, message).exit_code, 0);
    EXPECT_TRUE(verify(public_line, message));
  }
}

// An I/O error of the store names the file: keys.json that its owner cannot
// read (mode 000; a second user, since root reads anything), and a full disk
// at the key file, keys.json and the vault (ENOSPC injected at the step that
// makes each file's directory entry) are I/O errors, never TPM errors. A
// create whose keys.json already lists the key has happened: it answers
// success, and the failed high-water mark shows in the policy status and on
// standard error.
TEST_F(KeyStoreHarnessTest, IoErrorsNameTheFile) {
  set_up_policy();
  create("laptop");

  const std::string denied_metadata = metadata().string() + ": Permission denied (os error 13)";
  struct FullDisk {
    std::string call;
    std::string text;  // the error, or the status detail once the key is listed
    bool listed;       // keys.json lists the new key
  };
  const std::vector<FullDisk> full_disk = {
      {"link", "io error: finalize key: " + provider_folder().string() + "/vorlind-", false},
      {"rename", "io error: " + metadata().string() + ": No space left on device (os error 28)", false},
      {"renameat",
       "policy epoch retirement failed: io error: write policy epoch to Windows Credential Manager: " +
           vault_folder().string() + "/io.vorlind.agent%2Fpolicy-epoch-v3: No space left on device (os error 28)",
       true},
  };
  for (const FullDisk& c : full_disk) {
    SCOPED_TRACE(c.call);
    const auto before = ok({"state"})["state"]["keys"].size();
    auto run = traced({"-e", "trace=" + c.call, "-e", "inject=" + c.call + ":error=ENOSPC"},
                      create_args("full " + c.call));
    const Json reply = Json::parse(run.out, nullptr, false);
    if (c.listed) {
      ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
      EXPECT_EQ(reply["result"]["name"], "full " + c.call);
      EXPECT_EQ(reply["state"]["policy"]["status"], "unavailable");
      EXPECT_EQ(reply["state"]["policy"]["detail"], c.text);
      EXPECT_NE(run.err.find(" was created in " + metadata().string() + ", but io error: "), std::string::npos)
          << run.err;
    } else {
      ASSERT_EQ(run.exit_code, 1) << run.out << run.err;
      const std::string error = reply.value("error", "");
      EXPECT_EQ(error.rfind(c.text, 0), 0u) << error;
      EXPECT_TRUE(error.ends_with(": No space left on device (os error 28)")) << error;
    }
    // Until keys.json lists the key, its TPM key goes again; once it does, it stays.
    const Json state = ok({"state"})["state"];
    EXPECT_EQ(state["keys"].size(), before + (c.listed ? 1 : 0));
  }

  const auto user = testing::ensure_other_user();
  user.take(dir());
  fs::permissions(metadata(), fs::perms::none);
  std::vector<std::string> argv = user.run_as();
  argv.insert(argv.end(), {kHarness, "state"});
  auto run = run_program(argv);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(Json::parse(run.out).value("error", ""), "failed to open key store: io error: " + denied_metadata);
}

// A damaged policy-PIN salt, high-water mark or policy key file (empty, cut,
// not of its format, a folder, a link) never stops the store from opening:
// it is quarantined with a reason that names the file, and a discard with a
// policy PIN leaves the quarantine, keeping the key with its PIN: it signs
// through the agent. The salt or the key file lost, no PIN can be checked:
// that discard makes a new policy key, and its PIN becomes the policy PIN.
TEST_F(KeyStoreHarnessTest, DamagedPolicyFilesAreQuarantinedAndDiscardLeavesThem) {
  const fs::path salt = vault_folder() / "io.vorlind.agent%2Fpolicy-pin-salt-v1";
  const fs::path mark = vault_folder() / "io.vorlind.agent%2Fpolicy-epoch-v3";
  const fs::path key_file = provider_folder() / "vorlind-policy-v3";
  constexpr char kNewPolicyPin[] = "replacement-pin-2";
  using Damage = std::function<void(const fs::path&)>;
  auto cut_to = [](int percent) -> Damage {
    return [percent](const fs::path& file) {
      const std::string whole = read_file(file);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() * percent / 100);
    };
  };
  const Damage empty = [](const fs::path& file) { std::ofstream(file, std::ios::trunc); };
  const Damage other_format = [](const fs::path& file) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  };
  const Damage folder = [](const fs::path& file) {
    fs::remove(file);
    fs::create_directories(file / "inside");
  };
  const Damage link = [](const fs::path& file) {
    const fs::path elsewhere = file.string() + ".elsewhere";
    fs::rename(file, elsewhere);
    fs::create_symlink(elsewhere, file);
  };
  struct Case {
    std::string name;
    fs::path file;
    Damage damage;
    // The reason names the file, except for a mark entry that is whole but
    // holds a cut record: the mark's own texts say what it is.
    std::string reason;
  };
  const std::string salt_reason = "policy PIN salt " + salt.string() + " is damaged: ";
  const std::string key_reason = "policy key file " + key_file.string() + " is damaged: ";
  const std::string mark_reason = "policy high-water mark " + mark.string() + " is damaged: ";
  const std::vector<Case> cases = {
      {"salt empty", salt, empty, salt_reason + "malformed credential entry"},
      {"salt cut to 10 %", salt, cut_to(10), salt_reason + "malformed credential entry"},
      {"salt cut to 50 %", salt, cut_to(50), salt_reason + "malformed credential entry"},
      {"salt cut to 90 %", salt, cut_to(90), salt_reason + "holds 11 bytes instead of 16"},
      {"salt of another format", salt, other_format, salt_reason + "malformed credential entry"},
      {"salt a folder", salt, folder, salt_reason + "a folder"},
      {"salt a link", salt, link, salt_reason + "a symbolic link"},
      {"mark empty", mark, empty, mark_reason + "malformed credential entry"},
      {"mark cut to 10 %", mark, cut_to(10), mark_reason + "malformed credential entry"},
      {"mark cut to 20 %", mark, cut_to(20), mark_reason + "malformed credential entry"},
      {"mark cut to 50 %", mark, cut_to(50), "policy high-water mark signature verification failed"},
      {"mark of another format", mark, other_format, mark_reason + "malformed credential entry"},
      {"mark a folder", mark, folder, mark_reason + "a folder"},
      {"mark a link", mark, link, mark_reason + "a symbolic link"},
      {"key file empty", key_file, empty, key_reason + "malformed TPM key file"},
      {"key file cut to 10 %", key_file, cut_to(10), key_reason + "malformed TPM key file"},
      {"key file cut to 50 %", key_file, cut_to(50), key_reason + "malformed TPM key file"},
      {"key file cut to 90 %", key_file, cut_to(90), key_reason + "malformed TPM key file"},
      {"key file of another format", key_file, other_format, key_reason + "malformed TPM key file"},
      {"key file a folder", key_file, folder, key_reason + "a folder"},
      {"key file a link", key_file, link, key_reason + "a symbolic link"},
  };
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after the discard\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    const Json key = create("laptop");
    const std::string public_line = key["public_key"];
    c.damage(c.file);

    const Json state = ok({"state"}).value("state", Json::object());
    EXPECT_EQ(state.value("/policy/status"_json_pointer, ""), "quarantined");
    const std::string reason = state.value("/policy/detail"_json_pointer, "");
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    EXPECT_EQ(state.value("/authentication/state"_json_pointer, ""), "locked");

    // The mark alone is damaged: the policy key still checks the PIN.
    const bool new_anchor = c.file != mark;
    const std::string policy_pin = new_anchor ? kNewPolicyPin : kPolicyPin;
    if (new_anchor) {
      EXPECT_NE(reason.find("a discard makes a new policy key"), std::string::npos) << reason;
      EXPECT_EQ(refused({"set-policy-pin", kNewPolicyPin}), "key policy metadata is quarantined: " + reason);
    }
    Json reply = ok({"discard", "--policy-pin", policy_pin});
    if (!reply.contains("state")) continue;  // reported above
    EXPECT_EQ(reply["state"]["policy"]["status"], "verified");
    ASSERT_EQ(reply["state"]["keys"].size(), 1u);
    EXPECT_EQ(reply["state"]["keys"][0]["id"], key["id"]);
    EXPECT_EQ(reply["state"]["keys"][0]["require_pin"], true);
    // Nothing is deleted: what stood in the file's place is kept aside (a
    // mark entry that reads is overwritten as before).
    if (c.reason.find(" is damaged: ") != std::string::npos) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.file.string() + ".quarantine.0.original")));
    }

    // The PIN the discard was given is the policy PIN.
    if (new_anchor) {
      EXPECT_EQ(refused(create_args("refused"))
                    .rfind("wrong policy PIN; ", 0),
                0u);
    }
    EXPECT_EQ(ok({"create", "--policy-pin", policy_pin, "--name", "after", "--pin", kPin})["result"]["name"], "after");

    serve();
    auto listed = ssh_add_list();
    EXPECT_NE(listed.out.find(public_line + "\n"), std::string::npos) << listed.out;
    auto signed_run = agent_sign(public_line, message);
    EXPECT_EQ(signed_run.exit_code, 0) << signed_run.err;
    EXPECT_TRUE(verify(public_line, message));
    stop_agent();
  }
}

// A policy key file that the TPM refuses to load (one byte changed: the
// integrity check of its private part fails, as for a file of another TPM,
// or a size in it is wrong) or that is gone (alone, or with the PIN salt or
// the enrollment marker beside a sealed keys.json), while the user keys made
// under the same storage key still load, is a damaged policy key file, never
// the absent policy key of a cleared TPM: the quarantine names the file, and
// a discard with a policy PIN makes a new policy key and keeps every key with
// its PIN.
TEST_F(KeyStoreHarnessTest, APolicyKeyFileTheTpmRefusesWhileUserKeysLoadIsDamaged) {
  constexpr char kNewPolicyPin[] = "replacement-pin-2";
  const fs::path key_file = provider_folder() / "vorlind-policy-v3";
  const fs::path salt = vault_folder() / "io.vorlind.agent%2Fpolicy-pin-salt-v1";
  const fs::path marker = data_folder() / "keys.json.enrolled";
  struct Case {
    std::string name;
    std::optional<std::size_t> offset;  // the byte changed; none: the file deleted
    std::string problem;
    std::optional<fs::path> also_deleted;
  };
  const std::string refused = "the TPM refuses to load it";
  const std::string missing = "it is missing";
  const std::vector<Case> cases = {
      {"byte 60 changed", 60, refused},
      {"byte 100 changed", 100, refused},
      {"byte 140 changed", 140, refused},
      {"byte 200 changed", 200, refused},
      {"byte 223 changed", 223, refused},
      {"deleted", std::nullopt, missing},
      {"deleted with the PIN salt", std::nullopt, missing, salt},
      {"deleted with the enrollment marker", std::nullopt, missing, marker},
  };
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after the discard\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    const Json key = create("laptop");
    const Json strict = create("server", {"--strict", "--host", "build.example"});
    if (c.offset) {
      std::string bytes = read_file(key_file);
      ASSERT_LT(*c.offset, bytes.size());
      bytes[*c.offset] = static_cast<char>(bytes[*c.offset] ^ 0xFF);
      std::ofstream(key_file, std::ios::binary | std::ios::trunc) << bytes;
    } else {
      fs::remove(key_file);
    }
    if (c.also_deleted) ASSERT_TRUE(fs::remove(*c.also_deleted));

    const Json state = ok({"state"})["state"];
    EXPECT_EQ(state["policy"]["status"], "quarantined");
    const std::string reason = state["policy"].value("detail", "");
    EXPECT_EQ(reason.rfind("policy key file " + key_file.string() + " is damaged: " + c.problem, 0), 0u) << reason;
    EXPECT_NE(reason.find("; a discard makes a new policy key"), std::string::npos) << reason;
    EXPECT_EQ(state["authentication"]["state"], "locked");

    const Json reply = ok({"discard", "--policy-pin", kNewPolicyPin});
    EXPECT_EQ(reply["state"]["policy"]["status"], "verified");
    EXPECT_EQ(reply["result"]["resealed"], 2);
    EXPECT_EQ(reply["result"]["new_policy_pin"], true);
    std::map<std::string, Json> kept;
    for (const Json& listed : reply["state"]["keys"]) kept[listed["id"]] = listed;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[key["id"]]["name"], "laptop");
    EXPECT_EQ(kept[key["id"]]["require_pin"], true);
    EXPECT_EQ(kept[strict["id"]]["destination_mode"], "strict") << kept[strict["id"]].dump();
    EXPECT_EQ(ok({"create", "--policy-pin", kNewPolicyPin, "--name", "after", "--pin", kPin})["result"]["name"],
              "after");

    serve();
    const std::string public_line = key["public_key"];
    ASSERT_EQ(agent_sign(public_line, message).exit_code, 0);
    EXPECT_TRUE(verify(public_line, message));
    stop_agent();
  }
}

// With the policy key file changed, the user keys say whether the TPM was
// cleared; while their files cannot be read (EIO at each open), that is not
// known. Eighteen changed bytes across the file: none is ever called absent
// (the cleared-TPM path). Where the TPM refuses the file, the status is
// unavailable and names the user key file that could not be read; a discard
// then changes nothing. Once the files read, it is the damaged policy key
// file it is, and the discard keeps both keys.
TEST_F(KeyStoreHarnessTest, AnUnreadableUserKeyFileIsNeverTakenForAClearedTpm) {
  constexpr char kNewPolicyPin[] = "replacement-pin-2";
  constexpr std::size_t kChanges = 18;
  const fs::path key_file = provider_folder() / "vorlind-policy-v3";
  start_afresh();
  const Json laptop = create("laptop");
  const Json server = create("server", {"--strict", "--host", "build.example"});
  const auto records = testing::carried_key_records(metadata());
  std::vector<std::string> user_files;
  for (const Json& key : {laptop, server}) user_files.push_back((provider_folder() / key["id"].get<std::string>()).string());
  save_store();
  std::vector<std::string> unreadable_user_files;
  for (const std::string& file : user_files) unreadable_user_files.insert(unreadable_user_files.end(), {"-P", file});
  unreadable_user_files.insert(unreadable_user_files.end(), {"-e", "trace=openat", "-e", "inject=openat:error=EIO"});

  const std::size_t size = read_file(key_file).size();
  int refused_by_the_tpm = 0;
  for (std::size_t i = 0; i < kChanges; ++i) {
    const std::size_t offset = i * (size - 1) / (kChanges - 1);
    SCOPED_TRACE("byte " + std::to_string(offset) + " of " + std::to_string(size));
    restore_store();
    std::string bytes = read_file(key_file);
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0xFF);
    std::ofstream(key_file, std::ios::binary | std::ios::trunc) << bytes;
    const auto files_before = store_files();

    // What the file is when the user key files read.
    const Json readable = ok({"state"})["state"]["policy"];
    ASSERT_EQ(readable["status"], "quarantined");
    const std::string reason = readable.value("detail", "");
    ASSERT_EQ(reason.rfind("policy key file " + key_file.string() + " is damaged: ", 0), 0u) << reason;
    const bool asks_the_user_keys = reason.find(", while the user keys") != std::string::npos;

    auto loaded = traced(unreadable_user_files, {"state"});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.out << loaded.err;
    const Json policy = Json::parse(loaded.out)["state"]["policy"];
    const std::string detail = policy.value("detail", "");
    EXPECT_EQ(detail.find("absent"), std::string::npos) << detail;
    if (asks_the_user_keys) {
      ++refused_by_the_tpm;
      EXPECT_EQ(policy["status"], "unavailable") << detail;
      EXPECT_TRUE(detail.find(user_files[0]) != std::string::npos || detail.find(user_files[1]) != std::string::npos)
          << detail;
      EXPECT_NE(detail.find("Input/output error"), std::string::npos) << detail;
      auto discarded = traced(unreadable_user_files, {"discard", "--policy-pin", kNewPolicyPin});
      tpm().flush_all();
      EXPECT_EQ(discarded.exit_code, 1) << discarded.out;
      const std::string error = Json::parse(discarded.out).value("error", "");
      EXPECT_TRUE(error.find(user_files[0]) != std::string::npos || error.find(user_files[1]) != std::string::npos)
          << error;
      EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
      EXPECT_EQ(store_files(), files_before);
    } else {
      EXPECT_EQ(policy, readable);  // told from the file itself
    }

    const Json reply = ok({"discard", "--policy-pin", kNewPolicyPin});
    EXPECT_EQ(reply["state"]["policy"]["status"], "verified");
    EXPECT_EQ(reply["state"]["keys"].size(), 2u);
    EXPECT_EQ(testing::carried_key_records(metadata()), records);
  }
  EXPECT_GE(refused_by_the_tpm, static_cast<int>(kChanges) / 2);
  std::printf("%d of %zu changed bytes made the TPM refuse the file\n", refused_by_the_tpm, kChanges);
}

// A first set-up ended by an error injected at a step after the policy key
// was made. Where nothing was sealed under that key, set-up is still to do
// and completes with the PIN given then (the user was told the first one was
// not set). Once keys.json is sealed, the set-up has happened: only the mark
// failed after it, which the answer (success), the policy status and
// standard error say; the next start adopts that first seal and the next
// seal writes the mark.
TEST_F(KeyStoreHarnessTest, FirstSetUpEndedByAnErrorIsDoneAgainUnlessItHasSealedKeysJson) {
  constexpr char kSecondPin[] = "second-policy-pin";
  struct Case {
    std::string name;
    std::vector<std::string> injection;  // strace options
    bool sealed;                         // keys.json was sealed before the error
  };
  // The n-th call: the vault renames through its folder's descriptor (the
  // salt, then the mark), the data folder's files by path (the marker, then
  // keys.json).
  auto eio_at = [](const std::string& call, int nth) {
    return std::vector<std::string>{"-e", "trace=" + call, "-e",
                                    "inject=" + call + ":error=EIO:when=" + std::to_string(nth)};
  };
  const std::vector<Case> cases = {
      {"the salt's rename", eio_at("renameat", 1), false},
      {"the marker's rename", eio_at("rename", 1), false},
      {"keys.json's rename", eio_at("rename", 2), false},
      {"the mark's rename", eio_at("renameat", 2), true},
  };
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after the set-up\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_agent();
    fs::remove_all(home().data_home());
    fs::remove_all(home().state_home());
    auto stopped = traced(c.injection, {"set-policy-pin", kPolicyPin});
    const std::string first_list = fs::exists(metadata()) ? read_file(metadata()) : "";
    std::string policy_pin = kSecondPin;
    if (c.sealed) {
      ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
      const Json reply = Json::parse(stopped.out)["state"];
      EXPECT_EQ(reply["policy"]["status"], "unavailable");
      EXPECT_TRUE(reply["policy"].value("detail", "").starts_with("policy epoch retirement failed: io error: "))
          << reply.dump();
      EXPECT_NE(stopped.err.find("the global policy PIN was set and the keys were sealed in " + metadata().string() +
                                 ", but io error: "),
                std::string::npos)
          << stopped.err;
      const Json state = ok({"state"})["state"];
      EXPECT_EQ(state["policy"]["status"], "verified") << state.dump();
      EXPECT_EQ(state["authentication"]["state"], "locked");
      EXPECT_EQ(refused({"set-policy-pin", kSecondPin}), "changing an existing global policy PIN is not supported");
      policy_pin = kPolicyPin;
    } else {
      EXPECT_EQ(stopped.exit_code, 1) << stopped.out << stopped.err;
      EXPECT_NE(stopped.out.find("Input/output error"), std::string::npos) << stopped.out;
      const Json state = ok({"state"})["state"];
      EXPECT_EQ(state["policy"]["status"], "migration-required") << state.dump();
      EXPECT_EQ(state["authentication"]["state"], "setup-required");
      EXPECT_EQ(ok({"set-policy-pin", kSecondPin})["state"]["policy"]["status"], "verified");
      EXPECT_EQ(refused(create_args("refused")).rfind("wrong policy PIN; ", 0), 0u);
    }
    // Two changes: the first writes the missing mark before its seal, the
    // second finds every epoch in order.
    const std::string public_line =
        ok({"create", "--policy-pin", policy_pin, "--name", "laptop", "--pin", kPin})["result"]["public_key"];
    ok({"create", "--policy-pin", policy_pin, "--name", "second", "--pin", kPin});
    EXPECT_EQ(ok({"state"})["state"]["policy"]["status"], "verified");
    if (c.sealed) {
      // That first list put back where the mark was lost is not trusted:
      // keys were made since, and their files are not in it.
      const std::string newest = read_file(metadata());
      const fs::path mark = vault_folder() / "io.vorlind.agent%2Fpolicy-epoch-v3";
      const fs::path mark_kept = dir() / "mark";
      std::ofstream(metadata(), std::ios::binary | std::ios::trunc) << first_list;
      fs::rename(mark, mark_kept);
      const Json state = ok({"state"})["state"]["policy"];
      EXPECT_EQ(state["status"], "quarantined");
      EXPECT_EQ(state.value("detail", ""), "policy rollback high-water mark is missing");
      std::ofstream(metadata(), std::ios::binary | std::ios::trunc) << newest;
      fs::rename(mark_kept, mark);
    }
    serve();
    EXPECT_NE(ssh_add_list().out.find(public_line + "\n"), std::string::npos);
    ASSERT_EQ(agent_sign(public_line, message).exit_code, 0);
    EXPECT_TRUE(verify(public_line, message));
  }
}

// A discard that makes a new policy key, stopped at each of its steps (an
// error injected, or killed): whatever it left, the store opens in a state
// that a command leaves (the discard again, or set-up of the pending keys,
// with the PIN given to the stopped discard), or, once keys.json was sealed
// under the new key, verified (an error there answers success); the key
// keeps its PIN and signs, and the PIN of the discard is the policy PIN.
TEST_F(KeyStoreHarnessTest, ADiscardMakingANewPolicyKeyStoppedAtAnyStepLeavesNoStuckState) {
  constexpr char kNewPolicyPin[] = "replacement-pin-2";
  const fs::path marker = data_folder() / "keys.json.enrolled";
  const fs::path salt = vault_folder() / "io.vorlind.agent%2Fpolicy-pin-salt-v1";
  const fs::path key_file = provider_folder() / "vorlind-policy-v3";
  // The n-th call, on the path when it exists before the discard: the data
  // folder's files are renamed by path (the unsigned key list, the marker,
  // keys.json sealed), the vault's through its folder's descriptor (the salt,
  // then the mark).
  struct Point {
    std::string name;
    std::string call;
    std::optional<fs::path> path;
    int nth;
    bool sealed = false;  // keys.json is sealed under the new policy key before this call
  };
  const std::vector<Point> points = {
      {"the marker's removal", "unlink", marker, 1},
      {"the unsigned key list's rename", "rename", std::nullopt, 1},
      {"setting the key file aside", "renameat2", key_file, 1},
      {"setting the salt aside", "renameat2", salt, 1},
      {"the new key file's link", "link", std::nullopt, 1},
      {"the new salt's rename", "renameat", std::nullopt, 1},
      {"the new marker's rename", "rename", std::nullopt, 2},
      {"the sealed keys.json's rename", "rename", std::nullopt, 3},
      {"the new mark's rename", "renameat", std::nullopt, 2, true},
  };
  const fs::path message = dir() / "message.txt";
  std::ofstream(message) << "signed after the discard\n";
  for (const char* how : {"error=EIO", "signal=KILL"}) {
    for (const Point& point : points) {
      SCOPED_TRACE(point.name + ", " + std::string(how));
      start_afresh();
      const Json key = create("laptop");
      const std::string public_line = key["public_key"];
      std::ofstream(salt, std::ios::trunc);
      ASSERT_EQ(ok({"state"})["state"]["policy"]["status"], "quarantined");

      std::vector<std::string> injection{"-e", "trace=" + point.call, "-e",
                                         "inject=" + point.call + ":" + how + ":when=" + std::to_string(point.nth)};
      if (point.path) injection.insert(injection.begin(), {"-P", point.path->string()});
      auto stopped = traced(injection, {"discard", "--policy-pin", kNewPolicyPin});
      tpm().flush_all();
      // An error after the seal is a failure after the discard, which has
      // happened; a kill leaves no answer.
      const bool answers_success = point.sealed && std::string(how) == "error=EIO";
      EXPECT_EQ(stopped.exit_code == 0, answers_success) << stopped.out << stopped.err;
      if (answers_success) {
        const Json outcome = Json::parse(stopped.out)["result"];
        EXPECT_EQ(outcome["new_policy_pin"], true);
        EXPECT_NE(outcome.value("failure_after", "").find("policy-epoch-v3"), std::string::npos) << outcome;
      }

      Json state = ok({"state"})["state"];
      const std::string left = state["policy"]["status"].get<std::string>() + "/" +
                               state["authentication"]["state"].get<std::string>();
      // The next start adopts the discard's first seal, its mark missing.
      if (point.sealed) {
        EXPECT_EQ(left, "verified/locked") << state.dump();
      }
      if (left == "quarantined/locked") {
        state = ok({"discard", "--policy-pin", kNewPolicyPin})["state"];
      } else if (left == "migration-required/setup-required") {
        ASSERT_EQ(state["pending_migration_keys"].size(), 1u);
        EXPECT_EQ(state["pending_migration_keys"][0]["id"], key["id"]);
        state = ok({"set-policy-pin", kNewPolicyPin})["state"];
      } else if (left != "verified/locked") {
        ADD_FAILURE() << "left " << left << ": " << state.dump();
        continue;
      }
      EXPECT_EQ(state["policy"]["status"], "verified") << left;
      ASSERT_EQ(state["keys"].size(), 1u) << left;
      EXPECT_EQ(state["keys"][0]["id"], key["id"]);
      EXPECT_EQ(state["keys"][0]["require_pin"], true);
      EXPECT_EQ(ok({"create", "--policy-pin", kNewPolicyPin, "--name", "after", "--pin", kPin})["result"]["name"],
                "after");
      serve();
      EXPECT_NE(ssh_add_list().out.find(public_line + "\n"), std::string::npos);
      ASSERT_EQ(agent_sign(public_line, message).exit_code, 0);
      EXPECT_TRUE(verify(public_line, message));
    }
  }
}

}  // namespace
}  // namespace vorlind
