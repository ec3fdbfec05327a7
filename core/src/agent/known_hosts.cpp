/*
 * Reads an OpenSSH known_hosts file to find the keys it lists for given host names.
 * read_whole_file loads the file with a size cap, and each line is split into whitespace fields.
 * Lines whose key type is ed25519 or nistp256, plain or certificate, are matched against the
 * hosts, as hashed "|1|salt|hash" entries or as comma lists of plain names. read_known_host_keys
 * returns the SHA-256 fingerprints of matched keys and the hosts that no such line names.
 * parse_known_hosts keeps only the fingerprints, and known_hosts_names_with_port separately
 * collects "[host]:port" names of the hosts.
 */
#include "agent/known_hosts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string_view>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "util/base64.h"
#include "util/os_error.h"
#include "util/regular_file.h"
#include "util/utf8.h"
#include "util/whitespace.h"

namespace vorlind {
namespace {

// Lines with any other second field are skipped, including "@cert-authority" and "@revoked" lines,
// whose second field is the host list.
constexpr std::array<std::string_view, 4> kAcceptedKeyTypes = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ssh-ed25519-cert-v01@openssh.com",
    "ecdsa-sha2-nistp256-cert-v01@openssh.com",
};
constexpr std::string_view kHashedHostMarker = "|1|";
// The HMAC-SHA1 output size; a hash field that decodes to any other length names no host.
constexpr std::size_t kSha1Size = 20;

// Far above any real known_hosts file (tens of thousands of hosts).
constexpr std::size_t kMaxKnownHostsBytes = 16 * 1024 * 1024;

// The whole file, or the error text; nullopt content means "not found". A
// FIFO, device or socket in its place is refused at once with its path.
Result<std::optional<std::string>, std::string> read_whole_file(const std::filesystem::path& path) {
  // A missing file becomes an empty optional, so callers treat it like an empty file, while other
  // failures carry the error text.
  auto content = read_regular_file(path, {.max_bytes = kMaxKnownHostsBytes});
  if (!content) {
    if (content.error().kind == FileReadFailure::Kind::NotFound) return std::optional<std::string>();
    return unexpected(std::move(content).error().text);
  }
  return std::optional<std::string>(std::move(*content));
}

// Fields separated by runs of Unicode white space.
std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields;
  std::u32string current;
  for (char32_t c : decode_utf8(line)) {
    if (is_unicode_whitespace(c)) {
      if (!current.empty()) fields.push_back(encode_utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) fields.push_back(encode_utf8(current));
  return fields;
}

// Adds to `matched` each host that a hashed "|1|salt|hash" entry names.
void match_hashed_entry(std::string_view field, const std::vector<std::string>& hosts, std::set<std::size_t>& matched) {
  // The field starts with "|1|"; the rest is split at its first '|' into base64 salt and hash.
  const std::string_view rest = field.substr(kHashedHostMarker.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return;
  auto salt = base64_decode(rest.substr(0, bar));
  auto hash = base64_decode(rest.substr(bar + 1));
  if (!salt || !hash || hash->size() != kSha1Size) return;

  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_size = 0;
    // Each host is hashed exactly as given, keyed with the salt, and compared with the stored hash
    // in constant time.
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
              reinterpret_cast<const unsigned char*>(host.data()), host.size(), mac, &mac_size)) {
      // A failed HMAC only skips that host.
      continue;
    }
    if (mac_size == kSha1Size && CRYPTO_memcmp(mac, hash->data(), kSha1Size) == 0) matched.insert(i);
  }
}

// Adds to `matched` each host that equals a comma piece of a plain entry.
void match_plain_entry(std::string_view field, const std::vector<std::string>& hosts, std::set<std::size_t>& matched) {
  std::size_t start = 0;
  while (true) {
    // Comparison is exact, with no patterns: "*" matches only a host named "*", and an empty piece
    // from ",," matches only an empty host.
    const std::size_t comma = field.find(',', start);
    const std::string_view piece = field.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                      : comma - start);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (hosts[i] == piece) matched.insert(i);
    }
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

std::string fingerprint_of(const std::vector<std::uint8_t>& blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int size = 0;
  // The OpenSSH fingerprint form: "SHA256:" and the unpadded base64 of the blob's digest.
  EVP_Digest(blob.data(), blob.size(), digest, &size, EVP_sha256(), nullptr);
  return "SHA256:" + base64_encode(std::span<const std::uint8_t>(digest, size), Base64Padding::Unpadded);
}

}  // namespace

