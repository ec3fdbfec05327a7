#pragma once
// Page messages that carry secrets (PINs) travel sealed. WebKit hands every
// message from the page's process to ours through buffers of its own, which
// are freed without being wiped; a PIN sent in the clear would stay in our
// memory. So the page's bridge asks for a one-time key, agrees a secret with
// it (ECDH on P-256, then HKDF-SHA-256) and sends the message encrypted
// (AES-256-GCM). The key opens that one message and is destroyed with it:
// what WebKit's buffers keep can no longer be opened by anyone.
#include "util/result.h"
#include "util/secret_buffer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace vorlind::desktop {

// HKDF's info; its salt is the raw public key of the one-time key.
inline constexpr std::string_view kSealInfo = "vorlind page bridge seal";

class SealKeys {
 public:
  struct Offer {
    std::uint64_t id = 0;
    std::string public_key;  // base64 of the uncompressed P-256 point (65 bytes)
  };

  // A new one-time key. When kMaxWaiting keys wait unused, the oldest goes.
  Result<Offer, std::string> offer();

  // Opens a sealed message with key `id`, which is destroyed whether or not
  // the message opens. `page_key` is the page's public point, `iv` the
  // 12-byte nonce, `data` the ciphertext followed by its 16-byte tag, all
  // base64.
  Result<SecretBuffer, std::string> open(std::uint64_t id, std::string_view page_key, std::string_view iv,
                                         std::string_view data);

  std::size_t waiting() const { return keys_.size(); }
  static constexpr std::size_t kMaxWaiting = 8;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  std::map<std::uint64_t, std::unique_ptr<EVP_PKEY, KeyFree>> keys_;
  std::uint64_t next_id_ = 1;
};

}  // namespace vorlind::desktop
