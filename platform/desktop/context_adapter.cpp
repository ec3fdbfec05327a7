/*
 * Copies the main window's settings from the generated context into a DesktopConfig, rounding
 * logical sizes to whole pixels. The asset lookup and permission check become callbacks that each
 * hold a shared pointer to the context, so the context lives as long as any copy of the config.
 * The reference overload first copies the context into such a pointer.
 */
#include "platform/desktop/context_adapter.h"

#include <cmath>

namespace vorlind::desktop {

namespace {
// Rounds to nearest, halves away from zero: 800.5 gives 801.
int pixels(double logical) { return static_cast<int>(std::lround(logical)); }

// An unset minimum stays unset rather than becoming 0.
std::optional<int> pixels(const std::optional<double>& logical) {
  if (!logical) return std::nullopt;
  return pixels(*logical);
}
}  // namespace

DesktopConfig desktop_config_from(std::shared_ptr<const AppContext> context) {
  DesktopConfig config;
  config.identifier = context->package.identifier;

  const vorlind::WindowConfig& main = context->main_window();
  config.window.label = main.label;
  config.window.title = main.title;
  config.window.url = main.url;
  config.window.width = pixels(main.width);
  config.window.height = pixels(main.height);
  config.window.min_width = pixels(main.min_width);
  config.window.min_height = pixels(main.min_height);
  if (main.theme) {
    // Any theme other than Dark becomes Light; no theme keeps the FollowSystem default.
    config.window.theme = *main.theme == vorlind::WindowTheme::Dark ? WindowTheme::Dark
                                                                     : WindowTheme::Light;
  }
  const vorlind::RgbaImage& icon = context->default_window_icon;
  // Empty pixel data leaves the window without an icon.
  if (!icon.rgba.empty()) {
    config.window.icon = RgbaImage{icon.rgba, icon.width, icon.height};
  }

  // The bridge is a user script, outside the page's policy, so it needs no
  // nonce; only the table's own script hashes are added.
  config.content_security_policy = context->content_security_policy_header();

  config.assets = [context](std::string_view path) -> std::optional<Asset> {
    auto found = context->asset(path);
    if (!found) return std::nullopt;
    return Asset{std::string(found->bytes.begin(), found->bytes.end()), found->content_type};
  };
  config.plugin_permission =
      [context](const PermissionQuery& query) -> std::optional<std::string> {
    CallOrigin origin{query.window_label, query.window_label,
                      query.local ? ExecutionContext::Local : ExecutionContext::Remote};
    auto checked = context->check_command(query.command, origin);
    // A passing check means allowed; otherwise its error text is the refusal.
    if (checked) return std::nullopt;
    return checked.error();
  };
  return config;
}

DesktopConfig desktop_config_from(const AppContext& context) {
  return desktop_config_from(std::make_shared<const AppContext>(context));
}

}  // namespace vorlind::desktop
