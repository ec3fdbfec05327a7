/*
 * Turns JSON text into a Node tree through nlohmann's SAX parser. CountingIterator feeds the text
 * and writes the number of characters the lexer has passed into a counter that TreeBuilder reads,
 * so each node and error carries an offset. TreeBuilder attaches each value to the innermost open
 * container, enforces the nesting and value limits, and stops at the first error. parse_value runs
 * the parse, then take. describe turns an error offset into a line and column, and describe_found
 * names a node for messages.
 */
#include "store/json_reader.h"

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace vorlind::json_reader {
namespace {

// An input iterator that records how far the lexer has read, so events can
// be placed in the text.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* begin, const char* at, std::size_t* consumed)
      : begin_(begin), at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    // Copies made by the library share the counter pointer, so whichever copy advances updates it;
    // the end iterator holds none.
    if (consumed_ != nullptr) *consumed_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the position is compared, so the end iterator matches any copy of the start that reaches
  // it.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* begin_ = nullptr;
  const char* at_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(const std::size_t* consumed, std::size_t max_nesting, std::size_t max_values)
      : consumed_(consumed), max_nesting_(max_nesting), values_left_(max_values) {}

  bool null() override { return leaf(Node{}); }
  bool boolean(bool value) override {
    Node node;
    node.type = Node::Type::Boolean;
    node.boolean = value;
    return leaf(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    Node node;
    node.type = Node::Type::Integer;
    node.integer = value;
    return leaf(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Node node;
    node.type = Node::Type::Unsigned;
    node.unsigned_value = value;
    return leaf(std::move(node));
  }
  bool number_float(number_float_t value, const string_t& source) override {
    Node node;
    node.type = Node::Type::Float;
    node.float_value = value;
    // The source text is kept so describe_found can show the number as written, 1.50 rather than
    // 1.5.
    node.text = source;
    return leaf(std::move(node));
  }
  bool string(string_t& value) override {
    Node node;
    node.type = Node::Type::String;
    node.text = std::move(value);
    return leaf(std::move(node));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override { return open(Node::Type::Object); }
  // Each object value arrives right after its key, so attach pairs the two through pending_key_.
  bool key(string_t& name) override {
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Type::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library's message already says what was expected; drop its own
    // location prefix ("[json.exception.parse_error.101] parse error at line
    // 1, column 2: ") since we add ours.
    std::string message = ex.what();
    if (auto colon = message.find(": "); colon != std::string::npos) message = message.substr(colon + 2);
    error_ = Error{std::move(message), position};
    return false;
  }

  Result<Node, Error> take() {
    if (error_) return unexpected(std::move(*error_));
    return std::move(root_);
  }

 private:
  bool fail(std::string message) {
    error_ = Error{std::move(message), *consumed_};
    return false;
  }

  Node* attach(Node node) {
    // Every value, leaf or container, uses one unit of the budget, so [1,2] uses three.
    --values_left_;
    // Both offsets are the lexer position when the event fires; close later moves a container's
    // end_offset to where the container ends.
    node.offset = *consumed_;
    node.end_offset = *consumed_;
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (parent.type == Node::Type::Object) {
      // Members are appended in order, so a repeated key yields two members instead of replacing
      // the first.
      parent.members.push_back(Member{std::move(pending_key_), std::move(node)});
      return &parent.members.back().second;
    }
    parent.elements.push_back(std::move(node));
    return &parent.elements.back();
  }

  bool leaf(Node node) {
    // With max_values 2, [1,2] opens the array (2 to 1), attaches 1 (1 to 0), then fails on 2.
    if (values_left_ == 0) return fail("too many values");
    attach(std::move(node));
    return true;
  }

  bool open(Node::Type type) {
    // The check counts containers already open: max_nesting 1 allows a top-level container but not
    // one inside it, and 0 allows only a scalar.
    if (stack_.size() >= max_nesting_) return fail("recursion limit exceeded");
    if (values_left_ == 0) return fail("too many values");
    Node node;
    node.type = type;
    stack_.push_back(attach(std::move(node)));
    return true;
  }

  bool close() {
    // The parser sends an end event only after its matching start, so the stack is not empty here.
    stack_.back()->end_offset = *consumed_;
    stack_.pop_back();
    return true;
  }

  const std::size_t* consumed_;
  const std::size_t max_nesting_;
  std::size_t values_left_;
  Node root_;
  // Pointers stay valid: a container's children only grow while it is the
  // innermost open one, and nothing is appended to a parent while a child is open.
  std::vector<Node*> stack_;
  std::string pending_key_;
  std::optional<Error> error_;
};

// strict: only white space may follow the value.
Result<Node, Error> parse_value(std::string_view text, std::size_t max_nesting, std::size_t max_values,
                                bool strict) {
  // consumed lives in this frame for the whole sax_parse call, so the pointers held by the builder
  // and the iterators stay valid.
  std::size_t consumed = 0;
  TreeBuilder builder(&consumed, max_nesting, max_values);
  CountingIterator first(text.data(), text.data(), &consumed);
  CountingIterator last(text.data(), text.data() + text.size(), nullptr);
  // The return value is not needed, because every callback that stops the parse sets error_
  // through parse_error or fail.
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, strict);
  return builder.take();
}

}  // namespace

Result<Node, Error> parse(std::string_view text) {
  // The library skips a leading UTF-8 byte-order mark; our files never hold
  // one, so it is a stray byte like any other.
  if (text.starts_with("\xEF\xBB\xBF")) return unexpected(Error{"unexpected byte order mark", 1});
  return parse_value(text, kMaxNesting, std::numeric_limits<std::size_t>::max(), /*strict=*/true);
}

Result<Node, Error> parse_leading_value(std::string_view text, std::size_t max_nesting, std::size_t max_values) {
  // Non-strict mode stops after the first complete value and does not look at what follows.
  return parse_value(text, max_nesting, max_values, /*strict=*/false);
}

std::string describe(std::string_view text, const Error& error) {
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t end = std::min(error.offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // The library's message may quote raw bytes of the file.
  return utf8_lossy(error.message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_found(const Node& node) {
  switch (node.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Boolean: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Node::Type::Integer: return "integer `" + std::to_string(node.integer) + "`";
    case Node::Type::Unsigned: return "integer `" + std::to_string(node.unsigned_value) + "`";
    case Node::Type::Float: return "floating point `" + node.text + "`";
    // The string is re-serialized as JSON, quoted and escaped, with invalid UTF-8 replaced instead
    // of throwing.
    case Node::Type::String: return "string " + nlohmann::json(node.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "value";
}

}  // namespace vorlind::json_reader
