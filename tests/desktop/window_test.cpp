// The desktop layer in a real WebKitGTK window: each test runs the probe
// program on its own Xvfb, openbox and session bus.
#include "accessible_page.h"
#include "desktop_session.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

namespace vorlind::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kWindowTitle = "Oru_Vorlind probe";

std::string random_token(const std::string& prefix) {
  std::random_device device;
  return prefix + std::to_string(device()) + std::to_string(device());
}

class Probe {
 public:
  Probe(const DesktopSession& session, std::vector<std::string> extra,
        const std::filesystem::path& log, const std::string& program = VORLIND_DESKTOP_PROBE) {
    std::vector<std::string> argv{program, "--assets", VORLIND_DESKTOP_FIXTURE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<ChildProcess>(argv, session.environment(), true, log);
  }

  // Reads lines until one matches; every line read is kept.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = child_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      Json parsed = Json::parse(*line, nullptr, false);
      if (parsed.is_discarded()) continue;
      if (match(parsed)) return parsed;
    }
    return std::nullopt;
  }
  std::optional<Json> report(const std::string& name) {
    return wait_for([&](const Json& j) { return j.value("report", "") == name; });
  }
  std::optional<Json> event(const std::string& name) {
    return wait_for([&](const Json& j) { return j.value("event", "") == name; });
  }
  ChildProcess& process() { return *child_; }

 private:
  std::unique_ptr<ChildProcess> child_;
};

struct Geometry {
  int width = 0;
  int height = 0;
};

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<DesktopSession>();
    ASSERT_TRUE(session_->ready()) << "Xvfb, openbox or the session bus did not start";
  }

  std::filesystem::path log() const { return home_.root() / "probe.log"; }

  std::string probe_stderr() const {
    std::ifstream in(log());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, session_->environment());
  }

  // xdotool's search ends with an X error (and no output) when a window
  // vanishes while it walks the tree, e.g. a dialog that was just closed:
  // search again until the deadline.
  std::optional<unsigned long> find_window(const std::string& title) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::string out = xdotool({"search", "--sync", "--name", "^" + title + "$"});
      std::istringstream lines(out);
      unsigned long id = 0;
      if (lines >> id) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // The process that owns a window (its _NET_WM_PID); 0 when unknown.
  long window_pid(unsigned long window) {
    std::istringstream out(xdotool({"getwindowpid", std::to_string(window)}));
    long pid = 0;
    out >> pid;
    return pid;
  }

  Geometry geometry(unsigned long window) {
    std::smatch match;
    std::string out = xdotool({"getwindowgeometry", std::to_string(window)});
    Geometry g;
    if (std::regex_search(out, match, std::regex(R"(Geometry: (\d+)x(\d+))"))) {
      g.width = std::stoi(match[1]);
      g.height = std::stoi(match[2]);
    }
    return g;
  }

  std::pair<int, int> position(unsigned long window) {
    std::smatch match;
    std::string out = xdotool({"getwindowgeometry", std::to_string(window)});
    if (std::regex_search(out, match, std::regex(R"(Position: (-?\d+),(-?\d+))"))) {
      return {std::stoi(match[1]), std::stoi(match[2])};
    }
    return {0, 0};
  }

  // Waits until the window's size differs from `old` (or the deadline passes).
  Geometry geometry_after_change(unsigned long window, Geometry old) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    Geometry now = geometry(window);
    while ((now.width == old.width && now.height == old.height) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      now = geometry(window);
    }
    return now;
  }

  bool viewable(unsigned long window) { return window_viewable(session_->display(), window); }

  bool wait_viewable(unsigned long window, bool wanted) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (viewable(window) == wanted) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void request_close(unsigned long window) {
    ASSERT_TRUE(request_window_close(session_->display(), window));
  }

  IsolatedHome home_;
  std::unique_ptr<DesktopSession> session_;
};

// The probe configured by hand, and configured from a generated context
// (desktop_config_from): the real policy text and permission table.
class DesktopPageTest : public DesktopWindowTest,
                        public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Probes, DesktopPageTest,
                         ::testing::Values(VORLIND_DESKTOP_PROBE, VORLIND_DESKTOP_CONTEXT_PROBE),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "HandMadeConfig" : "GeneratedContext");
                         });

