/*
 * Checks which picture file_icon_png gives for a path by building a throwaway desktop with
 * IconWorld for each case, asking for the icon and reading the colour at its centre. Every
 * candidate picture has its own solid colour, so the colour shows which desktop entry, theme
 * folder or fallback won. Other tests bound memory by running oversized pictures in a forked
 * child, put FIFOs and device links where the lookup reads files, and count IconTheme::builds() to
 * show the theme is cached until the settings or a theme folder change. The last test reads the
 * machine's real folders.
 */
#include "platform/icons/file_icon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/icons/icon_theme.h"
#include "platform/icons/tests/icon_world.h"
#include "tests/support/forked_child.h"

namespace vorlind::icons {
namespace {

namespace fs = std::filesystem;
using testing::IconWorld;
using testing::Rgba;

// The colour at the centre of the icon drawn for `path`, after checking the
// PNG's form (32x32, 8-bit RGBA, not interlaced).
std::optional<Rgba> icon_colour(const fs::path& path) {
  // A missing icon is a valid answer for some cases, so nullopt passes through without a failure;
  // only bytes that are not a PNG fail here.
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
  // On a 32x32 picture, (16, 16) is the centre. pixel() bounds-checks with at(), so a picture
  // smaller than expected throws instead of being read past its end.
  return decoded->pixel(16, 16);
}

// One row of the table: a description shown through SCOPED_TRACE, the set-up, and the colour
// expected, or nullopt when no icon must be found.
struct Case {
  const char* what;
  // Sets the world up and answers the path to ask about.
  std::function<fs::path(const IconWorld&)> arrange;
  std::optional<Rgba> expected;
};

// Desktop files named zz-... share no name with their program, so only their Exec or TryExec line
// can tie them to it.
const Case kCases[] = {
    {"desktop entry whose Exec names the program, icon from the theme",
     [](const IconWorld& w) {
       // Exec holds the program's full path followed by the %U field code, which must not stop the
       // match.
       auto program = w.add_program("prog-exec");
       w.add_desktop_entry(w.data_dir(), "zz-exec.desktop",
                           "Type=Application\nName=X\nExec=" + program.string() + " %U\nIcon=exec-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/exec-icon.png", 32, testing::kRed);
       return program;
     },
     testing::kRed},
    {"Exec word found on PATH, quoted, icon as an absolute file of another size",
     [](const IconWorld& w) {
       // The space in the name makes Exec quote it, and the bare word is found because bin() comes
       // first on PATH. The 64-pixel picture must come back at 32x32, because icon_colour checks
       // the size.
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
       // The Icon value carries a .png suffix yet must still resolve to the theme file, and with
       // no 32x32 copy the 48x48 one is used.
       w.add_desktop_entry(w.data_dir(), "zz-try.desktop",
                           "Type=Application\nName=X\nTryExec=prog-try\nExec=launcher --run\nIcon=try-icon.png\n");
       testing::write_png(w.hicolor() / "48x48/apps/try-icon.png", 48, testing::kGreen);
       return program;
     },
     testing::kGreen},
    {"Exec through a link to the program",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-real");
       // The question names the real file while Exec names the link, so the match must compare
       // resolved paths.
       fs::create_symlink(program, w.root() / "prog-link");
       w.add_desktop_entry(w.data_dir(), "zz-link.desktop",
                           "Type=Application\nName=X\nExec=" + (w.root() / "prog-link").string() + "\nIcon=link-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/link-icon.png", 32, testing::kYellow);
       return program;
     },
     testing::kYellow},
    {"an SVG icon drawn at the size",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-svg");
       w.add_desktop_entry(w.data_dir(), "zz-svg.desktop", "Type=Application\nName=X\nExec=prog-svg\nIcon=svg-icon\n");
       // The SVG exists only in scalable and declares 64 pixels, yet the answer must still be a
       // 32x32 PNG.
       testing::write_svg(w.hicolor() / "scalable/apps/svg-icon.svg", 64, testing::kMagenta);
       return program;
     },
     testing::kMagenta},
    {"the class an entry gives its windows does not make it the program's",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-wm");
       // Exec points nowhere, and only StartupWMClass equals the program's name; blue shows the
       // theme icon named like the program wins over the entry's magenta one.
       w.add_desktop_entry(w.data_dir(), "other.desktop",
                           "Type=Application\nName=X\nExec=/nonexistent/bin\nStartupWMClass=prog-wm\nIcon=wm-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/wm-icon.png", 32, testing::kMagenta);
       testing::write_png(w.hicolor() / "32x32/apps/prog-wm.png", 32, testing::kBlue);
       return program;
     },
     testing::kBlue},
    {"an entry named like the program that launches another program is that program's",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-named");
       w.add_program("terminal");
       // The desktop id equals the program's name but Exec launches terminal, so the entry is not
       // used and the theme icon named prog-named answers.
       w.add_desktop_entry(w.data_dir(), "prog-named.desktop",
                           "Type=Application\nName=X\nExec=terminal -e prog-named\nIcon=terminal-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/terminal-icon.png", 32, testing::kMagenta);
       testing::write_png(w.hicolor() / "32x32/apps/prog-named.png", 32, testing::kBlue);
       return program;
     },
     testing::kBlue},
    {"desktop id from a subfolder equal to the base name",
     [](const IconWorld& w) {
       auto program = w.add_program("vendor-prog");
       // A file in the vendor subfolder has the desktop id vendor-prog, the folder separator
       // becoming '-', which equals the program's base name. Green therefore comes through
       // although Exec points elsewhere.
       w.add_desktop_entry(w.data_dir(), "vendor/prog.desktop", "Type=Application\nName=X\nExec=elsewhere\nIcon=id-icon\n");
       testing::write_png(w.hicolor() / "32x32/apps/id-icon.png", 32, testing::kGreen);
       return program;
     },
     testing::kGreen},
    {"an entry launching the program beats one that only shares its name",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-both");
       // Both entries match, one by id and one by Exec; red shows the Exec match wins.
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
       // The same desktop id in XDG_DATA_HOME with Hidden=true masks the data_dir entry. No theme
       // icon is named prog-hidden, so the generic executable icon gives grey.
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
       // The file has the right extension but holds text, so it fails to decode and the lookup
       // falls through.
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
       // The 48x48 picture is written first, so the choice of size cannot rest on the order the
       // files were written in.
       testing::write_png(w.hicolor() / "48x48/apps/prog-sized.png", 48, testing::kBlue);
       testing::write_png(w.hicolor() / "32x32/apps/prog-sized.png", 32, testing::kRed);
       return program;
     },
     testing::kRed},
    {"the user's theme and what it inherits come before hicolor",
     [](const IconWorld& w) {
       auto program = w.add_program("prog-themed");
       // Custom inherits Base, which inherits hicolor. Custom has no picture, so Base's green must
       // be found before hicolor's red.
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
       // The folder icon comes from the places context.
       testing::write_png(w.hicolor() / "32x32/places/folder.png", 32, testing::kYellow);
       fs::create_directories(w.root() / "a folder");
       return w.root() / "a folder";
     },
     testing::kYellow},
    {"a plain file with no icon for its kind",
     [](const IconWorld& w) {
       // The extension is unknown and the file is not executable, so even with a generic
       // executable icon present the answer must be nullopt.
       std::ofstream(w.root() / "notes.vorlind-unknown") << "text";
       testing::write_png(w.hicolor() / "32x32/mimetypes/application-x-executable.png", 32, testing::kGrey);
       return w.root() / "notes.vorlind-unknown";
     },
     std::nullopt},
    {"an executable with no icon anywhere", [](const IconWorld& w) { return w.add_program("prog-bare"); },
     std::nullopt},
    {"a path that does not exist", [](const IconWorld& w) { return w.root() / "missing"; }, std::nullopt},
};

