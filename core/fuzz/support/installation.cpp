/*
 * Builds one key store installation per process in a scratch folder, snapshots it, and lets each
 * fuzz input start from that snapshot. The constructor makes the data folder and then, by kind,
 * leaves it empty (Fresh), runs the store's own enrolment with a policy PIN and two keys
 * (Enrolled), or writes a bare key list over two keys made directly in the software TPM (Legacy).
 * It then copies the TPM state, the vault entries and the metadata and marker files. restore()
 * writes those copies back, and open_store() builds a fresh anchor and store over the same TPM,
 * vault and folder. Any failed set-up step aborts the process.
 */
#include "core/fuzz/support/installation.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "store/data_directory.h"
#include "store/policy_loading.h"
#include "store/sealed_metadata.h"
#include "store/sealing.h"
#include "tpm/cng_keys.h"
#include "tpm/policy_anchor.h"

namespace vorlind::fuzzing {
namespace {

namespace fs = std::filesystem;

// Every failed set-up step ends here, and std::abort never returns, so code after a check can
// dereference the result it just tested.
[[noreturn]] void setup_failed(const std::string& what) {
  std::fprintf(stderr, "fuzz set-up failed: %s\n", what.c_str());
  std::abort();
}

// Turns a failed StoreResult into an abort whose message joins the step name and the formatted
// store error.
void check(const StoreResult<void>& result, const char* step) {
  if (!result) setup_failed(std::string(step) + ": " + format_store_error(result.error()));
}

const fs::path& scratch_root() {
  // Never destroyed: the exit handler that removes the folder needs it.
  static const fs::path* root = [] {
    // In memory where there is such a folder: the store flushes every file
    // it writes, and thousands of inputs a second should not reach a disk.
    std::string base = "/dev/shm";
    // Both write and search permission are needed to create a folder inside the base, so without
    // either the code falls back to a disk folder.
    if (::access(base.c_str(), W_OK | X_OK) != 0) {
      const char* tmpdir = std::getenv("TMPDIR");
      // TMPDIR is used only when it is an absolute path. An unset or empty TMPDIR, or a relative
      // one, gives /tmp.
      base = tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp";
    }
    std::string pattern = base + "/vorlind-fuzz-XXXXXX";
    // mkdtemp replaces the XXXXXX in place in the string's buffer, so afterwards pattern holds the
    // real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) setup_failed("mkdtemp " + pattern);
    // The path is allocated on the heap and never freed, so it is still valid when the exit
    // handler runs after static destructors.
    auto* made = new fs::path(pattern);
    // By exit time scratch_root() is already initialized, so the handler gets the same path.
    // Removal errors are ignored.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_root(), ignored);
    });
    return made;
  }();
  return *root;
}

// Two TPM keys made as an earlier version made them, and the bare key list
// that named them.
std::string legacy_key_list(SoftTpm& tpm) {
  std::vector<KeyMeta> keys;
  // Only "old laptop" gets a PIN KDF config with a salt from the TPM's random source. "old server"
  // keeps an empty optional and so carries no salt.
  for (const char* name : {"old laptop", "old server"}) {
    std::optional<PinKdfConfig> kdf;
    if (name == std::string_view("old laptop")) {
      kdf.emplace();
      if (!fill_os_random(tpm, kdf->salt)) setup_failed("random");
    }
    auto provider = open_provider(tpm);
    auto id = new_key_name(tpm);
    if (!provider || !id) setup_failed("legacy key name");
    auto key = create_cng_key(*provider, *id);
    // The key is created, its PIN-derived authorization is set, and only then is it finalized. A
    // failure at any of the three aborts.
    if (!key || !derive_key_pin(*key, Installation::kKeyPin, kdf) || !finalize_cng_key(*key)) {
      setup_failed("legacy key");
    }
    auto exported = export_public_blob(*key);
    if (!exported) setup_failed("legacy key export");
    KeyMeta meta;
    meta.id = *id;
    meta.name = name;
    meta.algorithm = "ecdsa-sha2-nistp256";
    meta.public_blob = exported->blob;
    // The keys get creation times 1600000000 and 1600000001, from the list size before each push.
    meta.created_at = UtcTimestamp{1600000000 + static_cast<std::int64_t>(keys.size()), 0};
    meta.require_hello = true;
    meta.require_pin = true;
    meta.pin_kdf = kdf;
    keys.push_back(std::move(meta));
  }
  SealedMetadata sealed;
  sealed.keys = std::move(keys);
  auto text = serialize_sealed_metadata(sealed);
  if (!text) setup_failed("legacy list");
  // Serializes the full sealed metadata, then keeps only its "keys" array, pretty-printed with
  // two-space indent. That bare list is what the Legacy kind writes as the metadata file.
  return nlohmann::ordered_json::parse(*text)["keys"].dump(2);
}

}  // namespace