TEST_P(DesktopPageTest, PageRunsUnderItsPolicyAndTheBridgeAnswers) {
  std::string clip = random_token("clip-");
  Probe probe(*session_, {"--clipboard-text", clip}, log(), GetParam());

  auto policy = probe.report("policy");
  ASSERT_TRUE(policy) << probe_stderr();
  const Json& p = (*policy)["value"];
  EXPECT_TRUE(p["ownScript"]);
  EXPECT_TRUE(p["stylesheet"]);
  EXPECT_TRUE(p["ownImage"]);
  EXPECT_TRUE(p["dataImage"]);
  EXPECT_FALSE(p["inlineScript"]);
  EXPECT_FALSE(p["dynamicInlineScript"]);
  EXPECT_FALSE(p["evalRan"]);
  EXPECT_FALSE(p["styleAttribute"]);
  EXPECT_FALSE(p["fetchAllowed"]);
  // The page's own dialogs and new windows are refused without blocking it.
  EXPECT_FALSE(p["confirmAnswer"]);
  EXPECT_TRUE(p["alertReturned"]);
  EXPECT_FALSE(p["openedWindow"]);

  auto bridge = probe.report("bridge");
  ASSERT_TRUE(bridge) << probe_stderr();
  const Json& b = (*bridge)["value"];
  EXPECT_EQ(b["echo"]["ok"], Json::parse(R"({"name":"probe","list":[1,2,3]})"));
  EXPECT_EQ(b["sealedEcho"]["ok"], Json::parse(R"({"pin":"sealed-2468","name":"probe"})")) << b["sealedEcho"];
  EXPECT_EQ(b["sealedEscapes"]["ok"],
            Json::parse(R"({"name":"p\"in","pin":"a\"b\\c/\u0001\u001f\u007f\u00e9\u20ac\ud83d\ude00 ",)"
                        R"("nested":{"pin":"x\"y","list":[1,"\u00e9"]}})"))
      << b["sealedEscapes"];
  EXPECT_EQ(b["fail"]["err"], "probe failure: \"quoted\" text");
  EXPECT_EQ(b["fail"]["type"], "string");
  EXPECT_EQ(b["late"]["ok"]["offMain"], true);
  EXPECT_EQ(b["drop"]["err"], "Command drop ended without a reply");
  EXPECT_EQ(b["thrown"]["err"], "probe handler threw");
  EXPECT_EQ(b["state"]["ok"], "managed probe state");
  for (const char* refused : {"plugin:clipboard-manager|read_text", "plugin:event|emit",
                              "plugin:dialog|message"}) {
    EXPECT_EQ(b["refused"][refused]["err"], std::string("Command ") + refused + " not allowed by ACL");
    EXPECT_EQ(b["refused"][refused]["type"], "string");
  }
  EXPECT_EQ(b["badListen"]["type"], "string");
  EXPECT_TRUE(b["listen"]["ok"].is_number_unsigned());

  // Events emitted from a worker thread arrive in order, with their listener's id.
  Json expected_ticks = Json::array();
  for (int i = 0; i < 40; ++i) expected_ticks.push_back(i);
  EXPECT_EQ(b["burst"]["ok"], 40);
  EXPECT_EQ(b["ticks"], expected_ticks);
  EXPECT_EQ(b["tickShape"], Json::parse(R"(["event","id","payload"])"));
  EXPECT_TRUE(b["tickEventId"]);
  EXPECT_EQ(b["unlisten"]["ok"], nullptr);
  EXPECT_EQ(b["ticksAfterUnlisten"], 0);

  // A flood: every prompt arrives, and the activity events that arrive do
  // so in order, the newest among them; nothing arrives out of order.
  EXPECT_EQ(b["flood"]["ok"], 3000);
  std::vector<int> prompts;
  std::vector<int> activity;
  int last = -1;
  for (const auto& entry : b["flooded"]) {
    int value = entry[1];
    auto& kind = entry[0] == "pin-prompt" ? prompts : activity;
    EXPECT_TRUE(kind.empty() || kind.back() < value) << entry;
    EXPECT_GE(value, last) << entry;  // a prompt shares its number with the activity before it
    last = value;
    kind.push_back(value);
  }
  std::vector<int> every_hundredth;
  for (int i = 99; i < 3000; i += 100) every_hundredth.push_back(i);
  EXPECT_EQ(prompts, every_hundredth);
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.back(), 2999);
  EXPECT_LE(activity.size(), 3000u);

  EXPECT_EQ(b["clipboard"]["ok"], nullptr);
  EXPECT_EQ(run_capture({"xclip", "-o", "-selection", "clipboard"}, session_->environment()),
            clip + "\n");

  probe.process().write_line("exit 7");
  EXPECT_EQ(probe.process().wait(20s), 7);
}

