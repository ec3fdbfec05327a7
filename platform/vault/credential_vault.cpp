#include "platform/vault/credential_vault.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/app_identity.h"
#include "util/dead_writers.h"
#include "util/folder_sync.h"
#include "util/regular_file.h"
#include "util/unique_fd.h"
#include "util/user_dirs.h"
#include "util/utf8.h"

namespace vorlind::platform {
namespace {

// Entry file: magic, version, comment length (u32 big-endian), comment, blob.
constexpr char kMagic[4] = {'V', 'L', 'C', 'R'};
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 4 + 1 + 4;
constexpr std::size_t kMaxCommentSize = 512;
constexpr std::size_t kMaxEntrySize = kHeaderSize + kMaxCommentSize + kMaxCredentialBlobSize;

VaultFailure failure(int error_number) {
  char buf[256];
  const char* message = strerror_r(error_number, buf, sizeof buf);
  return VaultFailure{static_cast<std::uint32_t>(error_number), message, {}};
}

VaultFailure failure(int error_number, std::string message) {
  return VaultFailure{static_cast<std::uint32_t>(error_number), std::move(message), {}};
}

// A failed call on a file or folder, which it names.
VaultFailure file_failure(int error_number, const std::filesystem::path& path) {
  VaultFailure f = failure(error_number);
  f.path = utf8_lossy(path.string());
  return f;
}

// An entry file that holds no entry: `what` says what stands there instead.
VaultFailure damaged_entry(int error_number, std::string what, const std::filesystem::path& path) {
  VaultFailure f = failure(error_number, std::move(what));
  f.path = utf8_lossy(path.string());
  f.damaged = true;
  return f;
}

// What a failed read of an entry file means: nothing there, damaged content
// (no retry helps), or a failure of the file system that may pass.
VaultFailure read_failure(const FileReadFailure& problem, const std::filesystem::path& path) {
  switch (problem.kind) {
    case FileReadFailure::Kind::NotRegular:
      return damaged_entry(EINVAL, "not a regular file", path);
    case FileReadFailure::Kind::TooLarge:
      return damaged_entry(EFBIG, "larger than any credential entry", path);
    case FileReadFailure::Kind::NotFound:
    case FileReadFailure::Kind::System:
      break;
  }
  if (problem.error_number == EISDIR) return damaged_entry(EISDIR, "a folder", path);
  // Entries are opened without following links: ELOOP names a link in the
  // entry's place (unless a folder above it loops, which may be repaired).
  struct stat st;
  if (problem.error_number == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return damaged_entry(ELOOP, "a symbolic link", path);
  }
  return file_failure(problem.error_number, path);
}

bool is_plain_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

Result<void, VaultFailure> write_all(int fd, const std::uint8_t* data, std::size_t size,
                                     const std::filesystem::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(file_failure(errno, path));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Creates every missing folder of `path` with mode 0700.
Result<void, VaultFailure> make_private_dirs(const std::filesystem::path& path) {
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(file_failure(errno, partial));
  }
  return {};
}

constexpr std::string_view kTemporarySuffix = ".tmp";

// "." + entry name + ".<pid>.<n>.tmp": the hidden temporary file of a write.
std::string temporary_name(std::string_view final_name, long pid, unsigned sequence) {
  return "." + std::string(final_name) + "." + std::to_string(pid) + "." + std::to_string(sequence) +
         std::string(kTemporarySuffix);
}

// The writer's pid in a name temporary_name made, nothing for any other name.
std::optional<long> temporary_writer(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_suffix(kTemporarySuffix.size());
  const auto sequence_dot = name.rfind('.');
  if (sequence_dot == std::string_view::npos || sequence_dot == 0) return std::nullopt;
  const std::string_view sequence = name.substr(sequence_dot + 1);
  if (sequence.empty() || !std::all_of(sequence.begin(), sequence.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  name = name.substr(0, sequence_dot);
  const auto pid_dot = name.rfind('.');
  // An entry name of at least one byte sits between the leading dot and the pid.
  if (pid_dot == std::string_view::npos || pid_dot < 2) return std::nullopt;
  return parse_pid(name.substr(pid_dot + 1));
}

Result<void, VaultFailure> check_target(std::string_view target) {
  if (target.empty()) return unexpected(failure(EINVAL, "empty credential target name"));
  return {};
}

}  // namespace

std::string escape_target_name(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (is_plain_name_byte(c) && !(i == 0 && c == '.')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<std::filesystem::path, VaultFailure> FileCredentialVault::default_folder() {
  auto state = xdg_base_directory("XDG_STATE_HOME", ".local/state");
  if (!state) return unexpected(failure(ENOENT, "no home folder for the credential vault"));
  return *state / std::string(kAppIdentifier) / "credentials";
}

Result<FileCredentialVault, VaultFailure> FileCredentialVault::open_default() {
  auto folder = default_folder();
  if (!folder) return unexpected(folder.error());
  return FileCredentialVault(std::move(*folder));
}

Result<std::filesystem::path, VaultFailure> FileCredentialVault::entry_path(std::string_view target) const {
  if (auto ok = check_target(target); !ok) return unexpected(ok.error());
  std::string name = escape_target_name(target);
  if (name.size() > NAME_MAX) return unexpected(failure(ENAMETOOLONG));
  return folder_ / name;
}

void FileCredentialVault::remove_leftovers() const { remove_files_of_dead_writers(folder_, temporary_writer); }

Result<std::optional<std::vector<std::uint8_t>>, VaultFailure> FileCredentialVault::read(std::string_view target) {
  auto path = entry_path(target);
  if (!path) return unexpected(path.error());

  // Entries are never links: a link in their place is refused, not followed.
  auto read = read_regular_file(*path, {.max_bytes = kMaxEntrySize, .follow_links = false});
  if (!read) {
    // A missing entry, or a vault folder that was never created, is "no entry".
    if (read.error().kind == FileReadFailure::Kind::NotFound) return std::optional<std::vector<std::uint8_t>>{};
    return unexpected(read_failure(read.error(), *path));
  }
  const std::string& content = *read;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(content[i]); };

  auto malformed = [&] { return damaged_entry(EBADMSG, "malformed credential entry", *path); };
  if (content.size() < kHeaderSize || std::memcmp(content.data(), kMagic, 4) != 0 || byte(4) != kFormatVersion) {
    return unexpected(malformed());
  }
  std::size_t comment_size = (std::size_t{byte(5)} << 24) | (std::size_t{byte(6)} << 16) |
                             (std::size_t{byte(7)} << 8) | std::size_t{byte(8)};
  if (comment_size > content.size() - kHeaderSize) return unexpected(malformed());
  std::vector<std::uint8_t> blob(content.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + comment_size),
                                 content.end());
  return std::optional<std::vector<std::uint8_t>>(std::move(blob));
}

Result<void, VaultFailure> FileCredentialVault::write(std::string_view target, std::string_view comment,
                                                      std::span<const std::uint8_t> blob) {
  auto path = entry_path(target);
  if (!path) return unexpected(path.error());
  if (blob.size() > kMaxCredentialBlobSize || comment.size() > kMaxCommentSize) {
    return unexpected(failure(EINVAL, "credential too large"));
  }

  if (auto made = make_private_dirs(folder_); !made) return unexpected(made.error());
  UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.valid()) return unexpected(file_failure(errno, folder_));
  // The folder holds secrets' neighbours: keep it private even if it existed.
  struct stat dir_stat;
  if (::fstat(dir.get(), &dir_stat) != 0) return unexpected(file_failure(errno, folder_));
  if ((dir_stat.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return unexpected(file_failure(errno, folder_));
  }

  std::vector<std::uint8_t> content;
  content.reserve(kHeaderSize + comment.size() + blob.size());
  content.insert(content.end(), kMagic, kMagic + 4);
  content.push_back(kFormatVersion);
  const auto n = static_cast<std::uint32_t>(comment.size());
  content.push_back(static_cast<std::uint8_t>(n >> 24));
  content.push_back(static_cast<std::uint8_t>(n >> 16));
  content.push_back(static_cast<std::uint8_t>(n >> 8));
  content.push_back(static_cast<std::uint8_t>(n));
  content.insert(content.end(), comment.begin(), comment.end());
  content.insert(content.end(), blob.begin(), blob.end());

  // Temporary names start with "." and so never collide with an escaped
  // target name (which never starts with ".").
  static std::atomic<unsigned> counter{0};
  const std::string final_name = path->filename().string();
  const std::string temp_name = temporary_name(final_name, ::getpid(), counter.fetch_add(1));
  const std::filesystem::path temp_path = folder_ / temp_name;
  UniqueFd file(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return unexpected(file_failure(errno, temp_path));

  auto fail = [&](VaultFailure f) -> Result<void, VaultFailure> {
    file.reset();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return unexpected(std::move(f));
  };
  if (::fchmod(file.get(), 0600) != 0) return fail(file_failure(errno, temp_path));
  if (auto written = write_all(file.get(), content.data(), content.size(), temp_path); !written) {
    return fail(written.error());
  }
  if (::fsync(file.get()) != 0) return fail(file_failure(errno, temp_path));
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), final_name.c_str()) != 0) {
    return fail(file_failure(errno, *path));
  }
  file.reset();
  // The entry is written now, whatever the folder sync answers.
  sync_folder_after_rename(folder_, *path);
  return {};
}

std::string FileCredentialVault::location(std::string_view target) const {
  auto path = entry_path(target);
  return utf8_lossy((path ? *path : folder_ / escape_target_name(target)).string());
}

Result<std::optional<std::string>, VaultFailure> FileCredentialVault::set_aside(std::string_view target) {
  auto path = entry_path(target);
  if (!path) return unexpected(path.error());
  const std::string name = path->filename().string();
  for (unsigned number = 0;; ++number) {
    // No target of the store has such a name, and reads look only at the
    // exact name of an entry.
    const std::filesystem::path aside = folder_ / (name + ".quarantine." + std::to_string(number) + ".original");
    if (::renameat2(AT_FDCWD, path->c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder_after_rename(folder_, aside);
      return std::optional<std::string>(utf8_lossy(aside.string()));
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return std::optional<std::string>{};
    return unexpected(file_failure(errno, *path));
  }
}

}  // namespace vorlind::platform
