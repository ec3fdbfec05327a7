#pragma once
// The key store the harness serves. Today: the software store seeded by
// --soft-key. A real store is added here as another branch chosen by an option.
#include <memory>
#include <ostream>

#include "store/key_store.h"
#include "tests/harness/harness_options.h"
#include "util/result.h"

namespace vorlind::harness {

// Builds the store and writes one public-key line per key to `public_lines`.
Result<std::shared_ptr<KeyStore>, std::string> make_harness_key_store(const HarnessOptions& options,
                                                                      std::ostream& public_lines);

}  // namespace vorlind::harness
