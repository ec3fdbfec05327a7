// The policy commands and create_key end to end: `vorlind-harness shell` on a
// real swtpm, with ssh-add on its agent socket, ssh-keygen as the oracle of
// host-key fingerprints, and a second user where root would read everything.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/policy/shell_session.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/openssh.h"
#include "tests/support/other_user.h"
#include "tests/support/sshd.h"
#include "tests/support/swtpm.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using Json = testing::ShellSession::Json;
using testing::run_program;

// The harness program comes from the VORLIND_HARNESS build macro; kPolicyPin has 12 characters,
// clear of the 8-character minimum that two tests check, and kPin is the per-key PIN that key_args
// sends and that the serve step later approves with.
constexpr char kHarness[] = VORLIND_HARNESS;
constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kPin[] = "1234";

// Each test runs against the swtpm and the scratch home of SwtpmTest; start() sets shell_ and
// user_, and every helper below goes through them, so start() must come before any command,
// ssh-add call or policy query.
class PolicyShellTest : public testing::SwtpmTest {
 protected:
  void TearDown() override {
    // The shell is stopped before the flush, so nothing it still holds is loaded again after the
    // TPM has been cleared.
    shell_.reset();
    // A stopped harness may have left TPM work loaded.
    tpm().flush_all();
    SwtpmTest::TearDown();
  }

  // The agent socket lives in the scratch runtime directory; the harness and every ssh-add and ssh
  // call below meet on this one path.
  fs::path socket() { return home().runtime_dir() / "agent.sock"; }
  fs::path ssh_folder() { return home().home() / ".ssh"; }
  fs::path known_hosts() { return ssh_folder() / "known_hosts"; }

  // Starts the shell (as `user` when given) and waits until its agent answers.
  // `prefix` runs in front of the harness (a mount namespace), with `env` added.
  testing::ShellSession& start(const std::optional<testing::OtherUser>& user = std::nullopt,
                               const std::vector<std::string>& unset_env = {},
                               const std::vector<std::string>& prefix = {},
                               const std::map<std::string, std::string>& env = {}) {
    // A test may call start() more than once; the earlier session is destroyed before the flush,
    // so nothing from it survives into the new one.
    shell_.reset();
    tpm().flush_all();
    // The prefix goes outermost so a namespace wrapper ends in exec of the rest; the other user's
    // run_as prefix follows, and the harness arguments come last.
    std::vector<std::string> argv = prefix;
    if (user) {
      const auto as_user = user->run_as();
      argv.insert(argv.end(), as_user.begin(), as_user.end());
    }
    for (const char* arg : {kHarness, "shell", "--socket"}) argv.emplace_back(arg);
    argv.push_back(socket().string());
    // The harness's stderr goes to harness.err, which the wait below prints if the agent never
    // comes up.
    shell_ = std::make_unique<testing::ShellSession>(argv, home().root() / "harness.err", env, unset_env);
    user_ = user;
    // ssh-add exits with 2 when it cannot reach an agent and with 1 when the agent has no
    // identities, so any other code means the socket answers, even while no key exists.
    EXPECT_TRUE(testing::wait_until([&] { return ssh_add({"-l"}).exit_code != 2; }, std::chrono::seconds(30)))
        << testing::read_file(home().root() / "harness.err");
    return *shell_;
  }

