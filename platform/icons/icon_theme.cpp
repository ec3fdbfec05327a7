/*
 * Builds IconTheme objects from the freedesktop icon theme folders and caches one per process.
 * named walks the configured theme and its Inherits chain, loads each index.theme found under the
 * theme roots, then lists each theme's existing size folders with their icon file names, sorted
 * best first for the requested size. find only looks names up in those lists, in theme order.
 * current keeps one cached theme under a mutex and rebuilds it when the size differs, or when the
 * stat metadata of the settings files, theme roots, theme folders or pixmaps folder differs from
 * what was recorded at build time.
 */
#include "platform/icons/icon_theme.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/icons/xdg_dirs.h"
#include "util/regular_file.h"
#include "util/unique_fd.h"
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
// The order matters: file_in tries PNG before SVG before XPM, so a PNG wins when a folder holds
// several of them.
constexpr const char* kExtensions[] = {".png", ".svg", ".xpm"};
constexpr const char* kPixmapsFolder = "/usr/share/pixmaps";
// Far more than any real index.theme or settings.ini.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

bool folder_exists(const fs::path& path) {
  std::error_code error;
  // Any error, such as a missing path or no permission, counts as no folder.
  return fs::is_directory(path, error);
}

// A settings or theme index file, read as a regular file without waiting
// (a FIFO or a device there is passed over at once).
KeyFilePtr load_key_file(const fs::path& path, char list_separator = ';') {
  auto text = read_regular_file(path, RegularFileOptions{.max_bytes = kMaxKeyFileBytes});
  if (!text) return nullptr;
  KeyFilePtr file(g_key_file_new());
  g_key_file_set_list_separator(file.get(), list_separator);
  // Text that GLib cannot parse counts as no file, just like a file that is not regular or is too
  // large.
  if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) return nullptr;
  return file;
}

bool has_icon_extension(std::string_view name) {
  return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                     [&](std::string_view extension) { return name.size() > extension.size() && name.ends_with(extension); });
}

// The entries of a folder that `wanted` accepts by name and that are (or
// link to) files of the kind `is_kind` accepts; nothing when the path is not
// a folder that can be read.
template <typename Wanted, typename IsKind>
std::optional<std::unordered_set<std::string>> folder_entries(const fs::path& folder, unsigned char kind,
                                                              Wanted wanted, IsKind is_kind) {
  // O_DIRECTORY makes any non-folder fail at once, and O_NONBLOCK keeps open from waiting.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::nullopt;
  // Once fdopendir succeeds, the DIR owns the descriptor: the UniqueFd gives it up and closedir
  // closes it. Releasing it earlier would leave it unclosed when fdopendir fails.
  fd.release();
  std::unordered_set<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !wanted(name)) continue;
    // d_type answers without a stat call. Links and DT_UNKNOWN entries are checked with fstatat,
    // which follows links (flags 0), so a dangling link or a link to the wrong kind is dropped.
    bool matches = entry->d_type == kind;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      matches = ::fstatat(::dirfd(dir), entry->d_name, &info, 0) == 0 && is_kind(info.st_mode);
    }
    if (matches) names.emplace(name);
  }
  ::closedir(dir);
  return names;
}

std::optional<std::unordered_set<std::string>> icon_files_in(const fs::path& folder) {
  return folder_entries(folder, DT_REG, has_icon_extension, [](mode_t mode) { return S_ISREG(mode); });
}

std::unordered_set<std::string> subfolders_of(const fs::path& folder) {
  auto names = folder_entries(
      folder, DT_DIR, [](std::string_view) { return true; }, [](mode_t mode) { return S_ISDIR(mode); });
  // An unreadable folder gives an empty set, so theme_folders opens nothing below it.
  return names ? std::move(*names) : std::unordered_set<std::string>{};
}

// Where themes live: $XDG_DATA_HOME/icons, ~/.icons, then $XDG_DATA_DIRS/icons.
std::vector<fs::path> theme_roots() {
  auto data_dirs = xdg_data_dirs();
  std::vector<fs::path> roots;
  // The first data dir goes before ~/.icons and the rest after it. Without a home directory, only
  // the data dirs remain.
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
    // Empty items are dropped, so a stray separator adds no theme or folder name.
    if (list[i][0] != '\0') values.emplace_back(list[i]);
  }
  g_strfreev(list);
  return values;
}