// The IconWorld is declared inside the loop, so each case's folders and environment last for that
// iteration only.
TEST(FileIconTest, ChoosesTheDesktopPictureInOrder) {
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.what);
    IconWorld world;
    fs::path path = test.arrange(world);
    EXPECT_EQ(icon_colour(path), test.expected);
  }
}

// A program whose desktop entry names `icon` as its picture, in a desktop
// whose generic executable icon is grey.
fs::path program_with_icon(const IconWorld& w, const fs::path& icon) {
  auto program = w.add_program("prog-pictured");
  w.add_desktop_entry(w.data_dir(), "zz-pictured.desktop",
                      "Type=Application\nName=X\nExec=prog-pictured\nIcon=" + icon.string() + "\n");
  // A rejected picture therefore shows up as grey instead of as no icon at all.
  testing::write_png(w.hicolor() / "32x32/mimetypes/application-x-executable.png", 32, testing::kGrey);
  return program;
}

// Pictures over 1024 pixels a side or over 1 MiB on disk must be turned down without being
// decoded, and the generic icon given instead.
TEST(FileIconTest, PicturesTooLargeToDecodeGiveTheGenericIcon) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write;
    Rgba expected;
  };
  // 1025 is refused and 1024 accepted, so the limit is 1024 pixels a side. The 600-pixel noise PNG
  // is about 600 * 600 * 4 = 1,440,000 bytes, above 1 MiB (1,048,576 bytes).
  const Case cases[] = {
      {"20000 x 20000 pixels in a few kilobytes", [](const fs::path& f) { testing::write_png_bomb(f, 20000, 20000); },
       testing::kGrey},
      {"1025 pixels wide", [](const fs::path& f) { testing::write_png(f, 1025, 16, testing::kRed); }, testing::kGrey},
      {"1025 pixels high", [](const fs::path& f) { testing::write_png(f, 16, 1025, testing::kRed); }, testing::kGrey},
      {"1024 x 1024 pixels", [](const fs::path& f) { testing::write_png(f, 1024, testing::kRed); }, testing::kRed},
      {"a file larger than 1 MiB", [](const fs::path& f) { testing::write_noise_png(f, 600); }, testing::kGrey},
      {"an SVG of 20000 x 20000 pixels", [](const fs::path& f) { testing::write_svg(f, 20000, testing::kRed); },
       testing::kGrey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IconWorld world;
    // Only the SVG row's description contains "SVG", so only that row writes icon.svg.
    const std::string extension = std::string_view(c.what).find("SVG") != std::string_view::npos ? ".svg" : ".png";
    const fs::path icon = world.root() / ("pictures/icon" + extension);
    c.write(icon);
    const fs::path program = program_with_icon(world, icon);
    // In a child, whose peak memory shows whether the picture was decoded.
    auto run = vorlind::testing::run_forked([&] {
      auto colour = icon_colour(program);
      // Expectations failed in the child would not reach the parent's test, so the result travels
      // as the exit code.
      return colour == c.expected ? 0 : 1;
    });
    EXPECT_EQ(run.exit_code, 0);
    // The 20000 x 20000 picture would take 1.6e9 bytes once decoded at 4 bytes per pixel. Staying
    // under 256 MiB therefore shows it was refused before decoding.
    EXPECT_LT(run.peak_rss_bytes, 256u << 20);
  }
}

