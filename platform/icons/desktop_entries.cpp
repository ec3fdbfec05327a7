#include "platform/icons/desktop_entries.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/icons/xdg_dirs.h"
#include "util/regular_file.h"

namespace vorlind::icons {
namespace {

namespace fs = std::filesystem;

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

constexpr const char* kGroup = "Desktop Entry";
constexpr std::size_t kMaxDesktopEntryBytes = 1 << 20;

std::optional<std::string> string_key(GKeyFile* file, const char* key) {
  gchar* value = g_key_file_get_string(file, kGroup, key, nullptr);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  g_free(value);
  return text;
}

bool boolean_key(GKeyFile* file, const char* key) {
  return g_key_file_get_boolean(file, kGroup, key, nullptr) != FALSE;
}

// A desktop entry read as a regular file, never waiting (a FIFO is refused at
// once) and never larger than any real entry.
KeyFilePtr load_key_file(const fs::path& path) {
  auto text = read_regular_file(path, RegularFileOptions{.max_bytes = kMaxDesktopEntryBytes});
  if (!text) return nullptr;
  KeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) return nullptr;
  return file;
}

// The file a command word runs: itself when it holds a slash, else the first
// executable of that name on PATH; links resolved.
std::optional<fs::path> program_file(const std::string& word) {
  if (word.empty()) return std::nullopt;
  gchar* found = g_find_program_in_path(word.c_str());
  if (found == nullptr) return std::nullopt;
  fs::path path(found);
  g_free(found);
  std::error_code error;
  auto real = fs::canonical(path, error);
  if (error) return std::nullopt;
  return real;
}

std::optional<std::string> first_exec_word(const std::string& exec) {
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  std::optional<std::string> first;
  if (argc > 0) first = argv[0];
  g_strfreev(argv);
  return first;
}

// Every *.desktop file below one applications folder with its desktop id
// (the path below the folder, "/" turned into "-"), in a stable order.
std::vector<std::pair<std::string, fs::path>> entries_below(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> entries;
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& file = it->path();
    if (file.extension() != ".desktop" || !it->is_regular_file(error)) continue;
    std::string id = file.lexically_relative(folder).string();
    std::replace(id.begin(), id.end(), '/', '-');
    entries.emplace_back(std::move(id), file);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

enum class Match { None, ByName, ByFile };

struct Program {
  std::optional<fs::path> real_file;
  std::set<std::string> base_names;  // of the given path and of the file it resolves to
};

// An entry is the program's when it launches that very file. Failing that,
// an entry whose desktop id is the program's base name is, unless what it
// launches is a file of another name (it belongs to that program then). The
// class it gives its windows (StartupWMClass) says nothing about which
// program a process runs, so it never matches: any entry could name the
// class "ssh" and give every ssh client its icon.
Match match_entry(GKeyFile* file, const std::string& id, const Program& program) {
  std::vector<fs::path> launched;
  for (const char* key : {"TryExec", "Exec"}) {
    auto value = string_key(file, key);
    if (!value) continue;
    auto word = std::string_view(key) == "Exec" ? first_exec_word(*value) : value;
    if (!word) continue;
    if (auto runs = program_file(*word)) {
      if (program.real_file && *runs == *program.real_file) return Match::ByFile;
      launched.push_back(std::move(*runs));
    }
  }
  std::string_view stem(id);
  stem.remove_suffix(std::string_view(".desktop").size());
  if (program.base_names.count(std::string(stem)) == 0) return Match::None;
  const bool launches_another = !launched.empty() && std::none_of(launched.begin(), launched.end(), [&](const fs::path& file) {
    return program.base_names.count(file.filename().string()) != 0;
  });
  return launches_another ? Match::None : Match::ByName;
}

}  // namespace

std::optional<std::string> desktop_entry_icon(const fs::path& program_path) {
  Program program;
  std::error_code error;
  if (auto real = fs::canonical(program_path, error); !error) {
    program.real_file = real;
    program.base_names.insert(real.filename().string());
  }
  if (program_path.has_filename()) program.base_names.insert(program_path.filename().string());

  std::set<std::string> seen_ids;
  std::optional<std::string> by_name;
  for (const auto& data_dir : xdg_data_dirs()) {
    for (const auto& [id, path] : entries_below(data_dir / "applications")) {
      if (!seen_ids.insert(id).second) continue;
      KeyFilePtr file = load_key_file(path);
      if (!file) continue;
      if (boolean_key(file.get(), "Hidden") || string_key(file.get(), "Type") != "Application") continue;
      auto icon = string_key(file.get(), "Icon");
      if (!icon || icon->empty()) continue;
      switch (match_entry(file.get(), id, program)) {
        case Match::ByFile:
          return icon;
        case Match::ByName:
          if (!by_name) by_name = icon;
          break;
        case Match::None:
          break;
      }
    }
  }
  return by_name;
}

}  // namespace vorlind::icons
