#pragma once
// Strict reading of the configuration's JSON: every setting must be known and
// of the right type, and each error names the file and the setting.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlind::contextgen {

using Json = nlohmann::ordered_json;

// Parses a JSON file; a missing or malformed file is a GeneratorError.
Json read_json_file(const std::filesystem::path& file, const std::string& display_name);

// A view of one JSON value at a known place ("vorlind.json: app.windows[0]").
class JsonNode {
 public:
  JsonNode(const Json& value, std::string file, std::string path);

  [[noreturn]] void fail(const std::string& problem) const;
  const std::string& path() const { return path_; }
  const Json& json() const { return *value_; }
  bool is_null() const { return value_->is_null(); }

  // Objects: members are marked as read; finish() refuses any member not read.
  JsonNode member(const std::string& key) const;                 // required
  std::optional<JsonNode> optional_member(const std::string& key) const;
  void finish() const;
  std::vector<std::string> keys() const;

  // Arrays.
  std::vector<JsonNode> items() const;

  std::string string() const;
  bool boolean() const;
  double number() const;
  std::vector<std::string> strings() const;

 private:
  void expect_object() const;
  const Json* value_;
  std::string file_;
  std::string path_;
  std::shared_ptr<std::set<std::string>> read_;
};

}  // namespace vorlind::contextgen
