#pragma once
// Opens the key store as the program does at start-up: probes the TPM
// provider, creates the policy anchor over the user's credential vault,
// creates the data folder, locates "keys.json" in it (refusing anything but a
// regular file), takes the data folder's store lock (a second opener is
// refused while the store is open), removes what killed writers left in the
// provider folder and the vault, builds the TpmKeyStore and loads its policy
// once. The store holds the lock until it is destroyed.
#include <memory>

#include "store/store_error.h"
#include "store/tpm_key_store.h"

namespace vorlind {

// The TPM comes from VORLIND_TCTI, the folders from the XDG variables (data
// folder, provider folder, vault). An error here means the program cannot
// start.
StoreResult<std::shared_ptr<TpmKeyStore>> open_tpm_key_store();

}  // namespace vorlind
