#include "store/key_store_opener.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/vault/credential_vault.h"
#include "store/data_directory.h"
#include "store/policy_loading.h"
#include "store/store_lock.h"
#include "tpm/cng_keys.h"
#include "tpm/policy_anchor.h"

namespace vorlind {

namespace fs = std::filesystem;

StoreResult<std::shared_ptr<TpmKeyStore>> open_tpm_key_store() {
  {
    // Probe: is a TPM there at all? Released at once.
    auto probe = open_provider();
    if (!probe) return unexpected(std::move(probe).error());
  }
  auto vault = platform::FileCredentialVault::open_default();
  if (!vault) return unexpected(StoreError::other("no data dir"));
  auto shared_vault = std::make_shared<platform::FileCredentialVault>(std::move(*vault));
  auto anchor = std::make_shared<TpmPolicyAnchor>(shared_vault);

  auto folder = data_directory();
  if (!folder) return unexpected(std::move(folder).error());
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return unexpected(StoreError::io_errno(error.value(), *folder));

  // A directory or a symbolic link where the file belongs is refused rather
  // than followed or replaced.
  fs::path metadata_path = *folder / kMetadataFileName;
  struct stat st;
  if (::lstat(metadata_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return unexpected(StoreError::other("refusing non-regular metadata file " + metadata_path.string()));
  }

  // Held before anything is written, and for as long as the store is open.
  auto lock = StoreLock::acquire(*folder);
  if (!lock) return unexpected(std::move(lock).error());
  // What writers killed half-way left behind in the provider folder and the
  // vault ("keys.json" and its marker are loading's own business).
  platform::system_key_storage().remove_leftovers();
  shared_vault->remove_leftovers();

  anchor->watch_key_list(metadata_path);
  auto store = std::make_shared<TpmKeyStore>(std::move(metadata_path), std::move(anchor));
  store->keep_lock(std::move(*lock));
  if (auto loaded = load_policy(*store); !loaded) return unexpected(std::move(loaded).error());
  return store;
}

}  // namespace vorlind
