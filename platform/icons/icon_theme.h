#pragma once
// Icon files by name, as the freedesktop icon theme rules find them, read
// straight from the theme folders (no display or GTK icon theme needed).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorlind::icons {

class IconTheme {
 public:
  // The user's icon theme (gtk-icon-theme-name of the GTK 3 settings.ini
  // files, else GTK's default "Adwaita") with the themes it inherits, then
  // "hicolor", then /usr/share/pixmaps; icons for pixel size `size`. Built
  // once and kept while nothing it was built from changes: the XDG and HOME
  // variables, and the modification times of the settings.ini files, of the
  // folders that hold themes, of each folder of a theme it uses and of the
  // pixmaps folder. (An icon added to a theme's subfolder is seen once the
  // theme's folder changes, as installing icons does when it updates the
  // theme's icon cache.) Safe to call from several threads.
  static std::shared_ptr<const IconTheme> current(int size);
  // The theme of this name, built afresh.
  static IconTheme named(const std::string& theme_name, int size);
  // How many times current() has built a theme in this process.
  static std::uint64_t builds();

  // The file for an icon name: within each theme in turn, a folder made for
  // this size (applications first), else the nearest size; then the pixmaps
  // folder. PNG, SVG and XPM files count (links to them too).
  std::optional<std::filesystem::path> find(std::string_view icon_name) const;

  struct Folder {
    std::filesystem::path path;
    int distance = 0;  // 0: made for the size asked for
    int size = 0;
    bool applications = false;
    std::unordered_set<std::string> icon_files;  // names of the regular icon files in it
  };

 private:
  std::vector<std::string> theme_names_;  // the themes used, in order, hicolor last
  std::vector<std::vector<Folder>> themes_;  // each theme's existing folders, best first
  std::vector<Folder> pixmap_folders_;
};

}  // namespace vorlind::icons
