#include "config_loader.h"

#include <algorithm>
#include <set>

#include "config/context/label_pattern.h"
#include "config/context/semantic_version.h"
#include "generator_error.h"
#include "json_reader.h"
#include "util/app_identity.h"

namespace vorlind::contextgen {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMainWindow = "main";

// True only for a non-empty text made of lowercase ASCII letters, digits and the characters in
// allowed_extra. With "-_", "my-app" passes, while "My-App" and "" do not.
bool only_chars(std::string_view text, std::string_view allowed_extra) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           allowed_extra.find(c) != std::string_view::npos;
  });
}

// read_package does not call finish: the top-level keys are checked by root.finish in load_config,
// after read_app has read the rest.
void read_package(const JsonNode& root, LoadedConfig& out) {
  PackageInfo& package = out.package;
  package.product_name = root.member("productName").string();
  // member is called again only to get a node whose fail message names the "productName" setting.
  if (package.product_name.empty()) root.member("productName").fail("must not be empty");

  const JsonNode version = root.member("version");
  out.version_text = version.string();
  auto parsed = parse_semantic_version(out.version_text);
  if (!parsed)
    version.fail("\"" + out.version_text + "\" is not a semantic version (" + parsed.error() + ")");
  package.version = *parsed;

  const JsonNode name = root.member("packageName");
  package.package_name = name.string();
  if (!only_chars(package.package_name, "-_"))
    name.fail("\"" + package.package_name + "\" must be lowercase letters, digits, '-' or '_'");

  package.description = root.member("description").string();
  package.authors = root.member("authors").strings();

  const JsonNode identifier = root.member("identifier");
  package.identifier = identifier.string();
  // The identifier must equal kAppIdentifier exactly; any other value fails with both texts in the
  // message.
  if (package.identifier != kAppIdentifier)
    identifier.fail("\"" + package.identifier + "\" differs from the application identifier \"" +
                    std::string(kAppIdentifier) + "\" the key store names its entries after");
  package.publisher = root.member("publisher").string();
}

std::optional<double> optional_size(const JsonNode& window, const std::string& key) {
  auto node = window.optional_member(key);
  // A missing key and an explicit null both mean "not given". Zero and negative sizes are refused,
  // and number already refuses non-finite values.
  if (!node || node->is_null()) return std::nullopt;
  const double value = node->number();
  if (value <= 0) node->fail("must be greater than zero");
  return value;
}

