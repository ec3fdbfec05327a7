#pragma once
// A JSON document read into a tree that remembers where each value stood, so
// the metadata readers can name the line and column of every problem. The
// library's lexer does the tokenizing (strings, escapes, UTF-8, numbers);
// this adds a nesting limit and positions. Duplicate members are kept, in
// order, for the record readers to judge.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vorlind::json_reader {

inline constexpr std::size_t kMaxNesting = 128;

struct Member;

struct Node {
  enum class Type { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;  // String value, or the source text of a Float
  std::vector<Member> members;  // Object, in file order (a pair would need Node complete under clang)
  std::vector<Node> elements;                          // Array
  std::size_t offset = 0;                              // byte offset just after the value began
  std::size_t end_offset = 0;                          // byte offset just after the value ended
};

// One object member, in file order.
struct Member {
  std::string first;  // the key
  Node second;        // the value
};

// A reading error: what went wrong and where.
struct Error {
  std::string message;
  std::size_t offset = 0;
};

// Reads `text` as one JSON value followed only by JSON white space. A
// leading byte-order mark is refused.
Result<Node, Error> parse(std::string_view text);

// Reads the one JSON value that starts `text`, whatever follows it, nested
// at most `max_nesting` deep and holding at most `max_values` values in all.
// The root's end_offset tells where it ended.
Result<Node, Error> parse_leading_value(std::string_view text, std::size_t max_nesting, std::size_t max_values);

// "<message> at line L column C" for an offset into `text` (lines and
// columns counted from 1); always valid UTF-8.
std::string describe(std::string_view text, const Error& error);

// How a value is named in a type error: `string "x"`, `integer 5`, `map`...
std::string describe_found(const Node& node);

}  // namespace vorlind::json_reader
