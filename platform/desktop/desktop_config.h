#pragma once
// What the desktop layer needs to open the application: the window, the page's
// policy, its assets and the permission check for framework plugin commands.
// Plain data and callbacks, so the layer does not depend on how the
// application context is generated.
#include "platform/desktop/event_outbox.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlind::desktop {

// An image as raw RGBA: 4 bytes a pixel (red, green, blue, alpha), rows from the top.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool valid() const {
    return width > 0 && height > 0 &&
           rgba.size() == static_cast<std::size_t>(width) * height * 4;
  }
};

enum class WindowTheme { FollowSystem, Light, Dark };

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  WindowTheme theme = WindowTheme::FollowSystem;
  std::optional<RgbaImage> icon;
  // Page path inside the application's assets, e.g. "index.html".
  std::string url = "index.html";
};

// One embedded file, decompressed. An empty content type means "choose by the
// path's extension".
struct Asset {
  std::string bytes;
  std::string content_type;
};

// Looks up an asset by its path ("/index.html"); nothing when there is none.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// One call of a framework plugin command ("plugin:<plugin>|<command>").
struct PermissionQuery {
  std::string_view command;       // the command as called
  std::string_view window_label;  // label of the calling window
  bool local = false;             // the caller is the page served from our assets
};

// Answers the refusal text for a plugin command, or nothing when it is allowed.
using PermissionCheck = std::function<std::optional<std::string>(const PermissionQuery&)>;

// The page bridge: the script injected into the page at document start.
std::string_view default_bridge_script();

struct DesktopConfig {
  // Reverse-DNS identifier: names the persistent web data folder and the tray item.
  std::string identifier;
  WindowConfig window;
  // Sent as the Content-Security-Policy header of every HTML page served.
  std::string content_security_policy;
  AssetLookup assets;
  // Without a check, every plugin command is refused.
  PermissionCheck plugin_permission;
  std::string bridge_script = std::string(default_bridge_script());
  // Arguments that hold secrets (PINs): the bridge sends every invoke that
  // holds one of them as a string sealed (sealed_message.h).
  std::vector<std::string> sealed_arguments;
  // Events on their way to the page: which kinds may be dropped, oldest
  // first, when too many wait (event_outbox.h).
  EventLimits events;
  // The folder of the libraries that the page's web process loads as it
  // starts (WebKit web process extensions); empty for none. Loaded only from
  // a folder that trusted_code_folder accepts (code_folder.h); otherwise the
  // page runs without them and standard error says why.
  std::filesystem::path web_process_extensions;
  // The program that shows the window and its page in a process of its own
  // (vorlind-window); opened when the application starts.
  std::filesystem::path window_program;
  // A hidden window's process (and its page's web and network processes) is ended after
  // this long, or this soon after it carried a secret such as a typed PIN;
  // showing the window or a prompt loads it again.
  unsigned page_rest_ms = 60000;
  unsigned page_rest_after_secret_ms = 2000;
};

// The refusal text of a plugin command that the permission table does not allow.
std::string not_allowed_by_acl(std::string_view command);

}  // namespace vorlind::desktop
