// "keys.json" and its enrollment marker as any bytes, read the ways the
// program reads them: by the file readers, by loading the policy when the
// store opens, and, when loading quarantines the policy, by discarding it
// (backup, recovery of the TPM keys, new seal) as the page's discard command
// does. The installation is an enrolled one over the software TPM and a
// vault in memory (see support/installation.h), put back before every input.
//
// The input is the bytes of "keys.json". A line "--- marker ---" starts the
// marker's bytes; without it the installation's own marker is used. A line
// "--- no marker ---" leaves the marker out, "--- no keys.json ---" leaves
// "keys.json" out.
//
// What must hold whatever the bytes: whatever a reader accepts, its writer
// writes so that the reader reads the same record back; loading never fails
// for content alone; a quarantined policy can always be discarded, the
// backup holds the refused file byte for byte, and what the discard seals
// loads again as verified, with exactly the keys that exist in the TPM, and
// every key whose record is still whole in the damaged file keeps its name,
// PIN settings and destination restrictions; and no key of the installation
// is destroyed (one that a trusted file does not list is set aside).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fuzz/support/fuzz_check.h"
#include "core/fuzz/support/input_parts.h"
#include "core/fuzz/support/installation.h"
#include "store/policy_loading.h"
#include "store/sealed_metadata.h"
#include "store/sealing.h"
#include "util/base64.h"

