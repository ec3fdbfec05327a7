// The policy PIN and a new key made through the real window: `vorlind` under
// a private desktop, the page driven with the keyboard through xdotool.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/program/program_session.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kPin[] = "4321";

class PolicyWindowTest : public ::testing::Test {
 protected:
  // Keys go to the focused window, as a user's typing does.
  void keys(const std::vector<std::string>& names) {
    for (const auto& name : names) session_.xdotool({"key", "--clearmodifiers", name});
  }
  void type(const std::string& text) { session_.xdotool({"type", "--delay", "20", text}); }
  // Lets the page react (dialogs open on the next animation frames).
  std::string authentication() { return session_.harness({"state"})["state"]["authentication"]["state"]; }
  // Clicks at a point of the window; a negative x counts from its right edge.
  void click_at(unsigned long window, int x, int from_top) {
    std::istringstream geometry(session_.xdotool({"getwindowgeometry", "--shell", std::to_string(window)}));
    int width = 0;
    for (std::string line; std::getline(geometry, line);) {
      if (line.starts_with("WIDTH=")) width = std::stoi(line.substr(6));
    }
    session_.xdotool({"mousemove", "--window", std::to_string(window), std::to_string(x < 0 ? width + x : x),
                      std::to_string(from_top), "click", "1"});
  }
  static void settle() { std::this_thread::sleep_for(1500ms); }


  ProgramSession session_;
};

TEST_F(PolicyWindowTest, SetPolicyPinAndCreateAKeyInThePage) {
  ASSERT_TRUE(session_.ready());
  ASSERT_TRUE(session_.start()) << session_.stderr_text();
  auto window = session_.main_window();
  ASSERT_TRUE(window);
  ASSERT_TRUE(session_.wait_window_viewable(*window, true));
  session_.xdotool({"windowactivate", "--sync", std::to_string(*window)});
  ASSERT_TRUE(wait_until([&] { return session_.focused_window() == window; }, 10s));

  // A new store asks to trust the (empty) policy and to set the policy PIN.
  // The user clicks into each field and on the button; the dialog may still
  // be opening, so the step is tried again until the store has its PIN.
  bool pin_set = false;
  for (int attempt = 0; attempt < 4 && !pin_set; ++attempt) {
    settle();
    click_at(*window, 541, 394);
    keys({"ctrl+a"});
    type(kPolicyPin);
    click_at(*window, 541, 455);
    keys({"ctrl+a"});
    type(kPolicyPin);
    click_at(*window, 644, 548);
    // Asked seldom: each question opens the store, and the TPM serves one client at a time.
    for (int check = 0; check < 10 && !pin_set; ++check) {
      std::this_thread::sleep_for(1500ms);
      pin_set = authentication() == "locked";
    }
  }
  ASSERT_TRUE(pin_set) << session_.harness({"state"}).dump() << session_.stderr_text();

  // The Keys view (a lost key press may have left another one shown), then New Key.
  settle();
  click_at(*window, 70, 146);
  settle();
  click_at(*window, -93, 59);
  settle();
  // The name field has the focus; then the protection option, the two PIN fields, Cancel, Create.
  keys({"ctrl+a"});
  type("window key");
  keys({"Tab", "Tab"});
  type(kPin);
  keys({"Tab"});
  type(kPin);
  keys({"Tab", "Tab", "Return"});
  settle();
  // The policy PIN dialog: its field has the focus, Return confirms.
  type(kPolicyPin);
  keys({"Return"});
  settle();

  ASSERT_TRUE(wait_until([&] { return session_.ssh_add({"-L"}).exit_code == 0; }, 30s))
      << session_.harness({"state"}).dump() << session_.stderr_text();
  auto listed = session_.ssh_add({"-L"});
  auto state = session_.harness({"state"})["state"];
  ASSERT_EQ(state["keys"].size(), 1u);
  EXPECT_EQ(state["keys"][0]["name"], "window key");
  EXPECT_EQ(listed.out, state["keys"][0]["public_key"].get<std::string>() + "\n");
  EXPECT_EQ(state["authentication"]["state"], "locked");
}

}  // namespace
}  // namespace vorlind::testing
