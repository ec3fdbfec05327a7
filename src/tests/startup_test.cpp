// Start-up on a real swtpm: the refused software store, the TPM that is not
// there, a "keys.json" that is not a regular file, and the state a good
// start-up hands to the application.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <optional>

#include "platform/pipe/agent_socket.h"
#include "shell/startup.h"
#include "tests/support/files.h"
#include "tests/support/soft_key_store.h"
#include "tests/support/swtpm.h"

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;
using vorlind::testing::folder_snapshot;

// The message part of every key-store failure; line() appends ": " and the underlying error, as
// FatalReport{"failed to open activity log", "X"} shows at the end of this file.
const std::string kKeyStoreMessage =
    "failed to open key store (TPM 2.0 or Secure Enclave unavailable; on Linux check /dev/tpmrm0; unsigned macOS: "
    "VORLIND_SOFT_STORE=1)";

class StartupTest : public vorlind::testing::SwtpmTest {
 protected:
  // The default data folder is derived from the fixture's isolated home, so no test touches the
  // real user's folders.
  fs::path data_folder() { return home().data_home() / "Vorlind"; }
  fs::path metadata() { return data_folder() / "keys.json"; }

  vorlind::testing::ScopedEnv env_;
};

TEST_F(StartupTest, OnlyTheExactValueOneRefusesTheSoftwareStore) {
  // Sets the variable, or removes it when the value is empty, then starts up. It returns nothing
  // on success and the full error line on failure.
  auto refused = [&](const std::optional<std::string>& value) {
    if (value) env_.set("VORLIND_SOFT_STORE", *value);
    else env_.unset("VORLIND_SOFT_STORE");
    auto started = start_up();
    return started ? std::optional<std::string>() : std::optional<std::string>(started.error().line());
  };
  // "1" is refused before the store opens; the error text names the variable.
  EXPECT_EQ(refused("1"),
            kKeyStoreMessage + ": Other(\"VORLIND_SOFT_STORE is disabled in production builds\")");
  // Empty, "0", "true", padded and zero-prefixed values all count as not set, so start-up goes on
  // to the swtpm and succeeds.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("0"), std::optional<std::string>("true"),
                                           std::optional<std::string>("1 "), std::optional<std::string>(" 1"),
                                           std::optional<std::string>("01")}) {
    // value_or supplies a readable label for the unset case in the failure message.
    EXPECT_EQ(refused(value), std::nullopt) << "value '" << value.value_or("<unset>") << "'";
  }
}

TEST_F(StartupTest, ARefusedSoftwareStoreTouchesNothing) {
  env_.set("VORLIND_SOFT_STORE", "1");
  // The refusal must come before any side effect: no data folder is created and no transient
  // object is left loaded in the TPM.
  ASSERT_FALSE(start_up());
  EXPECT_FALSE(fs::exists(data_folder()));
  EXPECT_EQ(tpm().transient_handles().size(), 0u);
}

TEST_F(StartupTest, NoReachableTpmEndsWithTheProvidersError) {
  // A port nobody listens on: the provider cannot be opened.
  env_.set("VORLIND_TCTI", "swtpm:host=127.0.0.1,port=1");
  auto started = start_up();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kKeyStoreMessage);
  // rfind with position 0 is a prefix check, so only the fixed start of the provider's error is
  // pinned and its trailing detail can vary.
  EXPECT_EQ(started.error().error.rfind(
                "Crypto(\"open Platform Crypto Provider (is TPM 2.0 present & enabled?): ", 0),
            0u)
      << started.error().error;
  // A failed open leaves no metadata file behind.
  EXPECT_FALSE(fs::exists(metadata()));
}

