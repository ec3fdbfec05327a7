#pragma once
// Test-only: an RSA-2048 signing key made in the TPM and written as a key
// file of the TPM layer, as earlier versions of the program left them (the
// program itself never creates RSA keys).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vorlind::testing {

// Creates the key under the storage primary of the TPM at `tcti` with the
// usage authorization `auth` and stores it as `name` in the provider folder.
// Throws on failure.
void write_rsa_fixture_key(const std::string& tcti, const std::filesystem::path& provider_folder,
                           std::string_view name, std::span<const std::uint8_t> auth);

}  // namespace vorlind::testing
