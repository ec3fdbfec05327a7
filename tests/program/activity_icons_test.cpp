// The Activity view of the real program shows each client's icon: the page
// asks get_client_icon for the logged clients and draws the answers.
#include <gtest/gtest.h>

#include <fstream>

#include "activity/activity_entry.h"
#include "platform/icons/tests/icon_world.h"
#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/program/screen_pixels.h"
#include "tests/support/child_process.h"

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A colour nothing else on the page uses.
constexpr icons::testing::Rgba kIconColour{23, 187, 91, 255};

long count_pixels(const std::string& display_name, const AccessibleNode& area, icons::testing::Rgba colour) {
  return count_screen_pixels(display_name, area, colour.red, colour.green, colour.blue);
}

std::string log_line(const std::string& client, const std::optional<std::string>& path) {
  ActivityEntry entry;
  entry.ts = UtcTimestamp::now();
  entry.kind = "sign";
  entry.key_name = "laptop";
  entry.client = client;
  entry.client_path = path;
  entry.client_pid = 4242;
  entry.client_executable = path;
  entry.result = "ok";
  return serialize_activity_entry(entry) + "\n";
}

TEST(ActivityIconsTest, ActivityViewShowsTheClientsIcons) {
  ProgramSession session({.accessible = true});
  ASSERT_TRUE(session.ready()) << "swtpm, Xvfb, openbox or the bus did not start";

  // A client program with a desktop entry and an icon of its own, in an extra
  // data folder the program is started with.
  fs::path icons_data = session.home().root() / "icons-data";
  fs::path client = session.home().root() / "bin" / "vorlind-icon-client";
  fs::create_directories(client.parent_path());
  std::ofstream(client) << "#!/bin/sh\n";
  fs::permissions(client, fs::perms::owner_all);
  fs::create_directories(icons_data / "applications");
  std::ofstream(icons_data / "applications" / "icon-client.desktop")
      << "[Desktop Entry]\nType=Application\nName=Icon client\nExec=" << client.string() << "\nIcon=vorlind-icon-client\n";
  icons::testing::write_png(icons_data / "icons/hicolor/32x32/apps/vorlind-icon-client.png", 32, kIconColour);

  // Two signatures by it and one by a program that no longer exists.
  fs::create_directories(session.data_folder());
  std::ofstream(session.data_folder() / "activity.jsonl")
      << log_line("vorlind-icon-client", client.string()) << log_line("gone", "/nonexistent/gone")
      << log_line("vorlind-icon-client", client.string());

  // A policy already set up: a new store's set-up dialog is modal and would
  // keep the navigation behind it out of reach.
  auto pin = session.harness({"set-policy-pin", "policy-pin-1"});
  ASSERT_FALSE(pin.contains("error")) << pin.dump();

  ASSERT_TRUE(session.start({{"XDG_DATA_DIRS", icons_data.string() + ":/usr/local/share:/usr/share"}}))
      << session.stderr_text();
  PageDriver user(session);
  AccessiblePage& page = user.page();
  ASSERT_TRUE(user.click(button("Activity"))) << page.describe();

  // Three rows, newest first: the icon client, the vanished program, the
  // icon client again. Each is found by its client line; its band across
  // the Signatures list is where its icon is drawn.
  auto rows = [&] {
    std::vector<AccessibleNode> found;
    std::optional<AccessibleNode> list;
    for (const auto& n : page.snapshot()) {
      if (n.on_screen() && n.role == "heading" && n.name == "Signatures") list = n;
      if (list && n.on_screen() && n.text.ends_with(" · PID 4242")) {
        AccessibleNode band = n;
        band.x = list->x;
        band.width = list->width;
        band.y = n.center_y() - 24;
        band.height = 48;
        found.push_back(band);
      }
    }
    return found;
  };
  std::vector<AccessibleNode> shown;
  ASSERT_TRUE(wait_until([&] { return (shown = rows()).size() == 3; }, 60s)) << page.describe();
  EXPECT_EQ(shown[0].text, "vorlind-icon-client · PID 4242");
  EXPECT_EQ(shown[1].text, "gone · PID 4242");
  EXPECT_EQ(shown[2].text, "vorlind-icon-client · PID 4242");

  // Each icon client row draws its 18 px icon in the icon's colour (once the
  // page has its answer); the vanished program's row has none of it.
  const std::string display = session.desktop()->display();
  long first = 0;
  long last = 0;
  bool drawn = wait_until(
      [&] {
        first = count_pixels(display, shown[0], kIconColour);
        last = count_pixels(display, shown[2], kIconColour);
        return first >= 16 * 16 && last >= 16 * 16;
      },
      60s);
  EXPECT_TRUE(drawn) << "pixels of the icon colour: " << first << ", " << last << "\n" << session.stderr_text();
  EXPECT_EQ(count_pixels(display, shown[1], kIconColour), 0);
  session.stop();
}

}  // namespace
}  // namespace vorlind::testing
