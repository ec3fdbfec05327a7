// Feeds arbitrary bytes to the parts of the wire module that read outside
// input: SshReader, plain_host_key (plain keys and host certificates) and
// the signature verifiers.
#include <cstddef>
#include <cstdint>

#include "sshwire/sshwire.h"

using namespace vorlind;

namespace {

// Walks the input with every read the reader offers, chosen by the input.
void walk_reader(ByteView data) {
  SshReader reader(data);
  std::size_t steps = 0;
  while (!reader.at_end() && steps++ < 256) {
    std::size_t before = reader.position();
    auto selector = reader.read_byte();
    if (!selector) break;
    switch (*selector & 3) {
      case 0: (void)reader.read_string(); break;
      case 1: (void)reader.read_u32(); break;
      case 2: (void)reader.read_u64(); break;
      default: (void)reader.remaining(); break;
    }
    if (reader.position() < before || reader.position() > reader.size()) __builtin_trap();
    if (reader.remaining().size() != reader.size() - reader.position()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  ByteView data(bytes, size);
  walk_reader(data);

  // The whole input as a host key, at a few instants.
  for (std::uint64_t now : {std::uint64_t{0}, std::uint64_t{1'900'000'000}, ~std::uint64_t{0}}) {
    auto plain = plain_host_key(data, now);
    // What comes out is always a plain key that reduces to itself.
    if (plain && plain_host_key(*plain, now) != plain) __builtin_trap();
  }
  (void)ssh_fingerprint(data);

  // Three strings: public blob, message, signature blob.
  SshReader parts(data);
  auto key = parts.read_string();
  auto message = parts.read_string();
  auto signature = parts.read_string();
  if (key && message && signature) {
    (void)verify_ecdsa_signature(*key, *message, *signature);
    (void)verify_ed25519_signature(*key, *message, *signature);
    (void)verify_ssh_signature(*key, *message, *signature);
    if (auto plain = plain_host_key(*key, 1'900'000'000)) (void)verify_ssh_signature(*plain, *message, *signature);
  } else {
    (void)verify_ecdsa_signature(data, data, data);
  }
  (void)decode_p256_point(data);
  return 0;
}
