// vorlind-page-reader (test tree only): prints the accessibility tree of one
// application, as a screen reader reads it, one JSON object per node, depth
// first. A fresh process per reading: libatspi keeps a cache that only an
// event loop keeps current, and its event handlers can call back into the
// bus while a reply is awaited; a short-lived reader avoids both.
//
//   AT_SPI_BUS_ADDRESS=... vorlind-page-reader vorlind
//
// Exit code 0 with the nodes, 3 when the application is not registered.
#include <atspi/atspi.h>

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

constexpr int kMaxDepth = 64;
constexpr long kMaxNodes = 20000;

std::string take_string(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

class Printer {
 public:
  void walk(AtspiAccessible* accessible, int depth) {
    if (depth > kMaxDepth || printed_ >= kMaxNodes) return;
    GError* error = nullptr;
    nlohmann::ordered_json node;
    node["depth"] = depth;
    node["role"] = take_string(atspi_accessible_get_role_name(accessible, &error));
    g_clear_error(&error);
    node["name"] = take_string(atspi_accessible_get_name(accessible, &error));
    g_clear_error(&error);
    std::string text;
    if (AtspiText* text_iface = atspi_accessible_get_text_iface(accessible)) {
      gint count = atspi_text_get_character_count(text_iface, &error);
      g_clear_error(&error);
      if (count > 0) text = take_string(atspi_text_get_text(text_iface, 0, count, &error));
      g_clear_error(&error);
      g_object_unref(text_iface);
    }
    node["text"] = text;
    // Where the node is on screen, asked of every node as screen readers
    // ask it (of the application object too, which has no extents); only a
    // node that says it has extents keeps the answer.
    int box[4] = {0, 0, 0, 0};
    AtspiComponent* component = atspi_accessible_get_component_iface(accessible);
    if (AtspiRect* rect = atspi_component_get_extents(ATSPI_COMPONENT(accessible), ATSPI_COORD_TYPE_SCREEN, &error)) {
      if (component != nullptr && error == nullptr) {
        box[0] = rect->x;
        box[1] = rect->y;
        box[2] = rect->width;
        box[3] = rect->height;
      }
      g_free(rect);
    }
    g_clear_error(&error);
    if (component != nullptr) g_object_unref(component);
    node["x"] = box[0];
    node["y"] = box[1];
    node["width"] = box[2];
    node["height"] = box[3];
    bool focused = false;
    bool showing = false;
    bool sensitive = false;
    if (AtspiStateSet* states = atspi_accessible_get_state_set(accessible)) {
      focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
      showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
      sensitive = atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
      g_object_unref(states);
    }
    node["focused"] = focused;
    node["showing"] = showing;
    node["sensitive"] = sensitive;
    // Invalid UTF-8 from a page must not end the reading.
    std::cout << node.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    ++printed_;

    gint children = atspi_accessible_get_child_count(accessible, &error);
    g_clear_error(&error);
    for (gint i = 0; i < children; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(accessible, i, &error);
      g_clear_error(&error);
      if (!child) continue;
      walk(child, depth + 1);
      g_object_unref(child);
    }
  }

 private:
  long printed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorlind-page-reader APPLICATION\n";
    return 2;
  }
  const std::string wanted = argv[1];
  if (atspi_init() > 1) {
    std::cerr << "vorlind-page-reader: no accessibility bus\n";
    return 2;
  }
  atspi_set_timeout(5000, 20000);
  AtspiAccessible* desktop = atspi_get_desktop(0);
  GError* error = nullptr;
  gint count = desktop ? atspi_accessible_get_child_count(desktop, &error) : 0;
  g_clear_error(&error);
  // The program and its window's process both carry the program's name;
  // the one with a window is the one to read.
  AtspiAccessible* chosen = nullptr;
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
    g_clear_error(&error);
    if (!app) continue;
    bool named = take_string(atspi_accessible_get_name(app, &error)) == wanted;
    g_clear_error(&error);
    if (named && (chosen == nullptr || atspi_accessible_get_child_count(app, &error) > 0)) {
      g_clear_error(&error);
      if (chosen) g_object_unref(chosen);
      chosen = app;
      if (atspi_accessible_get_child_count(chosen, &error) > 0) break;
      g_clear_error(&error);
      continue;
    }
    g_clear_error(&error);
    g_object_unref(app);
  }
  int status = 3;
  if (chosen) {
    Printer().walk(chosen, 0);
    g_object_unref(chosen);
    status = 0;
  }
  if (desktop) g_object_unref(desktop);
  std::cout.flush();
  return status;
}