WindowConfig read_window(const JsonNode& node) {
  WindowConfig w;
  const JsonNode label = node.member("label");
  w.label = label.string();
  // "main" is the only accepted label, and it is also the label that read_capability tests every
  // window pattern against.
  if (w.label != kMainWindow)
    label.fail("window label \"" + w.label + "\" is not \"main\" (the program has one window, \"main\")");
  w.title = node.member("title").string();
  if (auto url = node.optional_member("url")) {
    w.url = url->string();
    if (w.url.empty() || w.url.front() == '/' || w.url.find("..") != std::string::npos ||
        w.url.find("://") != std::string::npos)
      url->fail("\"" + w.url + "\" must be a relative path inside the application's assets");
  } else {
    w.url = "index.html";
  }
  // width and height keep their WindowConfig defaults unless given, and the minimum and maximum
  // checks below compare against the resulting values.
  if (auto width = optional_size(node, "width")) w.width = *width;
  if (auto height = optional_size(node, "height")) w.height = *height;
  w.min_width = optional_size(node, "minWidth");
  w.min_height = optional_size(node, "minHeight");
  w.max_width = optional_size(node, "maxWidth");
  w.max_height = optional_size(node, "maxHeight");
  for (auto [key, field] : {std::pair{"x", &w.x}, std::pair{"y", &w.y}}) {
    auto coordinate = node.optional_member(key);
    if (coordinate && !coordinate->is_null()) *field = coordinate->number();
  }
  // The position is all or nothing: x alone or y alone fails.
  if (w.x.has_value() != w.y.has_value()) node.fail("give both x and y, or neither");
  // For example, minWidth 800 with width 600 fails; a missing minimum or maximum is not compared.
  if ((w.min_width && *w.min_width > w.width) || (w.min_height && *w.min_height > w.height))
    node.fail("the minimum size is larger than the window size");
  if ((w.max_width && *w.max_width < w.width) || (w.max_height && *w.max_height < w.height))
    node.fail("the maximum size is smaller than the window size");

  if (auto theme = node.optional_member("theme"); theme && !theme->is_null()) {
    const std::string value = theme->string();
    if (value == "Light") w.theme = WindowTheme::Light;
    else if (value == "Dark") w.theme = WindowTheme::Dark;
    else theme->fail("\"" + value + "\" is not Light, Dark or null");
  }
  // Unlike theme, titleBarStyle has no null form: a null value fails in string.
  if (auto style = node.optional_member("titleBarStyle")) {
    const std::string value = style->string();
    if (value == "Visible") w.title_bar_style = TitleBarStyle::Visible;
    else if (value == "Transparent") w.title_bar_style = TitleBarStyle::Transparent;
    else if (value == "Overlay") w.title_bar_style = TitleBarStyle::Overlay;
    else style->fail("\"" + value + "\" is not Visible, Transparent or Overlay");
  }
  if (auto devtools = node.optional_member("devtools"); devtools && !devtools->is_null())
    w.devtools = devtools->boolean();

  // Each flag is an optional boolean written through a member pointer. A missing key keeps the
  // WindowConfig default, and a non-boolean value fails.
  const std::pair<const char*, bool WindowConfig::*> flags[] = {
      {"create", &WindowConfig::create},
      {"center", &WindowConfig::center},
      {"hiddenTitle", &WindowConfig::hidden_title},
      {"visible", &WindowConfig::visible},
      {"focus", &WindowConfig::focus},
      {"focusable", &WindowConfig::focusable},
      {"resizable", &WindowConfig::resizable},
      {"maximizable", &WindowConfig::maximizable},
      {"minimizable", &WindowConfig::minimizable},
      {"closable", &WindowConfig::closable},
      {"decorations", &WindowConfig::decorations},
      {"shadow", &WindowConfig::shadow},
      {"fullscreen", &WindowConfig::fullscreen},
      {"maximized", &WindowConfig::maximized},
      {"transparent", &WindowConfig::transparent},
      {"alwaysOnTop", &WindowConfig::always_on_top},
      {"alwaysOnBottom", &WindowConfig::always_on_bottom},
      {"visibleOnAllWorkspaces", &WindowConfig::visible_on_all_workspaces},
      {"contentProtected", &WindowConfig::content_protected},
      {"skipTaskbar", &WindowConfig::skip_taskbar},
      {"dragDropEnabled", &WindowConfig::drag_drop_enabled},
      {"zoomHotkeysEnabled", &WindowConfig::zoom_hotkeys_enabled},
      {"incognito", &WindowConfig::incognito},
      {"useHttpsScheme", &WindowConfig::use_https_scheme},
      {"javascriptEnabled", &WindowConfig::javascript_enabled},
  };
  for (const auto& [key, field] : flags)
    if (auto flag = node.optional_member(key)) w.*field = flag->boolean();
  // Runs after every known key has been read, so only unsupported or misspelled keys fail here.
  node.finish();
  return w;
}

// A CSP source must not be able to end its directive or smuggle another one.
void check_csp_token(const JsonNode& node, const std::string& token, const char* what) {
  const bool bad = token.empty() || std::any_of(token.begin(), token.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses bytes at or below space (controls and space) and at or above DEL (including every
    // non-ASCII byte). It also refuses ';', which ends a directive, and ',', which separates
    // policies.
    return u <= 0x20 || u >= 0x7f || c == ';' || c == ',';
  });
  if (bad) node.fail(std::string("\"") + token + "\" is not a valid " + what);
}

void read_security(const JsonNode& node, SecurityConfig& security) {
  const JsonNode csp = node.member("csp");
  const std::vector<std::string> names = csp.keys();
  if (names.empty()) csp.fail("the policy has no directives");
  for (const std::string& name : names) {
    const JsonNode sources = csp.member(name);
    // Directive names pass only_chars with '-', so "script-src" passes and "Script-Src" does not.
    if (!only_chars(name, "-")) sources.fail("\"" + name + "\" is not a directive name");
    CspDirective directive{name, sources.strings()};
    if (directive.sources.empty()) sources.fail("a directive needs at least one source");
    for (const std::string& source : directive.sources) check_csp_token(sources, source, "policy source");
    // Directives are joined with "; " and sources with spaces, in the order keys returns them. For
    // example, {"default-src":["'self'"],"img-src":["'self'","data:"]} gives "default-src 'self';
    // img-src 'self' data:".
    if (!security.csp_text.empty()) security.csp_text += "; ";
    security.csp_text += name;
    for (const std::string& source : directive.sources) security.csp_text += " " + source;
    security.csp.push_back(std::move(directive));
  }
  csp.finish();

  if (auto dev = node.optional_member("devCsp"); dev && !dev->is_null())
    dev->fail("a separate development policy is not supported; use null");
  const JsonNode headers = node.member("headers");
  // Header values must be strings; the header names are not checked here.
  for (const std::string& key : headers.keys()) security.headers[key] = headers.member(key).string();
  security.freeze_prototype = node.member("freezePrototype").boolean();
  security.csp_modification_disabled = node.member("dangerousDisableAssetCspModification").boolean();
  const JsonNode asset_protocol = node.member("assetProtocol");
  security.asset_protocol_enabled = asset_protocol.member("enable").boolean();
  security.asset_protocol_scope = asset_protocol.member("scope").strings();
  asset_protocol.finish();
  // isolation, like trayIcon, must be present and null; member fails when the key is missing.
  if (const JsonNode isolation = node.member("isolation"); !isolation.is_null())
    isolation.fail("an isolation layer is not supported; use null");
  const JsonNode capabilities = node.member("capabilities");
  // The capabilities key must be an empty array, because load_config reads capabilities from their
  // own folder.
  if (!capabilities.items().empty())
    capabilities.fail("capabilities are given in capabilities/*.json, not here");
  node.finish();
}

