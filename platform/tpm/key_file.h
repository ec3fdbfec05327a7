#pragma once
// The provider folder and its key files. A key file holds the key's public
// area and its private area wrapped by the TPM under the storage primary
// (TPM2B_PUBLIC and TPM2B_PRIVATE, marshalled after a short header); nothing
// in it is usable outside the TPM that made it.
#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tpm/tpm_layer.h"

namespace vorlind::platform {

struct TpmKeyBlobs {
  TPM2B_PUBLIC public_area{};
  TPM2B_PRIVATE private_area{};
};

// "VLTPMKEY", version 1, TPM2B_PUBLIC, TPM2B_PRIVATE; nothing after.
std::vector<std::uint8_t> encode_key_file(const TpmKeyBlobs& blobs);
// Refuses anything malformed or with bytes after the last field.
std::optional<TpmKeyBlobs> decode_key_file(std::span<const std::uint8_t> bytes);

// $XDG_DATA_HOME/io.vorlind.agent/tpm-keys (XDG_DATA_HOME only when absolute;
// else $HOME/.local/share; else the passwd home).
TpmResult<std::filesystem::path> default_provider_folder();

// The folder inside the provider folder that holds keys set aside: user keys
// that no trusted key list names any more, kept whole so that a person can
// return one by hand. Nothing of the program reads it.
inline constexpr std::string_view kSetAsideFolderName = "set-aside";

// File operations on one provider folder. Every name is checked with
// is_layer_key_name before any file is touched.
class KeyFolder {
 public:
  explicit KeyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& path() const { return folder_; }

  // Regular files in the folder, in directory order; a missing folder is empty.
  TpmResult<std::vector<std::string>> list() const;
  // NotFound when there is no such file; Damaged when what has the name is
  // no key file (malformed or cut, a folder, a link, too large).
  TpmResult<TpmKeyBlobs> read(std::string_view name) const;
  TpmResult<bool> exists(std::string_view name) const;
  // Writes atomically; fails (EEXIST) when the name already exists.
  TpmResult<void> write_new(std::string_view name, const TpmKeyBlobs& blobs) const;
  // Writes atomically, replacing any file of that name.
  TpmResult<void> replace(std::string_view name, const TpmKeyBlobs& blobs) const;
  // NotFound when there is no such file.
  TpmResult<void> remove(std::string_view name) const;
  // Moves a user key's file into the set-aside folder under its own name, or
  // its name with ".1", ".2", ... appended when that is taken: an earlier
  // file there is never replaced. Gives the file's new path. NotFound when
  // there is no such file; the policy key is refused.
  TpmResult<std::filesystem::path> set_aside(std::string_view name) const;
  // Renames whatever has the name (a key, a damaged file, a folder, a link)
  // to "<name>.quarantine.N.original" beside it, N the first free number, and
  // answers that path. NotFound when nothing has it.
  TpmResult<std::string> quarantine(std::string_view name) const;
  // Removes the temporary files that writers killed before publishing them
  // left in the folder (only those whose writer is no longer alive).
  void remove_leftovers() const;

 private:
  // A complete, synced copy under a hidden temporary name in the folder
  // (temporary_name: "." + name + ".tmp-<pid>-<n>").
  TpmResult<std::filesystem::path> write_temporary(std::string_view name, const TpmKeyBlobs& blobs) const;

  std::filesystem::path folder_;
};

}  // namespace vorlind::platform