TEST_F(DesktopWindowTest, WindowKeepsItsSizeHidesOnCloseAndTheTrayDrivesIt) {
  FakeStatusNotifierWatcher watcher(session_->bus_address());
  ASSERT_TRUE(watcher.ready());
  Probe probe(*session_, {}, log());
  auto setup = probe.event("setup");
  ASSERT_TRUE(setup) << probe_stderr();
  EXPECT_TRUE((*setup)["mainThread"]);

  auto window = find_window(kWindowTitle);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_viewable(*window, true));
  Geometry initial = geometry(*window);
  EXPECT_EQ(initial.width, 1080);
  EXPECT_EQ(initial.height, 720);

  xdotool({"windowsize", std::to_string(*window), "900", "600"});
  Geometry resized = geometry_after_change(*window, initial);
  EXPECT_EQ(resized.width, 900);
  EXPECT_EQ(resized.height, 600);
  xdotool({"windowsize", std::to_string(*window), "300", "200"});
  Geometry smallest = geometry_after_change(*window, resized);
  EXPECT_GE(smallest.width, 880);
  EXPECT_GE(smallest.height, 580);

  // A close request is refused by the handler: hidden, not destroyed.
  request_close(*window);
  ASSERT_TRUE(probe.event("close-requested"));
  EXPECT_TRUE(wait_viewable(*window, false));
  probe.process().write_line("ping");
  auto pong = probe.event("pong");
  ASSERT_TRUE(pong);
  EXPECT_TRUE((*pong)["windowKnown"]);

  // The tray item as a StatusNotifier host sees it.
  ASSERT_TRUE(watcher.wait_for_item(20s)) << probe_stderr();
  EXPECT_EQ(watcher.item_string_property("Title"), "Oru_Vorlind SSH agent running");
  auto icon_name = watcher.item_string_property("IconName");
  auto icon_path = watcher.item_string_property("IconThemePath");
  ASSERT_TRUE(icon_name && icon_path);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*icon_path) / (*icon_name + ".png")));
  std::vector<TrayMenuEntry> menu;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (menu.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    menu = watcher.menu();
    if (menu.size() < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].label, "Open Oru_Vorlind");
  EXPECT_EQ(menu[1].label, "Quit (stops SSH agent)");

  ASSERT_TRUE(watcher.click(menu[0].id));
  auto opened = probe.event("tray-menu");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["id"], "open");
  EXPECT_TRUE(wait_viewable(*window, true));

  // The reply to this click may be lost as the probe exits at once.
  watcher.click(menu[1].id);
  auto quit = probe.event("tray-menu");
  ASSERT_TRUE(quit);
  EXPECT_EQ((*quit)["id"], "quit");
  EXPECT_EQ(probe.process().wait(20s), 0);
}

