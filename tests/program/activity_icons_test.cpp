// The Activity view of the real program shows each client's icon: the page
// asks get_client_icon for the logged clients and draws the answers.
#include <gtest/gtest.h>

#include <fstream>

#include "activity/activity_entry.h"
#include "platform/icons/tests/icon_world.h"
#include "tests/program/program_session.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorlind::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A colour nothing else on the page uses.
constexpr icons::testing::Rgba kIconColour{23, 187, 91, 255};

// Pixels of the window's picture that have exactly this colour (-1 when the
// picture cannot be read).
long count_pixels(const std::string& display_name, unsigned long window, icons::testing::Rgba colour) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return -1;
  long count = -1;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) != 0) {
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image != nullptr) {
      count = 0;
      for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
          unsigned long pixel = XGetPixel(image, x, y);
          if (((pixel & image->red_mask) >> 16) == colour.red && ((pixel & image->green_mask) >> 8) == colour.green &&
              (pixel & image->blue_mask) == colour.blue) {
            ++count;
          }
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return count;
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
  ProgramSession session;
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
  auto window = session.main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(session.wait_window_viewable(*window, true));
  const std::string display = session.desktop()->display();
  EXPECT_EQ(count_pixels(display, *window, kIconColour), 0);

  // Two rows, each with an 18 px icon in that colour, once the Activity view
  // is open. Its item is second in the navigation (the page is laid out for
  // the window's fixed 1080x720); the click is repeated until the page, which
  // may still be starting, takes it.
  long shown = 0;
  auto icons_shown = [&] {
    shown = count_pixels(display, *window, kIconColour);
    return shown >= 2 * 16 * 16;
  };
  for (int attempt = 0; attempt < 10 && !icons_shown(); ++attempt) {
    session.xdotool({"mousemove", "--window", std::to_string(*window), "--sync", "80", "191"});
    session.xdotool({"click", "1"});
    wait_until(icons_shown, 5s);
  }
  EXPECT_TRUE(icons_shown()) << "pixels of the icon colour: " << shown << "\n" << session.stderr_text();
  session.stop();
}

}  // namespace
}  // namespace vorlind::testing