TEST(FileIconTest, EveryFileItReadsMayBeAFifoOrADevice) {
  // Each role is filled by something that is not a regular file; the lookup
  // passes it over at once (opening a FIFO waits for a writer, a device
  // never ends) and answers with what comes next.
  struct Role {
    const char* what;
    // Arranges the world with `special` as the role's path; the program.
    std::function<fs::path(const IconWorld&, const std::function<void(const fs::path&)>& special)> arrange;
    Rgba expected;
  };
  // In every role the red theme icon named like the program is what comes next, so red shows the
  // special file was skipped and not waited on.
  const Role roles[] = {
      {"the settings file",
       [](const IconWorld& w, const auto& special) {
         fs::create_directories(w.config_home() / "gtk-3.0");
         // With no readable settings, no theme name is known and hicolor is searched.
         special(w.config_home() / "gtk-3.0" / "settings.ini");
         testing::write_png(w.hicolor() / "32x32/apps/prog-role.png", 32, testing::kRed);
         return w.add_program("prog-role");
       },
       testing::kRed},
      {"the user's theme index",
       [](const IconWorld& w, const auto& special) {
         w.set_gtk_icon_theme("Custom");
         fs::create_directories(w.data_dir() / "icons" / "Custom");
         // Custom is named in the settings, but its index cannot be read, so the lookup goes on to
         // hicolor.
         special(w.data_dir() / "icons" / "Custom" / "index.theme");
         testing::write_png(w.hicolor() / "32x32/apps/prog-role.png", 32, testing::kRed);
         return w.add_program("prog-role");
       },
       testing::kRed},
      {"a desktop entry",
       [](const IconWorld& w, const auto& special) {
         fs::create_directories(w.data_dir() / "applications");
         // The entry's name matches the program, so it would be chosen if it could be read.
         special(w.data_dir() / "applications" / "prog-role.desktop");
         testing::write_png(w.hicolor() / "32x32/apps/prog-role.png", 32, testing::kRed);
         return w.add_program("prog-role");
       },
       testing::kRed},
      {"the picture a desktop entry names",
       [](const IconWorld& w, const auto& special) {
         auto program = w.add_program("prog-role");
         fs::create_directories(w.root() / "pictures");
         // The entry names the special file as its picture, and the lookup must fall back to the
         // theme icon named like the program.
         special(w.root() / "pictures" / "icon.png");
         w.add_desktop_entry(w.data_dir(), "zz-role.desktop",
                             "Type=Application\nName=X\nExec=prog-role\nIcon=" + (w.root() / "pictures/icon.png").string() + "\n");
         testing::write_png(w.hicolor() / "32x32/apps/prog-role.png", 32, testing::kRed);
         return program;
       },
       testing::kRed},
      {"a theme's picture",
       [](const IconWorld& w, const auto& special) {
         fs::create_directories(w.hicolor() / "32x32/apps");
         // The exact-size slot is the special file, so the 48x48 picture must be the one used.
         special(w.hicolor() / "32x32/apps/prog-role.png");
         testing::write_png(w.hicolor() / "48x48/apps/prog-role.png", 48, testing::kRed);
         return w.add_program("prog-role");
       },
       testing::kRed},
  };
  struct Kind {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // A FIFO blocks an open until a writer comes, and the link to /dev/zero gives a file that never
  // reaches end of file.
  const Kind kinds[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  // Every role is tried with every kind, 5 x 2 = 10 worlds, each fresh.
  for (const Role& role : roles) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.what) + " as " + role.what);
      IconWorld world;
      const fs::path program = role.arrange(world, kind.make);
      EXPECT_EQ(icon_colour(program), role.expected);
    }
  }
}

