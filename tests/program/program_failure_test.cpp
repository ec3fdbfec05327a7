// Start-up failures of the real program: each ends with exit code 101 and
// one report on standard error, before any window or tray icon exists, and
// leaves the user's files as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/program/program_session.h"
#include "tests/support/files.h"
#include "tests/support/other_user.h"

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKeyStoreMessage =
    "failed to open key store (TPM 2.0 or Secure Enclave unavailable; on Linux check /dev/tpmrm0; unsigned macOS: "
    "VORLIND_SOFT_STORE=1)";

// Start-up without a desktop: these failures come before the window.
class ProgramFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.ready()); }
  ProgramSession session_{ProgramSessionOptions{.desktop = false}};
};

TEST_F(ProgramFailureTest, TheSoftwareStoreIsRefused) {
  auto run = session_.run_to_end({{"VORLIND_SOFT_STORE", "1"}});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, program_start_lines() + kKeyStoreMessage +
                         ": Other(\"VORLIND_SOFT_STORE is disabled in production builds\")\n");
  EXPECT_FALSE(fs::exists(session_.data_folder()));
}

TEST_F(ProgramFailureTest, NoReachableTpmReportsTheProvidersError) {
  auto run = session_.run_to_end({{"VORLIND_TCTI", "swtpm:host=127.0.0.1,port=1"}});
  EXPECT_EQ(run.exit_code, 101);
  const std::string start = program_start_lines();
  ASSERT_EQ(run.err.substr(0, start.size()), start);
  const std::string report = run.err.substr(start.size());
  EXPECT_EQ(report.rfind(kKeyStoreMessage + ": Crypto(\"open Platform Crypto Provider (is TPM 2.0 present & "
                                            "enabled?): ",
                         0),
            0u)
      << run.err;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1) << run.err;
}

TEST_F(ProgramFailureTest, AMetadataFileThatIsNotARegularFileIsRefusedAndNothingIsWritten) {
  const fs::path metadata = session_.metadata_path();
  const fs::path folder = session_.data_folder();
  struct Case {
    std::string kind;
    std::function<void()> make;
  };
  const std::vector<Case> cases{
      {"directory", [&] { fs::create_directory(metadata); }},
      {"symbolic link to a regular file",
       [&] {
         std::ofstream(folder / "real.json") << "{\"keys\": []}";
         fs::create_symlink(folder / "real.json", metadata);
       }},
      // Read, a FIFO would block start-up for ever.
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(metadata.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.make();
    auto before = folder_snapshot(session_.home().root());

    auto run = session_.run_to_end({}, {}, 30s);
    EXPECT_EQ(run.exit_code, 101) << c.kind;
    EXPECT_EQ(run.err, program_start_lines() + kKeyStoreMessage + ": Other(\"refusing non-regular metadata file " +
                           metadata.string() + "\")\n")
        << c.kind;
    EXPECT_EQ(folder_snapshot(session_.home().root()), before) << c.kind;
  }
}

// Another writer (here the test harness serving the store) holds the store:
// the program does not open it beside that writer, and writes nothing.
TEST_F(ProgramFailureTest, AStoreInUseByAnotherWriterIsNotOpened) {
  ASSERT_FALSE(session_.harness({"set-policy-pin", "policy-pin-1"}).contains("error"));
  ProgramOptions options;
  options.env = session_.environment();
  const fs::path socket = session_.home().root() / "holder.sock";
  BackgroundProgram holder({vorlind_harness_program(), "serve", "--socket", socket.string(), "--events",
                            (session_.home().root() / "events.jsonl").string(), "--deny"},
                           options, session_.home().root() / "holder.err");
  ASSERT_TRUE(holder.read_line(60s)) << read_file(session_.home().root() / "holder.err");
  const auto before = folder_snapshot(session_.data_folder());

  auto run = session_.run_to_end({}, {}, 30s);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, program_start_lines() + kKeyStoreMessage + ": Other(\"the key store in " + session_.data_folder().string() +
                         " is in use by another process\")\n");
  EXPECT_EQ(folder_snapshot(session_.data_folder()), before);
}