fs::path icon_file(const JsonNode& node, const std::string& name, const fs::path& icons_dir) {
  constexpr std::string_view kPrefix = "icons/";
  // std::min keeps substr in range for names shorter than the prefix. "icons/16x16.png" leaves
  // "16x16.png", while "icons/a/b.png", "icons/" and "img/x.png" fail.
  const std::string file = name.substr(std::min(name.size(), kPrefix.size()));
  if (name.compare(0, kPrefix.size(), kPrefix) != 0 || file.empty() ||
      file.find('/') != std::string::npos || file.find("..") != std::string::npos)
    node.fail("\"" + name + "\" is not a picture in icons/");
  const fs::path path = icons_dir / file;
  // The picture must exist as a regular file under icons_dir when the generator runs.
  if (!fs::is_regular_file(path)) node.fail("\"" + name + "\" does not exist");
  return path;
}

void read_app(const JsonNode& root, LoadedConfig& out, const fs::path& icons_dir) {
  AppConfig& config = out.config;
  const JsonNode build = root.member("build");
  config.frontend_dist = build.member("frontendDist").string();
  build.finish();

  const JsonNode app = root.member("app");
  const JsonNode windows = app.member("windows");
  const auto window_nodes = windows.items();
  // Exactly one item is required, so window_nodes[0] below always exists.
  if (window_nodes.size() != 1) windows.fail("the program has exactly one window, \"main\"");
  config.windows.push_back(read_window(window_nodes[0]));

  const JsonNode window_icon = app.member("windowIcon");
  out.window_icon = window_icon.string();
  // This call only checks the icon; out.window_icon keeps the name as written.
  icon_file(window_icon, out.window_icon, icons_dir);

  config.with_global_bridge = app.member("withGlobalBridge").boolean();
  if (const JsonNode tray = app.member("trayIcon"); !tray.is_null())
    tray.fail("the desktop layer draws its own tray icon; use null");
  config.macos_private_api = app.member("macOSPrivateApi").boolean();
  config.enable_gtk_app_id = app.member("enableGTKAppId").boolean();
  read_security(app.member("security"), config.security);
  app.finish();

  const JsonNode bundle = root.member("bundle");
  const JsonNode icons = bundle.member("icon");
  for (const JsonNode& icon : icons.items()) {
    config.bundle_icons.push_back(icon.string());
    icon_file(icon, config.bundle_icons.back(), icons_dir);
  }
  bundle.finish();

  const JsonNode plugins = root.member("plugins");
  // Each plugin's value is stored as its serialized JSON text without validation. The plugins
  // object is not finished, so any key is accepted.
  for (const std::string& key : plugins.keys()) config.plugins[key] = plugins.member(key).json().dump();
}

bool is_command_name(std::string_view name) { return only_chars(name, "_"); }

