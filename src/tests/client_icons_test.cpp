/*
 * Checks how the shell finds an icon for a connecting client. get_client_icon answers a 32x32 PNG
 * data URL or null. It finds the program by an explicit path, or falls back to the configured ssh
 * program when the name is ssh. The picture comes from a desktop entry or a theme icon, set up in
 * a temporary IconWorld. The command keeps its answer per trimmed path text, and that includes a
 * failed drawing, but it does not keep the answer for a path that does not exist yet.
 * ClientIconCache is tested on its own for drawing each path text once, making only same-path
 * requests wait, and storing nothing when a drawing throws.
 */
#include "shell/client_icons.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <vector>

#include "platform/icons/tests/icon_world.h"
#include "shell/client_icon_cache.h"
#include "shell/commands.h"

namespace vorlind::shell {
namespace {

namespace fs = std::filesystem;
using icons::testing::IconWorld;
using icons::testing::Rgba;

// Runs the command with an empty context and records a failure if it errors. The returned string
// then matches neither null nor a data URL, so the caller's comparison fails instead of
// dereferencing nothing.
Json ask(const std::optional<std::string>& path, const std::string& name) {
  auto answer = get_client_icon(CommandContext{}, path, name);
  EXPECT_TRUE(answer.ok());
  return answer.ok() ? *answer : Json("no answer");
}

// The centre colour of a 32x32 RGBA PNG data URL.
std::optional<Rgba> colour_of(const Json& answer) {
  // A null answer means no icon, which is not a failure here; callers compare the resulting
  // nullopt.
  if (!answer.is_string()) return std::nullopt;
  auto png = icons::testing::decode_png_data_url(answer.get<std::string>());
  if (!png) {
    ADD_FAILURE() << "not a PNG data URL";
    return std::nullopt;
  }
  EXPECT_EQ(png->width, 32);
  EXPECT_EQ(png->height, 32);
  EXPECT_EQ(png->bit_depth, 8);
  // In the PNG standard, colour type 6 with bit depth 8 is 8-bit RGBA, and interlace 0 means not
  // interlaced.
  EXPECT_EQ(png->colour_type, 6);
  EXPECT_EQ(png->interlace, 0);
  // Only the centre pixel is compared, so each test checks which source was drawn and not the
  // exact pixels.
  return png->pixel(16, 16);
}

TEST(ClientIconTest, SshClientByPathOrByName) {
  Json by_path = ask("/usr/bin/ssh", "x");
  ASSERT_TRUE(by_path.is_string());
  EXPECT_TRUE(by_path.get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_TRUE(colour_of(by_path).has_value());
  // With no path, the name is trimmed, compared without case and stripped of ".exe", which leads
  // to the same ssh icon.
  EXPECT_EQ(ask(std::nullopt, " SSH.EXE "), by_path);
  // A path that does not exist falls back to the name.
  EXPECT_EQ(ask("/nonexistent", "ssh"), by_path);
  // When neither the path nor the name leads anywhere, the answer is null, not an error.
  EXPECT_EQ(ask("/nonexistent", "foo"), Json(nullptr));
  EXPECT_EQ(ask("  ", ""), Json(nullptr));
}

// The desktop entry's Exec names the program and its Icon line names test-client, which is looked
// up under the hicolor theme's 32x32 apps folder.
TEST(ClientIconTest, DesktopEntryIconIsDrawnOnceAndKept) {
  IconWorld world;
  fs::path program = world.add_program("vorlind-test-client");
  world.add_desktop_entry(world.data_dir(), "test-client.desktop",
                          "Type=Application\nName=Test client\nExec=" + program.string() + "\nIcon=test-client\n");
  fs::path icon = world.hicolor() / "32x32/apps/test-client.png";
  icons::testing::write_png(icon, 32, icons::testing::kRed);

  EXPECT_EQ(colour_of(ask(program.string(), "Test client")), icons::testing::kRed);

  // draw_client_icon goes around the cache, so it sees the rewritten file; the command keeps
  // answering from its cache.
  icons::testing::write_png(icon, 32, icons::testing::kBlue);
  // Drawn afresh the picture is blue now; the command keeps its first answer.
  EXPECT_EQ(colour_of(draw_client_icon(program.string()).value_or("")), icons::testing::kBlue);
  EXPECT_EQ(colour_of(ask(program.string(), "Test client")), icons::testing::kRed);
  // White space around the path is trimmed before the cache is asked.
  EXPECT_EQ(colour_of(ask(" " + program.string() + "\n", "Test client")), icons::testing::kRed);
}

TEST(ClientIconTest, SvgThemeIconRendersAt32) {
  IconWorld world;
  fs::path program = world.add_program("vorlind-svg-client");
  // With no desktop entry, the program's file name is the icon name; the 256-unit SVG must come
  // back scaled to 32x32, which colour_of checks.
  icons::testing::write_svg(world.hicolor() / "scalable/apps/vorlind-svg-client.svg", 256, icons::testing::kMagenta);
  EXPECT_EQ(colour_of(ask(program.string(), "svg")), icons::testing::kMagenta);
}

TEST(ClientIconTest, MissingPathIsNotStoredButAFailedDrawingIs) {
  IconWorld world;
  fs::path later = world.bin() / "vorlind-late-client";
  // This path does not exist yet, so the null is not stored and the same path text is looked up
  // again once the program is installed.
  EXPECT_EQ(ask(later.string(), "late"), Json(nullptr));
  world.add_program("vorlind-late-client");
  icons::testing::write_png(world.hicolor() / "32x32/apps/vorlind-late-client.png", 32, icons::testing::kGreen);
  EXPECT_EQ(colour_of(ask(later.string(), "late")), icons::testing::kGreen);

  // Nothing in this desktop can draw this one; an icon installed afterwards
  // is not looked at again.
  fs::path bare = world.add_program("vorlind-bare-client");
  // The program exists but has no icon; this null answer is stored.
  EXPECT_EQ(ask(bare.string(), "bare"), Json(nullptr));
  icons::testing::write_png(world.hicolor() / "32x32/apps/vorlind-bare-client.png", 32, icons::testing::kGreen);
  // Makes the theme folder look changed, so the direct drawing below does find the new icon while
  // the cached null still stands.
  icons::testing::touch_later(world.hicolor());
  EXPECT_TRUE(draw_client_icon(bare.string()).has_value());
  EXPECT_EQ(ask(bare.string(), "bare"), Json(nullptr));
}

// The ssh program path is an argument, so the name fallback can point at a fake program inside the
// world.
TEST(ClientIconTest, ResolvesTheExecutable) {
  IconWorld world;
  fs::path file = world.add_program("client");
  fs::path folder = world.root() / "folder";
  fs::create_directories(folder);
  fs::path ssh = world.add_program("fake-ssh");
  const std::string missing = (world.root() / "missing").string();
  struct Case {
    std::optional<std::string> path;
    std::string name;
    std::string ssh_path;
    std::optional<std::string> expected;
  };
  // Surrounding ASCII and Unicode spaces are trimmed and an existing folder is accepted as given.
  // The name matches ssh only as "ssh" or "ssh.exe" in any case, so "sshd" and "ssh.ex" fail. A
  // missing ssh program gives no result.
  const Case cases[] = {
      {" \t" + file.string() + "\n", "x", ssh, file.string()},
      {"\u00a0" + file.string() + "\u2003", "x", ssh, file.string()},
      {folder.string(), "x", ssh, folder.string()},
      {std::nullopt, "ssh", ssh, ssh.string()},
      {"", "SsH", ssh, ssh.string()},
      {"   ", " ssh.EXE\u3000", ssh, ssh.string()},
      {missing, "ssh", ssh, ssh.string()},
      {missing, "foo", ssh, std::nullopt},
      {std::nullopt, "ssh", missing, std::nullopt},
      {std::nullopt, "sshd", ssh, std::nullopt},
      {std::nullopt, "ssh.ex", ssh, std::nullopt},
      {std::nullopt, "", ssh, std::nullopt},
      // A NUL would make the system look at the shorter path in front of it.
      {file.string() + std::string(1, '\0') + "x", "x", ssh, std::nullopt},
      {file.string() + std::string(1, '\0') + "x", "ssh", ssh, ssh.string()},
  };
  for (const auto& test : cases) {
    // The trace names each case; a null path prints as "(null)".
    SCOPED_TRACE(test.path.value_or("(null)") + " / " + test.name + " / " + test.ssh_path);
    EXPECT_EQ(resolve_client_executable(test.path, test.name, test.ssh_path), test.expected);
  }
}

// The cache key is the exact path text: "/usr/bin/./ssh" and "/USR/bin/ssh" are drawn separately
// from "/usr/bin/ssh", and a null result is kept, so "/none" is drawn once.
TEST(ClientIconCacheTest, DrawsEachPathTextOnce) {
  ClientIconCache cache;
  std::vector<std::string> drawn;
  auto draw = [&drawn](const std::string& path) -> ClientIconCache::Icon {
    drawn.push_back(path);
    if (path == "/none") return std::nullopt;
    return "icon of " + path;
  };
  EXPECT_EQ(cache.icon_for("/usr/bin/ssh", draw), "icon of /usr/bin/ssh");
  EXPECT_EQ(cache.icon_for("/usr/bin/ssh", draw), "icon of /usr/bin/ssh");
  EXPECT_EQ(cache.icon_for("/usr/bin/./ssh", draw), "icon of /usr/bin/./ssh");
  EXPECT_EQ(cache.icon_for("/USR/bin/ssh", draw), "icon of /USR/bin/ssh");
  EXPECT_EQ(cache.icon_for("/none", draw), std::nullopt);
  EXPECT_EQ(cache.icon_for("/none", draw), std::nullopt);
  EXPECT_EQ(drawn, (std::vector<std::string>{"/usr/bin/ssh", "/usr/bin/./ssh", "/USR/bin/ssh", "/none"}));
}

TEST(ClientIconCacheTest, ASlowDrawingHoldsUpOnlyRequestsForItsOwnPath) {
  ClientIconCache cache;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> slow_started;
  std::atomic<int> slow_drawings{0};
  auto draw = [&](const std::string& path) -> ClientIconCache::Icon {
    if (path == "/slow") {
      // Only the first slow drawing signals the start; a second one would also show up in the
      // count checked at the end.
      if (slow_drawings++ == 0) slow_started.set_value();
      // A deadline only so that a cache that waits here fails the test
      // instead of hanging it.
      released.wait_for(std::chrono::seconds(60));
    }
    return "icon of " + path;
  };
  std::vector<std::future<ClientIconCache::Icon>> slow;
  slow.push_back(std::async(std::launch::async, [&] { return cache.icon_for("/slow", draw); }));
  // Waits until the first request is inside the drawing, so the four later requests find it in
  // progress and must wait for it rather than draw again.
  ASSERT_EQ(slow_started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (int i = 0; i < 4; ++i) slow.push_back(std::async(std::launch::async, [&] { return cache.icon_for("/slow", draw); }));

  // Other paths are drawn and answered while the slow one is still drawing.
  EXPECT_EQ(cache.icon_for("/fast", draw), "icon of /fast");
  EXPECT_EQ(cache.icon_for("/fast", draw), "icon of /fast");
  // A zero wait shows that all five slow requests are still pending after the fast ones were
  // answered.
  for (auto& request : slow) EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  release.set_value();
  // Every waiting request gets the single drawing's result once it is released.
  for (auto& request : slow) EXPECT_EQ(request.get(), "icon of /slow");
  EXPECT_EQ(slow_drawings.load(), 1);
}

// The exception reaches the caller and nothing is stored. The second call draws again and the
// third is served from the cache, which makes two drawings in all.
TEST(ClientIconCacheTest, ADrawingThatThrowsStoresNothing) {
  ClientIconCache cache;
  int drawings = 0;
  auto draw = [&](const std::string& path) -> ClientIconCache::Icon {
    if (++drawings == 1) throw std::runtime_error("out of memory");
    return "icon of " + path;
  };
  EXPECT_THROW(cache.icon_for("/p", draw), std::runtime_error);
  EXPECT_EQ(cache.icon_for("/p", draw), "icon of /p");
  EXPECT_EQ(cache.icon_for("/p", draw), "icon of /p");
  EXPECT_EQ(drawings, 2);
}

}  // namespace
}  // namespace vorlind::shell
