#include "tests/harness/harness_key_store.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "tests/support/soft_key_store.h"

namespace vorlind::harness {

namespace {

bool write_private_file(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::shared_ptr<KeyStore>, std::string> make_harness_key_store(const HarnessOptions& options,
                                                                      std::ostream& public_lines) {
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
