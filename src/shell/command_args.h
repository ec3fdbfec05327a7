#pragma once
// Argument extraction for the page's commands: each command declares its
// arguments (key, type, optional) in order; extract_arguments checks them in
// that order and answers the first failure with the argument-error text the
// page receives. Types are checked strictly: a value that the JSON library
// would convert (5.0 or -1 for an unsigned field, "5" for a number) is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/shell_app.h"
#include "util/result.h"
#include "util/secret_buffer.h"

namespace vorlind::shell {

enum class ArgType {
  String,
  Secret,  // a string that holds a PIN: extracted into a SecretBuffer
  Boolean,
  U64,
  Usize,
  StringList,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// The type name of the shared contract file ("string", "boolean", "u64",
// "usize", "string[]"); a Secret is a "string" there.
std::string_view contract_type_name(ArgType type);

// One extracted value; monostate for an absent optional argument.
using ArgValue = std::variant<std::monostate, std::string, SecretBuffer, bool, std::uint64_t, std::vector<std::string>>;

// The extracted arguments, by their index in the command's declaration.
class ExtractedArgs {
 public:
  explicit ExtractedArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}

  std::string take_string(std::size_t index);
  std::optional<std::string> take_optional_string(std::size_t index);
  SecretBuffer take_secret(std::size_t index);
  std::optional<SecretBuffer> take_optional_secret(std::size_t index);
  bool boolean(std::size_t index) const;
  std::optional<bool> optional_boolean(std::size_t index) const;
  std::uint64_t number(std::size_t index) const;
  // An absent optional list is the empty list.
  std::vector<std::string> take_string_list(std::size_t index);

 private:
  std::vector<ArgValue> values_;
};

// "invalid args `KEY` for command `COMMAND`: REASON".
std::string argument_error(std::string_view key, std::string_view command, std::string_view reason);
// "command COMMAND missing required key KEY".
std::string missing_key_reason(std::string_view command, std::string_view key);

// How a JSON value is named in a type error: "integer `5`", "string \"x\"",
// "floating point `1.5`", "boolean `true`", "map", "sequence", "null".
std::string describe_json_value(const Json& value);

// Extracts the arguments in declaration order. A missing key is absent, and so
// is a null for an optional argument; a null for a required argument is a
// value of the wrong type. Keys not declared are ignored. `args` that is not an object has no
// keys. Secret strings are copied into SecretBuffers; the caller wipes the
// originals with wipe_secret_arguments.
Result<ExtractedArgs, std::string> extract_arguments(std::string_view command, const std::vector<ArgSpec>& specs,
                                                     const Json& args);

// Overwrites the string value of every Secret argument inside `args` with
// zeros (its whole capacity) and empties it.
void wipe_secret_arguments(const std::vector<ArgSpec>& specs, Json& args);

}  // namespace vorlind::shell