// An I/O error at start-up shows its kind, code and text, the file it
// concerns and the step that met it (here a file where the vault's folder
// belongs).
TEST_F(ProgramFailureTest, AnIoErrorNamesItsKindAndFile) {
  ASSERT_FALSE(session_.harness({"set-policy-pin", "policy-pin-1"}).contains("error"));
  const fs::path vault = session_.home().state_home() / "io.vorlind.agent" / "credentials";
  fs::remove_all(vault);
  std::ofstream(vault) << "not a folder";

  auto run = session_.run_to_end({}, {}, 30s);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, program_start_lines() + kKeyStoreMessage + ": Io(Os { code: 20, kind: NotADirectory, message: \"Not a directory\", " +
                         "path: \"" + (vault / "io.vorlind.agent%2Fpolicy-pin-salt-v1").string() +
                         "\", operation: \"read policy PIN salt from Windows Credential Manager\" })\n");
}

// A damaged policy file (here emptied) never ends start-up: the store opens
// with the policy quarantined, and start-up goes on (without a display it
// ends only after the store opened).
TEST_F(ProgramFailureTest, ADamagedPolicyFileDoesNotEndStartUp) {
  ASSERT_FALSE(session_.harness({"set-policy-pin", "policy-pin-1"}).contains("error"));
  const fs::path vault = session_.home().state_home() / "io.vorlind.agent" / "credentials";
  const std::vector<fs::path> files = {vault / "io.vorlind.agent%2Fpolicy-pin-salt-v1",
                                       vault / "io.vorlind.agent%2Fpolicy-epoch-v3",
                                       session_.home().data_home() / "io.vorlind.agent" / "tpm-keys" /
                                           "vorlind-policy-v3"};
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const std::string whole = read_file(file);
    std::ofstream(file, std::ios::trunc);
    auto run = session_.run_to_end({}, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.err.rfind(program_start_lines() + "error while running Vorlind: ", 0), 0u) << run.err;
    const nlohmann::json state = session_.harness({"state"});
    EXPECT_NE(state.value("/state/policy/detail"_json_pointer, "").find(file.string()), std::string::npos)
        << state.dump();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole;
  }
}

TEST_F(ProgramFailureTest, NoDisplayEndsAfterTheStoreOpened) {
  auto run = session_.run_to_end({}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err.rfind(program_start_lines() + "error while running Vorlind: ", 0), 0u) << run.err;
  EXPECT_FALSE(session_.agent_answers()) << "the agent never starts";
}

// polkit approves root without asking: the program says so first when it
// runs as root, and says nothing of the kind as anyone else.
TEST_F(ProgramFailureTest, OnlyAProgramRunAsRootSaysThatThePresenceCheckProtectsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, and a second user to compare with";
  const std::string report = kKeyStoreMessage + ": Other(\"VORLIND_SOFT_STORE is disabled in production builds\")\n";
  auto as_root = session_.run_to_end({{"VORLIND_SOFT_STORE", "1"}});
  EXPECT_EQ(as_root.err, kRunningAsRootLine + report);

  OtherUser user = ensure_other_user();
  std::vector<std::string> argv = user.run_as();
  argv.push_back(vorlind_program());
  ProgramOptions options;
  options.env = session_.environment();
  options.env["VORLIND_SOFT_STORE"] = "1";
  auto as_user = run_program(argv, options);
  EXPECT_EQ(as_user.exit_code, 101);
  EXPECT_EQ(as_user.err, report);
}

// Values other than exactly "1" start the program normally.
TEST(ProgramSoftStoreValueTest, OtherValuesStartNormally) {
  ProgramSession session;
  ASSERT_TRUE(session.ready());
  for (const char* value : {"", "0", "true", "1 ", " 1"}) {
    EXPECT_TRUE(session.start({{"VORLIND_SOFT_STORE", value}})) << "'" << value << "': " << session.stderr_text();
    session.stop();
  }
}

}  // namespace
}  // namespace vorlind::testing
