/*
 * Turns a WindowStart into the header of the "open" frame and reads it back. to_json nests the
 * window's settings under "window", writes its theme as a name, writes absent minimum sizes as
 * null, and adds the icon (size plus base64 RGBA) only when it is present and valid.
 * window_start_from reads the same members. A missing member or a value of the wrong type throws a
 * nlohmann exception, which becomes nothing, and so does icon text that does not decode as base64.
 */
#include "platform/desktop/window_protocol.h"

#include "util/base64.h"

namespace vorlind::desktop::window_protocol {

namespace {

// FollowSystem breaks out of the switch to share the final return, so any value outside the three
// named ones is also written as "system".
std::string_view theme_name(WindowTheme theme) {
  switch (theme) {
    case WindowTheme::Light:
      return "light";
    case WindowTheme::Dark:
      return "dark";
    case WindowTheme::FollowSystem:
      break;
  }
  return "system";
}

// Any other name reads as FollowSystem, including "system" itself and the empty default used when
// "theme" is missing, so every theme survives a round trip.
WindowTheme theme_from(const std::string& name) {
  if (name == "light") return WindowTheme::Light;
  if (name == "dark") return WindowTheme::Dark;
  return WindowTheme::FollowSystem;
}

Json optional_int(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

// Null, which optional_int writes for an absent value, gives nothing here, and so does a
// floating-point number. Neither one fails the frame.
std::optional<int> int_from(const Json& value) {
  if (value.is_number_integer()) return value.get<int>();
  return std::nullopt;
}

}  // namespace

Json to_json(const WindowStart& start) {
  Json window = Json::object();
  window["label"] = start.window.label;
  window["title"] = start.window.title;
  window["width"] = start.window.width;
  window["height"] = start.window.height;
  window["min_width"] = optional_int(start.window.min_width);
  window["min_height"] = optional_int(start.window.min_height);
  window["theme"] = theme_name(start.window.theme);
  // Without an icon member the reader sets no icon.
  if (start.window.icon && start.window.icon->valid()) {
    window["icon"] = Json{{"width", start.window.icon->width},
                          {"height", start.window.icon->height},
                          {"rgba", base64_encode(start.window.icon->rgba)}};
  }
  Json header = Json::object();
  header["t"] = "open";
  header["identifier"] = start.identifier;
  header["window"] = std::move(window);
  header["uri"] = start.uri;
  header["bridge_script"] = start.bridge_script;
  header["extensions"] = start.extensions;
  header["show"] = start.show;
  header["present"] = start.present;
  return header;
}

// The "t" member is not checked here. Each at() throws when a member is missing, and each get()
// throws on a wrong type; the catch below turns both into nothing.
std::optional<WindowStart> window_start_from(const Json& header) {
  try {
    WindowStart start;
    start.identifier = header.at("identifier").get<std::string>();
    const Json& window = header.at("window");
    start.window.label = window.at("label").get<std::string>();
    start.window.title = window.at("title").get<std::string>();
    start.window.width = window.at("width").get<int>();
    start.window.height = window.at("height").get<int>();
    // value() with a null default treats a missing member and an explicit null alike.
    start.window.min_width = int_from(window.value("min_width", Json(nullptr)));
    start.window.min_height = int_from(window.value("min_height", Json(nullptr)));
    start.window.theme = theme_from(window.value("theme", std::string()));
    if (auto icon = window.find("icon"); icon != window.end()) {
      auto rgba = base64_decode(icon->at("rgba").get<std::string>());
      if (!rgba) return std::nullopt;
      start.window.icon = RgbaImage{std::move(rgba).value(), icon->at("width").get<std::uint32_t>(),
                                    icon->at("height").get<std::uint32_t>()};
    }
    start.uri = header.at("uri").get<std::string>();
    start.bridge_script = header.at("bridge_script").get<std::string>();
    start.extensions = header.at("extensions").get<std::string>();
    start.show = header.at("show").get<bool>();
    start.present = header.at("present").get<bool>();
    return start;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorlind::desktop::window_protocol
