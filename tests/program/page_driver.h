#pragma once
// Test-only: a user at the program's window. Finds controls by what a screen
// reader reports (AccessiblePage), clicks them where they are with xdotool,
// and types into a field only once it has the keyboard focus, checking what
// arrived; every step waits for the page instead of sleeping.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/program/program_session.h"

namespace vorlind::testing {

class PageDriver {
 public:
  // xdotool on the window's display: its arguments, its standard output.
  using XdoTool = std::function<std::string(const std::vector<std::string>&)>;

  explicit PageDriver(ProgramSession& session)
      : PageDriver(*session.page(),
                   [&session](const std::vector<std::string>& args) { return session.xdotool(args); }) {}
  // A window of a program started some other way, read through `page`.
  PageDriver(AccessiblePage& page, XdoTool xdotool) : xdotool_(std::move(xdotool)), page_(page) {}

  AccessiblePage& page() { return page_; }

  // Clicks the first node on screen that matches, once it would answer the
  // click (sensitive: a greyed-out button drops it, and a control under an
  // open dialog is not in the tree at all); false when none comes. What the
  // click does is for the caller to wait for.
  bool click(const NodeMatch& target, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Clicks into the field, waits for its focus, replaces its content by
  // typing `text`, and checks the field then holds that many characters
  // (password fields show one bullet per character). Tried again when
  // focus or keys were lost.
  bool fill(const NodeMatch& field, const std::string& text);
  // The same, reaching the field with Tab from the focused control, as a
  // keyboard user does (the page scrolls it into view).
  bool fill_next(const NodeMatch& field, const std::string& text);

  // Types `text` into the field once it has the focus by itself (a dialog
  // that focuses its field when it opens), without clicking, again when
  // keys were lost; false when the focus does not come or the text does not
  // arrive.
  bool type_into_focused(const NodeMatch& field, const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Presses a key (xdotool key name) in the focused window.
  void key(const std::string& name);

 private:
  std::optional<AccessibleNode> focused(const NodeMatch& field, std::chrono::milliseconds timeout);
  bool click_focus(const NodeMatch& field);
  bool tab_focus(const NodeMatch& field);
  // Replaces the focused field's content by `text` and waits until it shows.
  bool type_into(const NodeMatch& field, const std::string& text);
  bool fill_with(bool (PageDriver::*reach)(const NodeMatch&), const NodeMatch& field, const std::string& text);

  XdoTool xdotool_;
  AccessiblePage& page_;
};

// A field (entry or password text) on screen with this accessible name.
NodeMatch field(std::string name);
// A push button on screen with this name.
NodeMatch button(std::string name);

}  // namespace vorlind::testing