  // ssh-add on the agent socket, as the user the shell runs as.
  testing::ProgramRun ssh_add(const std::vector<std::string>& args) {
    // Runs under the same run_as prefix as the shell when start() was given a user, and with only
    // SSH_AUTH_SOCK set for it.
    std::vector<std::string> argv;
    if (user_) argv = user_->run_as();
    argv.emplace_back("ssh-add");
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, {.env = {{"SSH_AUTH_SOCK", socket().string()}}});
  }

  // The error text of a command that must fail.
  std::string refused(const std::string& command, const Json& args) {
    // The command must reply with an "error" member; if it does not, the expectation fails and ""
    // is returned, so the caller's comparison fails as well rather than the test stopping.
    Json reply = shell_->call(command, args);
    EXPECT_TRUE(reply.contains("error")) << command << ": " << reply.dump();
    return reply.value("error", "");
  }
  Json ok(const std::string& command, const Json& args = Json::object()) {
    // Returns the "ok" member, which is null for commands that succeed without a result
    // (set_policy_pin, delete_key), and also null when the reply lacks it.
    Json reply = shell_->call(command, args);
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
    return reply.value("ok", Json());
  }

  static Json key_args(const std::string& name, Json more = Json::object()) {
    // The defaults ask for Hello and a PIN, carry both PINs and name no hosts; update() replaces
    // whole top-level members, so passing {"hosts", [...]} swaps the empty array rather than
    // merging into it.
    Json args{{"name", name},   {"requireHello", true},    {"requirePin", true},
              {"pin", kPin},     {"policyPin", kPolicyPin}, {"hosts", Json::array()}};
    args.update(more);
    return args;
  }

  // Reads the authentication status of policy_state, which the tests see as "setup-required"
  // before a policy PIN is set and "locked" once it is.
  std::string authentication() { return ok("policy_state")["authentication"]["status"]; }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& key : ok("list_keys")) ids.push_back(key["id"]);
    return ids;
  }
  // "type base64" lines that ssh-add -L prints.
  std::vector<std::string> agent_keys() {
    // Keeps only the first two fields of each line, which drops the key comment so the result
    // compares directly with type_and_blob of a created key; lines with fewer than two fields are
    // skipped.
    std::vector<std::string> keys;
    std::istringstream lines(ssh_add({"-L"}).out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string type, blob;
      if (fields >> type >> blob) keys.push_back(type + " " + blob);
    }
    return keys;
  }
  static std::string type_and_blob(const std::string& public_key) {
    // Cuts at the second space: "ssh-ed25519 AAAA user@host" gives "ssh-ed25519 AAAA"; with no
    // second space, find returns npos and the whole string is kept.
    return public_key.substr(0, public_key.find(' ', public_key.find(' ') + 1));
  }

  // Owns the running shell; resetting it stops the harness, and TearDown and start() both depend
  // on that.
  std::unique_ptr<testing::ShellSession> shell_;
  std::optional<testing::OtherUser> user_;
};

TEST_F(PolicyShellTest, SetPolicyPinOnceWithAValidPin) {
  start();
  // A 5-character PIN is refused, and the state still reads setup-required afterwards, so a
  // rejected PIN sets nothing.
  EXPECT_EQ(refused("set_policy_pin", {{"pin", "short"}}), "policy PIN must be at least 8 characters");
  EXPECT_EQ(authentication(), "setup-required");
  EXPECT_EQ(ok("set_policy_pin", {{"pin", kPolicyPin}}), Json(nullptr));
  // Once a policy PIN exists, a second set is refused instead of replacing it, and the state stays
  // locked.
  EXPECT_EQ(refused("set_policy_pin", {{"pin", "another-pin-2"}}),
            "changing an existing global policy PIN is not supported");
  EXPECT_EQ(authentication(), "locked");
}

TEST_F(PolicyShellTest, DeleteKeyOnlyWithTheRightPolicyPin) {
  start();
  ok("set_policy_pin", {{"pin", kPolicyPin}});
  Json key = ok("create_key", key_args("laptop"));
  ASSERT_TRUE(key.is_object());
  const std::string id = key["id"];
  // The new key must be the agent's only identity, compared without its comment.
  ASSERT_EQ(agent_keys(), (std::vector<std::string>{type_and_blob(key["public_key"])}));

  // Each pair is a delete_key argument set and the exact refusal text: no PIN, a null PIN, a
  // 7-character PIN, and a wrong PIN that reaches the TPM and fails its authorization check.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {Json{{"id", id}}, "this operation requires the global policy PIN"},
      {Json{{"id", id}, {"policyPin", nullptr}}, "this operation requires the global policy PIN"},
      {Json{{"id", id}, {"policyPin", "1234567"}}, "policy PIN must be at least 8 characters"},
      // How many tries are left depends on failures the TPM has not forgiven yet.
      {Json{{"id", id}, {"policyPin", "wrong-policy-pin"}},
       "wrong policy PIN; N more wrong PINs lock every key on this TPM (TPM / crypto provider error: sign: "
       "tpm:session(1):the authorization HMAC check failed and DA counter incremented (0x0000098E))"},
  };
  for (const auto& [args, text] : refusals) {
    SCOPED_TRACE(args.dump());
    // The count of remaining tries is replaced before comparing: "; 3 more " becomes "; N more ",
    // so the text matches whatever the TPM's lockout counter holds.
    EXPECT_EQ(std::regex_replace(refused("delete_key", args), std::regex("; [0-9]+ more "), "; N more "), text);
    // After each refusal the key must still be listed and the state still locked, so a failed
    // delete changes nothing.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{id}));
    EXPECT_EQ(authentication(), "locked");
  }
  EXPECT_EQ(agent_keys().size(), 1u);

  // Only the right policy PIN deletes, and the key then leaves both the store's list and the
  // agent.
  EXPECT_EQ(ok("delete_key", {{"id", id}, {"policyPin", kPolicyPin}}), Json(nullptr));
  EXPECT_EQ(authentication(), "locked");
  EXPECT_TRUE(listed_ids().empty());
  auto listed = ssh_add({"-L"});
  // ssh-add -L exits with 1 and prints this line when the agent holds no identities.
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "The agent has no identities.\n");
}