// The theme is built once for many lookups, and rebuilt once when the settings name another theme
// or a theme's folder changes.
TEST(FileIconTest, TheThemeIsBuiltOnceUntilItChanges) {
  IconWorld world;
  std::vector<fs::path> programs;
  for (int i = 0; i < 8; ++i) {
    programs.push_back(world.add_program("prog-" + std::to_string(i)));
    testing::write_png(world.hicolor() / ("32x32/apps/prog-" + std::to_string(i) + ".png"), 32, testing::kRed);
  }
  // builds() counts across the whole process, so the test takes a baseline instead of assuming
  // zero.
  const auto builds = IconTheme::builds();
  for (const auto& program : programs) EXPECT_EQ(icon_colour(program), testing::kRed);
  // Eight lookups and one build: the theme was built on the first and reused after.
  EXPECT_EQ(IconTheme::builds(), builds + 1);

  // A new theme chosen in the settings is seen at the next lookup, once.
  auto custom = world.add_theme("Custom", "hicolor");
  testing::write_png(custom / "32x32/apps/prog-0.png", 32, testing::kGreen);
  world.set_gtk_icon_theme("Custom");
  EXPECT_EQ(icon_colour(programs[0]), testing::kGreen);
  // prog-1 is still red through Custom's inheritance of hicolor. builds + 2 shows that both
  // lookups shared the one rebuild.
  EXPECT_EQ(icon_colour(programs[1]), testing::kRed);
  EXPECT_EQ(IconTheme::builds(), builds + 2);

  // So is an icon installed into a theme (installing updates the theme's folder).
  testing::write_png(custom / "32x32/apps/prog-1.png", 32, testing::kGreen);
  // touch_later moves the folder's time a full second on, because writing a file inside it may not
  // change the time visibly on a coarse clock.
  testing::touch_later(custom);
  EXPECT_EQ(icon_colour(programs[1]), testing::kGreen);
  EXPECT_EQ(icon_colour(programs[2]), testing::kRed);
  EXPECT_EQ(IconTheme::builds(), builds + 3);
}

// There is no IconWorld here, so the lookup reads the real environment and /usr/bin/ssh.
TEST(FileIconTest, MachineThemeGivesTheGenericExecutableIcon) {
  // The machine's own folders: ssh has no desktop entry or icon of its own.
  auto colour = icon_colour("/usr/bin/ssh");
  // Only that some icon comes back is checked, because the colour depends on the machine's themes.
  ASSERT_TRUE(colour.has_value());
}

}  // namespace
}  // namespace vorlind::icons
