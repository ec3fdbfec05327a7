/*
 * Reads an application's on-screen accessibility tree by running an external reader program
 * against the accessibility bus found through a session bus, and parses the reader's JSON lines
 * into nodes. The constructor resolves the accessibility bus address once, and ready() depends on
 * that. snapshot() runs the reader again on every call and keeps the result in last_. wait_for and
 * wait_gone poll snapshot every 200 ms, and describe renders the last reading. node and
 * node_containing build predicates that accept only nodes that are on screen.
 */
#include "accessible_page.h"

#include <gio/gio.h>

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/desktop/desktop_session.h"

namespace vorlind::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The accessibility bus of a session bus, as its launcher announces it.
std::string accessibility_bus_address(const std::string& session_bus) {
  GError* error = nullptr;
  // A failed connection returns an empty address, which leaves AccessiblePage::ready() false and
  // every snapshot empty.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session_bus.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return {};
  }
  std::string address;
  // Asks the launcher's GetAddress with a 20000 ms timeout. The reply type "(s)" is checked, so a
  // reply of another shape comes back as null.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 20000,
                                                nullptr, &error);
  if (reply) {
    const gchar* text = nullptr;
    // "&s" borrows the string from the reply, so it is copied into address before the reply is
    // released.
    g_variant_get(reply, "(&s)", &text);
    address = text;
    g_variant_unref(reply);
  }
  // The error is cleared whether or not the call failed; a failed call simply leaves address
  // empty.
  g_clear_error(&error);
  g_object_unref(bus);
  return address;
}

}  // namespace

NodeMatch node(std::string role, std::string label) {
  return [role = std::move(role), label = std::move(label)](const AccessibleNode& n) {
    // Role and label must match exactly. A node that is not showing, or that has zero width or
    // height, never matches, even when its role and label fit.
    return n.on_screen() && n.role == role && (n.name == label || n.text == label);
  };
}

NodeMatch node_containing(std::string part) {
  return [part = std::move(part)](const AccessibleNode& n) {
    // There is no role check. An empty part matches every on-screen node, because find("") returns
    // 0.
    return n.on_screen() && (n.name.find(part) != std::string::npos || n.text.find(part) != std::string::npos);
  };
}

AccessiblePage::AccessiblePage(const std::string& bus_address, std::string application,
                               std::vector<std::string> run_as)
    : application_(std::move(application)),
      run_as_(std::move(run_as)),
      bus_address_(accessibility_bus_address(bus_address)) {}

AccessiblePage::~AccessiblePage() = default;

std::vector<AccessibleNode> AccessiblePage::snapshot() {
  std::vector<AccessibleNode> nodes;
  if (ready()) {
    std::vector<std::string> reader = run_as_;
    // The reader's argv is the run_as prefix, then the reader, then the application name; with
    // run_as empty it is just {VORLIND_PAGE_READER, application_}.
    reader.insert(reader.end(), {VORLIND_PAGE_READER, application_});
    // AT_SPI_BUS_ADDRESS points the reader at the resolved bus. run_capture gives "" on failure,
    // which yields an empty snapshot.
    std::istringstream lines(run_capture(reader, Environment{{"AT_SPI_BUS_ADDRESS", bus_address_}}));
    for (std::string line; std::getline(lines, line);) {
      // Parsing with exceptions off turns a malformed line into a discarded value, and break keeps
      // the nodes already read.
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_discarded()) break;  // a reading cut short
      AccessibleNode n;
      // A missing key falls back to its default, so a node without "showing" is never on_screen().
      n.depth = parsed.value("depth", 0);
      n.role = parsed.value("role", "");
      n.name = parsed.value("name", "");
      n.text = parsed.value("text", "");
      n.x = parsed.value("x", 0);
      n.y = parsed.value("y", 0);
      n.width = parsed.value("width", 0);
      n.height = parsed.value("height", 0);
      n.focused = parsed.value("focused", false);
      n.showing = parsed.value("showing", false);
      n.sensitive = parsed.value("sensitive", false);
      nodes.push_back(std::move(n));
    }
  }
  // last_ is overwritten even when the reading is empty, so describe() always shows the latest
  // attempt.
  last_ = nodes;
  return nodes;
}

std::optional<AccessibleNode> AccessiblePage::wait_for(const NodeMatch& match, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    // A reading is taken before the deadline is checked, so even a zero timeout gives one full
    // attempt; the first match in depth-first order wins.
    for (const auto& n : snapshot()) {
      if (match(n)) return n;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool AccessiblePage::wait_gone(const NodeMatch& match, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    bool present = false;
    // Once present is true, short-circuiting stops calling match for the remaining nodes.
    for (const auto& n : snapshot()) present = present || match(n);
    // An empty snapshot, because the application is not registered or the reader failed, counts as
    // gone.
    if (!present) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string AccessiblePage::describe() const {
  std::ostringstream out;
  for (const auto& n : last_) {
    // Indent equals depth in spaces; e.g. depth 2, role "push button", name "OK" at 10,20 sized
    // 80x30 gives "  push button 'OK' @10,20 80x30".
    out << std::string(static_cast<std::size_t>(n.depth), ' ') << n.role << " '" << n.name << "'";
    if (!n.text.empty()) out << " \"" << n.text.substr(0, 100) << "\"";
    // "insensitive" is printed only for showing nodes, and hidden nodes get " hidden" instead.
    out << " @" << n.x << "," << n.y << " " << n.width << "x" << n.height << (n.showing ? "" : " hidden")
        << (n.focused ? " focused" : "") << (n.showing && !n.sensitive ? " insensitive" : "") << "\n";
  }
  return out.str();
}

}  // namespace vorlind::testing