int integer_key(GKeyFile* file, const char* group, const char* key, int fallback) {
  GError* error = nullptr;
  // g_key_file_get_integer returns 0 on failure; only the GError tells a missing or non-numeric
  // key apart from a real 0.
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
    // With the default threshold of 2, Size=32 covers 30 to 34: size 32 gives 0 and size 48 gives
    // 14. A Fixed Size=48 folder gives 16 for size 32.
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
    // The first root with a parsable index.theme that has the Icon Theme group supplies the index.
    // Later roots still add their folders, so icons a theme installs in several roots are all
    // found.
    if (index.file) continue;
    // Theme lists are comma-separated.
    if (KeyFilePtr file = load_key_file(folder / "index.theme", ','); file && g_key_file_has_group(file.get(), kThemeGroup)) {
      index.file = std::move(file);
    }
  }
  // A theme whose folders exist but whose index is unusable is dropped, and its parents are never
  // learned.
  if (!index.file) return std::nullopt;
  return index;
}

std::vector<IconTheme::Folder> theme_folders(const ThemeIndex& index, int size) {
  std::vector<IconTheme::Folder> folders;
  GKeyFile* file = index.file.get();
  auto names = string_list(file, kThemeGroup, "Directories");
  for (auto& scaled : string_list(file, kThemeGroup, "ScaledDirectories")) names.push_back(std::move(scaled));
  // A theme lists hundreds of folders, most of which no size installs: only
  // those below a first-level folder that exists are opened.
  std::vector<std::unordered_set<std::string>> present;
  for (const auto& theme_folder : index.roots_with_theme) present.push_back(subfolders_of(theme_folder));
  for (const auto& name : names) {
    const char* group = name.c_str();
    // Listed folders that lack their own group, or whose Scale is not 1, are skipped,
    // ScaledDirectories included.
    if (!g_key_file_has_group(file, group) || integer_key(file, group, "Scale", 1) != 1) continue;
    gchar* context = g_key_file_get_string(file, group, "Context", nullptr);
    bool applications = context != nullptr && std::string_view(context) == "Applications";
    g_free(context);
    int distance = size_distance(file, group, size);
    int nominal = integer_key(file, group, "Size", 0);
    // "48x48/apps" gives "48x48". A root where that first-level folder is absent is never opened
    // for it.
    const std::string first = name.substr(0, name.find('/'));
    for (std::size_t i = 0; i < index.roots_with_theme.size(); ++i) {
      if (present[i].count(first) == 0) continue;
      fs::path path = index.roots_with_theme[i] / name;
      // A folder that exists in several roots gives one Folder per root, in root order; an
      // unreadable one gives none.
      if (auto files = icon_files_in(path)) {
        folders.push_back({path, distance, nominal, applications, std::move(*files)});
      }
    }
  }
  // Made for the size first (applications first among those), then the
  // nearest size, larger before smaller (shrinking loses less than growing).
  std::stable_sort(folders.begin(), folders.end(), [](const IconTheme::Folder& a, const IconTheme::Folder& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    // For size 32, a Fixed 40 folder and a Fixed 24 folder are both at distance 8, and 40 sorts
    // first. stable_sort keeps the index listing order for full ties.
    if (a.distance != 0 && a.size != b.size) return a.size > b.size;
    return a.applications && !b.applications;
  });
  return folders;
}

std::vector<fs::path> settings_files() {
  std::vector<fs::path> files;
  for (const auto& dir : xdg_config_dirs()) files.push_back(dir / "gtk-3.0" / "settings.ini");
  // Files are tried in this order, so an earlier file overrides a later one, and /etc/gtk-3.0
  // comes last.
  files.emplace_back("/etc/gtk-3.0/settings.ini");
  return files;
}

// The theme name GTK 3 would read from settings.ini, most important first.
std::string configured_theme_name() {
  for (const auto& path : settings_files()) {
    KeyFilePtr file = load_key_file(path);
    if (!file) continue;
    gchar* name = g_key_file_get_string(file.get(), "Settings", "gtk-icon-theme-name", nullptr);
    // A file without the key, or with an empty value, leaves the choice to the next file.
    if (name == nullptr) continue;
    std::string text(name);
    g_free(name);
    if (!text.empty()) return text;
  }
  return kDefaultTheme;
}

std::optional<fs::path> file_in(const IconTheme::Folder& folder, std::string_view icon_name) {
  for (const char* extension : kExtensions) {
    std::string file = std::string(icon_name) + extension;
    // A lookup in names listed at build time, so find touches no file system; an icon added later
    // is seen only after a rebuild.
    if (folder.icon_files.count(file) != 0) return folder.path / file;
  }
  return std::nullopt;
}

// What a built theme depends on: the paths whose metadata is compared, and
// that metadata when the theme was built.
struct Stamp {
  // The path and errno are compared as well, so a path that appears, vanishes or fails differently
  // also forces a rebuild.
  std::string path;
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;
  bool operator==(const Stamp&) const = default;
};

