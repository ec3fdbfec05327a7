#pragma once
// A key store installation for the fuzz targets: a data folder in a private
// temporary folder (removed when the process exits), the software TPM and a
// vault in memory. It is set up once per process and put back exactly as it
// was before every input, so inputs never see each other's changes.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/fuzz/support/memory_vault.h"
#include "core/fuzz/support/soft_tpm.h"
#include "store/tpm_key_store.h"

namespace vorlind::fuzzing {

// A new folder below the process's temporary folder (made on first use,
// removed with everything in it when the process exits).
std::filesystem::path make_scratch_folder(std::string_view name);

class Installation {
 public:
  static constexpr std::string_view kPolicyPin = "fuzz policy pin";
  static constexpr std::string_view kKeyPin = "2468";
  // What the strict key of an enrolled installation is pinned to.
  static constexpr std::string_view kPinnedHostKey = "SHA256:lbmsoA0yIEcEiVDRnMWuzm+nV+3ZEEpVIURqFoeSspg";

  enum class Kind {
    Fresh,     // a first start: no anchor, no files
    Enrolled,  // the policy PIN set up; keys "work" (advisory, two hosts) and
               // "deploy" (strict, pinned), both with the PIN kKeyPin and
               // fixed creation times (the same sealed records in every run)
    Legacy,    // what an earlier version left: no anchor, two TPM keys with
               // the PIN kKeyPin listed by a bare key list ("old laptop" with
               // a PIN salt, "old server" without one)
  };

  Installation(std::string_view name, Kind kind);
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // The TPM, the vault and the data folder as they were after set-up; every
  // other file of the data folder is removed.
  void restore();

  // A new anchor and store over the installation (the policy not loaded).
  std::shared_ptr<TpmKeyStore> open_store();

  const std::filesystem::path& data_folder() const { return data_folder_; }
  const std::filesystem::path& metadata_path() const { return metadata_path_; }
  std::filesystem::path marker_path() const;

  // The files as set-up left them (empty when absent).
  const std::string& metadata_file() const { return metadata_file_; }
  const std::string& marker_file() const { return marker_file_; }

  SoftTpm& tpm() { return tpm_; }
  MemoryVault& vault() { return *vault_; }

 private:
  std::filesystem::path data_folder_;
  std::filesystem::path metadata_path_;
  SoftTpm tpm_;
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  SoftTpm::State tpm_state_;
  MemoryVault::Entries vault_entries_;
  std::string metadata_file_;
  std::string marker_file_;
};

// Writes `content` to `path`, replacing it.
void write_file(const std::filesystem::path& path, std::string_view content);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace vorlind::fuzzing
