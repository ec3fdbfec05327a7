#pragma once
// Reduction of a server's host key (plain, or an OpenSSH host certificate) to
// the plain public-key blob it stands for. A certificate is accepted on its
// form, type and validity period alone: the authority's signature is not
// verified and the signing key is not compared with any trusted key.
#include <cstdint>
#include <optional>

#include "sshwire/wire.h"

namespace vorlind {

// The current UTC time in whole seconds since the epoch (0 before the epoch).
std::uint64_t unix_seconds_now();

// Plain "ssh-ed25519" / "ecdsa-sha2-nistp256" blobs come back unchanged; an
// ed25519 or nistp256 host certificate that passes check_host_certificate
// gives its embedded key. Everything else, RSA included, gives nothing.
std::optional<Bytes> plain_host_key(ByteView blob);
std::optional<Bytes> plain_host_key(ByteView blob, std::uint64_t now_seconds);

// `reader` stands just after the certificate's public-key fields. True when
// the rest is a host certificate (type 2), valid at `now_seconds`
// (valid_after <= now < valid_before), with a non-empty signature key and
// signature, ending exactly at the end of the blob.
bool check_host_certificate(SshReader reader);
bool check_host_certificate(SshReader reader, std::uint64_t now_seconds);

}  // namespace vorlind