Result<KnownHostKeys, std::string> read_known_host_keys(const std::filesystem::path& path,
                                                        const std::vector<std::string>& hosts) {
  auto content = read_whole_file(path);
  if (!content) return unexpected(std::move(content).error());
  // A missing file is read as empty text: no fingerprints, every host unlisted.
  static const std::string kMissing;
  const std::string& text = content->has_value() ? **content : kMissing;
  // A file that is not valid UTF-8 gives an error rather than having its lines skipped.
  if (!is_valid_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));

  std::set<std::size_t> listed;
  std::set<std::string> fingerprints;

  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t line_feed = text.find('\n', start);
    const bool has_line_feed = line_feed != std::string::npos;
    const std::size_t end = has_line_feed ? line_feed : text.size();
    std::string_view line(text.data() + start, end - start);
    if (has_line_feed && line.ends_with('\r')) line.remove_suffix(1);
    start = has_line_feed ? line_feed + 1 : text.size();

    const std::vector<std::string> fields = split_fields(line);
    // Comment lines and lines with fewer than two fields name no host.
    if (fields.size() < 2 || fields[0].starts_with('#')) continue;
    if (std::find(kAcceptedKeyTypes.begin(), kAcceptedKeyTypes.end(), fields[1]) == kAcceptedKeyTypes.end()) continue;

    const std::string& hosts_field = fields[0];
    std::set<std::size_t> matched;
    if (hosts_field.starts_with(kHashedHostMarker)) {
      match_hashed_entry(hosts_field, hosts, matched);
    } else {
      match_plain_entry(hosts_field, hosts, matched);
    }
    // A host counts as listed only when its line also has a key field that decodes as base64.
    if (matched.empty() || fields.size() < 3) continue;

    auto blob = base64_decode(fields[2]);
    if (!blob) continue;
    // The set sorts and removes duplicates, so a key listed on many lines appears once.
    fingerprints.insert(fingerprint_of(*blob));
    listed.insert(matched.begin(), matched.end());
  }
  KnownHostKeys found;
  found.fingerprints.assign(fingerprints.begin(), fingerprints.end());
  // unlisted_hosts keeps input order without duplicates: hosts {"a","b","a"} with only "b" listed
  // give {"a"}.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (listed.contains(i)) continue;
    if (std::find(found.unlisted_hosts.begin(), found.unlisted_hosts.end(), hosts[i]) != found.unlisted_hosts.end()) {
      continue;
    }
    found.unlisted_hosts.push_back(hosts[i]);
  }
  return found;
}

Result<std::vector<std::string>, std::string> parse_known_hosts(const std::filesystem::path& path,
                                                                const std::vector<std::string>& hosts) {
  auto found = read_known_host_keys(path, hosts);
  if (!found) return unexpected(std::move(found).error());
  return std::move(found->fingerprints);
}

std::vector<std::string> known_hosts_names_with_port(const std::filesystem::path& path,
                                                     const std::vector<std::string>& hosts) {
  std::vector<std::string> found;
  auto content = read_whole_file(path);
  // Unlike read_known_host_keys, any read failure, a missing file or invalid UTF-8 yields an empty
  // list, not an error.
  if (!content || !content->has_value() || !is_valid_utf8(**content)) return found;
  const std::string& text = **content;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t line_feed = text.find('\n', start);
    const std::size_t end = line_feed == std::string::npos ? text.size() : line_feed;
    const std::string_view line(text.data() + start, end - start);
    // After the last line start passes text.size(), which ends the loop.
    start = end + 1;
    const std::vector<std::string> fields = split_fields(line);
    // Hashed entries cannot reveal their names, so they are skipped; the key type is not checked
    // here.
    if (fields.size() < 3 || fields[0].starts_with('#') || fields[0].starts_with(kHashedHostMarker)) continue;
    std::string_view names = fields[0];
    while (!names.empty()) {
      const std::size_t comma = names.find(',');
      const std::string_view piece = names.substr(0, comma);
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
      const std::size_t close = piece.find("]:");
      // Only "[host]:port" pieces count; the bracketed host is looked up and the whole piece is
      // kept once, e.g. "[h]:2222" for host "h".
      if (!piece.starts_with('[') || close == std::string_view::npos) continue;
      const std::string host(piece.substr(1, close - 1));
      if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) continue;
      if (std::find(found.begin(), found.end(), piece) == found.end()) found.emplace_back(piece);
    }
  }
  return found;
}

}  // namespace vorlind