TEST_F(StartupTest, AMetadataPathThatIsNotARegularFileIsRefusedAndLeftAlone) {
  struct Case {
    std::string kind;
    std::function<void(const fs::path&)> make;
  };
  // A symbolic link is refused even when it points at a regular file, so the check looks at the
  // path itself and does not follow links.
  const std::vector<Case> cases{
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"symbolic link to a regular file",
       [](const fs::path& p) {
         std::ofstream(p.parent_path() / "elsewhere.json") << "{}";
         fs::create_symlink(p.parent_path() / "elsewhere.json", p);
       }},
      {"dangling symbolic link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "missing", p); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"socket",
       [](const fs::path& p) {
         // Binding creates a socket file at the path, and that file stays after close. This works
         // only if the path fits in sun_path, since snprintf would cut it short.
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << p;
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder so the kinds do not interfere with one another.
    fs::remove_all(data_folder());
    fs::create_directories(data_folder());
    c.make(metadata());
    // The snapshot proves the refusal neither removes, replaces nor adds anything in the folder.
    auto before = folder_snapshot(data_folder());

    auto started = start_up();
    ASSERT_FALSE(started) << c.kind;
    EXPECT_EQ(started.error().line(),
              kKeyStoreMessage + ": Other(\"refusing non-regular metadata file " + metadata().string() + "\")")
        << c.kind;
    EXPECT_EQ(folder_snapshot(data_folder()), before) << c.kind;
  }
}

TEST_F(StartupTest, AGoodStartHandsOverTheSharedState) {
  auto started = start_up();
  ASSERT_TRUE(started) << started.error().line();
  // start_up yields a pointer to the shared state, hence the double dereference.
  const AppState& state = **started;

  // The default socket path resolves to runtime_dir/vorlind/agent.sock of the isolated home.
  EXPECT_EQ(state.pipe_name, platform::default_agent_socket_path());
  EXPECT_EQ(state.pipe_name, (home().runtime_dir() / "vorlind" / "agent.sock").string());
  {
    // The status is read under its own mutex, as other code would; a fresh start reports the error
    // state "starting".
    std::lock_guard lock(state.current_status->mutex);
    EXPECT_EQ(state.current_status->status, AgentStatus::error("starting"));
  }
  EXPECT_EQ(state.activity_log->activity_path, data_folder() / "activity.jsonl");
  EXPECT_EQ(state.activity_log->connections_path, data_folder() / "connections.jsonl");
  // Constructing the log records only the two paths; files appear on the first write.
  EXPECT_FALSE(fs::exists(state.activity_log->activity_path)) << "creating the log touches no file";
  EXPECT_TRUE(state.pin_prompts->entries.empty());
  EXPECT_TRUE(state.presence_prompts->entries.empty());
  EXPECT_FALSE(state.policy_lock->poisoned);
  // No metadata yet: the store is open, with nothing to list.
  auto keys = state.key_store->list_keys();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  // The first prompt id is 1.
  EXPECT_EQ(state.prompt_ids->next(), 1u);
  EXPECT_EQ(state.prompt_ids->next(), 2u);
}

// A given key store, data folder and socket path are used as they are: the
// environment's software-store request, the TPM and the user's folders are
// left alone.
TEST_F(StartupTest, GivenSeamsReplaceTheUsersStoreFolderAndSocket) {
  // Both variables would make a default start fail, so success here shows that the seams bypass
  // the environment and the TPM.
  env_.set("VORLIND_SOFT_STORE", "1");
  env_.set("VORLIND_TCTI", "swtpm:host=127.0.0.1,port=1");
  vorlind::testing::TempDir dir;
  StartUpSeams seams;
  seams.key_store = std::make_shared<vorlind::testing::SoftKeyStore>();
  seams.data_folder = dir.path() / "logs";
  seams.socket_path = (dir.path() / "agent.sock").string();

  auto started = start_up(seams);
  ASSERT_TRUE(started) << started.error().line();
  const AppState& state = **started;
  // The very same store object is handed over, not a copy.
  EXPECT_EQ(state.key_store, seams.key_store);
  EXPECT_EQ(state.pipe_name, *seams.socket_path);
  EXPECT_EQ(state.activity_log->activity_path, dir.path() / "logs" / "activity.jsonl");
  // The given data folder is created if it is missing.
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs"));
  EXPECT_FALSE(fs::exists(data_folder()));
  EXPECT_FALSE(fs::exists(home().runtime_dir() / "vorlind"));
}

TEST_F(StartupTest, AnExistingDataFolderIsNoError) {
  fs::create_directories(data_folder());
  EXPECT_TRUE(start_up());
}

// A session bus is missing exactly where GLib would look for one and find
// none: a named address (even an empty one) is used as it stands, else the
// bus under XDG_RUNTIME_DIR. Without a display nothing is said.
TEST(SessionBusTest, MissingOnlyWhereGLibWouldFindNone) {
  // One runtime folder contains a file named "bus" and the other does not, which covers both
  // outcomes of the fallback lookup.
  vorlind::testing::TempDir dir;
  const fs::path with_bus = dir.path() / "with-bus";
  const fs::path without_bus = dir.path() / "without-bus";
  fs::create_directories(with_bus);
  fs::create_directories(without_bus);
  std::ofstream(with_bus / "bus").close();
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    bool missing;
  };
  // A value of nothing means the variable is removed for that case.
  const std::optional<std::string> unset;
  const std::vector<Case> cases{
      {"X display, nothing named", {{"DISPLAY", ":7"}, {"DBUS_SESSION_BUS_ADDRESS", unset}, {"XDG_RUNTIME_DIR", unset}},
       true},
      {"Wayland display, no bus in the runtime folder",
       {{"DISPLAY", unset}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS", unset},
        {"XDG_RUNTIME_DIR", without_bus.string()}},
       true},
      {"the bus in the runtime folder",
       {{"DISPLAY", ":7"}, {"DBUS_SESSION_BUS_ADDRESS", unset}, {"XDG_RUNTIME_DIR", with_bus.string()}}, false},
      {"an address", {{"DISPLAY", ":7"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}}, false},
      {"an empty address", {{"DISPLAY", ":7"}, {"DBUS_SESSION_BUS_ADDRESS", ""}}, false},
      {"no display",
       {{"DISPLAY", unset}, {"WAYLAND_DISPLAY", unset}, {"DBUS_SESSION_BUS_ADDRESS", unset}, {"XDG_RUNTIME_DIR", unset}},
       false},
  };
  for (const auto& c : cases) {
    // A fresh ScopedEnv per case; WAYLAND_DISPLAY is removed first so only the cases that name it
    // have a Wayland display.
    vorlind::testing::ScopedEnv env;
    env.unset("WAYLAND_DISPLAY");
    for (const auto& [name, value] : c.env) {
      if (value) env.set(name, *value);
      else env.unset(name);
    }
    // A returned value means the bus is reported missing.
    EXPECT_EQ(missing_session_bus().has_value(), c.missing) << c.name;
  }
}

TEST(FatalReportTest, ErrorsShowTheirKindCodeAndText) {
  // OS errors are shown with their errno value, kind name and system text, e.g. EACCES as code 13,
  // PermissionDenied.
  EXPECT_EQ(debug_os_error(EACCES), "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
  EXPECT_EQ(debug_os_error(ENOENT), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(debug_custom_error("Other", "no data dir"), "Custom { kind: Other, error: \"no data dir\" }");
  // Framework errors are quoted, with any inner quotes escaped.
  EXPECT_EQ(debug_framework_error("failed to initialize GTK (no display \"x\")"),
            "\"failed to initialize GTK (no display \\\"x\\\")\"");
  EXPECT_EQ((FatalReport{"failed to open activity log", "X"}).line(), "failed to open activity log: X");
}

}  // namespace
}  // namespace vorlind::shell
