// create_key up to the store call: the algorithm map, host normalization, the
// strict-mode known_hosts steps with their error order and the folder picker,
// against a recording store double and a scripted picker; the names ssh gives
// hosts come from the real ssh with a ~/.ssh/config of the test.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "shell/commands.h"
#include "shell/host_key_pinning.h"
#include "src/tests/recording_key_store.h"
#include "src/tests/scripted_picker_app.h"
#include "tests/support/temp_dir.h"

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using testing::RecordingKeyStore;
using testing::ScriptedPickerApp;

// Two ed25519 host keys as they stand in a known_hosts file, with the
// fingerprints `ssh-keygen -lf` prints for them.
const std::string kAdvice =
    "give the server a name of its own in ~/.ssh/config (Host NAME, HostName, Port and HostKeyAlias NAME), "
    "connect once with ssh NAME so known_hosts records its key under NAME, and type NAME as the host";
// The default refusal text ends with this suffix, so the whole expected string is `"... were found
// in " + path + kConnectOnce`, as `no_keys_default` builds it below. Because kAdvice is embedded
// in parentheses, any change to either text breaks every comparison that uses it.
const std::string kConnectOnce =
    "; connect once to record the host key, then retry (for a server on a port other than 22, " + kAdvice + ")";
// Used only as the key field of known_hosts lines. The checks need no more than a supported
// ed25519 key that differs from kKeyB.
constexpr char kKeyA[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAMXsQlj2ID28YJPCRTK9kRTlz7/JAEKnlxHhkbaMlOe";
constexpr char kKeyB[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGsWxzvzuPK10Kv9ly9PlqtTi1+V8Vuw+WtaAXlaMRCA";

// Drops the root override of file permissions for the calling thread while it
// lives, so a file with mode 000 is refused as it would be for a normal user.
class WithoutPermissionOverride {
 public:
  // Reads the thread's capability sets and clears two bits in the effective set only. The
  // permitted set still holds them, which is what lets the destructor's capset raise them again.
  WithoutPermissionOverride() {
    // Version 3 makes the kernel read and write an array of two data structs, one for capabilities
    // 0–31 and one for 32–63. That is why saved_ and lowered each have two elements.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    syscall(SYS_capget, &header_, saved_);
    // A copy is changed, so saved_ keeps the original sets intact for the destructor.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capability numbers are below 32, so both bits live in word 0 and word 1 is left
    // untouched.
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    lowered[0].effective &= ~mask;
    // Capability sets belong to a thread. Only the thread that builds this object loses the
    // override, and that is the thread running the checks.
    syscall(SYS_capset, &header_, lowered);
  }
  // Restores the saved sets. The object must be destroyed on the thread that built it, because
  // capset acts on the caller.
  ~WithoutPermissionOverride() { syscall(SYS_capset, &header_, saved_); }

 private:
  // Zero-initialised, so the pid field is 0, which the calls treat as the calling thread.
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

// Each test gets an isolated home containing an empty .ssh folder and a recording store wired into
// the state. run builds a new picker app on every call, so picks() reports only the last call.
class CreateKeyTest : public ::testing::Test {
 protected:
  // Any case that swaps in a fresh store_ must also reassign state_->key_store, as the loops below
  // do. Otherwise create_key keeps talking to the old store and calls().empty() proves nothing.
  void SetUp() override {
    state_->key_store = store_;
    fs::create_directories(ssh_folder());
  }

  // Files under ssh_folder() are what the code reads by default. Side files such as "asked" and
  // "picked" live under home_.root() instead, outside that home.
  fs::path ssh_folder() const { return home_.home() / ".ssh"; }
  fs::path known_hosts() const { return ssh_folder() / "known_hosts"; }
  // The write truncates, and binary mode keeps bytes like \xff exactly as given, which the
  // non-UTF-8 case needs.
  static void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The defaults carry a name padded with spaces, a PIN and a policy PIN. The advisory test checks
  // that the store receives the name untrimmed, and strict callers reset policy_pin to see which
  // refusal comes first.
  static CreateKeyArgs args(std::vector<std::string> hosts = {}, bool strict = false) {
    CreateKeyArgs a;
    a.name = "  laptop ";
    a.require_hello = false;
    a.require_pin = true;
    a.pin = SecretBuffer(std::string_view("1234"));
    a.hosts = std::move(hosts);
    if (strict) a.strict_destination = true;
    a.policy_pin = SecretBuffer(std::string_view("policy-pin-1"));
    return a;
  }

  // The scripted answer is what the folder picker returns; std::nullopt plays a cancelled pick.
  CommandResult run(CreateKeyArgs a, std::optional<fs::path> picker_answer = std::nullopt) {
    app_ = std::make_shared<ScriptedPickerApp>(std::move(picker_answer));
    return create_key(CommandContext{app_, state_}, std::move(a));
  }
  // gtest evaluates the streamed message only when the expectation fails, so value() is called
  // only on an unexpected success. Returning "" then also makes the caller's EXPECT_EQ fail.
  std::string refused(CreateKeyArgs a, std::optional<fs::path> picker_answer = std::nullopt) {
    auto result = run(std::move(a), std::move(picker_answer));
    EXPECT_FALSE(result) << result.value().dump();
    return result ? "" : result.error();
  }

  // app_ stays null until the first run, so picks() may be read only after run.
  vorlind::testing::IsolatedHome home_;
  std::shared_ptr<RecordingKeyStore> store_ = std::make_shared<RecordingKeyStore>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<ScriptedPickerApp> app_;
};

// An absent name and an empty one both give Unspecified. Every other accepted name must match
// exactly, with no case folding and no trimming.
TEST_F(CreateKeyTest, AlgorithmNamesMapExactly) {
  const std::vector<std::pair<std::optional<std::string>, KeyAlgorithm>> table = {
      {std::nullopt, KeyAlgorithm::Unspecified},
      {"", KeyAlgorithm::Unspecified},
      {"ecdsa-p256", KeyAlgorithm::EcdsaP256},
      {"ed25519", KeyAlgorithm::Ed25519},
      {"rsa-2048", KeyAlgorithm::Rsa2048},
  };
  // All rows share one store, and created_request is overwritten on each run, so each check sees
  // only that row's request.
  for (const auto& [name, code] : table) {
    auto a = args();
    a.algorithm = name;
    ASSERT_TRUE(run(std::move(a)));
    ASSERT_TRUE(store_->created_request);
    EXPECT_EQ(store_->created_request->algorithm, code) << name.value_or("(absent)");
  }
  // A fresh store for each unknown name lets calls().empty() prove that the refusal came before
  // any store call.
  for (const char* unknown : {"ECDSA-P256", "ecdsa", "ed25519 "}) {
    store_ = std::make_shared<RecordingKeyStore>();
    state_->key_store = store_;
    auto a = args();
    a.algorithm = unknown;
    EXPECT_EQ(refused(std::move(a)), std::string("unknown algorithm \"") + unknown + "\"");
    EXPECT_TRUE(store_->calls().empty());
  }
}

// With HOME unset and the .ssh folder mode 000, any attempt to find or read known_hosts would
// fail. Success therefore shows that an advisory key reads nothing.
TEST_F(CreateKeyTest, AdvisoryKeyStoresNormalizedHostsAndReadsNothing) {
  vorlind::testing::ScopedEnv env;
  env.unset("HOME");
  fs::permissions(ssh_folder(), fs::perms::none);  // would fail any read
  auto a = args({" github.com ", "*", "github.com", ""});
  ASSERT_TRUE(run(std::move(a)));
  // Gives the owner access again once the call has returned.
  fs::permissions(ssh_folder(), fs::perms::owner_all);
  const CreateKeyRequest& request = *store_->created_request;
  // Worked through: " github.com " is trimmed, "*" and "" are dropped, and the second "github.com"
  // is a duplicate. That leaves one host.
  EXPECT_EQ(request.hosts, (std::vector<std::string>{"github.com"}));
  EXPECT_TRUE(request.pinned_host_keys.empty());
  EXPECT_FALSE(request.strict_destination);
  EXPECT_TRUE(app_->picks().empty());
  // The request carries the flags unchanged, a copy of the PIN, and the name untrimmed.
  EXPECT_FALSE(request.require_hello);
  EXPECT_TRUE(request.require_pin);
  ASSERT_TRUE(request.pin);
  EXPECT_EQ(request.pin->view(), "1234");
  EXPECT_EQ(store_->created_name, "  laptop ");
  EXPECT_EQ(store_->unlocked_with, "policy-pin-1");
}

// policy_pin is reset in every case, yet each expected text is a known_hosts error. This shows
// those checks run before the PIN check, and before any store or picker call.
TEST_F(CreateKeyTest, StrictFailuresAheadOfTheStoreInTheirOrder) {
  const std::string no_keys_default = "no supported host keys for github.com, gitlab.com were found in " +
                                      known_hosts().string() + kConnectOnce;
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::function<void()> prepare;
    std::string text;
  };
  // After trimming, hosts of only spaces count as none. A missing file, a file with no matching
  // host and one with only an RSA key all give the same default text. A file that is not UTF-8, or
  // a directory in the file's place, gives a read error carrying the OS message.
  const std::vector<Case> cases = {
      {"only empty hosts", {" ", ""}, [] {}, "strict destination enforcement requires at least one host"},
      // `ssh -p 2222 127.0.0.1` records the server as [127.0.0.1]:2222:
      // connecting again would never help, so the text says what does.
      {"only a [host]:port line for the host", {"127.0.0.1"},
       [&] { write(known_hosts(), std::string("[127.0.0.1]:2222,[localhost]:2222 ") + kKeyA + "\n"); },
       "no supported host keys for 127.0.0.1 were found in " + known_hosts().string() +
           "; it lists 127.0.0.1 only as [127.0.0.1]:2222, a server on another port, which a key cannot name: " +
           kAdvice},
      {"no known_hosts file", {"github.com", "gitlab.com"}, [] {}, no_keys_default},
      {"no matching host", {"github.com", "gitlab.com"},
       [&] { write(known_hosts(), std::string("example.org ") + kKeyA + "\n"); }, no_keys_default},
      {"only an RSA key for the host", {"github.com", "gitlab.com"},
       [&] { write(known_hosts(), "github.com ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7\n"); }, no_keys_default},
      {"not UTF-8", {"github.com"}, [&] { write(known_hosts(), "github.com \xff\xfe\n"); },
       "read " + known_hosts().string() + ": stream did not contain valid UTF-8"},
      {"a folder in its place", {"github.com"}, [&] { fs::create_directory(known_hosts()); },
       "read " + known_hosts().string() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears whatever the previous case left, including the folder made in the
    // known_hosts place, before prepare builds the next state.
    fs::remove_all(known_hosts());
    c.prepare();
    // No policy PIN: its absence is reported only after the known_hosts steps.
    auto a = args(c.hosts, true);
    a.policy_pin.reset();
    EXPECT_EQ(refused(std::move(a)), c.text);
    EXPECT_TRUE(store_->calls().empty());
    EXPECT_TRUE(app_->picks().empty());
  }
}

// A typed host no key can use is refused by name, in both modes, before
// known_hosts is read or the store is asked: never dropped, which would
// leave an advisory key for "all hosts" or a strict one with none.
TEST_F(CreateKeyTest, UnusableTypedHostsAreRefusedByName) {
  const std::string port_text = "host \"[127.0.0.1]:2222\" names a server on port 2222, and a key can only name a "
                                "host without a port: " + kAdvice;
  const std::string chars = " cannot be used: a host holds only ASCII letters, digits and the characters * ? . - _";
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    bool strict;
    std::string text;
  };
  // One bad host refuses the whole call even next to a good one. A lone "*" is refused only for a
  // strict key; the advisory test above shows it silently dropped. For the 254-byte host, the text
  // quotes the first 32 bytes followed by U+2026 and gives the length.
  const std::vector<Case> cases = {
      {"[host]:port, strict", {"[127.0.0.1]:2222"}, true, port_text},
      {"[host]:port, advisory", {"github.com", " [127.0.0.1]:2222 "}, false, port_text},
      {"host:port", {"git.example.com:22"}, false,
       "host \"git.example.com:22\" names a server on port 22, and a key can only name a host without a port: " +
           kAdvice},
      {"IPv6 with a port", {"[::1]:2200"}, true,
       "host \"[::1]:2200\" names a server on port 2200, and a key can only name a host without a port: " + kAdvice},
      {"a user in front", {"git@github.com"}, false, "host \"git@github.com\"" + chars},
      {"a bare IPv6 address", {"::1"}, true, "host \"::1\"" + chars},
      {"a bracket without a port", {"[127.0.0.1]"}, false, "host \"[127.0.0.1]\"" + chars},
      {"not ASCII", {"h\xc3\xa9.example"}, false, "host \"h\xc3\xa9.example\"" + chars},
      {"over 253 bytes", {std::string(254, 'h')}, true,
       "host \"" + std::string(32, 'h') + "\u2026\" is 254 bytes long; a host name has at most 253"},
      {"a lone * for a strict key", {"*"}, true,
       "host \"*\" matches every server, and a strict key signs only for the servers it names: name them"},
  };
  // github.com has a key here, so strict cases are refused by the host check itself, not by a
  // missing key.
  write(known_hosts(), std::string("github.com ") + kKeyA + "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<RecordingKeyStore>();
    state_->key_store = store_;
    EXPECT_EQ(refused(args(c.hosts, c.strict)), c.text);
    EXPECT_TRUE(store_->calls().empty());
    EXPECT_TRUE(app_->picks().empty());
  }
}

// A strict key is made only when known_hosts lists a key for every one of its
// hosts; for those it does not list, the text names them and says which name
// ssh records each under, as the real `ssh -G` answers with a real
// ~/.ssh/config. ssh is asked only about hosts without a key: every name it
// is asked about is logged by the configuration itself.
TEST_F(CreateKeyTest, AStrictKeyNeedsAKeyForEveryHostAndIsToldTheNameSshRecords) {
  // The Match exec line appends %n, the host name as given to ssh, to this file each time ssh
  // evaluates the config. The file thus logs every name the code asks ssh about.
  const fs::path asked = home_.root() / "asked";
  // Each Host block produces a different advice branch: HostName listed or not, HostKeyAlias
  // listed or not, a Port, a HostName no key can name, and an alias no key can name.
  write(ssh_folder() / "config", "Match exec \"echo %n >> " + asked.string() + "\"\n"
                                 "Host box Upper\n  HostName 127.0.0.55\n"
                                 "Host far\n  HostName 127.0.0.56\n"
                                 "Host aliased\n  HostName 127.0.0.57\n  Port 2222\n  HostKeyAlias aliasbox\n"
                                 "Host newalias\n  HostName 127.0.0.58\n  HostKeyAlias FreshAlias\n"
                                 "Host ported\n  Port 2200\n"
                                 "Host v6\n  HostName ::1\n"
                                 "Host odd\n  HostKeyAlias fe80::1\n");
  write(known_hosts(), std::string("github.com ") + kKeyA + "\n127.0.0.55 " + kKeyB + "\naliasbox " + kKeyB + "\n");
  const std::string in = " were found in " + known_hosts().string() + "; ";
  const std::string connect_once =
      "connect once to record the host key, then retry (for a server on a port other than 22, " + kAdvice + ")";
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::string text;  // empty: made
    std::vector<std::string> asked;
  };
  // ssh is never asked about a host known_hosts already lists, about a pattern, or about a name
  // starting with '-'. So in "several", only box and plain.example appear in `asked`, while -x
  // joins plain.example under the shared connect-once advice after "; for ".
  const std::vector<Case> cases = {
      {"every host listed", {"github.com", "127.0.0.55", "aliasbox"}, "", {}},
      {"one host of two without a key", {"github.com", "gitlab.com"},
       "no supported host keys for gitlab.com" + in + connect_once, {"gitlab.com"}},
      {"an alias whose HostName is listed", {"box"},
       "no supported host keys for box" + in +
           "ssh connects to box as 127.0.0.55 and records its key under 127.0.0.55, never under box, and known_hosts "
           "lists it: type 127.0.0.55 as the host, or add \"HostKeyAlias box\" under \"Host box\" in ~/.ssh/config, "
           "connect once with ssh box, then retry",
       {"box"}},
      {"an alias whose HostName is not listed", {"far"},
       "no supported host keys for far" + in +
           "ssh connects to far as 127.0.0.56 and records its key under 127.0.0.56, never under far: connect once "
           "with ssh far, then type 127.0.0.56 as the host, or add \"HostKeyAlias far\" under \"Host far\" in "
           "~/.ssh/config, connect once with ssh far, then retry",
       {"far"}},
      {"a HostKeyAlias that is listed", {"aliased"},
       "no supported host keys for aliased" + in +
           "ssh records the key of aliased under aliasbox, its HostKeyAlias, and known_hosts lists it: type aliasbox "
           "as the host",
       {"aliased"}},
      {"a HostKeyAlias not yet listed, in lower case", {"newalias"},
       "no supported host keys for newalias" + in +
           "ssh records the key of newalias under freshalias, its HostKeyAlias: connect once with ssh newalias, then "
           "type freshalias as the host",
       {"newalias"}},
      {"a Port without an alias", {"ported"},
       "no supported host keys for ported" + in +
           "ssh connects to ported on port 2200 and records its key as [ported]:2200, which no key can name: add "
           "\"HostKeyAlias ported\" under \"Host ported\" in ~/.ssh/config, connect once with ssh ported, then retry",
       {"ported"}},
      {"a HostName no key can name", {"v6"},
       "no supported host keys for v6" + in +
           "ssh connects to v6 as ::1 and records its key under ::1, which no key can name: add \"HostKeyAlias v6\" "
           "under \"Host v6\" in ~/.ssh/config, connect once with ssh v6, then retry",
       {"v6"}},
      {"a HostKeyAlias no key can name", {"odd"},
       "no supported host keys for odd" + in +
           "ssh records the key of odd under fe80::1, its HostKeyAlias, which no key can name: use \"HostKeyAlias "
           "odd\" instead, connect once with ssh odd, then retry",
       {"odd"}},
      {"capitals: ssh records the name in lower case", {"GitHub.com"},
       "no supported host keys for GitHub.com" + in +
           "ssh connects to GitHub.com as github.com and records its key under github.com, never under GitHub.com, "
           "and known_hosts lists it: type github.com as the host",
       {"GitHub.com"}},
      {"an alias with capitals", {"Upper"},
       "no supported host keys for Upper" + in +
           "ssh connects to Upper as 127.0.0.55 and records its key under 127.0.0.55, never under Upper, and "
           "known_hosts lists it: type 127.0.0.55 as the host, or add \"HostKeyAlias upper\" under \"Host Upper\" in "
           "~/.ssh/config, connect once with ssh Upper, then type upper as the host",
       {"Upper"}},
      {"a pattern", {"github.com", "*.example"},
       "no supported host keys for *.example" + in +
           "*.example is a pattern, and ssh records each server's key under the server's own name: type the names of "
           "the servers",
       {}},
      {"a name that could be read as an option is never passed", {"-oHostName"},
       "no supported host keys for -oHostName" + in + connect_once, {}},
      {"several, each with its own advice", {"box", "github.com", "plain.example", "-x"},
       "no supported host keys for box, plain.example, -x" + in +
           "ssh connects to box as 127.0.0.55 and records its key under 127.0.0.55, never under box, and known_hosts "
           "lists it: type 127.0.0.55 as the host, or add \"HostKeyAlias box\" under \"Host box\" in ~/.ssh/config, "
           "connect once with ssh box, then retry; for plain.example, -x, " + connect_once,
       {"box", "plain.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(asked);
    store_ = std::make_shared<RecordingKeyStore>();
    state_->key_store = store_;
    auto result = run(args(c.hosts, true));
    if (c.text.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(store_->created_request->pinned_host_keys.size(), 2u);
    } else {
      ASSERT_FALSE(result) << result.value().dump();
      EXPECT_EQ(result.error(), c.text);
      EXPECT_TRUE(store_->calls().empty());
    }
    // ssh may evaluate the Match line more than once per name, so names are deduplicated while
    // keeping the order of first appearance.
    std::vector<std::string> asked_names;
    std::istringstream lines(fs::exists(asked) ? read_text(asked) : "");
    for (std::string line; std::getline(lines, line);) {
      if (std::find(asked_names.begin(), asked_names.end(), line) == asked_names.end()) asked_names.push_back(line);
    }
    EXPECT_EQ(asked_names, c.asked);
  }
}

// When ssh cannot answer, the text still holds: connect once, and a note that
// a HostName or HostKeyAlias changes the name, with what went wrong.
TEST_F(CreateKeyTest, WhenSshCannotAnswerTheAdviceSaysWhatItCouldNotCheck) {
  write(ssh_folder() / "config", "Host box\n  HostName 127.0.0.55\n  NoSuchOption yes\n");
  write(known_hosts(), std::string("github.com ") + kKeyA + "\n");
  // github.com is listed, so only box and other lack keys. The closing note names both of them but
  // quotes the failure of the command run for box.
  const std::string text = refused(args({"box", "github.com", "other"}, true));
  EXPECT_EQ(text, "no supported host keys for box, other were found in " + known_hosts().string() +
                      "; connect once to record the host key, then retry (for a server on a port other than 22, " + kAdvice + "); ssh could not be asked which name known_hosts records for "
                      "box, other (/usr/bin/ssh -G box failed with status 255: " +
                      (ssh_folder() / "config").string() +
                      ": line 3: Bad configuration option: nosuchoption): if your ssh configuration gives it a "
                      "HostName or HostKeyAlias, type that name instead");
  EXPECT_TRUE(store_->calls().empty());
}

// The host list repeats kKeyB for github.com on two lines and for gitlab.com once. The pinned list
// holds each fingerprint once, in byte order, so "SHA256:C…" sorts before "SHA256:r…".
TEST_F(CreateKeyTest, StrictKeyPinsTheSortedFingerprintsOfItsHosts) {
  write(known_hosts(), std::string("github.com,gitlab.com ") + kKeyB + "\n" + "gitlab.com " + kKeyA + "\n" +
                           "github.com " + kKeyB + "\n");
  auto a = args({"github.com", "gitlab.com"}, true);
  ASSERT_TRUE(run(std::move(a)));
  const CreateKeyRequest& request = *store_->created_request;
  EXPECT_TRUE(request.strict_destination);
  EXPECT_EQ(request.pinned_host_keys, (std::vector<std::string>{"SHA256:C3XlLDpuOVcvJVbE/U2nIHUV9tN/danxpgPtb/UQWTo",
                                                                "SHA256:rURlxtA0lGkHYvKCowoQO2ce3TRNMdAVgvtUGZzFmYU"}));
  // Then a missing policy PIN is reported, and the store makes no key.
  store_ = std::make_shared<RecordingKeyStore>();
  state_->key_store = store_;
  auto without_pin = args({"github.com"}, true);
  without_pin.policy_pin.reset();
  EXPECT_EQ(refused(std::move(without_pin)), "this operation requires the global policy PIN");
  EXPECT_EQ(store_->calls(), (Calls{"lock_policy", "requires_policy_pin", "lock_policy"}));
}

// known_hosts is made unreadable, so the code asks for the folder through the picker once. A
// picked folder or file is then resolved to a known_hosts path and read.
TEST_F(CreateKeyTest, DeniedKnownHostsAsksForTheSshFolderOnce) {
  write(known_hosts(), std::string("github.com ") + kKeyA + "\n");
  fs::permissions(known_hosts(), fs::perms::none);
  const fs::path picked = home_.root() / "picked";
  fs::create_directories(picked);
  write(picked / "known_hosts", std::string("github.com ") + kKeyB + "\n");
  // A .ssh folder whose known_hosts is also mode 000, so the second read fails too and its error
  // is reported as is.
  const fs::path denied_picked = home_.root() / "denied";
  fs::create_directories(denied_picked / ".ssh");
  write(denied_picked / ".ssh" / "known_hosts", std::string("github.com ") + kKeyB + "\n");
  fs::permissions(denied_picked / ".ssh" / "known_hosts", fs::perms::none);

  struct Case {
    const char* name;
    std::optional<fs::path> answer;
    std::string text;  // empty: success
  };
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt,
       "could not read " + known_hosts().string() +
           ". If this is the App Store or TestFlight build, macOS blocks ~/.ssh until you select known_hosts (or "
           "the ~/.ssh folder) when asked"},
      {"a folder with a known_hosts", picked, ""},
      {"the file itself", picked / "known_hosts", ""},
      {"a .ssh folder whose file is denied too", denied_picked / ".ssh",
       "read " + (denied_picked / ".ssh" / "known_hosts").string() + ": Permission denied (os error 13)"},
      {"a folder with no known_hosts", home_.root() / "data",
       "no supported host keys for github.com were found in " + (home_.root() / "data" / "known_hosts").string() +
           kConnectOnce},
  };
  // Without this, a root run would read the mode-000 files and the picker would never be asked.
  WithoutPermissionOverride unprivileged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<RecordingKeyStore>();
    state_->key_store = store_;
    auto a = args({"github.com"}, true);
    a.policy_pin.reset();
    auto result = run(std::move(a), c.answer);
    const auto picks = app_->picks();
    // Exactly one pick in every case, including when the picked path fails as well, so the code
    // never asks again.
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].title, "Confirm your SSH folder (choose ~/.ssh) to pin host keys");
    EXPECT_EQ(picks[0].start, ssh_folder());
    // Reaching the missing-PIN refusal, with the store consulted, shows that the picked
    // known_hosts was read and its key accepted.
    if (c.text.empty()) {
      // The keys are read; only then is the missing policy PIN reported.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "this operation requires the global policy PIN");
      EXPECT_EQ(store_->calls(), (Calls{"lock_policy", "requires_policy_pin", "lock_policy"}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.text);
      EXPECT_TRUE(store_->calls().empty());
    }
  }
}

