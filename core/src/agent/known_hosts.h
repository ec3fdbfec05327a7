#pragma once
// Reads the host keys pinned for a strict key from an OpenSSH known_hosts file.
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace vorlind {

// The "SHA256:…" fingerprints (unpadded base64) of the Ed25519 and ECDSA P-256
// host keys and certificates listed for any of the hosts, sorted byte-wise,
// each once. Hosts match a plain entry's comma piece exactly (no wildcards or
// negation) or a hashed "|1|salt|hash" entry by HMAC-SHA1. Marker lines,
// other key types and malformed lines contribute nothing.
//
// A missing file gives an empty list. A FIFO, device or socket in its place
// gives "<path> is not a regular file" at once (never a wait), a file over
// 16 MiB "<path> is larger than N bytes", any other read failure the OS
// error text, and content that is not UTF-8
// "stream did not contain valid UTF-8".
Result<std::vector<std::string>, std::string> parse_known_hosts(const std::filesystem::path& path,
                                                                const std::vector<std::string>& hosts);

// What parse_known_hosts finds, and the hosts that none of the lines it
// takes a key from lists (in the order given, each once): a strict key could
// never sign for those.
struct KnownHostKeys {
  std::vector<std::string> fingerprints;
  std::vector<std::string> unlisted_hosts;
};
Result<KnownHostKeys, std::string> read_known_host_keys(const std::filesystem::path& path,
                                                        const std::vector<std::string>& hosts);

// The "[host]:port" names that plain entries of the file give to any of the
// hosts (a server on a port other than 22), each once, in file order: no key
// can name those. Hashed entries hide their names and give nothing. A file
// that cannot be read, or is missing, gives an empty list.
std::vector<std::string> known_hosts_names_with_port(const std::filesystem::path& path,
                                                     const std::vector<std::string>& hosts);

}  // namespace vorlind
