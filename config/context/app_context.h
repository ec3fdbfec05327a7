#pragma once
// The application context: everything the desktop layer needs to run the
// program's one window and page, fixed when the program is built (config/) and
// assembled from generated constants at start-up. No GUI toolkit here; the
// desktop layer reads these plain values.
//
// Start-up (see context_thread.h):
//   auto built = vorlind::build_context_on_thread(vorlind::embedded_assets());
//   if (!built) { std::cerr << built.error().report() << "\n"; std::exit(101); }
//   const vorlind::AppContext& context = *built;
//   context.main_window();                      // label "main", title, sizes, theme
//   context.default_window_icon;                // 16 x 16 RGBA
//   context.content_security_policy_header();   // for every page served from the assets
//   context.check_command(cmd, origin);         // on every IPC call
//   context.asset("/index.html");               // bytes + content type
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/context/embedded_assets.h"
#include "config/context/permission_table.h"
#include "config/context/semantic_version.h"

namespace vorlind {

struct PackageInfo {
  std::string product_name;  // "Vorlind"
  SemanticVersion version;   // 1.0.5
  std::string package_name;  // "vorlind", also the executable's base name
  std::string description;
  std::vector<std::string> authors;
  std::string identifier;    // kAppIdentifier
  std::string publisher;     // version-resource company name
};

enum class WindowTheme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };

// The main window's definition. Sizes are logical pixels.
struct WindowConfig {
  std::string label;  // "main"
  bool create = true;
  std::string url;    // "index.html", served from the embedded asset "/index.html"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;  // none: the system chooses the position
  bool center = false;
  std::optional<WindowTheme> theme;  // none: follow the system
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;

  bool visible = true, focus = true, focusable = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;         // storage persists between runs
  bool use_https_scheme = false;  // the plain form of the local scheme
  std::optional<bool> devtools;   // unset
  bool javascript_enabled = true;
};

struct CspDirective {
  std::string name;                  // "connect-src"
  std::vector<std::string> sources;  // "ipc:", "http://ipc.localhost"
};

struct SecurityConfig {
  std::vector<CspDirective> csp;  // in order
  std::string csp_text;           // the directives joined by "; "
  std::optional<std::string> dev_csp;
  std::map<std::string, std::string> headers;  // additional response headers
  bool freeze_prototype = false;
  bool csp_modification_disabled = false;  // false: nonces and hashes are added
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation = false;
  std::vector<std::string> capabilities;  // none: the resolved table below applies
};

struct AppConfig {
  std::vector<WindowConfig> windows;  // exactly one: "main"
  SecurityConfig security;
  std::string frontend_dist;              // "../ui-dist", read at build time only
  std::vector<std::string> bundle_icons;  // packaging inputs, never opened at run time
  bool with_global_bridge = false;
  bool has_tray_icon = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
  std::map<std::string, std::string> plugins;  // plugin settings (none)
};

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows from the top
};

// A plugin's permission manifest: what each permission allows or denies.
struct PermissionEntry {
  std::string identifier;              // "allow-write-text"
  std::vector<std::string> allow;      // command names
  std::vector<std::string> deny;
};
struct PermissionManifest {
  std::vector<std::string> commands;
  std::vector<PermissionEntry> permissions;
  std::map<std::string, std::vector<std::string>> sets;  // "default" -> members
};

class AppContext {
 public:
  PackageInfo package;
  AppConfig config;
  RgbaImage default_window_icon;  // 16 x 16
  std::map<std::string, PermissionManifest> permission_manifests;  // keyed by plugin
  PermissionTable permissions;
  EmbeddedAssets assets;

  // The window labelled "main".
  const WindowConfig& main_window() const;

  // The page's policy text, byte for byte as configured.
  const std::string& content_security_policy() const { return config.security.csp_text; }

  // The "Content-Security-Policy" header for a page served from the assets:
  // the policy with the table's script hashes and the given nonces (of the
  // scripts and styles the desktop layer injects) added to script-src and
  // style-src.
  std::string content_security_policy_header(const std::vector<std::string>& script_sources = {},
                                             const std::vector<std::string>& style_sources = {}) const;

  // The permission check of every IPC call (see PermissionTable::check).
  Result<void, std::string> check_command(std::string_view command, const CallOrigin& origin) const {
    return permissions.check(command, origin);
  }

  // A page file by path, decompressed, with its content type.
  Result<Asset, AssetError> asset(std::string_view path) const { return assets.get(path); }
};

// Raised when the generated constants do not form a valid context (a version
// that is not semantic, a label pattern that does not compile). The build-time
// generator refuses such a configuration, so this marks a broken build.
class GeneratedContextError : public std::exception {
 public:
  explicit GeneratedContextError(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// Builds the context from the generated constants and takes over the asset
// table. Throws GeneratedContextError only on a broken build.
AppContext generated_context(EmbeddedAssets assets);

}  // namespace vorlind