TEST_F(PolicyShellTest, AdvisoryKeyKeepsNormalizedHostsWithoutHome) {
  // HOME is removed from the harness's environment, so nothing here may depend on it; an advisory
  // key reads no known_hosts.
  start(std::nullopt, {"HOME"});
  ok("set_policy_pin", {{"pin", kPolicyPin}});
  // The hosts are normalized: " github.com " is trimmed, "*" and "" are dropped, and the trimmed
  // duplicate merges, leaving ["github.com"]; the name keeps its inner space.
  Json key = ok("create_key", key_args("work laptop", {{"hosts", {" github.com ", "*", "", "github.com"}},
                                                       {"strictDestination", false}}));
  ASSERT_TRUE(key.is_object());
  EXPECT_EQ(key["hosts"], Json({"github.com"}));
  EXPECT_EQ(key["destination_mode"], "advisory");
  // Advisory mode pins nothing, so the fingerprint list is empty even though a host is named.
  EXPECT_EQ(key["pinned_host_keys"], Json::array());
  EXPECT_EQ(key["name"], "work laptop");
  EXPECT_EQ(agent_keys(), (std::vector<std::string>{type_and_blob(key["public_key"])}));
  EXPECT_EQ(authentication(), "locked");

  // A list that is absent or null counts as no hosts.
  Json absent = key_args("no hosts");
  // The default empty array is removed so the request carries no "hosts" member at all.
  absent.erase("hosts");
  EXPECT_EQ(ok("create_key", absent)["hosts"], Json::array());
  EXPECT_EQ(ok("create_key", key_args("null hosts", {{"hosts", nullptr}}))["hosts"], Json::array());
}

TEST_F(PolicyShellTest, RefusalsAheadOfAndInsideTheStore) {
  start();
  ok("set_policy_pin", {{"pin", kPolicyPin}});
  // The refusal for a host that known_hosts does not list; it carries the file's full path and the
  // advice for servers on other ports.
  const std::string no_keys = "no supported host keys for github.com were found in " + known_hosts().string() +
                              "; connect once to record the host key, then retry (for a server on a port other "
                              "than 22, give the server a name of its own in ~/.ssh/config (Host NAME, HostName, "
                              "Port and HostKeyAlias NAME), connect once with ssh NAME so known_hosts records its "
                              "key under NAME, and type NAME as the host)";
  // Strict with no known_hosts at all; the missing policy PIN comes second.
  EXPECT_EQ(refused("create_key", key_args("k", {{"hosts", {"github.com"}}, {"strictDestination", true}})), no_keys);
  // The same strict request without its policy PIN gets the same host refusal, which shows the
  // known_hosts check runs before the policy PIN check.
  Json without_pin = key_args("k", {{"hosts", {"github.com"}}, {"strictDestination", true}});
  without_pin.erase("policyPin");
  EXPECT_EQ(refused("create_key", without_pin), no_keys);

  fs::create_directories(ssh_folder());
  // The two bytes after the key type are not valid UTF-8, so reading the file fails before any
  // host is matched, and the error names the file.
  std::ofstream(known_hosts(), std::ios::binary) << "github.com ssh-ed25519 \xc3\x28\n";
  EXPECT_EQ(refused("create_key", key_args("k", {{"hosts", {"github.com"}}, {"strictDestination", true}})),
            "read " + known_hosts().string() + ": stream did not contain valid UTF-8");

  // A server on another port is refused by name, never dropped into a key for all hosts.
  EXPECT_EQ(refused("create_key", key_args("k", {{"hosts", {"github.com", "[127.0.0.1]:2222"}}})),
            "host \"[127.0.0.1]:2222\" names a server on port 2222, and a key can only name a host without a port: "
            "give the server a name of its own in ~/.ssh/config (Host NAME, HostName, Port and HostKeyAlias NAME), "
            "connect once with ssh NAME so known_hosts records its key under NAME, and type NAME as the host");
  // An unknown algorithm name is refused by name; "ed25519" is a known name that this swtpm cannot
  // make.
  EXPECT_EQ(refused("create_key", key_args("k", {{"algorithm", "ECDSA-P256"}})), "unknown algorithm \"ECDSA-P256\"");
  EXPECT_EQ(refused("create_key", key_args("k", {{"algorithm", "ed25519"}})), "TPM does not support Ed25519");
  // A name of only spaces counts as empty after trimming.
  EXPECT_EQ(refused("create_key", key_args("  ")), "key name is empty");
  // None of the refusals above made a key or changed the state: the list is empty and ssh-add -L
  // exits with 1.
  EXPECT_EQ(authentication(), "locked");
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_EQ(ssh_add({"-L"}).exit_code, 1);
}

