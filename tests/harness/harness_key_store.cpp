/*
 * Builds the key store the harness serves and prints one public-key line per key to the given
 * stream. With no --soft-key options it opens the real TPM store and lists its signing keys.
 * Otherwise it fills a software store with one key per option and can export each private key as
 * PEM.
 */
#include "tests/harness/harness_key_store.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "tests/harness/store_commands.h"
#include "tests/support/soft_key_store.h"
#include "util/base64.h"

namespace vorlind::harness {

namespace {

bool write_private_file(const std::filesystem::path& path, const std::string& text) {
  // Created with mode 0600, so a new key file is readable by its owner only; O_TRUNC overwrites an
  // earlier export of the same name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A single write; a short write counts as failure.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::shared_ptr<KeyStore>, std::string> make_harness_key_store(const HarnessOptions& options,
                                                                      std::ostream& public_lines) {
  if (options.soft_keys.empty()) {
    // The real TPM key store, opened as the program opens it.
    std::string error;
    auto real = open_real_key_store(error);
    if (!real) return unexpected("failed to open key store: " + error);
    auto keys = real->list_signing_keys();
    // A failed listing is not an error: the store is still returned, with no key lines printed.
    if (keys.ok()) {
      for (const KeyMeta& key : *keys) {
        public_lines << key.algorithm << " " << base64_encode(key.public_blob) << " " << key.name << "@vorlind\n";
      }
    }
    public_lines.flush();
    return real;
  }
  auto store = std::make_shared<testing::SoftKeyStore>();
  for (const auto& key : options.soft_keys) {
    testing::SoftKeyStore::KeySpec spec;
    spec.name = key.name;
    spec.mode = key.mode;
    spec.pinned_host_keys = key.pinned_host_keys;
    KeyMeta meta = store->add_key(spec);
    public_lines << store->public_line(meta.id) << "\n";
    if (options.export_private_keys) {
      auto path = std::filesystem::path(*options.export_private_keys) / key.name;
      if (!write_private_file(path, store->private_key_pem(meta.id))) {
        return unexpected("cannot write " + path.string());
      }
    }
  }
  public_lines.flush();
  return std::shared_ptr<KeyStore>(std::move(store));
}

}  // namespace vorlind::harness
