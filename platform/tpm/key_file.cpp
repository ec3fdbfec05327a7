#include "platform/tpm/key_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <tss2/tss2_mu.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/tpm/esys_support.h"
#include "util/app_identity.h"
#include "util/dead_writers.h"
#include "util/folder_sync.h"
#include "util/regular_file.h"
#include "util/user_dirs.h"
#include "util/utf8.h"

namespace vorlind::platform {

namespace {

constexpr std::string_view kMagic = "VLTPMKEY";
constexpr std::uint8_t kVersion = 1;
// A key file is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t kMaxKeyFileSize = 8192;

TpmStatus invalid_name_status() {
  return TpmStatus::failure(EINVAL, "invalid TPM key name");
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TpmResult<void> make_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(esys::file_status(errno, partial));
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return unexpected(esys::file_status(errno, folder));
  if (!S_ISDIR(st.st_mode)) return unexpected(esys::file_status(ENOTDIR, folder));
  return {};
}

TpmResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(esys::file_status(errno, path));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> encode_key_file(const TpmKeyBlobs& blobs) {
  std::vector<std::uint8_t> out(kMagic.size() + 1 + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE) + 8);
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[kMagic.size()] = kVersion;
  std::size_t offset = kMagic.size() + 1;
  // Both calls cannot fail: the buffer is larger than any marshalled form.
  (void)Tss2_MU_TPM2B_PUBLIC_Marshal(&blobs.public_area, out.data(), out.size(), &offset);
  (void)Tss2_MU_TPM2B_PRIVATE_Marshal(&blobs.private_area, out.data(), out.size(), &offset);
  out.resize(offset);
  return out;
}

std::optional<TpmKeyBlobs> decode_key_file(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMagic.size() + 1 || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0 ||
      bytes[kMagic.size()] != kVersion) {
    return std::nullopt;
  }
  TpmKeyBlobs blobs;
  std::size_t offset = kMagic.size() + 1;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(bytes.data(), bytes.size(), &offset, &blobs.public_area) !=
          TSS2_RC_SUCCESS ||
      Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes.data(), bytes.size(), &offset, &blobs.private_area) !=
          TSS2_RC_SUCCESS ||
      offset != bytes.size()) {
    return std::nullopt;
  }
  return blobs;
}

TpmResult<std::filesystem::path> default_provider_folder() {
  auto base = xdg_base_directory("XDG_DATA_HOME", ".local/share");
  if (!base) return unexpected(TpmStatus::failure(ENOENT, "no data dir"));
  return *base / std::string(kAppIdentifier) / "tpm-keys";
}

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";

std::string temporary_name(std::string_view name, long pid, std::uint64_t sequence) {
  return "." + std::string(name) + std::string(kTemporaryMark) + std::to_string(pid) + "-" + std::to_string(sequence);
}

// The writer's pid in a name temporary_name made, nothing for any other name.
std::optional<long> temporary_writer(std::string_view file_name) {
  if (!file_name.starts_with('.')) return std::nullopt;
  const auto mark = file_name.find(kTemporaryMark);
  if (mark == std::string_view::npos || !is_layer_key_name(file_name.substr(1, mark - 1))) return std::nullopt;
  const std::string_view rest = file_name.substr(mark + kTemporaryMark.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view sequence = rest.substr(dash + 1);
  if (sequence.empty() || !std::all_of(sequence.begin(), sequence.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parse_pid(rest.substr(0, dash));
}

}  // namespace

void KeyFolder::remove_leftovers() const { remove_files_of_dead_writers(folder_, temporary_writer); }

TpmResult<std::vector<std::string>> KeyFolder::list() const {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return unexpected(esys::file_status(errno, folder_));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type == DT_REG) {
      names.emplace_back(entry->d_name);
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        names.emplace_back(entry->d_name);
      }
    }
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) return unexpected(esys::file_status(error, folder_));
  return names;
}

TpmResult<TpmKeyBlobs> KeyFolder::read(std::string_view name) const {
  if (!is_layer_key_name(name)) return unexpected(invalid_name_status());
  const auto path = folder_ / std::string(name);
  auto damaged = [&](int code, std::string what) {
    return unexpected(TpmStatus::damaged_file(static_cast<std::uint32_t>(code), std::move(what), utf8_lossy(path.string())));
  };
  // Through the guarded reader: a FIFO in the folder must not block the open.
  auto content = read_regular_file(path, {.max_bytes = kMaxKeyFileSize, .follow_links = false});
  if (!content) {
    const FileReadFailure& problem = content.error();
    switch (problem.kind) {
      case FileReadFailure::Kind::NotFound:
        return unexpected(TpmStatus::missing(ENOENT, "key not found"));
      case FileReadFailure::Kind::NotRegular:
        return damaged(EINVAL, "not a regular file");
      case FileReadFailure::Kind::TooLarge:
        return damaged(EFBIG, "larger than any TPM key file");
      case FileReadFailure::Kind::System:
        break;
    }
    // No key file of ours: a folder, or a link (keys are read without
    // following links) in the key's place. Anything else may pass.
    struct stat st {};
    if (problem.error_number == EISDIR) return damaged(EISDIR, "a folder");
    if (problem.error_number == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return damaged(ELOOP, "a symbolic link");
    }
    return unexpected(esys::file_status(problem.error_number, path));
  }
  const std::vector<std::uint8_t> bytes(content->begin(), content->end());
  auto blobs = decode_key_file(bytes);
  if (!blobs) return damaged(EINVAL, "malformed TPM key file");
  return *blobs;
}

