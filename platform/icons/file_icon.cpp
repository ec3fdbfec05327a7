/*
 * Picks a file's icon and returns it as PNG bytes. file_icon_png stats the path, takes the shared
 * theme built for kFileIconSize, and tries candidate names in a fixed order: for anything but a
 * folder, the desktop entry's icon, then the path's own base name and its link-resolved base name;
 * then the generic names for its kind. Each candidate goes through draw_named, which asks the
 * theme for a file, and draw, which decodes that file and encodes it. The first success is
 * returned; a name that cannot be found or decoded just passes to the next.
 */
#include "platform/icons/file_icon.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <system_error>

#include "platform/icons/desktop_entries.h"
#include "platform/icons/icon_image.h"
#include "platform/icons/icon_theme.h"
#include "platform/icons/png_encoder.h"

namespace vorlind::icons {
namespace {

namespace fs = std::filesystem;

std::optional<std::vector<std::uint8_t>> draw(const fs::path& icon_file) {
  auto image = load_icon_image(icon_file, kFileIconSize);
  if (!image) return std::nullopt;
  return encode_png(*image);
}

std::optional<std::vector<std::uint8_t>> draw_named(const IconTheme& theme, std::string_view name) {
  auto file = theme.find(name);
  if (!file) return std::nullopt;
  return draw(*file);
}

// An Icon= value: an absolute file, or a theme name (some entries add the
// file extension, which the theme lookup supplies itself).
std::optional<std::vector<std::uint8_t>> draw_entry_icon(const IconTheme& theme, const std::string& icon) {
  if (icon.front() == '/') return draw(fs::path(icon));
  std::string_view name(icon);
  for (std::string_view extension : {".png", ".svg", ".xpm"}) {
    // The length check keeps a value that is only an extension, such as ".png", whole; only the
    // first matching suffix is removed, so "app.svg" becomes "app".
    if (name.size() > extension.size() && name.ends_with(extension)) {
      name.remove_suffix(extension.size());
      break;
    }
  }
  return draw_named(theme, name);
}

// Generic icon names for a path's kind, most specific first.
std::vector<std::string> generic_icon_names(const fs::path& path, const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return {"folder", "inode-directory"};
  // Any execute bit (owner, group or other) makes a regular file an executable whatever its name,
  // so folders and executables never reach the content type guess.
  if (S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    return {"application-x-executable"};
  }
  std::vector<std::string> names;
  // The name alone decides: the file is not opened to sniff it.
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  if (type == nullptr) return names;
  if (GIcon* icon = g_content_type_get_icon(type); icon != nullptr) {
    if (G_IS_THEMED_ICON(icon)) {
      // A themed icon carries several names, most specific first; any other GIcon kind adds no
      // names here.
      for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name) {
        names.emplace_back(*name);
      }
    }
    g_object_unref(icon);
  }
  if (gchar* generic = g_content_type_get_generic_icon_name(type); generic != nullptr) {
    names.emplace_back(generic);
    g_free(generic);
  }
  g_free(type);
  return names;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> file_icon_png(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link to a folder is handled as a folder, and a dangling link yields
  // nothing.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The shared_ptr keeps this theme alive even if another thread replaces the cached one
  // meanwhile.
  const std::shared_ptr<const IconTheme> current = IconTheme::current(kFileIconSize);
  const IconTheme& theme = *current;

  if (!S_ISDIR(info.st_mode)) {
    if (auto icon = desktop_entry_icon(path)) {
      if (auto png = draw_entry_icon(theme, *icon)) return png;
    }
    std::error_code error;
    std::string name = path.filename().string();
    // canonical resolves links, so /usr/bin/python3 pointing at python3.12 tries "python3" and
    // then "python3.12". On failure it returns an empty path, and find rejects the empty name that
    // results.
    std::string real_name = fs::canonical(path, error).filename().string();
    if (auto png = draw_named(theme, name)) return png;
    if (real_name != name) {
      if (auto png = draw_named(theme, real_name)) return png;
    }
  }
  for (const auto& name : generic_icon_names(path, info)) {
    if (auto png = draw_named(theme, name)) return png;
  }
  return std::nullopt;
}

}  // namespace vorlind::icons