// An existing directory, or a path whose last part is .ssh (even if missing, with or without a
// trailing slash), gets known_hosts appended. Any other path, including the missing "a-file",
// comes back unchanged.
TEST(KnownHostsPathFor, NamesTheFileInsideAFolderAndIsIdempotent) {
  vorlind::testing::TempDir dir;
  fs::create_directories(dir.path() / "folder");
  const std::vector<std::pair<fs::path, fs::path>> table = {
      {dir.path() / "x" / "known_hosts", dir.path() / "x" / "known_hosts"},
      {dir.path() / "missing" / ".ssh", dir.path() / "missing" / ".ssh" / "known_hosts"},
      {dir.path() / "missing" / ".ssh/", dir.path() / "missing" / ".ssh/known_hosts"},
      {dir.path() / "folder", dir.path() / "folder" / "known_hosts"},
      {dir.path() / "a-file", dir.path() / "a-file"},
  };
  for (const auto& [given, expected] : table) {
    EXPECT_EQ(known_hosts_path_for(given), expected) << given;
    // Applying the function to its own result gives the same path, so it can safely be called on a
    // path it already returned.
    EXPECT_EQ(known_hosts_path_for(known_hosts_path_for(given)), expected) << given;
  }
}

}  // namespace
}  // namespace vorlind::shell
