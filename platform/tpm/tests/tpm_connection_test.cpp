// A TPM connection is the program's alone: a program it starts while the
// connection is open does not inherit it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/tpm/esys_support.h"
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

}  // namespace
}  // namespace vorlind::platform::esys