// The fingerprints ssh-keygen finds for the hosts, Ed25519 and ECDSA only.
std::vector<std::string> oracle_fingerprints(const fs::path& file, const std::vector<std::string>& hosts) {
  // A set, so a key listed twice or under several of the hosts counts once, and the result comes
  // out sorted.
  std::set<std::string> found;
  for (const auto& host : hosts) {
    // ssh-keygen -F host -l prints fingerprints for the entries matching host, hashed ones
    // included.
    auto run = run_program({"ssh-keygen", "-F", host, "-l", "-f", file.string()});
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string name, type, fingerprint;
      // Lines starting with "#" are ssh-keygen's headers; the rest are read as name, type,
      // fingerprint, and RSA and any other type are left out.
      if (line.starts_with("#") || !(fields >> name >> type >> fingerprint)) continue;
      if (type == "ED25519" || type == "ECDSA") found.insert(fingerprint);
    }
  }
  return {found.begin(), found.end()};
}

TEST_F(PolicyShellTest, StrictKeyPinsWhatSshKeygenFindsForItsHosts) {
  const fs::path keys = home().root() / "hostkeys";
  fs::create_directories(keys);
  // The sshd's own host key is the one the strict key must reach; the other four keys exist only
  // as known_hosts entries.
  testing::LocalSshd pinned(home().root() / "sshd", {});
  auto ecdsa = testing::openssh::generate_key(keys, "ecdsa", "ecdsa");
  auto rsa = testing::openssh::generate_key(keys, "rsa", "rsa");
  auto hashed = testing::openssh::generate_key(keys, "ed25519", "hashed");
  auto elsewhere = testing::openssh::generate_key(keys, "ed25519", "elsewhere");
  // Builds a "hosts type blob" known_hosts line from a generated public key file.
  auto line = [](const std::string& hosts, const fs::path& pub) {
    return hosts + " " + type_and_blob(testing::openssh::read_public_key_line(pub)) + "\n";
  };
  // One part hashed by ssh-keygen -H, the rest plain, with a duplicate.
  const fs::path hashed_part = keys / "hashed_part";
  std::ofstream(hashed_part) << line("hashed.example", hashed.public_key) << line("127.0.0.1", ecdsa.public_key);
  // ssh-keygen -H rewrites the file in place with hashed host names, so the store must match
  // hashes as well as plain names.
  ASSERT_EQ(run_program({"ssh-keygen", "-H", "-f", hashed_part.string()}).exit_code, 0);
  fs::create_directories(ssh_folder());
  {
    std::ofstream out(known_hosts());
    // The file mixes a comment, the sshd key listed twice, an ECDSA entry under two names, an RSA
    // key, a key for a host the key does not name, and the hashed part.
    out << "# the test's hosts\n"
        << "127.0.0.1 " << pinned.host_public_key() << "\n"
        << line("127.0.0.1,other.example", ecdsa.public_key) << line("127.0.0.1", rsa.public_key)
        << line("elsewhere.example", elsewhere.public_key) << testing::read_file(hashed_part)
        << "127.0.0.1 " << pinned.host_public_key() << "\n";
  }
  const std::vector<std::string> hosts = {"127.0.0.1", "other.example", "hashed.example"};
  const auto expected = oracle_fingerprints(known_hosts(), hosts);
  ASSERT_EQ(expected.size(), 3u);  // the sshd key, the ECDSA key and the hashed key

  start();
  ok("set_policy_pin", {{"pin", kPolicyPin}});
  Json key = ok("create_key", key_args("deploy", {{"hosts", hosts}, {"strictDestination", true}}));
  ASSERT_TRUE(key.is_object());
  EXPECT_EQ(key["destination_mode"], "strict");
  // The hosts come back as given, in order, since these three are already in normalized form.
  EXPECT_EQ(key["hosts"], Json(hosts));
  // The pinned list must equal the oracle's sorted, deduplicated fingerprints exactly, so it holds
  // no RSA key and nothing for elsewhere.example.
  EXPECT_EQ(key["pinned_host_keys"], Json(expected));
  EXPECT_NE(std::find(expected.begin(), expected.end(), pinned.host_key_fingerprint()), expected.end());
  EXPECT_EQ(agent_keys(), (std::vector<std::string>{type_and_blob(key["public_key"])}));
  // The shell must exit with 0 and be gone before serve binds the same socket.
  EXPECT_EQ(shell_->finish(), 0);
  shell_.reset();

  // The key logs in to the pinned server only. The shell's approval asks for
  // the user's presence, which this harness cannot give; the store's own
  // agent harness approves with the key's PIN instead.
  testing::LocalSshd other(home().root() / "sshd-other", {});
  // Both servers accept the key, so only the destination pin can make the two logins differ.
  pinned.authorize({key["public_key"]});
  other.authorize({key["public_key"]});
  const fs::path client_known_hosts = home().root() / "client_known_hosts";
  // The client trusts both servers' host keys, so ssh itself refuses neither.
  std::ofstream(client_known_hosts) << pinned.known_hosts_line() << "\n" << other.known_hosts_line() << "\n";
  // The TPM is cleared of anything the shell left loaded before serve starts.
  tpm().flush_all();
  // serve approves signatures with the key's PIN and writes its decisions to events.jsonl, which
  // the end of the test reads.
  testing::BackgroundProgram agent({kHarness, "serve", "--socket", socket().string(), "--events",
                                    (home().root() / "events.jsonl").string(), "--approve-pin", kPin},
                                   {}, home().root() / "serve.err");
  // Exit code 0 means the agent lists at least one identity, so the key made by the shell is
  // served from the store.
  ASSERT_TRUE(testing::wait_until([&] { return ssh_add({"-l"}).exit_code == 0; }, std::chrono::seconds(30)))
      << testing::read_file(home().root() / "serve.err");
  auto login = [&](const testing::LocalSshd& server) {
    std::vector<std::string> argv{"ssh"};
    for (auto& option : testing::ssh_client_options(server, client_known_hosts)) argv.push_back(option);
    argv.insert(argv.end(), {"127.0.0.1", "true"});
    return run_program(argv, {.env = {{"SSH_AUTH_SOCK", socket().string()}}});
  };
  auto to_pinned = login(pinned);
  EXPECT_EQ(to_pinned.exit_code, 0) << to_pinned.err << pinned.log();
  auto to_other = login(other);
  // Only the login's failure is checked here; the event log below shows it came from the
  // destination check.
  EXPECT_NE(to_other.exit_code, 0) << to_other.err;
  // Refused for its destination, not for anything else.
  EXPECT_TRUE(testing::wait_until([&] {
    // The wait passes once serve has logged an "unverified-destination" event for the refused
    // login.
    return testing::read_file(home().root() / "events.jsonl").find("\"unverified-destination\"") != std::string::npos;
  })) << testing::read_file(home().root() / "events.jsonl");
  agent.stop();
}

