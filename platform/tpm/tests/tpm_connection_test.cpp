// A TPM connection is the program's alone: a program it starts while the
// connection is open does not inherit it. When no TPM of the machine
// answers, the user is told why and what to do.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/tpm/esys_support.h"
#include "tests/support/files.h"
#include "tests/support/forked_child.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace vorlind::platform::esys {
namespace {

namespace fs = std::filesystem;

// The device TCTI opens its device read-write and non-blocking without
// close-on-exec. A FIFO stands in for the device: it opens the same way and
// answers the TCTI's probe at start (with the probe's own bytes).
TEST(TpmConnectionTest, TheDeviceIsNotInheritedByChildPrograms) {
  testing::TempDir dir;
  const fs::path device = dir.path() / "tpm";
  ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
  auto connection = Connection::open("device:" + device.string());
  ASSERT_TRUE(connection) << connection.error().message;

  int opened = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != device) continue;
    ++opened;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(opened, 1);
}

// Only what answered counts as the machine's TPM: a device (here the FIFO
// that answers like one) is, a simulator never is (see the key storage test).
TEST(TpmConnectionTest, ADeviceThatAnsweredIsTheMachinesTpm) {
  testing::TempDir dir;
  const fs::path device = dir.path() / "tpm";
  ASSERT_EQ(::mkfifo(device.c_str(), 0600), 0);
  TctiChooser chooser({{"libtss2-tcti-device.so.0", device.string()}});
  EXPECT_FALSE(chooser.answered());
  TSS2_TCTI_CONTEXT* context = nullptr;
  ASSERT_EQ(chooser.initialise(&context), TSS2_RC_SUCCESS);
  Tss2_TctiLdr_Finalize(&context);
  ASSERT_TRUE(chooser.answered());
  EXPECT_TRUE(is_machine_tpm(*chooser.answered()));
}

// Why no candidate answered, as the user who met it reads it. Run as a
// second user: root opens any file, so only someone else meets a device
// that refuses them.
TEST(TpmConnectionTest, WhenNothingAnswersTheUserIsToldWhyAndWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a second user";
  const testing::OtherUser user = testing::ensure_other_user();
  ASSERT_FALSE(::testing::Test::HasFailure());
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path missing = dir.path() / "tpmrm0-missing";
  const fs::path root_only = dir.path() / "tpmrm0-root-only";
  std::ofstream(root_only).close();
  fs::permissions(root_only, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = dir.path() / "tpmrm0-folder";
  fs::create_directory(folder);
  const fs::path answer = dir.path() / "answer";
  std::ofstream(answer).close();
  ASSERT_EQ(::chown(answer.c_str(), user.uid, user.gid), 0);

  const std::string simulator =
      "to try Vorlind without it, start it with scripts/run, which starts a private simulated TPM";
  const std::string no_device = "this machine shows no TPM device (is TPM 2.0 enabled in the firmware?); ";
  const std::string tss_group =
      "to use this machine's TPM, this user needs the tss group (sudo usermod -aG tss $USER, then log in again); ";
  auto device = [](const fs::path& path) { return TctiCandidate{"libtss2-tcti-device.so.0", path.string()}; };
  struct Case {
    std::string name;
    std::vector<TctiCandidate> candidates;
    std::string text;
  };
  const std::vector<Case> cases{
      {"no device", {device(missing)},
       "no TPM of this machine answered (" + missing.string() + ": No such file or directory): " + no_device +
           simulator},
      {"a device this user may not open", {device(root_only), device(missing)},
       "no TPM of this machine answered (" + root_only.string() + ": Permission denied; " + missing.string() +
           ": No such file or directory): " + tss_group + simulator},
      {"no device there", {device(folder)},
       "no TPM of this machine answered (" + folder.string() + ": Is a directory): " + simulator},
      {"a module not installed", {{"libtss2-tcti-vorlind-absent.so.0", ""}, device(missing)},
       "no TPM of this machine answered (vorlind-absent: not installed; " + missing.string() +
           ": No such file or directory): " + no_device + simulator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = testing::run_forked([&] {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
          ::setresuid(user.uid, user.uid, user.uid) != 0) {
        return 3;
      }
      TctiChooser chooser(c.candidates);
      TSS2_TCTI_CONTEXT* context = nullptr;
      std::vector<TctiRefusal> refusals;
      if (chooser.initialise(&context, &refusals) != TSS2_TCTI_RC_IO_ERROR) return 4;
      std::ofstream(answer, std::ios::trunc) << no_machine_tpm_text(refusals);
      return 0;
    });
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(testing::read_file(answer), c.text);
  }
}

}  // namespace
}  // namespace vorlind::platform::esys
