#include "activity/log_files.h"

#include <cerrno>
#include <unistd.h>

#include "util/os_error.h"

namespace vorlind {
namespace {

// The path with the extension of its last component replaced (or, when it has
// none, appended): the extension follows the last "." unless that "." starts
// the component.
std::filesystem::path with_extension(const std::filesystem::path& path, const std::string& extension) {
  std::string text = path.native();
  std::size_t end = text.size();
  while (end > 1 && text[end - 1] == '/') --end;  // "dir/" names the component "dir"
  const std::size_t slash = text.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view component(text.data() + start, end - start);
  std::size_t stem_end = end;
  if (component == "..") {
    // no extension; ".." is not a stem with an empty extension
  } else if (const std::size_t dot = component.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem_end = start + dot;
  }
  return std::filesystem::path(text.substr(0, stem_end) + "." + extension);
}

}  // namespace

std::array<std::filesystem::path, 3> log_file_set(const std::filesystem::path& log_path) {
  return {log_path, with_extension(log_path, "jsonl.1"), with_extension(log_path, "jsonl.2")};
}

Result<void, std::string> clear_log_files(const std::filesystem::path& log_path) {
  for (const std::filesystem::path& path : log_file_set(log_path)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(last_os_error_text());
  }
  return {};
}

}  // namespace vorlind
