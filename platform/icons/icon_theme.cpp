#include "platform/icons/icon_theme.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/icons/xdg_dirs.h"
#include "util/user_dirs.h"

namespace vorlind::icons {
namespace {

namespace fs = std::filesystem;

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

constexpr const char* kFallbackTheme = "hicolor";
constexpr const char* kDefaultTheme = "Adwaita";
constexpr const char* kThemeGroup = "Icon Theme";
constexpr const char* kExtensions[] = {".png", ".svg", ".xpm"};

bool folder_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Where themes live: $XDG_DATA_HOME/icons, ~/.icons, then $XDG_DATA_DIRS/icons.
std::vector<fs::path> theme_roots() {
  auto data_dirs = xdg_data_dirs();
  std::vector<fs::path> roots;
  if (!data_dirs.empty()) roots.push_back(data_dirs.front() / "icons");
  if (auto home = home_directory()) roots.push_back(*home / ".icons");
  for (std::size_t i = 1; i < data_dirs.size(); ++i) roots.push_back(data_dirs[i] / "icons");
  return roots;
}

std::vector<std::string> string_list(GKeyFile* file, const char* group, const char* key) {
  std::vector<std::string> values;
  gsize length = 0;
  gchar** list = g_key_file_get_string_list(file, group, key, &length, nullptr);
  if (list == nullptr) return values;
  for (gsize i = 0; i < length; ++i) {
    if (list[i][0] != '\0') values.emplace_back(list[i]);
  }
  g_strfreev(list);
  return values;
}

int integer_key(GKeyFile* file, const char* group, const char* key, int fallback) {
  GError* error = nullptr;
  int value = g_key_file_get_integer(file, group, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return fallback;
  }
  return value;
}

// How far a theme folder's sizes are from `size` (0 when the folder is made
// for it), following the icon theme rules for Fixed, Scalable and Threshold.
int size_distance(GKeyFile* index, const char* folder, int size) {
  int nominal = integer_key(index, folder, "Size", 0);
  gchar* type_value = g_key_file_get_string(index, folder, "Type", nullptr);
  std::string type = type_value != nullptr ? type_value : "Threshold";
  g_free(type_value);
  int low = nominal;
  int high = nominal;
  if (type == "Scalable") {
    low = integer_key(index, folder, "MinSize", nominal);
    high = integer_key(index, folder, "MaxSize", nominal);
  } else if (type != "Fixed") {
    int threshold = integer_key(index, folder, "Threshold", 2);
    low = nominal - threshold;
    high = nominal + threshold;
  }
  if (size < low) return low - size;
  if (size > high) return size - high;
  return 0;
}

struct ThemeIndex {
  KeyFilePtr file;
  std::vector<fs::path> roots_with_theme;  // every root that holds a folder of this name
};

std::optional<ThemeIndex> load_index(const std::vector<fs::path>& roots, const std::string& name) {
  ThemeIndex index;
  for (const auto& root : roots) {
    fs::path folder = root / name;
    if (!folder_exists(folder)) continue;
    index.roots_with_theme.push_back(folder);
    if (index.file) continue;
    KeyFilePtr file(g_key_file_new());
    g_key_file_set_list_separator(file.get(), ',');  // theme lists are comma-separated
    if (g_key_file_load_from_file(file.get(), (folder / "index.theme").c_str(), G_KEY_FILE_NONE, nullptr) &&
        g_key_file_has_group(file.get(), kThemeGroup)) {
      index.file = std::move(file);
    }
  }
  if (!index.file) return std::nullopt;
  return index;
}

std::vector<IconTheme::Folder> theme_folders(const ThemeIndex& index, int size) {
  std::vector<IconTheme::Folder> folders;
  GKeyFile* file = index.file.get();
  auto names = string_list(file, kThemeGroup, "Directories");
  for (auto& scaled : string_list(file, kThemeGroup, "ScaledDirectories")) names.push_back(std::move(scaled));
  for (const auto& name : names) {
    const char* group = name.c_str();
    if (!g_key_file_has_group(file, group) || integer_key(file, group, "Scale", 1) != 1) continue;
    gchar* context = g_key_file_get_string(file, group, "Context", nullptr);
    bool applications = context != nullptr && std::string_view(context) == "Applications";
    g_free(context);
    int distance = size_distance(file, group, size);
    int nominal = integer_key(file, group, "Size", 0);
    for (const auto& theme_folder : index.roots_with_theme) {
      fs::path path = theme_folder / name;
      if (folder_exists(path)) folders.push_back({path, distance, nominal, applications});
    }
  }
  // Made for the size first (applications first among those), then the
  // nearest size, larger before smaller (shrinking loses less than growing).
  std::stable_sort(folders.begin(), folders.end(), [](const IconTheme::Folder& a, const IconTheme::Folder& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.distance != 0 && a.size != b.size) return a.size > b.size;
    return a.applications && !b.applications;
  });
  return folders;
}

// The theme name GTK 3 would read from settings.ini, most important first.
std::string configured_theme_name() {
  std::vector<fs::path> files;
  for (const auto& dir : xdg_config_dirs()) files.push_back(dir / "gtk-3.0" / "settings.ini");
  files.emplace_back("/etc/gtk-3.0/settings.ini");
  for (const auto& path : files) {
    KeyFilePtr file(g_key_file_new());
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) continue;
    gchar* name = g_key_file_get_string(file.get(), "Settings", "gtk-icon-theme-name", nullptr);
    if (name == nullptr) continue;
    std::string text(name);
    g_free(name);
    if (!text.empty()) return text;
  }
  return kDefaultTheme;
}

std::optional<fs::path> file_in(const fs::path& folder, std::string_view icon_name) {
  for (const char* extension : kExtensions) {
    fs::path candidate = folder / (std::string(icon_name) + extension);
    if (file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

IconTheme IconTheme::current(int size) { return named(configured_theme_name(), size); }

IconTheme IconTheme::named(const std::string& theme_name, int size) {
  IconTheme theme;
  auto roots = theme_roots();
  // The theme, then what it inherits (depth first), then hicolor, each once.
  std::vector<std::string> order;
  std::vector<std::string> pending{theme_name};
  std::vector<ThemeIndex> indexes;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == kFallbackTheme || std::find(order.begin(), order.end(), name) != order.end()) continue;
    order.push_back(name);
    auto index = load_index(roots, name);
    if (!index) continue;
    auto parents = string_list(index->file.get(), kThemeGroup, "Inherits");
    pending.insert(pending.end(), parents.rbegin(), parents.rend());
    indexes.push_back(std::move(*index));
  }
  if (auto hicolor = load_index(roots, kFallbackTheme)) indexes.push_back(std::move(*hicolor));
  for (const auto& index : indexes) theme.themes_.push_back(theme_folders(index, size));
  theme.pixmap_folders_.emplace_back("/usr/share/pixmaps");
  return theme;
}

std::optional<fs::path> IconTheme::find(std::string_view icon_name) const {
  if (icon_name.empty() || icon_name.find('/') != std::string_view::npos || icon_name == "." || icon_name == "..") {
    return std::nullopt;
  }
  for (const auto& folders : themes_) {
    for (const auto& folder : folders) {
      if (auto file = file_in(folder.path, icon_name)) return file;
    }
  }
  for (const auto& folder : pixmap_folders_) {
    if (auto file = file_in(folder, icon_name)) return file;
  }
  return std::nullopt;
}

}  // namespace vorlind::icons
