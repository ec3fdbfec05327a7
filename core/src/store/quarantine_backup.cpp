#include "store/quarantine_backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/regular_file.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace vorlind {
namespace {

namespace fs = std::filesystem;

std::string file_name_or(const fs::path& path, std::string_view fallback) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::string(fallback);
  return name;
}

// The refused file's bytes for the backup, or that it must be moved aside
// whole because they cannot be copied (too large, not a regular file,
// unreadable).
struct RefusedFile {
  std::string bytes;
  bool move_aside = false;
};

StoreResult<RefusedFile> read_refused_file(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return RefusedFile{};
    return unexpected(io_error_at(path, errno));
  }
  auto content = read_regular_file(path, {.max_bytes = kMaxBackupSourceBytes});
  if (content) return RefusedFile{std::move(*content), false};
  // A link to nothing: the new seal replaces the link itself.
  if (content.error().kind == FileReadFailure::Kind::NotFound) return RefusedFile{};
  return RefusedFile{{}, true};
}

// Whether something already has this name; a name that cannot be checked is
// an error, never taken for free.
StoreResult<bool> name_taken(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return unexpected(io_error_at(path, errno));
}

StoreResult<std::string> backup_json(const fs::path& metadata_path, std::string_view bytes, std::string_view reason) {
  try {
    nlohmann::json backup = nlohmann::json::object();  // members sorted by key
    backup["format"] = 1;
    backup["metadata_base64"] = base64_encode(bytes);
    backup["reason"] = into_valid_utf8(std::string(reason));
    backup["source"] = utf8_lossy(metadata_path.string());
    // Every text above is valid UTF-8; replacing stray bytes is only a backstop.
    return backup.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& error) {
    return unexpected(StoreError::other(std::string("serialize quarantine backup: ") + error.what()));
  }
}

// Writes and flushes the whole content; a failure leaves the partial file.
StoreResult<void> write_all(const fs::path& path, UniqueFd file, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(file.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error_at(path, errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(file.get()) != 0) return unexpected(io_error_at(path, errno));
  if (file.close() != 0) return unexpected(io_error_at(path, errno));
  return {};
}

// Moves a file or folder to a name that nothing has; never replaces anything.
StoreResult<void> move_aside(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return unexpected(io_error_at(from, errno));
  }
  return {};
}

}  // namespace

StoreError io_error_at(const fs::path& path, int error_number) { return StoreError::io_errno(error_number, path); }

StoreResult<fs::path> back_up_refused_metadata(const fs::path& metadata_path, const fs::path& marker_path,
                                               std::string_view reason) {
  auto refused = read_refused_file(metadata_path);
  if (!refused) return unexpected(std::move(refused).error());
  auto marker_blocks = [&]() -> StoreResult<bool> {
    struct stat st;
    if (::lstat(marker_path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno == ENOENT) return false;
    return unexpected(io_error_at(marker_path, errno));
  }();
  if (!marker_blocks) return unexpected(std::move(marker_blocks).error());

  auto json = backup_json(metadata_path, refused->bytes, reason);
  if (!json) return unexpected(std::move(json).error());

  const fs::path folder = metadata_path.parent_path();
  const std::string metadata_name = file_name_or(metadata_path, "keys.json");
  const std::string marker_name = file_name_or(marker_path, "keys.json.enrolled");
  for (std::uint64_t number = 0;; ++number) {
    const std::string tag = ".quarantine." + std::to_string(number);
    const fs::path backup = folder / (metadata_name + tag + ".bak");
    const fs::path metadata_aside = folder / (metadata_name + tag + ".original");
    const fs::path marker_aside = folder / (marker_name + tag + ".original");
    // Whatever is moved aside shares the backup's number.
    if (refused->move_aside) {
      auto taken = name_taken(metadata_aside);
      if (!taken) return unexpected(std::move(taken).error());
      if (*taken) continue;
    }
    if (*marker_blocks) {
      auto taken = name_taken(marker_aside);
      if (!taken) return unexpected(std::move(taken).error());
      if (*taken) continue;
    }
    int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return unexpected(io_error_at(backup, errno));
    }
    if (auto written = write_all(backup, UniqueFd(fd), *json); !written) return unexpected(std::move(written).error());
    if (refused->move_aside) {
      if (auto moved = move_aside(metadata_path, metadata_aside); !moved) return unexpected(std::move(moved).error());
    }
    if (*marker_blocks) {
      if (auto moved = move_aside(marker_path, marker_aside); !moved) return unexpected(std::move(moved).error());
    }
    return backup;
  }
}

}  // namespace vorlind