// A strict key is made only when known_hosts lists every one of its hosts.
// For a Host alias of ~/.ssh/config the refusal names the name ssh records
// the server under, and doing what it says makes the key.
TEST_F(PolicyShellTest, AStrictKeyNeedsEveryHostListedAndTheAdviceForAnAliasWorks) {
  testing::LocalSshd server(home().root() / "sshd", {});
  fs::create_directories(ssh_folder());
  const fs::path config = ssh_folder() / "config";
  std::ofstream(known_hosts()) << "127.0.0.1 " << server.host_public_key() << "\n";
  std::ofstream(config) << "Host box\n  HostName 127.0.0.1\n"
                        << "Host aliased\n  HostName 127.0.0.1\n  Port " << server.port()
                        << "\n  HostKeyAlias aliasbox\n";
  start();
  ok("set_policy_pin", {{"pin", kPolicyPin}});
  auto strict = [](const std::string& name, const std::vector<std::string>& hosts) {
    return key_args(name, {{"hosts", hosts}, {"strictDestination", true}});
  };
  // The part shared by every refusal below, naming the file that was searched.
  const std::string in = " were found in " + known_hosts().string() + "; ";
  EXPECT_EQ(refused("create_key", strict("both", {"127.0.0.1", "other.example"})),
            "no supported host keys for other.example" + in +
                "connect once to record the host key, then retry (for a server on a port other than 22, give the "
                "server a name of its own in ~/.ssh/config (Host NAME, HostName, Port and HostKeyAlias NAME), connect "
                "once with ssh NAME so known_hosts records its key under NAME, and type NAME as the host)");
  EXPECT_EQ(refused("create_key", strict("box", {"box"})),
            "no supported host keys for box" + in +
                "ssh connects to box as 127.0.0.1 and records its key under 127.0.0.1, never under box, and "
                "known_hosts lists it: type 127.0.0.1 as the host, or add \"HostKeyAlias box\" under \"Host box\" in "
                "~/.ssh/config, connect once with ssh box, then retry");
  // For aliased the advice names aliasbox, the name known_hosts will record once ssh has
  // connected.
  EXPECT_EQ(refused("create_key", strict("aliased", {"aliased"})),
            "no supported host keys for aliased" + in +
                "ssh records the key of aliased under aliasbox, its HostKeyAlias: connect once with ssh aliased, then "
                "type aliasbox as the host");
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_EQ(ssh_add({"-L"}).exit_code, 1);

  // Connect once, as the text says (the login itself is refused: no key is
  // authorized), and type the name it gave.
  auto connected = run_program({"ssh", "-F", config.string(), "-o", "UserKnownHostsFile=" + known_hosts().string(),
                                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=accept-new",
                                "-o", "HashKnownHosts=no", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                                "aliased", "true"});
  ASSERT_NE(testing::read_file(known_hosts()).find("\naliasbox "), std::string::npos)
      << connected.err << testing::read_file(known_hosts());
  // Following the advice works: the key made for aliasbox pins the sshd's fingerprint, the same
  // key that box reaches through 127.0.0.1.
  Json aliased = ok("create_key", strict("aliased", {"aliasbox"}));
  ASSERT_TRUE(aliased.is_object());
  EXPECT_EQ(aliased["pinned_host_keys"], Json({server.host_key_fingerprint()}));
  Json box = ok("create_key", strict("box", {"127.0.0.1"}));
  ASSERT_TRUE(box.is_object());
  EXPECT_EQ(box["pinned_host_keys"], Json({server.host_key_fingerprint()}));
  // Both strict keys exist side by side, one per successful create_key.
  EXPECT_EQ(listed_ids().size(), 2u);
}

