#pragma once
// Test helpers that run the real OpenSSH tools (ssh-keygen) as oracles: make
// keys and certificates in a folder, read .pub files, fingerprint with
// `ssh-keygen -lf`, sign and verify with `ssh-keygen -Y`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlind::testing::openssh {

struct RunResult {
  int exit_code = -1;  // -1 when the program could not be started or was killed
  std::string out;
  std::string err;
};
// Runs argv[0] (looked up in PATH) with stdin from the file (default
// /dev/null) and collects both outputs. No shell is involved.
RunResult run(const std::vector<std::string>& argv, const std::filesystem::path& stdin_file = "/dev/null");

struct KeyFiles {
  std::filesystem::path private_key;
  std::filesystem::path public_key;  // private_key + ".pub"
};
// `ssh-keygen -t <type>` without a passphrase; type "ed25519", "ecdsa"
// (P-256) or "rsa" (2048 bits). Fails the calling test on error.
KeyFiles generate_key(const std::filesystem::path& dir, std::string_view type, std::string_view name = "id");

struct PublicKeyLine {
  std::string type;
  std::vector<std::uint8_t> blob;  // the decoded second field
  std::string comment;
};
// Reads the one-line OpenSSH public-key (or certificate) file.
PublicKeyLine read_public_key(const std::filesystem::path& pub_file);
// The whole first line of a public-key file, without the line feed.
std::string read_public_key_line(const std::filesystem::path& pub_file);

// The "SHA256:..." field of `ssh-keygen -lf <file>`.
std::string fingerprint(const std::filesystem::path& key_file);

// `ssh-keygen -s <ca> -I <identity> [-h] -n <principals> -V <validity> <key.pub>`;
// returns the certificate file ("<key>-cert.pub").
std::filesystem::path certify(const std::filesystem::path& ca_private_key, const std::filesystem::path& public_key,
                              bool host_certificate, std::string_view validity,
                              std::string_view principals = "host.example", std::string_view identity = "test-cert");

// `ssh-keygen -Y sign -n <namespace>` over the message; the armored signature.
std::string sign(const std::filesystem::path& private_key, std::string_view ns, std::string_view message);

// `ssh-keygen -Y verify` of an armored signature by the key of
// `public_key_line` ("<type> <base64>") for the namespace.
bool verify(std::string_view public_key_line, std::string_view ns, std::string_view message,
            std::string_view armored_signature);

// An SSHSIG signature taken apart (the armored form's blob).
struct SshSig {
  std::vector<std::uint8_t> public_key;
  std::string ns;
  std::vector<std::uint8_t> reserved;
  std::string hash_algorithm;               // "sha256" or "sha512"
  std::vector<std::uint8_t> signature;      // the SSH signature blob
};
std::optional<SshSig> parse_sshsig(std::string_view armored);
// The bytes the signature blob signs: "SSHSIG", namespace, reserved, hash
// algorithm and the hash of the message, in the wire encoding.
std::vector<std::uint8_t> sshsig_signed_data(const SshSig& sig, std::string_view message);

}  // namespace vorlind::testing::openssh