TEST_F(DesktopWindowTest, AWindowDestroyedFromOutsideIsMadeAgainWhenShown) {
  Probe probe(*session_, {}, log());
  ASSERT_TRUE(probe.report("bridge")) << probe_stderr();
  auto window = find_window(kWindowTitle);
  ASSERT_TRUE(window);

  // Its X window destroyed without a close request: the handler hears of
  // it, the application runs on and still knows the window.
  const long destroyed_pid = window_pid(*window);
  ASSERT_GT(destroyed_pid, 0);
  xdotool({"windowclose", std::to_string(*window)});
  auto destroyed = probe.event("window-destroyed");
  ASSERT_TRUE(destroyed) << probe_stderr();
  EXPECT_EQ((*destroyed)["window"], "main");
  probe.process().write_line("ping");
  auto pong = probe.event("pong");
  ASSERT_TRUE(pong);
  EXPECT_TRUE((*pong)["windowKnown"]);

  // Shown again: a new window with the page loaded and its bridge working.
  probe.process().write_line("show");
  auto bridge = probe.report("bridge");
  ASSERT_TRUE(bridge) << probe_stderr();
  EXPECT_EQ((*bridge)["value"]["echo"]["ok"], Json::parse(R"({"name":"probe","list":[1,2,3]})"));
  // A new window: the X server may give it the id the old one had, but
  // never its process.
  auto again = find_window(kWindowTitle);
  ASSERT_TRUE(again);
  EXPECT_NE(window_pid(*again), destroyed_pid);
  EXPECT_TRUE(wait_viewable(*again, true));

  probe.process().write_line("exit 3");
  EXPECT_EQ(probe.process().wait(20s), 3);
}

// Destroyed from outside just as the window is asked for, before the
// application has read that it is gone: the request gets a new window (the
// old one is never shown or raised again), and the application runs on.
TEST_F(DesktopWindowTest, AWindowDestroyedJustBeforeItIsShownIsMadeAgain) {
  Probe probe(*session_, {}, log());
  ASSERT_TRUE(probe.report("bridge")) << probe_stderr();
  auto window = find_window(kWindowTitle);
  ASSERT_TRUE(window);

  const long destroyed_pid = window_pid(*window);
  ASSERT_GT(destroyed_pid, 0);
  probe.process().write_line("destroy-and-show " + std::to_string(*window));
  auto bridge = probe.report("bridge");
  ASSERT_TRUE(bridge) << probe_stderr();
  auto again = find_window(kWindowTitle);
  ASSERT_TRUE(again);
  EXPECT_NE(window_pid(*again), destroyed_pid);
  EXPECT_TRUE(wait_viewable(*again, true));

  probe.process().write_line("exit 3");
  EXPECT_EQ(probe.process().wait(20s), 3) << probe_stderr();
}

// The same desktop with the accessibility bus on, so a test can wait for a
// dialog's own state before it types into it.
class DesktopAccessibleWindowTest : public DesktopWindowTest {
 protected:
  void SetUp() override {
    session_ = std::make_unique<DesktopSession>(true);
    ASSERT_TRUE(session_->ready()) << "Xvfb, openbox or the session bus did not start";
    page_ = std::make_unique<AccessiblePage>(session_->bus_address(), "vorlind_desktop_probe");
    ASSERT_TRUE(page_->ready()) << "no accessibility bus";
  }

  // The folder picker ready for the keyboard: open at `folder`, its Select
  // button showing and sensitive, and the keyboard focus inside it.
  bool picker_ready(const std::string& folder) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto nodes = page_->snapshot();
      auto dialog = std::find_if(nodes.begin(), nodes.end(), node("file chooser", kPickerTitle));
      if (dialog != nodes.end()) {
        bool select = false;
        bool opened = false;
        bool focused = false;
        for (auto inside = dialog + 1; inside != nodes.end() && inside->depth > dialog->depth; ++inside) {
          select = select || (node("push button", "Select")(*inside) && inside->sensitive);
          opened = opened || node("toggle button", folder)(*inside);
          focused = focused || (inside->focused && inside->on_screen());
        }
        if (select && opened && focused) return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the folder picker did not become ready:\n" << page_->describe();
    return false;
  }