void read_manifest(const fs::path& file, const std::string& display, LoadedConfig& out) {
  const Json json = read_json_file(file, display);
  const JsonNode root(json, display, "");
  const JsonNode plugin_node = root.member("plugin");
  const std::string plugin = plugin_node.string();
  // Plugin names also allow ':'. Files are read in name order, so of two manifests for one plugin,
  // the later file is the one reported.
  if (!only_chars(plugin, "-:")) plugin_node.fail("\"" + plugin + "\" is not a plugin name");
  if (out.manifests.count(plugin)) plugin_node.fail("plugin \"" + plugin + "\" has two manifests");
  PermissionManifest manifest;

  const JsonNode commands = root.member("commands");
  for (const JsonNode& command : commands.items()) {
    const std::string name = command.string();
    if (!is_command_name(name)) command.fail("\"" + name + "\" is not a command name");
    // Command names must be unique within a manifest. The allow and deny lists below are checked
    // against this list, so commands is read before permissions.
    if (std::find(manifest.commands.begin(), manifest.commands.end(), name) != manifest.commands.end())
      command.fail("command \"" + name + "\" is listed twice");
    manifest.commands.push_back(name);
  }
  // Shared by allow and deny: every listed name must be a command of this manifest.
  const auto check_commands = [&](const JsonNode& list) {
    std::vector<std::string> names = list.strings();
    for (const std::string& name : names)
      if (std::find(manifest.commands.begin(), manifest.commands.end(), name) == manifest.commands.end())
        list.fail("unknown command \"" + name + "\" of plugin \"" + plugin + "\"");
    return names;
  };
  const JsonNode permissions = root.member("permissions");
  for (const std::string& id : permissions.keys()) {
    const JsonNode entry = permissions.member(id);
    if (!only_chars(id, "-_")) entry.fail("\"" + id + "\" is not a permission name");
    // A permission with neither allow nor deny is accepted with both lists empty.
    PermissionEntry permission{id, {}, {}};
    if (auto allow = entry.optional_member("allow")) permission.allow = check_commands(*allow);
    if (auto deny = entry.optional_member("deny")) permission.deny = check_commands(*deny);
    // Refuses any key of a permission entry other than allow and deny.
    entry.finish();
    manifest.permissions.push_back(std::move(permission));
  }
  const JsonNode sets = root.member("sets");
  for (const std::string& name : sets.keys()) {
    const JsonNode members = sets.member(name);
    if (!only_chars(name, "-_")) members.fail("\"" + name + "\" is not a set name");
    // Set names share one namespace with permission names; set members are stored as given.
    const bool clashes = std::any_of(manifest.permissions.begin(), manifest.permissions.end(),
                                     [&](const PermissionEntry& p) { return p.identifier == name; });
    if (clashes) members.fail("set \"" + name + "\" has the name of a permission");
    manifest.sets[name] = members.strings();
  }
  root.finish();
  out.manifests[plugin] = std::move(manifest);
  out.manifest_files[plugin] = display;
}

Capability read_capability(const fs::path& file, const std::string& display) {
  const Json json = read_json_file(file, display);
  const JsonNode root(json, display, "");
  Capability capability;
  capability.file = display;
  capability.identifier = root.member("identifier").string();
  if (auto description = root.optional_member("description")) capability.description = description->string();
  const JsonNode local = root.member("local");
  capability.local = local.boolean();
  // local must be present and true, so a capability for remote pages fails.
  if (!capability.local) local.fail("only the page served from the embedded assets may be granted permissions");
  const JsonNode windows = root.member("windows");
  capability.windows = windows.strings();
  if (capability.windows.empty()) windows.fail("a capability names at least one window");
  for (const std::string& pattern : capability.windows) {
    auto compiled = LabelPattern::compile(pattern);
    if (!compiled) windows.fail("label pattern \"" + pattern + "\" does not compile: " + compiled.error());
    // Each window pattern must compile and match "main": "*" and "ma?n" pass, while "settings"
    // fails.
    if (!compiled->matches(kMainWindow))
      windows.fail("label pattern \"" + pattern + "\" does not match the window \"main\"");
  }
  // Webview patterns are only compiled here, not matched against any label; an absent list means
  // any webview.
  if (auto webviews = root.optional_member("webviews")) {
    capability.webviews = webviews->strings();
    for (const std::string& pattern : capability.webviews)
      if (auto compiled = LabelPattern::compile(pattern); !compiled)
        webviews->fail("label pattern \"" + pattern + "\" does not compile: " + compiled.error());
  }
  capability.permissions = root.member("permissions").strings();
  root.finish();
  return capability;
}

// The JSON files of a folder, in name order (so the output does not depend on
// the order the file system lists them in).
std::vector<fs::path> json_files(const fs::path& dir) {
  std::vector<fs::path> files;
  // Unlike pack_assets, a missing folder is an error here; an empty folder returns no files.
  if (!fs::is_directory(dir)) throw GeneratorError(dir.filename().string() + "/: folder is missing");
  // Only regular files ending in ".json" count, and subfolders are not searched.
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

LoadedConfig load_config(const fs::path& config_dir, const fs::path& icons_dir) {
  LoadedConfig out;
  const Json json = read_json_file(config_dir / "vorlind.json", "vorlind.json");
  const JsonNode root(json, "vorlind.json", "");
  read_package(root, out);
  read_app(root, out, icons_dir);
  root.finish();

  // Each file's display name is its folder plus its file name, such as "permissions/dialog.json",
  // and every message about that file uses it.
  for (const fs::path& file : json_files(config_dir / "permissions"))
    read_manifest(file, "permissions/" + file.filename().string(), out);
  for (const fs::path& file : json_files(config_dir / "capabilities"))
    out.capabilities.push_back(read_capability(file, "capabilities/" + file.filename().string()));
  // Having no capability fails even when permissions/ holds manifests.
  if (out.capabilities.empty()) throw GeneratorError("capabilities/: no capability for the window \"main\"");
  return out;
}

}  // namespace vorlind::contextgen
