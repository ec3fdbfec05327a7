#pragma once
// Finding the desktop entry (freedesktop .desktop file) of an installed
// program, to borrow the icon its launcher shows.
#include <filesystem>
#include <optional>
#include <string>

namespace vorlind::icons {

// The `Icon=` value (a theme icon name or an absolute file) of the application
// entry that launches `program`, searched in the `applications` folders of the
// XDG data folders (an entry id found in an earlier folder hides later ones,
// `Hidden=true` hides it altogether). An entry whose `TryExec` or first `Exec`
// word names this very file (after a PATH search and resolving links) wins
// over one whose desktop id is the program's base name, which counts only
// when it launches no file of another name. `StartupWMClass` names windows,
// not programs, and is not used. Entries without an icon are passed over;
// entries are read only when they are regular files.
std::optional<std::string> desktop_entry_icon(const std::filesystem::path& program);

}  // namespace vorlind::icons