  // Opens the picker at `start`, waits until it takes keys, types `keys`
  // into it and answers what the waiting thread was given.
  std::optional<Json> pick_with(Probe& probe, const std::filesystem::path& start, const std::string& keys) {
    probe.process().write_line("pick-folder " + start.string());
    auto dialog = find_window(kPickerTitle);
    if (!dialog) return std::nullopt;
    xdotool({"windowactivate", "--sync", std::to_string(*dialog)});
    if (!picker_ready(start.filename().string())) return std::nullopt;
    xdotool({"key", keys});
    auto picked = probe.event("picked");
    // Gone before the next one opens, so it cannot be taken for the next.
    EXPECT_TRUE(page_->wait_gone(node("file chooser", kPickerTitle))) << page_->describe();
    return picked;
  }

  static constexpr const char* kPickerTitle = "Choose a folder";
  std::unique_ptr<AccessiblePage> page_;
};

TEST_F(DesktopAccessibleWindowTest, FolderPickerAnswersAWorkerThread) {
  Probe probe(*session_, {}, log());
  // The main window is up before the picker opens and cannot take the focus
  // from it afterwards.
  ASSERT_TRUE(probe.report("policy")) << probe_stderr();
  std::filesystem::path start = home_.root() / "pick-here";
  std::filesystem::create_directories(start);

  auto dismissed = pick_with(probe, start, "Escape");
  ASSERT_TRUE(dismissed);
  EXPECT_EQ((*dismissed)["folder"], nullptr);

  auto chosen = pick_with(probe, start, "alt+s");  // the "Select" button, with the start folder open
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["folder"], start.string());

  probe.process().write_line("exit 0");
  EXPECT_EQ(probe.process().wait(20s), 0);
}

TEST_F(DesktopWindowTest, DragRegionMovesTheWindow) {
  Probe probe(*session_, {}, log());
  ASSERT_TRUE(probe.report("policy")) << probe_stderr();  // the page is laid out
  auto window = find_window(kWindowTitle);
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_viewable(*window, true));
  auto before = position(*window);

  std::string id = std::to_string(*window);
  xdotool({"mousemove", "--window", id, "300", "20"});
  xdotool({"mousedown", "1"});
  for (int step = 0; step < 5; ++step) xdotool({"mousemove_relative", "--", "30", "20"});
  xdotool({"mouseup", "1"});
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto after = position(*window);
  while (after == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    after = position(*window);
  }
  EXPECT_NE(after, before);

  probe.process().write_line("exit 0");
  EXPECT_EQ(probe.process().wait(20s), 0);
}

TEST_F(DesktopWindowTest, LocalStorageSurvivesARestart) {
  std::string value = random_token("stored-");
  {
    Probe first(*session_, {"--mode", "storage", "--storage-value", value}, log());
    auto storage = first.report("storage");
    ASSERT_TRUE(storage) << probe_stderr();
    EXPECT_EQ((*storage)["value"]["previous"], nullptr);
    first.process().write_line("exit 0");
    ASSERT_EQ(first.process().wait(20s), 0);
  }
  Probe second(*session_, {"--mode", "storage", "--storage-value", "second"}, log());
  auto storage = second.report("storage");
  ASSERT_TRUE(storage) << probe_stderr();
  EXPECT_EQ((*storage)["value"]["previous"], value);
  second.process().write_line("exit 0");
  EXPECT_EQ(second.process().wait(20s), 0);
}

TEST_F(DesktopWindowTest, FailedSetupEndsTheRunWithItsError) {
  Probe probe(*session_, {"--fail-setup"}, log());
  EXPECT_EQ(probe.process().wait(30s), 101);
  EXPECT_NE(probe_stderr().find("error while running Vorlind: setup step failed: probe setup refused"),
            std::string::npos)
      << probe_stderr();
}

TEST(DesktopStart, WithoutADisplayRunReportsTheFailure) {
  IsolatedHome home;
  std::filesystem::path log = home.root() / "probe.log";
  ChildProcess probe({VORLIND_DESKTOP_PROBE, "--assets", VORLIND_DESKTOP_FIXTURE},
                     {{"DISPLAY", ":nowhere"}, {"WAYLAND_DISPLAY", "nowhere"}, {"GDK_BACKEND", "x11"}},
                     true, log);
  EXPECT_EQ(probe.wait(30s), 101);
  std::ifstream in(log);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("error while running Vorlind: failed to initialize GTK"),
            std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace vorlind::testing