TpmResult<std::string> KeyFolder::quarantine(std::string_view name) const {
  if (!is_layer_key_name(name)) return unexpected(invalid_name_status());
  const auto path = folder_ / std::string(name);
  for (unsigned number = 0;; ++number) {
    // Not a layer key name, so neither enumeration nor reads ever take it for a key.
    const auto aside = folder_ / (std::string(name) + ".quarantine." + std::to_string(number) + ".original");
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder_after_rename(folder_, aside);
      return utf8_lossy(aside.string());
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return unexpected(TpmStatus::missing(ENOENT, "key not found"));
    return unexpected(esys::file_status(errno, path));
  }
}

TpmResult<bool> KeyFolder::exists(std::string_view name) const {
  if (!is_layer_key_name(name)) return unexpected(invalid_name_status());
  struct stat st {};
  const auto path = folder_ / std::string(name);
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return unexpected(esys::file_status(errno, path));
}

TpmResult<std::filesystem::path> KeyFolder::write_temporary(std::string_view name,
                                                             const TpmKeyBlobs& blobs) const {
  if (auto made = make_private_dirs(folder_); !made) return unexpected(std::move(made).error());
  // The temporary name starts with "." so enumeration never takes it for a key,
  // and is unique per call: two threads writing one name must not remove or
  // publish each other's half-written file.
  static std::atomic<std::uint64_t> sequence{0};
  const std::string temp_name = temporary_name(name, ::getpid(), sequence.fetch_add(1));
  auto temp_path = folder_ / temp_name;
  ::unlink(temp_path.c_str());
  Fd file{::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return unexpected(esys::file_status(errno, temp_path));
  auto written = write_all(file.fd, encode_key_file(blobs), temp_path);
  if (written && ::fsync(file.fd) != 0) written = unexpected(esys::file_status(errno, temp_path));
  if (!written) {
    ::unlink(temp_path.c_str());
    return unexpected(std::move(written).error());
  }
  return temp_path;
}

TpmResult<void> KeyFolder::write_new(std::string_view name, const TpmKeyBlobs& blobs) const {
  if (!is_layer_key_name(name)) return unexpected(invalid_name_status());
  auto temp_path = write_temporary(name, blobs);
  if (!temp_path) return unexpected(std::move(temp_path).error());
  const auto final_path = folder_ / std::string(name);
  // link() publishes the complete file atomically and refuses an existing name.
  if (::link(temp_path->c_str(), final_path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp_path->c_str());
    return unexpected(esys::file_status(error, final_path));
  }
  ::unlink(temp_path->c_str());
  sync_folder_after_rename(folder_, final_path);
  return {};
}

TpmResult<void> KeyFolder::replace(std::string_view name, const TpmKeyBlobs& blobs) const {
  if (!is_layer_key_name(name)) return unexpected(invalid_name_status());
  auto temp_path = write_temporary(name, blobs);
  if (!temp_path) return unexpected(std::move(temp_path).error());
  // rename() swaps the complete file in: readers see the old file or the new one.
  const auto final_path = folder_ / std::string(name);
  if (::rename(temp_path->c_str(), final_path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp_path->c_str());
    return unexpected(esys::file_status(error, final_path));
  }
  sync_folder_after_rename(folder_, final_path);
  return {};
}

TpmResult<void> KeyFolder::remove(std::string_view name) const {
  if (!is_layer_key_name(name)) return unexpected(invalid_name_status());
  const auto path = folder_ / std::string(name);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return unexpected(TpmStatus::missing(ENOENT, "key not found"));
    return unexpected(esys::file_status(errno, path));
  }
  return {};
}

namespace {

// How many keys of one name the set-aside folder takes; one more is refused.
constexpr int kMaxSetAsideCopies = 1000;

// Moves `from` (in the folder `from_dir`) to `to` (in `to_dir`), failing with
// EEXIST when `to` exists. Where the file system cannot rename that way, a
// hard link and the removal of the old name do the same: a stop between the
// two leaves the file under both names, never under none.
int move_without_replacing(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return -1;
  return ::unlinkat(from_dir, from.c_str(), 0);
}

}  // namespace

TpmResult<std::filesystem::path> KeyFolder::set_aside(std::string_view name) const {
  if (!is_user_key_name(name)) return unexpected(invalid_name_status());
  const std::string file(name);
  Fd keys{::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
  if (keys.fd < 0) {
    if (errno == ENOENT) return unexpected(TpmStatus::missing(ENOENT, "key not found"));
    return unexpected(esys::file_status(errno, folder_));
  }
  struct stat st {};
  if (::fstatat(keys.fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return unexpected(TpmStatus::missing(ENOENT, "key not found"));
    return unexpected(esys::file_status(errno, folder_ / file));
  }
  // Only key files move; anything else in a key's place is no key of ours.
  if (!S_ISREG(st.st_mode)) return unexpected(TpmStatus::failure(EINVAL, "malformed TPM key file"));

  const std::string aside_name(kSetAsideFolderName);
  const auto aside_path = folder_ / aside_name;
  if (::mkdirat(keys.fd, aside_name.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(esys::file_status(errno, aside_path));
  }
  // Opened without following a link: the files go into this folder, nowhere else.
  Fd aside{::openat(keys.fd, aside_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
  if (aside.fd < 0) return unexpected(esys::file_status(errno, aside_path));

  for (int copy = 0; copy < kMaxSetAsideCopies; ++copy) {
    const std::string target = copy == 0 ? file : file + "." + std::to_string(copy);
    if (move_without_replacing(keys.fd, file, aside.fd, target) == 0) {
      sync_folder_after_rename(aside_path, aside_path / target);
      sync_folder_after_rename(folder_, aside_path / target);
      return aside_path / target;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return unexpected(TpmStatus::missing(ENOENT, "key not found"));
    return unexpected(esys::file_status(errno, folder_ / file));
  }
  return unexpected(esys::file_status(EEXIST, aside_path / file));
}

}  // namespace vorlind::platform
