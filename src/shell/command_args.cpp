/*
 * Turns a command's JSON arguments into typed values according to a list of specs, and builds the
 * error text for bad ones. extract_arguments walks the specs in order, looks each key up, converts
 * it strictly with convert, and stores the results in an ExtractedArgs whose slots line up with
 * the spec indices; an absent optional argument holds monostate. The accessors then read or move
 * values out by index. describe_json_value and float_text name the offending value in type errors,
 * and wipe_secret_arguments zeroes the Secret strings left in the JSON after extraction.
 */
#include "shell/command_args.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "store/store_error.h"

namespace vorlind::shell {
namespace {

// A double as the page's type errors show it: the shortest digits that read
// back to the same value, positional for decimal exponents up to 16 (with
// ".0" for a whole number), otherwise "d.ddde<exp>".
std::string float_text(double value) {
  // NaN is the only double that is unequal to itself; the infinities are caught here too, so the
  // digit parsing below only ever sees finite values.
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";
  char buf[64];
  // The shortest scientific form has one leading digit, an optional fraction and a signed
  // exponent, e.g. 1.5 gives "1.5e+00" and 100.0 gives "1e+02"; the layout wanted is rebuilt from
  // these pieces.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "?";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  // The sign goes to the output first so that the digit and exponent parsing works on the
  // magnitude alone.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The text after 'e' carries its sign, such as "+02" or "-03", which atoi reads as 2 or -3.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Zero of either sign appears as "0e+00" or "-0e+00" and is answered here as "0.0" or "-0.0".
  if (digits == "0") return out + "0.0";
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int length = static_cast<int>(digits.size());
  int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  int k = kk - length;    // value = digits * 10^k
  // Example: 100.0 gives digits "1" and exponent 2, so kk is 3 and k is 2, and the output is "1" +
  // "00" + ".0" = "100.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += ".";
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += ".";
      out += digits.substr(1);
    }
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

// Secret is described like String, so a type error for a PIN argument reads the same as one for
// any string.
std::string_view expected_text(ArgType type) {
  switch (type) {
    case ArgType::String:
    case ArgType::Secret:
      return "a string";
    case ArgType::Boolean:
      return "a boolean";
    case ArgType::U64:
      return "u64";
    case ArgType::Usize:
      return "usize";
    case ArgType::StringList:
      return "a sequence";
  }
  return "a value";
}

// Example: the number 5 for a string argument gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

// The value of `key`, or nullptr when the key is missing or `args` is not an
// object. A JSON null is a value here: only an optional argument takes it for
// absent; for a required one it is a value of the wrong type.
const Json* lookup(const Json& args, std::string_view key) {
  // When args is not an object every key is missing, so required arguments fail as missing keys.
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end()) return nullptr;
  return &*it;
}

// Each type accepts only its own JSON kind and nothing is converted across kinds, so "5" for a
// number or true for a string is refused.
Result<ArgValue, std::string> convert(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::String:
      if (!value.is_string()) return unexpected(invalid_type(value, expected_text(type)));
      return ArgValue(value.get_ref<const std::string&>());
    case ArgType::Secret:
      if (!value.is_string()) return unexpected(invalid_type(value, expected_text(type)));
      return ArgValue(SecretBuffer(std::string_view(value.get_ref<const std::string&>())));
    case ArgType::Boolean:
      if (!value.is_boolean()) return unexpected(invalid_type(value, expected_text(type)));
      return ArgValue(value.get<bool>());
    case ArgType::U64:
    case ArgType::Usize:
      // Only integers stored as unsigned pass here; 5.0 is a float and reaches the invalid-type
      // answer at the bottom.
      if (value.is_number_unsigned()) {
        std::uint64_t number = value.get<std::uint64_t>();
        // This can only fail where size_t is narrower than 64 bits.
        if (type == ArgType::Usize && number > std::numeric_limits<std::size_t>::max()) {
          return unexpected("invalid value: " + describe_json_value(value) + ", expected usize");
        }
        return ArgValue(number);
      }
      // Example: -1 gives "invalid value: integer `-1`, expected u64" rather than an invalid-type
      // text.
      if (value.is_number_integer()) {  // negative
        return unexpected("invalid value: " + describe_json_value(value) + ", expected " +
                          std::string(expected_text(type)));
      }
      return unexpected(invalid_type(value, expected_text(type)));
    case ArgType::StringList: {
      if (!value.is_array()) return unexpected(invalid_type(value, expected_text(type)));
      std::vector<std::string> list;
      list.reserve(value.size());
      for (const Json& element : value) {
        // The error names the element, not the list: ["a", 3] gives "invalid type: integer `3`,
        // expected a string".
        if (!element.is_string()) return unexpected(invalid_type(element, "a string"));
        list.push_back(element.get<std::string>());
      }
      return ArgValue(std::move(list));
    }
  }
  // Reached only for an ArgType value outside the listed enumerators.
  return unexpected(std::string("unsupported argument type"));
}

