// The accessibility bridge's one complaint about the application object's
// screen extents is counted, not printed; every other message still reaches
// standard error, as GLib prints it by default.
#include "platform/desktop/accessibility_log.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorlind::desktop {
namespace {

// This exact text, with no domain and at critical level, is the only message the cases below
// expect to be counted.
constexpr char kComplaint[] = "impl_GetExtents: assertion 'ATK_IS_COMPONENT (user_data)' failed";

// What one message written through GLib puts on standard error.
std::string printed(const char* domain, GLogLevelFlags level, const std::string& text) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "stderr").string();
  // Flushing before the swap sends pending output to the real standard error, and flushing after
  // it puts the message itself into the file.
  std::fflush(stderr);
  // The saved duplicate lets the real descriptor be restored once the single g_log call has
  // written through the file.
  const int saved = ::dup(STDERR_FILENO);
  std::FILE* file = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(file), STDERR_FILENO);
  g_log(domain, level, "%s", text.c_str());
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(file);
  std::ostringstream out;
  // The file is read only after fclose, so it holds everything that was written.
  out << std::ifstream(path).rdbuf();
  return out.str();
}

TEST(AccessibilityLogTest, OnlyTheBridgesExtentsComplaintIsCountedInsteadOfPrinted) {
  count_unsupported_extents_requests();
  count_unsupported_extents_requests();  // a second call changes nothing
  struct Case {
    std::string name;
    const char* domain;
    GLogLevelFlags level;
    std::string text;
    bool counted;
  };
  const std::vector<Case> cases{
      {"the complaint", nullptr, G_LOG_LEVEL_CRITICAL, kComplaint, true},
      {"the complaint again", nullptr, G_LOG_LEVEL_CRITICAL, kComplaint, true},
      {"another assertion of the bridge", nullptr, G_LOG_LEVEL_CRITICAL,
       "impl_GetText: assertion 'ATK_IS_TEXT (user_data)' failed", false},
      {"the same text from a library with a domain", "Gtk", G_LOG_LEVEL_CRITICAL, kComplaint, false},
      {"the same text as a warning", nullptr, G_LOG_LEVEL_WARNING, kComplaint, false},
      {"the text inside a longer message", nullptr, G_LOG_LEVEL_CRITICAL, std::string(kComplaint) + " twice", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter accumulates across cases, so each case compares against the value read just
    // before it. After the first complaint the count is before+1, and the second case starts from
    // that value.
    const auto before = unsupported_extents_requests();
    const std::string out = printed(c.domain, c.level, c.text);
    EXPECT_EQ(unsupported_extents_requests(), before + (c.counted ? 1 : 0));
    if (c.counted) {
      // A counted message must leave standard error completely empty, without even GLib's prefix.
      EXPECT_EQ(out, "");
    } else {
      // An uncounted message only has to contain its text, because GLib adds its own prefix around
      // it.
      EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace vorlind::desktop
