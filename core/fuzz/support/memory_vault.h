/*
 * An in-memory credential vault: entries map a target name to its blob. write replaces, read
 * returns a copy, and set_aside moves an entry into aside under a generated name. The transparent
 * comparator lets find take a string_view without building a string. entries is public so an owner
 * can copy it out and assign it back.
 */
#pragma once
// A credential vault in memory for the fuzz targets: entries by target name,
// copied out and back to put the vault back as it was.
#include <map>
#include <string>
#include <vector>

#include "platform/vault/credential_vault.h"

namespace vorlind::fuzzing {

class MemoryVault final : public platform::CredentialVault {
 public:
  using Entries = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

  Result<std::optional<std::vector<std::uint8_t>>, platform::VaultFailure> read(std::string_view target) override {
    auto found = entries.find(target);
    // A missing target is an empty optional, not a failure.
    if (found == entries.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional<std::vector<std::uint8_t>>(found->second);
  }
  Result<void, platform::VaultFailure> write(std::string_view target, std::string_view,
                                             std::span<const std::uint8_t> blob) override {
    // Blobs over kMaxCredentialBlobSize fail with code 22. The second argument is ignored.
    if (blob.size() > platform::kMaxCredentialBlobSize)
      return unexpected(platform::VaultFailure{22, "credential too large", {}});
    entries.insert_or_assign(std::string(target), std::vector<std::uint8_t>(blob.begin(), blob.end()));
    return {};
  }
  Result<std::optional<std::string>, platform::VaultFailure> set_aside(std::string_view target) override {
    auto found = entries.find(target);
    if (found == entries.end()) return std::optional<std::string>();
    // The index is the size of aside before the insert, so the first entry set aside from "t" is
    // named "t.quarantine.0.original".
    const std::string name = std::string(target) + ".quarantine." + std::to_string(aside.size()) + ".original";
    aside.insert_or_assign(name, std::move(found->second));
    entries.erase(found);
    return std::optional<std::string>(name);
  }

  // The location reported for a target is the target name itself.
  std::string location(std::string_view target) const override { return std::string(target); }

  Entries entries;
  Entries aside;
};

}  // namespace vorlind::fuzzing
