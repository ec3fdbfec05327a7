#pragma once
// What a discard must carry over of each key record of a keys.json (sealed
// or an unsigned key list), by key id: the name, the PIN settings and salt,
// and the destinations. Empty when the file holds no key list.
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/files.h"

namespace vorlind::testing {

inline std::map<std::string, nlohmann::json> carried_key_records(const std::filesystem::path& keys_json) {
  std::map<std::string, nlohmann::json> out;
  nlohmann::json file = nlohmann::json::parse(read_file(keys_json), nullptr, false);
  if (file.is_object()) file = file["keys"];
  if (!file.is_array()) return out;
  for (const nlohmann::json& key : file) {
    nlohmann::json kept = nlohmann::json::object();
    for (const char* field : {"name", "require_pin", "pin_kdf", "hosts", "destination_mode", "pinned_host_keys"}) {
      if (key.contains(field)) kept[field] = key[field];
    }
    out[key.value("id", "")] = kept;
  }
  return out;
}

}  // namespace vorlind::testing