// create_directories does not fail when the folder already exists, so two calls with the same name
// share one folder.
fs::path make_scratch_folder(std::string_view name) {
  fs::path folder = scratch_root() / std::string(name);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) setup_failed("create " + folder.string() + ": " + error.message());
  return folder;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open or write shows up as a failed flush, which aborts.
  if (!out.flush()) setup_failed("write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, so an absent file and an empty one read
  // the same.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// metadata_path_ is built from data_folder_, which works only because data_folder_ is declared
// first in the class.
Installation::Installation(std::string_view name, Kind kind)
    : data_folder_(make_scratch_folder(name) / "Vorlind"), metadata_path_(data_folder_ / kMetadataFileName) {
  // This overload has no error code, so a failure throws std::filesystem_error instead of going
  // through setup_failed.
  fs::create_directories(data_folder_);
  if (kind == Kind::Enrolled) {
    auto store = open_store();
    check(load_policy(*store), "first load");
    check(store->set_policy_pin(SecretBuffer(kPolicyPin)), "set the policy PIN");

    CreateKeyRequest work;
    work.hosts = {"github.com", "*.example.org"};
    work.pin.emplace(kKeyPin);
    CreateKeyRequest deploy;
    deploy.hosts = {"git.example.com"};
    deploy.pinned_host_keys = {std::string(kPinnedHostKey)};
    deploy.strict_destination = true;
    deploy.pin.emplace(kKeyPin);
    // The policy is unlocked again before each create_key, so the second key does not depend on
    // the first one leaving it unlocked.
    auto create = [&](const char* key_name, const CreateKeyRequest& request) {
      check(store->unlock_policy(SecretBuffer(kPolicyPin)), "unlock");
      auto created = store->create_key(key_name, request);
      if (!created) setup_failed(std::string("create key: ") + format_store_error(created.error()));
    };
    create("work", work);
    create("deploy", deploy);
    // With fixed creation times the sealed records are the same in every
    // run, so a seed can hold them byte for byte.
    std::vector<KeyMeta> keys = store->snapshot_keys();
    // Rewrites the creation times: "work" gets 1700000000, and every other name ("deploy" here)
    // gets 1700000060.
    for (KeyMeta& key : keys) key.created_at = UtcTimestamp{key.name == "work" ? 1700000000 : 1700000060, 0};
    check(store->unlock_policy(SecretBuffer(kPolicyPin)), "unlock");
    // Reseals the adjusted records so the saved file carries the fixed times instead of the ones
    // create_key recorded.
    check(seal_and_save(*store, std::move(keys), PolicyMigration::Confirmed), "seal with fixed times");
    store->lock_policy();
    if (store->policy_status().kind != PolicyStatusKind::Verified) setup_failed("not verified after set-up");
  } else if (kind == Kind::Legacy) {
    write_file(metadata_path_, legacy_key_list(tpm_));
  }
  // The snapshot is taken for every kind. For Fresh, files that set-up never wrote read back as
  // empty strings.
  tpm_state_ = tpm_.state();
  vault_entries_ = vault_->entries;
  metadata_file_ = read_file(metadata_path_);
  marker_file_ = read_file(marker_path());
}

fs::path Installation::marker_path() const { return enrollment_marker_path(metadata_path_); }

void Installation::restore() {
  tpm_.restore(tpm_state_);
  vault_->entries = vault_entries_;
  // Set-aside vault entries are not in the snapshot; they are simply dropped.
  vault_->aside.clear();
  std::error_code error;
  // Everything in the data folder goes, with errors ignored. Only files that were non-empty after
  // set-up are written back, so an empty file left by set-up is not recreated.
  for (const auto& entry : fs::directory_iterator(data_folder_, error)) fs::remove_all(entry.path(), error);
  if (!metadata_file_.empty()) write_file(metadata_path_, metadata_file_);
  if (!marker_file_.empty()) write_file(marker_path(), marker_file_);
}

std::shared_ptr<TpmKeyStore> Installation::open_store() {
  // The anchor shares the vault and the TPM with the installation, so changes made through a store
  // land in the state that restore() puts back.
  auto anchor = std::make_shared<TpmPolicyAnchor>(vault_, tpm_);
  auto store = std::make_shared<TpmKeyStore>(metadata_path_, std::move(anchor));
  store->use_key_storage(tpm_);
  return store;
}

}  // namespace vorlind::fuzzing
