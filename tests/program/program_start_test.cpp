// The real program from start to quit: its socket, its keys, its tray and its
// window, on swtpm under a private desktop.
#include <gtest/gtest.h>

#include <thread>

#include "tests/program/program_session.h"
#include "tests/support/files.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPolicyPin[] = "policy-pin-1";

class ProgramStartTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.ready()) << "swtpm, Xvfb, openbox or the bus did not start"; }

  // A key made by the store tool before the program starts; its public line.
  std::string create_key(const std::string& name) {
    auto created = session_.harness({"create", "--policy-pin", kPolicyPin, "--name", name, "--pin", "1234"});
    EXPECT_FALSE(created.contains("error")) << created.dump();
    return created["result"].value("public_key", "");
  }

  ProgramSession session_;
};

TEST_F(ProgramStartTest, ServesKeysMadeEarlierAndLivesInTheTrayUntilQuit) {
  auto pin = session_.harness({"set-policy-pin", kPolicyPin});
  ASSERT_FALSE(pin.contains("error")) << pin.dump();
  std::string laptop = create_key("laptop");
  std::string build_box = create_key("build box");
  ASSERT_FALSE(laptop.empty());

  ASSERT_TRUE(session_.start()) << session_.stderr_text();
  auto listed = session_.ssh_add({"-L"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find(laptop + "\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(build_box + "\n"), std::string::npos) << listed.out;

  // The tray as a StatusNotifier host reads it: title and the two items.
  auto menu = session_.tray_menu();
  ASSERT_EQ(menu.size(), 2u) << session_.stderr_text();
  EXPECT_EQ(menu[0].label, "Open Oru_Vorlind");
  EXPECT_EQ(menu[1].label, "Quit (stops SSH agent)");
  EXPECT_EQ(session_.tray()->item_string_property("Title"), "Oru_Vorlind SSH agent running");
  // The indicator shows the compiled-in 70 x 44 picture.
  auto icon_name = session_.tray()->item_string_property("IconName");
  auto icon_path = session_.tray()->item_string_property("IconThemePath");
  ASSERT_TRUE(icon_name && icon_path);
  std::string png = read_file(std::filesystem::path(*icon_path) / (*icon_name + ".png"));
  ASSERT_GE(png.size(), 24u);
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 70u);
  EXPECT_EQ(be32(20), 44u);

  // Closing the window hides it; the agent keeps serving.
  auto window = session_.main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(session_.wait_window_viewable(*window, true));
  ASSERT_TRUE(request_window_close(session_.desktop()->display(), *window));
  EXPECT_TRUE(session_.wait_window_viewable(*window, false));
  EXPECT_TRUE(session_.running());
  EXPECT_TRUE(session_.agent_answers());
  EXPECT_EQ(session_.main_window(), window);

  // "open" brings the same window back, focused.
  ASSERT_TRUE(session_.tray()->click(menu[0].id));
  EXPECT_TRUE(session_.wait_window_viewable(*window, true));
  EXPECT_TRUE(wait_until([&] { return session_.focused_window() == window; }, 10s));

  // "quit" ends the process with 0, and the socket stops answering.
  session_.tray()->click(menu[1].id);  // the reply may be lost as the program ends
  EXPECT_EQ(session_.wait_exit(20s), 0) << session_.stderr_text();
  EXPECT_FALSE(session_.agent_answers());
  EXPECT_EQ(session_.stderr_text().find("error"), std::string::npos) << session_.stderr_text();
}

}  // namespace
}  // namespace vorlind::testing
