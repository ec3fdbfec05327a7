#pragma once
// Icon files by name, as the freedesktop icon theme rules find them, read
// straight from the theme folders (no display or GTK icon theme needed).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlind::icons {

class IconTheme {
 public:
  // The user's icon theme (gtk-icon-theme-name of the GTK 3 settings.ini
  // files, else GTK's default "Adwaita") with the themes it inherits, then
  // "hicolor", then /usr/share/pixmaps; icons for pixel size `size`.
  static IconTheme current(int size);
  static IconTheme named(const std::string& theme_name, int size);

  // The file for an icon name: within each theme in turn, a folder made for
  // this size (applications first), else the nearest size; then the pixmaps
  // folder. PNG, SVG and XPM files count.
  std::optional<std::filesystem::path> find(std::string_view icon_name) const;

  struct Folder {
    std::filesystem::path path;
    int distance = 0;  // 0: made for the size asked for
    int size = 0;
    bool applications = false;
  };

 private:
  std::vector<std::vector<Folder>> themes_;  // each theme's existing folders, best first
  std::vector<std::filesystem::path> pixmap_folders_;
};

}  // namespace vorlind::icons
