#pragma once
// Test-only: reads a program's window the way a screen reader does, over the
// accessibility bus of a private desktop (AT-SPI). GTK and WebKit publish the
// window and its page as a tree of nodes with roles, names, texts, screen
// positions and states, so a test can wait for what the user would see (a
// dialog, a text, a row) and click where it really is instead of sleeping and
// clicking at fixed points.
//
// The desktop must be started with accessibility on (DesktopSession's
// `accessible`); every snapshot is a fresh reading by vorlind-page-reader.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlind::testing {

struct AccessibleNode {
  std::string role;  // AT-SPI role name: "push button", "heading", "password text", "image", ...
  std::string name;
  std::string text;  // the node's own text (for texts, paragraphs, labels, cells)
  int x = 0;         // screen position and size
  int y = 0;
  int width = 0;
  int height = 0;
  bool focused = false;
  bool showing = false;
  bool sensitive = false;  // would answer the user (a button that is not greyed out)
  int depth = 0;

  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
  bool on_screen() const { return showing && width > 0 && height > 0; }
  // The name or the text, whichever the node carries.
  const std::string& label() const { return name.empty() ? text : name; }
};

using NodeMatch = std::function<bool(const AccessibleNode&)>;

// A node on screen with this role whose name (or text) is exactly `label`.
NodeMatch node(std::string role, std::string label);
// A node on screen whose name or text contains `part`.
NodeMatch node_containing(std::string part);

class AccessiblePage {
 public:
  // Connects to the accessibility bus of the session bus at `bus_address`.
  // ready() is false when that bus cannot be found. A program run by another
  // user answers only readers of its own user: `run_as` (setpriv arguments,
  // other_user.h) runs the reader as that user.
  AccessiblePage(const std::string& bus_address, std::string application = "vorlind",
                 std::vector<std::string> run_as = {});
  ~AccessiblePage();
  AccessiblePage(const AccessiblePage&) = delete;
  AccessiblePage& operator=(const AccessiblePage&) = delete;

  bool ready() const { return !bus_address_.empty(); }

  // The application's nodes, depth first; empty while it is not registered.
  std::vector<AccessibleNode> snapshot();

  // The first node of a snapshot that matches, polled until the deadline.
  std::optional<AccessibleNode> wait_for(const NodeMatch& match,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // True once no snapshot node matches any more.
  bool wait_gone(const NodeMatch& match, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The last snapshot as indented lines (role, name, text, position), for
  // failure messages.
  std::string describe() const;

 private:
  std::string application_;
  std::vector<std::string> run_as_;
  std::string bus_address_;  // the accessibility bus
  std::vector<AccessibleNode> last_;
};

}  // namespace vorlind::testing
