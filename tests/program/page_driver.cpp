/*
 * Implements PageDriver. Each action first waits on AccessiblePage for a matching node and only
 * then drives the display through the xdotool function. fill and fill_next share fill_with, which
 * reaches the field by clicking or by Tab. type_into then selects the field's content, types over
 * it and waits until the field shows the text. type_into_focused skips reaching the field and
 * types again only while the field keeps the focus.
 */
#include "tests/program/page_driver.h"

#include <glib.h>

#include <thread>

namespace vorlind::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFillAttempts = 4;

bool is_text_field(const std::string& role) { return role == "entry" || role == "password text" || role == "text"; }

// Counts UTF-8 characters, not bytes, so a password field's bullets can be compared with the typed
// text.
long characters(const std::string& text) { return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())); }

}  // namespace

NodeMatch field(std::string name) {
  return [name = std::move(name)](const AccessibleNode& n) {
    return n.on_screen() && is_text_field(n.role) && n.name == name;
  };
}

NodeMatch button(std::string name) { return node("push button", std::move(name)); }

bool PageDriver::click(const NodeMatch& target, std::chrono::milliseconds timeout) {
  // Only a node marked sensitive is clicked.
  auto found = page_.wait_for([&](const AccessibleNode& n) { return target(n) && n.sensitive; }, timeout);
  if (!found) return false;
  // --sync waits until the pointer reaches the node's centre before clicking.
  xdotool_({"mousemove", "--sync", std::to_string(found->center_x()), std::to_string(found->center_y()), "click",
            "1"});
  return true;
}

void PageDriver::key(const std::string& name) { xdotool_({"key", "--clearmodifiers", name}); }

std::optional<AccessibleNode> PageDriver::focused(const NodeMatch& field, std::chrono::milliseconds timeout) {
  return page_.wait_for([&](const AccessibleNode& n) { return field(n) && n.focused; }, timeout);
}

bool PageDriver::click_focus(const NodeMatch& field) { return click(field) && focused(field, 10s); }

bool PageDriver::tab_focus(const NodeMatch& field) {
  // At most three presses, each waiting up to 5 s, so the field must lie within three Tab stops.
  for (int press = 0; press < 3; ++press) {
    key("Tab");
    if (focused(field, 5s)) return true;
  }
  return false;
}

bool PageDriver::type_into(const NodeMatch& field, const std::string& text) {
  // Selecting everything first makes the typing replace what the field held.
  key("ctrl+a");
  xdotool_({"type", "--delay", "30", text});
  // What arrived: a password field shows one bullet per character.
  return page_
      .wait_for(
          [&](const AccessibleNode& n) {
            if (!field(n) || !n.focused) return false;
            // Typing "246813" into a password field passes once it holds six characters, whatever
            // they are.
            return n.role == "password text" ? characters(n.text) == characters(text) : n.text == text;
          },
          15s)
      .has_value();
}

bool PageDriver::fill_with(bool (PageDriver::*reach)(const NodeMatch&), const NodeMatch& field,
                           const std::string& text) {
  for (int attempt = 0; attempt < kFillAttempts; ++attempt) {
    // With 0ms a field that already has the focus is not clicked or tabbed away from.
    bool here = focused(field, 0ms) || (this->*reach)(field);
    if (here && type_into(field, text)) return true;
  }
  return false;
}

bool PageDriver::type_into_focused(const NodeMatch& field, const std::string& text,
                                   std::chrono::milliseconds timeout) {
  if (!focused(field, timeout)) return false;
  // Typed again over what arrived when keys were lost on a loaded machine.
  for (int attempt = 0; attempt < kFillAttempts; ++attempt) {
    if (type_into(field, text)) return true;
    // Stops once the focus has left, so the text is not typed into another control.
    if (!focused(field, 5s)) return false;
  }
  return false;
}

bool PageDriver::fill(const NodeMatch& field, const std::string& text) {
  return fill_with(&PageDriver::click_focus, field, text);
}

bool PageDriver::fill_next(const NodeMatch& field, const std::string& text) {
  return fill_with(&PageDriver::tab_focus, field, text);
}

}  // namespace vorlind::testing
