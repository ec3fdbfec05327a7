#pragma once
// Generic credentials by target name: a small secret-ish blob with a comment.
// The real vault keeps one file per target in
// $XDG_STATE_HOME/io.vorlind.agent/credentials/ (folder 0700, files 0600),
// replaced atomically, with target names escaped so none can leave the folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vorlind::platform {

// A failed vault call: the system error number and the system's message for
// it; a failure of the file system names the file or folder in `path`.
// `damaged`: the entry's file is there but holds no entry (malformed or cut
// content, a folder, a link, no regular file, far too large); no retry can
// help. Every other failure (permission, EIO...) may pass.
struct VaultFailure {
  std::uint32_t code = 0;
  std::string message;
  std::string path;  // valid UTF-8; empty when no file is concerned
  bool damaged = false;
  bool operator==(const VaultFailure&) const = default;
};

// Largest blob a credential may hold (as the system credential store allows).
inline constexpr std::size_t kMaxCredentialBlobSize = 2560;

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // The blob of the entry, or nothing when there is no entry. Any other
  // problem (unreadable, not a regular file, malformed) is a failure.
  virtual Result<std::optional<std::vector<std::uint8_t>>, VaultFailure> read(std::string_view target) = 0;
  // Creates or replaces the entry.
  virtual Result<void, VaultFailure> write(std::string_view target, std::string_view comment,
                                           std::span<const std::uint8_t> blob) = 0;
  // Moves the entry, whatever stands in its place (a damaged file, a folder,
  // a link), to a name no entry has and that nothing reads, and answers that
  // name; nothing when there is no entry. Never deletes or replaces anything.
  virtual Result<std::optional<std::string>, VaultFailure> set_aside(std::string_view target) = 0;
  // Where the entry is kept, as a text that names it for the user (valid
  // UTF-8): its file.
  virtual std::string location(std::string_view target) const = 0;
};

class FileCredentialVault final : public CredentialVault {
 public:
  explicit FileCredentialVault(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The vault in the user's state folder: $XDG_STATE_HOME when it is an
  // absolute path, else $HOME/.local/state, else the passwd home.
  static Result<FileCredentialVault, VaultFailure> open_default();
  static Result<std::filesystem::path, VaultFailure> default_folder();

  Result<std::optional<std::vector<std::uint8_t>>, VaultFailure> read(std::string_view target) override;
  Result<void, VaultFailure> write(std::string_view target, std::string_view comment,
                                   std::span<const std::uint8_t> blob) override;
  // The entry's file goes to "<entry file>.quarantine.N.original" in the
  // folder, N the first free number.
  Result<std::optional<std::string>, VaultFailure> set_aside(std::string_view target) override;
  std::string location(std::string_view target) const override;

  // Removes the temporary entry files that writers killed before publishing
  // them left in the folder (only those whose writer is no longer alive).
  void remove_leftovers() const;

  const std::filesystem::path& folder() const { return folder_; }
  // The file that holds a target's entry.
  Result<std::filesystem::path, VaultFailure> entry_path(std::string_view target) const;

 private:
  std::filesystem::path folder_;
};

// The file name for a target: bytes outside [A-Za-z0-9._-] and a leading "."
// become "%XX", so no name contains "/" or is "." or "..". Empty names are
// refused by the vault before this is called.
std::string escape_target_name(std::string_view target);

}  // namespace vorlind::platform