namespace {

using namespace vorlind;
using namespace vorlind::fuzzing;

constexpr std::string_view kPartNames[] = {"marker", "no marker", "no keys.json"};

Installation& installation() {
  static Installation* instance = new Installation("key-files", Installation::Kind::Enrolled);
  return *instance;
}

// A key of the installation and its record as the installation's file holds
// it, from its '{' to its '}'.
struct OwnRecord {
  KeyMeta key;
  std::string text;
};

const std::vector<OwnRecord>& own_records() {
  static const std::vector<OwnRecord>* records = [] {
    auto* found = new std::vector<OwnRecord>;
    const std::string& file = installation().metadata_file();
    auto sealed = parse_sealed_metadata(file);
    if (!sealed) fuzz_failure("the installation's keys.json does not read");
    for (const KeyMeta& key : sealed->keys) {
      // The id is a record's first member; no name or value holds a brace.
      const std::size_t id = file.find("\"" + key.id + "\"");
      const std::size_t start = file.rfind('{', id);
      std::size_t end = start;
      for (int depth = 0; end < file.size(); ++end) {
        depth += file[end] == '{' ? 1 : file[end] == '}' ? -1 : 0;
        if (depth == 0) break;
      }
      if (id == std::string::npos || start == std::string::npos || end == file.size()) {
        fuzz_failure("a record of the installation's keys.json is not found");
      }
      found->push_back({key, file.substr(start, end + 1 - start)});
    }
    return found;
  }();
  return *records;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void check_reader_round_trips(std::string_view keys_file, std::optional<std::string_view> marker_file) {
  if (auto sealed = parse_sealed_metadata(keys_file)) {
    auto written = serialize_sealed_metadata(*sealed);
    fuzz_check(written.ok(), "a sealed file that reads cannot be written");
    auto again = parse_sealed_metadata(*written);
    fuzz_check(again.ok() && *again == *sealed, "a written sealed file reads back differently");
  }
  if (auto legacy = parse_legacy_metadata(keys_file)) {
    // Legacy records are sealed as they were read when a migration completes.
    SealedMetadata sealed;
    sealed.keys = *legacy;
    auto written = serialize_sealed_metadata(sealed);
    fuzz_check(written.ok(), "a legacy record that reads cannot be sealed");
    auto again = parse_sealed_metadata(*written);
    fuzz_check(again.ok() && again->keys == *legacy, "a sealed legacy record reads back differently");
  }
  if (marker_file) {
    if (auto marker = parse_enrollment_marker(*marker_file)) {
      auto written = serialize_enrollment_marker(*marker);
      fuzz_check(written.ok(), "a marker that reads cannot be written");
      auto again = parse_enrollment_marker(*written);
      fuzz_check(again.ok() && *again == *marker, "a written marker reads back differently");
    }
  }
}

std::set<std::string> key_ids(TpmKeyStore& store) {
  std::set<std::string> ids;
  for (const KeyMeta& key : store.snapshot_keys()) ids.insert(key.id);
  return ids;
}

void check_discard(Installation& setup, TpmKeyStore& store, std::optional<std::string_view> keys_file) {
  auto unlocked = store.unlock_policy(SecretBuffer(Installation::kPolicyPin));
  fuzz_check(unlocked.ok(), "the policy PIN does not unlock a quarantined store");
  auto backup = store.discard_quarantined_policy();
  if (!backup) fuzz_failure("discard failed: " + format_store_error(backup.error()));
  fuzz_check(store.policy_status().is_verified(), "not verified after a discard");

  auto saved = nlohmann::json::parse(read_file(backup->backup), nullptr, false);
  fuzz_check(saved.is_object() && saved.contains("metadata_base64") && saved["metadata_base64"].is_string(),
             "the quarantine backup is not what it should be");
  auto bytes = base64_decode(saved["metadata_base64"].get<std::string>());
  fuzz_check(bytes.ok() && std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) ==
                               keys_file.value_or(std::string_view()),
             "the quarantine backup does not hold the refused file");

  const std::set<std::string> kept = key_ids(store);
  std::set<std::string> in_tpm;
  for (const auto& [name, key] : setup.tpm().state().keys) {
    if (platform::is_user_key_name(name)) in_tpm.insert(name);
  }
  fuzz_check(kept == in_tpm, "a discard did not keep exactly the keys that are in the TPM");
  // A key whose record survived whole, and is the only text naming its id,
  // keeps its name, PIN settings and restrictions: its PIN salt is nowhere
  // else, and a strict key must never come back signing for any host.
  for (const OwnRecord& own : own_records()) {
    const std::string_view file = keys_file.value_or(std::string_view());
    if (file.find(own.text) == std::string_view::npos || occurrences(file, own.key.id) != 1) continue;
    const auto keys = store.snapshot_keys();
    const auto key = std::find_if(keys.begin(), keys.end(), [&](const KeyMeta& k) { return k.id == own.key.id; });
    fuzz_check(key != keys.end() && key->name == own.key.name && key->pin_kdf == own.key.pin_kdf &&
                   key->require_pin == own.key.require_pin && key->require_hello == own.key.require_hello &&
                   key->hosts == own.key.hosts && key->destination_mode == own.key.destination_mode &&
                   key->pinned_host_keys == own.key.pinned_host_keys,
               "a discard lost the settings of a key whose record is whole");
  }
  auto reopened = setup.open_store();
  fuzz_check(load_policy(*reopened).ok() && reopened->policy_status().is_verified(),
             "what a discard sealed does not load as verified");
  fuzz_check(key_ids(*reopened) == kept, "what a discard sealed loads with other keys");
}

// Loading and discarding move keys at most out of the provider (set
// aside), whatever the files say: every key of the installation still
// exists, in the provider or set aside.
void check_no_key_destroyed(Installation& setup) {
  const SoftTpm::State& now = setup.tpm().state();
  for (const OwnRecord& own : own_records()) {
    const bool set_aside = std::any_of(now.set_aside.begin(), now.set_aside.end(),
                                       [&](const auto& entry) { return entry.first == own.key.id; });
    fuzz_check(now.keys.contains(own.key.id) || set_aside, "a key of the installation was destroyed");
  }
}

// The seeds: files of the installation, others sealed by it at other epochs,
// and damaged copies. The software TPM makes the same policy key in every
// run, so files sealed once keep verifying.
void write_seeds(const std::filesystem::path& folder) {
  Installation& setup = installation();
  const std::string sealed = setup.metadata_file();
  const std::string marker = setup.marker_file();
  auto seed = [&](const char* name, const std::string& content) { write_file(folder / name, content); };
  // A file sealed after the installation's last one, at the store's epoch
  // set to `epoch` first, without the last `left_out` keys; the vault is put
  // back afterwards.
  auto sealed_at = [&](std::uint64_t epoch, PolicyMigration migration, std::size_t left_out = 0) {
    setup.restore();
    auto store = setup.open_store();
    if (!load_policy(*store) || !store->unlock_policy(SecretBuffer(Installation::kPolicyPin))) {
      fuzz_failure("seeds: the installation does not load");
    }
    store->set_epoch(epoch);
    auto keys = store->snapshot_keys();
    keys.resize(keys.size() - std::min(left_out, keys.size()));
    (void)seal_and_save(*store, std::move(keys), migration);  // the mark write may be refused
    std::string file = read_file(setup.metadata_path());
    setup.restore();
    return file;
  };

  seed("sealed", sealed);
  seed("sealed_without_marker", sealed + "\n--- no marker ---\n");
  std::string edited_marker = marker;
  edited_marker.replace(edited_marker.find("windows-tpm"), 11, "linux-tpm");
  seed("marker_of_another_backend", sealed + "\n--- marker ---\n" + edited_marker);
  seed("marker_without_keys", "--- no keys.json ---\n--- marker ---\n" + marker);
  seed("legacy_list", nlohmann::ordered_json::parse(sealed)["keys"].dump(2));
  seed("cut_in_a_record", sealed.substr(0, sealed.size() * 7 / 10));
  std::string bad_byte = sealed;
  bad_byte[bad_byte.find("\"work\"") + 1] = '\xff';
  seed("invalid_utf8_name", bad_byte);
  std::string second_record_broken = sealed;
  second_record_broken[second_record_broken.find("\"destination_mode\"", second_record_broken.find("\"deploy\"")) +
                       18] = ';';
  seed("second_record_broken", second_record_broken);
  const std::uint64_t epoch = parse_sealed_metadata(sealed)->epoch;
  seed("two_above_the_mark", sealed_at(epoch, PolicyMigration::Confirmed));
  seed("migration_pending", sealed_at(epoch - 1, PolicyMigration::Pending));
  seed("retired_epoch", sealed_at(epoch - 2, PolicyMigration::Confirmed));
  // Verifies, and does not list the newest key (as a restored backup).
  seed("newest_key_left_out", sealed_at(epoch - 1, PolicyMigration::Confirmed, 1));
}

}  // namespace

