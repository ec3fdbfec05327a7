/*
 * Reads configuration JSON and wraps it in JsonNode views that carry a file name and a dotted path
 * for messages. read_json_file parses with a callback that refuses duplicate keys. A JsonNode
 * points at a value owned by the Json it was built from, so that Json must outlive it. Copies of a
 * node share one set of read keys, which member, optional_member and keys fill and finish checks.
 * Every type check reports through fail, which throws.
 */
#include "json_reader.h"

#include <cmath>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "generator_error.h"

namespace vorlind::contextgen {

Json read_json_file(const std::filesystem::path& file, const std::string& display_name) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw GeneratorError(display_name + ": cannot be read");
  std::stringstream buffer;
  buffer << in.rdbuf();
  // The parser keeps only the last of two equal keys; refuse them instead, so
  // that a second "script-src" (say) cannot silently replace the first.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  // Keeps one key set per open object: object_start pushes a set and object_end pops it. The same
  // key may therefore appear in sibling or nested objects.
  const auto refuse_duplicates = [&](int, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if (event == Event::object_start) {
      open_objects.emplace_back();
    } else if (event == Event::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::key && !open_objects.empty()) {
      const std::string key = parsed.get<std::string>();
      // Only the first duplicate is recorded, and returning true lets parsing continue. A syntax
      // error is therefore reported before a duplicate.
      if (!open_objects.back().insert(key).second && !duplicate) duplicate = key;
    }
    return true;
  };
  Json json;
  try {
    json = Json::parse(buffer.str(), refuse_duplicates);
  } catch (const nlohmann::json::parse_error& e) {
    throw GeneratorError(display_name + ": not valid JSON: " + e.what());
  }
  if (duplicate)
    throw GeneratorError(display_name + ": the key \"" + *duplicate + "\" is given twice in one object");
  return json;
}

JsonNode::JsonNode(const Json& value, std::string file, std::string path)
    : value_(&value), file_(std::move(file)), path_(std::move(path)),
      read_(std::make_shared<std::set<std::string>>()) {}

void JsonNode::fail(const std::string& problem) const {
  // For example, file "vorlind.json", path "app.windows[0]" and problem "expected a string" give
  // "vorlind.json: app.windows[0]: expected a string"; an empty path drops the middle part.
  throw GeneratorError(file_ + ": " + (path_.empty() ? std::string() : path_ + ": ") + problem);
}

void JsonNode::expect_object() const {
  if (!value_->is_object()) fail("expected an object");
}

JsonNode JsonNode::member(const std::string& key) const {
  auto found = optional_member(key);
  if (!found) fail("missing setting \"" + key + "\"");
  return *found;
}

std::optional<JsonNode> JsonNode::optional_member(const std::string& key) const {
  expect_object();
  read_->insert(key);
  const auto it = value_->find(key);
  if (it == value_->end()) return std::nullopt;
  // The child gets its own empty read set, and its path joins with ".", so "security" under "app"
  // becomes "app.security".
  return JsonNode(*it, file_, path_.empty() ? key : path_ + "." + key);
}

void JsonNode::finish() const {
  expect_object();
  for (const auto& [key, unused] : value_->items())
    if (!read_->count(key)) fail("unknown setting \"" + key + "\"");
}

std::vector<std::string> JsonNode::keys() const {
  expect_object();
  std::vector<std::string> keys;
  for (const auto& [key, unused] : value_->items()) {
    keys.push_back(key);
    read_->insert(key);
  }
  return keys;
}

std::vector<JsonNode> JsonNode::items() const {
  if (!value_->is_array()) fail("expected an array");
  std::vector<JsonNode> items;
  // Array items append "[i]", giving "app.windows[0]"; under an unpathed root this is just "[0]".
  for (std::size_t i = 0; i < value_->size(); ++i)
    items.emplace_back((*value_)[i], file_, path_ + "[" + std::to_string(i) + "]");
  return items;
}

std::string JsonNode::string() const {
  if (!value_->is_string()) fail("expected a string");
  return value_->get<std::string>();
}

bool JsonNode::boolean() const {
  if (!value_->is_boolean()) fail("expected true or false");
  return value_->get<bool>();
}

double JsonNode::number() const {
  if (!value_->is_number()) fail("expected a number");
  // Integers are accepted too and read as doubles.
  const double value = value_->get<double>();
  if (!std::isfinite(value)) fail("expected a finite number");
  return value;
}

std::vector<std::string> JsonNode::strings() const {
  std::vector<std::string> values;
  for (const JsonNode& item : items()) values.push_back(item.string());
  return values;
}

}  // namespace vorlind::contextgen