std::vector<Stamp> stamps(const std::vector<std::string>& theme_names) {
  std::vector<fs::path> paths = settings_files();
  for (const auto& root : theme_roots()) {
    paths.push_back(root);
    // Each root is stamped with every theme name used, even where that theme is absent, so
    // creating it later changes the stamp. theme_roots rereads the environment each time, so
    // changed XDG or HOME variables change the paths themselves.
    for (const auto& name : theme_names) paths.push_back(root / name);
  }
  paths.emplace_back(kPixmapsFolder);
  std::vector<Stamp> result;
  result.reserve(paths.size());
  for (const auto& path : paths) {
    Stamp stamp{path.string()};
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // A path missing both times matches, since the same errno is recorded.
      stamp.error = errno;
    } else {
      stamp.device = info.st_dev;
      stamp.inode = info.st_ino;
      stamp.size = info.st_size;
      stamp.mtime_seconds = info.st_mtim.tv_sec;
      stamp.mtime_nanoseconds = info.st_mtim.tv_nsec;
    }
    result.push_back(std::move(stamp));
  }
  return result;
}

// Every field but builds is read and written only under mutex; builds is atomic, so builds() reads
// it without locking.
struct CurrentTheme {
  std::mutex mutex;
  int size = 0;
  std::vector<Stamp> stamps;
  std::shared_ptr<const IconTheme> theme;
  std::atomic<std::uint64_t> builds{0};
};

CurrentTheme& current_theme() {
  static CurrentTheme current;
  return current;
}

}  // namespace

std::shared_ptr<const IconTheme> IconTheme::current(int size) {
  CurrentTheme& current = current_theme();
  std::lock_guard lock(current.mutex);
  // Every stamped path is stat'ed on each call. A size other than the cached one also rebuilds and
  // replaces the single cached theme.
  if (current.theme && current.size == size && stamps(current.theme->theme_names_) == current.stamps) {
    return current.theme;
  }
  // The build runs with the mutex held, so concurrent callers wait for one build. Holders of the
  // previous shared_ptr keep their old theme.
  auto theme = std::make_shared<const IconTheme>(named(configured_theme_name(), size));
  current.builds.fetch_add(1);
  current.size = size;
  // The stamps follow the theme names actually used, which are known only once the build is done.
  current.stamps = stamps(theme->theme_names_);
  current.theme = theme;
  return theme;
}

std::uint64_t IconTheme::builds() { return current_theme().builds.load(); }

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
    // hicolor is held back so it always comes last. The order check stops inheritance cycles and
    // repeated parents. A name is recorded even when no index loads, so it is still stamped.
    if (name == kFallbackTheme || std::find(order.begin(), order.end(), name) != order.end()) continue;
    order.push_back(name);
    auto index = load_index(roots, name);
    if (!index) continue;
    auto parents = string_list(index->file.get(), kThemeGroup, "Inherits");
    // Parents are pushed in reverse, so the first one listed is popped next: Inherits=A,B visits A
    // and all of A's parents before B.
    pending.insert(pending.end(), parents.rbegin(), parents.rend());
    indexes.push_back(std::move(*index));
  }
  order.emplace_back(kFallbackTheme);
  if (auto hicolor = load_index(roots, kFallbackTheme)) indexes.push_back(std::move(*hicolor));
  // themes_ follows indexes, so a theme name without a loadable index has no folder list.
  for (const auto& index : indexes) theme.themes_.push_back(theme_folders(index, size));
  if (auto files = icon_files_in(kPixmapsFolder)) {
    // The pixmaps folder is searched only after every theme; its distance and size of 0 play no
    // part.
    theme.pixmap_folders_.push_back({kPixmapsFolder, 0, 0, false, std::move(*files)});
  }
  theme.theme_names_ = std::move(order);
  return theme;
}

std::optional<fs::path> IconTheme::find(std::string_view icon_name) const {
  // An empty name, a name with a slash, "." and ".." are refused before any lookup.
  if (icon_name.empty() || icon_name.find('/') != std::string_view::npos || icon_name == "." || icon_name == "..") {
    return std::nullopt;
  }
  // The first theme that has the icon in any folder wins, even at a poor size, over a better-sized
  // file in a theme it inherits.
  for (const auto& folders : themes_) {
    for (const auto& folder : folders) {
      if (auto file = file_in(folder, icon_name)) return file;
    }
  }
  for (const auto& folder : pixmap_folders_) {
    if (auto file = file_in(folder, icon_name)) return file;
  }
  return std::nullopt;
}

}  // namespace vorlind::icons