// Which configuration ssh is asked with, and what the text says when it
// cannot be asked. ssh reads ~/.ssh/config from the passwd entry's home (and
// the system-wide file): with HOME there, both count; with HOME elsewhere,
// that home's own config does. A missing ssh leaves the advice true, with a
// note of what could not be checked; no key is made.
TEST_F(PolicyShellTest, SshIsAskedWithTheHomeOfKnownHostsAndItsAbsenceIsSaid) {
  fs::create_directories(ssh_folder());
  std::ofstream(known_hosts()) << "127.0.0.1 ssh-ed25519 "
                               << "AAAAC3NzaC1lZDI1NTE5AAAAIAMXsQlj2ID28YJPCRTK9kRTlz7/JAEKnlxHhkbaMlOe\n";
  std::ofstream(ssh_folder() / "config") << "Host box\n  HostName 127.0.0.1\n";
  const fs::path system_config = home().root() / "ssh_config";
  std::ofstream(system_config) << "Host sysbox\n  HostName 127.0.0.1\n";
  // The home of the passwd entry, which differs from the test's scratch home.
  const std::string own_home = ::getpwuid(::getuid())->pw_dir;
  // Runs the given mount commands in a private mount namespace, then execs the remaining argv; the
  // trailing "sh" becomes $0, so "$@" holds exactly the harness arguments.
  auto namespace_running = [](const std::string& mounts) {
    return std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                    mounts + " && exec \"$@\"", "sh"};
  };
  const std::string renamed = "ssh connects to NAME as 127.0.0.1 and records its key under 127.0.0.1, never under "
                              "NAME, and known_hosts lists it: type 127.0.0.1 as the host, or add \"HostKeyAlias "
                              "NAME\" under \"Host NAME\" in ~/.ssh/config, connect once with ssh NAME, then retry";
  const std::string connect_once =
      "connect once to record the host key, then retry (for a server on a port other than 22, give the server a name "
      "of its own in ~/.ssh/config (Host NAME, HostName, Port and HostKeyAlias NAME), connect once with ssh NAME so "
      "known_hosts records its key under NAME, and type NAME as the host)";
  // Replaces every "NAME" in the text: named("under Host NAME", "box") gives "under Host box".
  auto named = [](const std::string& text, const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 4, "NAME") == 0) {
        out += name;
        i += 4;
      } else {
        out += text[i++];
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    std::map<std::string, std::string> env;
    // Each pair is a host and the text expected after the file name in the refusal.
    std::vector<std::pair<std::string, std::string>> refusals;  // host, what follows the file's name
  };
  // Inside the namespace, the scratch home covers the passwd home and the test's file covers
  // /etc/ssh/ssh_config, so both configs hold this test's hosts.
  const std::string mount_home = "mount --bind " + home().home().string() + " " + own_home + " && mount --bind " +
                                 system_config.string() + " /etc/ssh/ssh_config";
  // With HOME elsewhere only box, from that home's config, is resolved and sysbox gets the plain
  // advice; with HOME as the passwd home both resolve; with /usr/bin hidden by an empty tmpfs, ssh
  // cannot start and the advice carries a note saying so.
  const std::vector<Case> cases = {
      {"HOME elsewhere: its own config", {}, {}, {{"box", named(renamed, "box")}, {"sysbox", connect_once}}},
      {"HOME is the passwd home: that config and the system's", namespace_running(mount_home), {{"HOME", own_home}},
       {{"box", named(renamed, "box")}, {"sysbox", named(renamed, "sysbox")}}},
      {"no ssh", namespace_running("mount -t tmpfs none /usr/bin"), {},
       {{"box", connect_once + "; ssh could not be asked which name known_hosts records for box (/usr/bin/ssh -G box "
                               "could not be started: No such file or directory (os error 2)): if your ssh "
                               "configuration gives it a HostName or HostKeyAlias, type that name instead"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts the shell with its own prefix and environment and sets no policy PIN; the
    // refusal comes from the host check first, so it still shows.
    start(std::nullopt, {}, c.prefix, c.env);
    // When HOME is set to the passwd home, the refusal names known_hosts under that path, which
    // the bind mount fills with the same file.
    const std::string file = c.env.contains("HOME") ? own_home + "/.ssh/known_hosts" : known_hosts().string();
    for (const auto& [host, text] : c.refusals) {
      EXPECT_EQ(refused("create_key", key_args("k", {{"hosts", {host}}, {"strictDestination", true}})),
                "no supported host keys for " + host + " were found in " + file + "; " + text);
    }
    EXPECT_TRUE(listed_ids().empty());
    // The shell must exit cleanly before the next case starts a new one.
    EXPECT_EQ(shell_->finish(), 0);
  }
}

TEST_F(PolicyShellTest, DeniedKnownHostsAsksForTheSshFolderWhileTheAgentServes) {
  const auto user = testing::ensure_other_user();
  fs::create_directories(ssh_folder());
  const fs::path picked = home().root() / "picked";
  fs::create_directories(picked);
  testing::LocalSshd server(home().root() / "sshd", {});
  // The same entry goes into the picked folder, so a key can be made once that folder is chosen.
  std::ofstream(known_hosts()) << "127.0.0.1 " << server.host_public_key() << "\n";
  std::ofstream(picked / "known_hosts") << "127.0.0.1 " << server.host_public_key() << "\n";
  user.take(home().root());
  // With no permissions on known_hosts, the shell, running as the other user, cannot read it and
  // asks for the SSH folder.
  fs::permissions(known_hosts(), fs::perms::none);
  // The harness must reach its own build folder and the swtpm as that user.
  auto& shell = start(user);
  ok("set_policy_pin", {{"pin", kPolicyPin}});
  const Json strict = key_args("deploy", {{"hosts", {"127.0.0.1"}}, {"strictDestination", true}});
  // Counts the pick_folder requests the shell has printed so far, so a test can check each attempt
  // asks exactly once.
  auto picks = [&] {
    std::size_t count = 0;
    for (const auto& l : shell.lines()) count += l.value("app", "") == "pick_folder";
    return count;
  };

  // The task waits in the picker; meanwhile the agent answers at once.
  const int cancelled = shell.send("create_key", strict);
  // The request's picker must appear with the prompt's title and start in the ~/.ssh folder.
  auto pick = shell.wait_for([](const Json& l) { return l.value("app", "") == "pick_folder"; });
  ASSERT_TRUE(pick);
  EXPECT_EQ((*pick)["title"], "Confirm your SSH folder (choose ~/.ssh) to pin host keys");
  EXPECT_EQ((*pick)["start"], ssh_folder().string());
  // The agent answers ssh-add at once while create_key waits, and has no identity yet.
  auto listed = ssh_add({"-l"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.out, "The agent has no identities.\n");
  EXPECT_EQ(authentication(), "locked");  // inline commands are not held up either
  // A null folder answers the picker as a cancel, which ends the waiting create_key with the read
  // error.
  shell.script({{"script", "picker"}, {"folder", nullptr}});
  Json reply = shell.reply(cancelled);
  EXPECT_EQ(reply.value("error", ""),
            "could not read " + known_hosts().string() +
                ". If this is the App Store or TestFlight build, macOS blocks ~/.ssh until you select known_hosts (or "
                "the ~/.ssh folder) when asked");
  EXPECT_EQ(picks(), 1u);

  // The next picker answer is the prepared folder, whose known_hosts lists the server.
  shell.script({{"script", "picker"}, {"folder", picked.string()}});
  Json key = ok("create_key", strict);
  // The retry asks again instead of reusing the earlier choice, giving two picks in all.
  EXPECT_EQ(picks(), 2u);
  ASSERT_TRUE(key.is_object());
  EXPECT_EQ(key["pinned_host_keys"], Json({server.host_key_fingerprint()}));
  EXPECT_EQ(agent_keys(), (std::vector<std::string>{type_and_blob(key["public_key"])}));
}

TEST_F(PolicyShellTest, CorruptMetadataIsQuarantinedAndDiscardedWithThePin) {
  start();
  ok("set_policy_pin", {{"pin", kPolicyPin}});
  Json key = ok("create_key", key_args("laptop"));
  ASSERT_TRUE(key.is_object());
  EXPECT_EQ(shell_->finish(), 0);

  // The key records sit in keys.json under the data home; it is overwritten with text that is not
  // JSON while the shell is stopped.
  const fs::path metadata = home().data_home() / "Vorlind" / "keys.json";
  ASSERT_TRUE(fs::exists(metadata));
  std::ofstream(metadata, std::ios::trunc) << "{ not json";
  // A fresh shell has to find the damaged file when it loads the policy.
  start();
  Json state = ok("retry_policy_state");
  EXPECT_EQ(state["state"]["status"], "quarantined");
  EXPECT_EQ(state["authentication"]["status"], "locked");
  // Discarding the quarantined state needs the policy PIN like any other change.
  EXPECT_EQ(refused("discard_quarantined_policy", Json::object()), "this operation requires the global policy PIN");

  Json discarded = ok("discard_quarantined_policy", {{"policyPin", kPolicyPin}});
  // The damaged file is kept as a backup whose path is returned and which must exist.
  ASSERT_TRUE(discarded["backup"].is_string()) << discarded;
  EXPECT_TRUE(fs::exists(discarded["backup"].get<std::string>())) << discarded;
  // The one key in the TPM is resealed, but its record was lost with the file, so it counts as
  // without record, and no failure is reported.
  EXPECT_EQ(discarded["resealed"], 1);
  EXPECT_EQ(discarded["without_record"], 1) << "the record was in the damaged file";
  EXPECT_EQ(discarded["failure_after"], nullptr);
  EXPECT_EQ(ok("retry_policy_state")["state"]["status"], "verified");
  // The key in the TPM is recovered under a new name.
  auto listed = ok("list_keys");
  // After the discard the state verifies and the key is listed again under its old id, still
  // locked.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], key["id"]);
  EXPECT_EQ(authentication(), "locked");
}

}  // namespace
}  // namespace vorlind