// VORLIND_FUZZ_WRITE_SEEDS=<folder> key_files_fuzz -runs=0 writes the seed
// corpus into the folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = std::getenv("VORLIND_FUZZ_WRITE_SEEDS")) write_seeds(folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Installation& setup = installation();
  const InputParts parts = split_input(std::string_view(reinterpret_cast<const char*>(data), size), kPartNames);
  std::optional<std::string_view> keys_file = parts.first;
  if (parts.part("no keys.json")) keys_file.reset();
  std::optional<std::string_view> marker_file = std::string_view(setup.marker_file());
  if (auto given = parts.part("marker")) marker_file = *given;
  if (parts.part("no marker")) marker_file.reset();

  check_reader_round_trips(keys_file.value_or(std::string_view()), marker_file);

  setup.restore();
  std::filesystem::remove(setup.metadata_path());
  std::filesystem::remove(setup.marker_path());
  if (keys_file) write_file(setup.metadata_path(), *keys_file);
  if (marker_file) write_file(setup.marker_path(), *marker_file);

  auto store = setup.open_store();
  auto loaded = load_policy(*store);
  if (!loaded) fuzz_failure("loading failed for file content: " + format_store_error(loaded.error()));
  if (store->policy_status().kind == PolicyStatusKind::Quarantined) check_discard(setup, *store, keys_file);
  check_no_key_destroyed(setup);
  return 0;
}