// Moves the value out of its slot, so each index should be taken once. std::get throws
// std::bad_variant_access when the slot holds another alternative, monostate included, and at
// throws std::out_of_range past the end.
template <typename T>
T take(std::vector<ArgValue>& values, std::size_t index) {
  return std::move(std::get<T>(values.at(index)));
}

}  // namespace

// An enum value outside the listed cases gives an empty name.
std::string_view contract_type_name(ArgType type) {
  switch (type) {
    case ArgType::String:
    case ArgType::Secret:
      return "string";
    case ArgType::Boolean:
      return "boolean";
    case ArgType::U64:
      return "u64";
    case ArgType::Usize:
      return "usize";
    case ArgType::StringList:
      return "string[]";
  }
  return "";
}

std::string ExtractedArgs::take_string(std::size_t index) { return take<std::string>(values_, index); }

std::optional<std::string> ExtractedArgs::take_optional_string(std::size_t index) {
  // The monostate of an absent argument becomes nullopt; a present value is moved out as by
  // take_string.
  if (std::holds_alternative<std::monostate>(values_.at(index))) return std::nullopt;
  return take<std::string>(values_, index);
}

SecretBuffer ExtractedArgs::take_secret(std::size_t index) { return take<SecretBuffer>(values_, index); }

std::optional<SecretBuffer> ExtractedArgs::take_optional_secret(std::size_t index) {
  if (std::holds_alternative<std::monostate>(values_.at(index))) return std::nullopt;
  return take<SecretBuffer>(values_, index);
}

// These accessors copy rather than move, so they may be called more than once for the same index.
bool ExtractedArgs::boolean(std::size_t index) const { return std::get<bool>(values_.at(index)); }

std::optional<bool> ExtractedArgs::optional_boolean(std::size_t index) const {
  if (std::holds_alternative<std::monostate>(values_.at(index))) return std::nullopt;
  return std::get<bool>(values_.at(index));
}

// Serves both U64 and Usize arguments, which are stored alike as uint64_t.
std::uint64_t ExtractedArgs::number(std::size_t index) const { return std::get<std::uint64_t>(values_.at(index)); }

std::vector<std::string> ExtractedArgs::take_string_list(std::size_t index) {
  // An absent list and an empty list give the same result here.
  if (std::holds_alternative<std::monostate>(values_.at(index))) return {};
  return take<std::vector<std::string>>(values_, index);
}

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      // Unsigned and signed integers are separate JSON kinds, each printed through its own type
      // without conversion.
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<ExtractedArgs, std::string> extract_arguments(std::string_view command, const std::vector<ArgSpec>& specs,
                                                     const Json& args) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  // The first failing spec ends extraction, so an error for an earlier key hides any later ones.
  for (const ArgSpec& spec : specs) {
    const Json* value = lookup(args, spec.key);
    // A null becomes absent only for an optional spec; for a required spec it reaches convert and
    // fails as "invalid type: null".
    if (value != nullptr && value->is_null() && spec.optional) value = nullptr;
    if (value == nullptr) {
      if (!spec.optional) {
        // Example: no "id" for delete_key gives "invalid args `id` for command `delete_key`:
        // command delete_key missing required key id".
        return unexpected(argument_error(spec.key, command, missing_key_reason(command, spec.key)));
      }
      // The placeholder keeps each value at its spec's index, which the table's index-based
      // accessors rely on.
      values.emplace_back(std::monostate{});
      continue;
    }
    auto converted = convert(*value, spec.type);
    if (!converted.ok()) return unexpected(argument_error(spec.key, command, converted.error()));
    values.push_back(std::move(converted.value()));
  }
  return ExtractedArgs(std::move(values));
}

void wipe_secret_arguments(const std::vector<ArgSpec>& specs, Json& args) {
  if (!args.is_object()) return;
  for (const ArgSpec& spec : specs) {
    if (spec.type != ArgType::Secret) continue;
    auto it = args.find(std::string(spec.key));
    // A non-string under a Secret key was never copied into a SecretBuffer and is left as it is.
    if (it == args.end() || !it->is_string()) continue;
    auto& text = it->get_ref<std::string&>();
    // Zeroing the whole capacity rather than the length also covers bytes in the buffer beyond the
    // current text; clear then leaves an empty string, so wiping again changes nothing.
    secure_zero(text.data(), text.capacity());
    text.clear();
  }
}

}  // namespace vorlind::shell
