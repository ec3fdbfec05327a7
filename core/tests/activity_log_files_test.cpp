// The log file set and its clearing.
#include <gtest/gtest.h>

#include <fstream>

#include "activity/log_files.h"
#include "tests/support/temp_dir.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;

// The set is the log path followed by generations 1 and 2. These are formed by setting the
// extension to jsonl and adding a number: "/d/log.txt" gives "/d/log.jsonl.1". A dot in a
// directory name or a leading dot is not treated as an extension.
TEST(LogFileSet, ReplacesTheExtension) {
  const struct {
    fs::path log;
    fs::path g1, g2;
  } cases[] = {
      {"/data/Vorlind/activity.jsonl", "/data/Vorlind/activity.jsonl.1", "/data/Vorlind/activity.jsonl.2"},
      {"/data/Vorlind/connections.jsonl", "/data/Vorlind/connections.jsonl.1", "/data/Vorlind/connections.jsonl.2"},
      {"/d/log", "/d/log.jsonl.1", "/d/log.jsonl.2"},
      {"/d/log.txt", "/d/log.jsonl.1", "/d/log.jsonl.2"},
      {"/d/.hidden", "/d/.hidden.jsonl.1", "/d/.hidden.jsonl.2"},
      {"/d.x/log", "/d.x/log.jsonl.1", "/d.x/log.jsonl.2"},
      {"a.b.jsonl", "a.b.jsonl.1", "a.b.jsonl.2"},
  };
  for (const auto& c : cases) {
    auto set = log_file_set(c.log);
    EXPECT_EQ(set[0], c.log);
    EXPECT_EQ(set[1], c.g1) << c.log;
    EXPECT_EQ(set[2], c.g2) << c.log;
  }
}

class ClearLogFiles : public ::testing::Test {
 protected:
  // Writes real content, so each file surely exists before clearing.
  fs::path file(const std::string& name) {
    fs::path p = dir_.path() / name;
    std::ofstream(p) << "{}\n";
    return p;
  }
  testing::TempDir dir_;
};

// The missing generation 1 is skipped, and another log's file in the same directory is kept.
TEST_F(ClearLogFiles, DeletesAllGenerationsAndSkipsMissingOnes) {
  const fs::path log = file("activity.jsonl");
  file("activity.jsonl.2");
  file("connections.jsonl");
  ASSERT_TRUE(clear_log_files(log));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(dir_.path() / "activity.jsonl.2"));
  EXPECT_TRUE(fs::exists(dir_.path() / "connections.jsonl"));
  // Nothing left: clearing again succeeds.
  EXPECT_TRUE(clear_log_files(log));
}

// Deletion goes in order: the log first, then 1, then 2. The directory at generation 1 fails with
// the OS error text, after the log is already gone and before 2 is touched.
TEST_F(ClearLogFiles, StopsAtTheFirstFailure) {
  const fs::path log = file("activity.jsonl");
  fs::create_directory(dir_.path() / "activity.jsonl.1");
  file("activity.jsonl.1/inside");
  file("activity.jsonl.2");

  auto result = clear_log_files(log);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_TRUE(fs::exists(dir_.path() / "activity.jsonl.1" / "inside"));
  EXPECT_TRUE(fs::exists(dir_.path() / "activity.jsonl.2"));
}

}  // namespace
}  // namespace vorlind
