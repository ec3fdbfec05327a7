#include "platform/icons/file_icon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/icons/tests/icon_world.h"

namespace vorlind::icons {
namespace {

namespace fs = std::filesystem;
using testing::IconWorld;
using testing::Rgba;

// The colour at the centre of the icon drawn for `path`, after checking the
// PNG's form (32x32, 8-bit RGBA, not interlaced).
std::optional<Rgba> icon_colour(const fs::path& path) {
  auto png = file_icon_png(path);
  if (!png) return std::nullopt;
  auto decoded = testing::decode_png(*png);
  if (!decoded) {
    ADD_FAILURE() << "not a PNG";
    return std::nullopt;
  }
  EXPECT_EQ(decoded->width, 32);
  EXPECT_EQ(decoded->height, 32);
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->colour_type, 6);
  EXPECT_EQ(decoded->interlace, 0);
  return decoded->pixel(16, 16);
}

struct Case {
  const char* what;
  // Sets the world up and answers the path to ask about.
  std::function<fs::path(const IconWorld&)> arrange;
  std::optional<Rgba> expected;
};

const Case kCases[] = {
    {"desktop entry whose Exec names the program, icon from the theme",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-exec");
       w.add_desktop_entry(w.data_dir(), "zz-exec.desktop",
                           "Type=Application\nName=X\nExec=" + program.string() + " %U\nIcon=exec-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/exec-icon.png", 32, testing::kRed);
       return program;
     },
     testing::kRed},
    {"Exec word found on PATH, quoted, icon as an absolute file of another size",
     [](const IconWorld& w) {
       auto program = w.add_program("prog path");
       testing::write_png(w.root() / "pictures/big.png", 64, testing::kBlue);
       w.add_desktop_entry(w.data_dir(), "zz-path.desktop",
                           "Type=Application\nName=X\nExec=\"prog path\" --flag\nIcon=" +
                               (w.root() / "pictures/big.png").string() + "\n");
       return program;
     },
     testing::kBlue},
    {"TryExec names the program while Exec runs something else; icon only in another size",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-try");
       w.add_desktop_entry(w.data_dir(), "zz-try.desktop",
                           "Type=Application\nName=X\nTryExec=prog-try\nExec=launcher --run\nIcon=try-icon.png\n");
       testing::write_png(w.hicolor() / "48x48/apps/try-icon.png", 48, testing::kGreen);
       return program;
     },
     testing::kGreen},
    {"Exec through a link to the program",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-real");
       fs::create_symlink(program, w.root() / "prog-link");
       w.add_desktop_entry(w.data_dir(), "zz-link.desktop",
                           "Type=Application\nName=X\nExec=" + (w.root() / "prog-link").string() + "\nIcon=link-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/link-icon.png", 32, testing::kYellow);
       return program;
     },
     testing::kYellow},
    {"StartupWMClass equal to the base name, SVG icon",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-wm");
       w.add_desktop_entry(w.data_dir(), "other.desktop",
                           "Type=Application\nName=X\nExec=/nonexistent/bin\nStartupWMClass=prog-wm\nIcon=wm-icon\n");
       testing::write_svg(w.hicolor() / "scalable/apps/wm-icon.svg", 64, testing::kMagenta);
       return program;
     },
     testing::kMagenta},
    {"desktop id from a subfolder equal to the base name",
     [](const IconWorld& w) {
       auto program = w.add_program("vendor-prog");
       w.add_desktop_entry(w.data_dir(), "vendor/prog.desktop", "Type=Application\nName=X\nExec=elsewhere\nIcon=id-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/id-icon.png", 32, testing::kGreen);
       return program;
     },
     testing::kGreen},
    {"an entry launching the program beats one that only shares its name",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-both");
       w.add_desktop_entry(w.data_dir(), "prog-both.desktop", "Type=Application\nName=X\nExec=elsewhere\nIcon=name-icon\n");
       w.add_desktop_entry(w.data_dir(), "zz-both.desktop",
                           "Type=Application\nName=X\nExec=prog-both\nIcon=file-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/name-icon.png", 32, testing::kYellow);
       testing::write_png(w.hicolor() / "32x32/apps/file-icon.png", 32, testing::kRed);
       return program;
     },
     testing::kRed},
    {"Hidden=true in the user's folder hides the system entry; the generic executable icon answers",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-hidden");
       w.add_desktop_entry(w.data_home(), "hidden.desktop", "Type=Application\nName=X\nHidden=true\n");
       w.add_desktop_entry(w.data_dir(), "hidden.desktop", "Type=Application\nName=X\nExec=prog-hidden\nIcon=red-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/red-icon.png", 32, testing::kRed);
       testing::write_png(w.hicolor() / "32x32/mimetypes/application-x-executable.png", 32, testing::kGrey);
       return program;
     },
     testing::kGrey},
    {"an entry icon that is no image falls back to the theme icon named like the program",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-broken");
       std::ofstream(w.root() / "broken.png") << "not a picture";
       w.add_desktop_entry(w.data_dir(), "zz-broken.desktop",
                           "Type=Application\nName=X\nExec=prog-broken\nIcon=" + (w.root() / "broken.png").string() + "\n");
       testing::write_png(w.hicolor() / "32x32/apps/prog-broken.png", 32, testing::kBlue);
       return program;
     },
     testing::kBlue},
    {"the exact size is chosen over a larger one",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-sized");
       testing::write_png(w.hicolor() / "48x48/apps/prog-sized.png", 48, testing::kBlue);
       testing::write_png(w.hicolor() / "32x32/apps/prog-sized.png", 32, testing::kRed);
       return program;
     },
     testing::kRed},
    {"the user's theme and what it inherits come before hicolor",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-themed");
       w.set_gtk_icon_theme("Custom");
       w.add_theme("Custom", "Base");
       auto base = w.add_theme("Base", "hicolor");
       testing::write_png(base / "32x32/apps/prog-themed.png", 32, testing::kGreen);
       testing::write_png(w.hicolor() / "32x32/apps/prog-themed.png", 32, testing::kRed);
       return program;
     },
     testing::kGreen},
    {"a folder",
     [](const IconWorld& w) {
       testing::write_png(w.hicolor() / "32x32/places/folder.png", 32, testing::kYellow);
       fs::create_directories(w.root() / "a folder");
       return w.root() / "a folder";
     },
     testing::kYellow},
    {"a plain file with no icon for its kind",
     [](const IconWorld& w) {
       std::ofstream(w.root() / "notes.vorlind-unknown") << "text";
       testing::write_png(w.hicolor() / "32x32/mimetypes/application-x-executable.png", 32, testing::kGrey);
       return w.root() / "notes.vorlind-unknown";
     },
     std::nullopt},
    {"an executable with no icon anywhere", [](const IconWorld& w) { return w.add_program("prog-bare"); },
     std::nullopt},
    {"a path that does not exist", [](const IconWorld& w) { return w.root() / "missing"; }, std::nullopt},
};

TEST(FileIconTest, ChoosesTheDesktopPictureInOrder) {
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.what);
    IconWorld world;
    fs::path path = test.arrange(world);
    EXPECT_EQ(icon_colour(path), test.expected);
  }
}

TEST(FileIconTest, MachineThemeGivesTheGenericExecutableIcon) {
  // The machine's own folders: ssh has no desktop entry or icon of its own.
  auto colour = icon_colour("/usr/bin/ssh");
  ASSERT_TRUE(colour.has_value());
}

}  // namespace
}  // namespace vorlind::icons
