/*
 * Converts activity entries to and from their compact JSON line. Writing takes one of two paths:
 * an entry whose texts are all valid UTF-8 is escaped by hand straight into the sink, matching the
 * library's compact dump byte for byte, and any other entry is built as an ordered_json value and
 * dumped with the replace handler. Reading runs a SAX handler that fills an ActivityEntry member
 * by member and refuses duplicates, wrong types and out-of-range numbers. A timestamp whose year
 * is not four plain digits is rebuilt through the 400-year Gregorian cycle.
 */
#include "activity/activity_entry.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <iterator>
#include <limits>
#include <string>

#include "util/utf8.h"

namespace vorlind {

using nlohmann::ordered_json;

// Every string is moved out of the event, so the caller's event is left with moved-from strings;
// count and processes are not listed and stay absent, as on any line written one by one.
ActivityEntry make_activity_entry(ActivityEvent event, UtcTimestamp ts) {
  return ActivityEntry{ts,
                       std::move(event.kind),
                       std::move(event.key_id),
                       std::move(event.key_name),
                       std::move(event.client),
                       std::move(event.client_path),
                       event.client_pid,
                       std::move(event.client_executable),
                       std::move(event.result)};
}

void serialize_optional_string_field(ordered_json& object, std::string_view key,
                                     const std::optional<std::string>& value) {
  // An absent value becomes an explicit null rather than a missing member, so the optional text
  // members always appear in the output.
  object[std::string(key)] = value ? ordered_json(*value) : ordered_json(nullptr);
}

void serialize_client_pid(ordered_json& object, std::optional<std::uint32_t> pid) {
  object["client_pid"] = pid ? ordered_json(*pid) : ordered_json(nullptr);
}

// Members are inserted in the struct's order, and ordered_json keeps insertion order, so the dump
// lists members in the same order as the direct writer in serialize_activity_entry.
ordered_json activity_entry_to_json(const ActivityEntry& entry) {
  ordered_json object = ordered_json::object();
  object["ts"] = format_rfc3339(entry.ts, UtcSuffix::Z);
  object["kind"] = entry.kind;
  serialize_optional_string_field(object, "key_id", entry.key_id);
  serialize_optional_string_field(object, "key_name", entry.key_name);
  object["client"] = entry.client;
  serialize_optional_string_field(object, "client_path", entry.client_path);
  serialize_client_pid(object, entry.client_pid);
  serialize_optional_string_field(object, "client_executable", entry.client_executable);
  object["result"] = entry.result;
  if (entry.count) object["count"] = *entry.count;
  if (entry.processes) object["processes"] = *entry.processes;
  return object;
}

std::string dump_compact_json(const ordered_json& value) {
  // nlohmann's compact dump escapes exactly '"', '\\', \b \t \n \f \r and
  // \u00xx (lower-case) for the other control characters; the replace handler
  // keeps a stray invalid byte from throwing or producing an unreadable line.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

bool utf8(std::string_view text) {
  // The ASCII scan is a fast path: is_valid_utf8 runs only when some byte is 0x80 or above.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
         is_valid_utf8(text);
}

bool all_texts_utf8(const ActivityEntry& entry) {
  // An absent optional text counts as valid; a single invalid text in any member sends the whole
  // entry to the library writer.
  auto valid = [](const std::optional<std::string>& text) { return !text || utf8(*text); };
  return utf8(entry.kind) && utf8(entry.client) && utf8(entry.result) && valid(entry.key_id) &&
         valid(entry.key_name) && valid(entry.client_path) && valid(entry.client_executable);
}

// A JSON string of valid UTF-8 text, escaped exactly as the JSON library's
// compact dump escapes it.
void write_json_string(std::string& sink, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  sink.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes from 0x20 up, other than quote and backslash, stay in the pending run, so every byte
    // of a multi-byte UTF-8 character is copied unchanged in one append.
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    sink.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (byte) {
      case '"': sink += "\\\""; break;
      case '\\': sink += "\\\\"; break;
      case '\b': sink += "\\b"; break;
      case '\t': sink += "\\t"; break;
      case '\n': sink += "\\n"; break;
      case '\f': sink += "\\f"; break;
      case '\r': sink += "\\r"; break;
      default:
        sink += "\\u00";
        sink.push_back(kHex[byte >> 4]);
        sink.push_back(kHex[byte & 0xF]);
    }
  }
  // The tail after the last escaped byte; this is the whole text when nothing needed escaping.
  sink.append(text.substr(plain));
  sink.push_back('"');
}

void write_member(std::string& sink, std::string_view name_with_colon, std::string_view text) {
  sink += name_with_colon;
  write_json_string(sink, text);
}

void write_optional_member(std::string& sink, std::string_view name_with_colon,
                           const std::optional<std::string>& text) {
  sink += name_with_colon;
  if (text) {
    write_json_string(sink, *text);
  } else {
    sink += "null";
  }
}

}  // namespace

void serialize_activity_entry(const ActivityEntry& entry, std::string& sink) {
  // The JSON library's writer replaces bytes that are not UTF-8 with U+FFFD;
  // such rare texts go through it, so every writer of an entry gives the
  // same characters. Everything else is written directly, with no JSON value
  // built in between.
  if (!all_texts_utf8(entry)) {
    // The library path gives the same member order and escaping, with invalid bytes replaced, so
    // callers see one form either way.
    sink += dump_compact_json(activity_entry_to_json(entry));
    return;
  }
  sink += R"({"ts":")";
  sink += format_rfc3339(entry.ts, UtcSuffix::Z);
  sink.push_back('"');
  write_member(sink, R"(,"kind":)", entry.kind);
  write_optional_member(sink, R"(,"key_id":)", entry.key_id);
  write_optional_member(sink, R"(,"key_name":)", entry.key_name);
  write_member(sink, R"(,"client":)", entry.client);
  write_optional_member(sink, R"(,"client_path":)", entry.client_path);
  sink += R"(,"client_pid":)";
  if (entry.client_pid) {
    // A uint32 has at most 10 decimal digits, so 16 chars always suffice and to_chars cannot run
    // out of room.
    char digits[16];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), *entry.client_pid);
    sink.append(digits, written.ptr);
  } else {
    sink += "null";
  }
  write_optional_member(sink, R"(,"client_executable":)", entry.client_executable);
  write_member(sink, R"(,"result":)", entry.result);
  if (entry.count) {
    sink += R"(,"count":)";
    // A uint64 has at most 20 digits; 24 chars always suffice, here and for processes below.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), *entry.count);
    sink.append(digits, written.ptr);
  }
  if (entry.processes) {
    sink += R"(,"processes":)";
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), *entry.processes);
    sink.append(digits, written.ptr);
  }
  sink.push_back('}');
}

std::string serialize_activity_entry(const ActivityEntry& entry) {
  std::string out;
  // Room for a typical line up front, so appending the members rarely reallocates.
  out.reserve(256);
  serialize_activity_entry(entry, out);
  return out;
}

namespace {

// The writer gives a year outside 0..=9999 its sign and at least four digits,
// which RFC 3339 alone cannot express. Such a year is read by moving the date
// into 2000..=2399 (the Gregorian calendar repeats every 400 years) and
// shifting the instant back by the whole cycles.
std::optional<UtcTimestamp> parse_entry_timestamp(std::string_view text) {
  // Only a leading sign marks a year the plain RFC 3339 parser cannot read.
  const bool sign = !text.empty() && (text[0] == '+' || text[0] == '-');
  const std::size_t digits_start = sign ? 1 : 0;
  std::size_t digits_end = digits_start;
  while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
  const std::size_t digits = digits_end - digits_start;
  // An unsigned four-digit year is ordinary RFC 3339; unsigned years with any other digit count,
  // such as 12025, are refused by the next line.
  if (!sign && digits == 4) return parse_rfc3339(text);
  // At most 18 digits keeps the accumulation below the int64 limit of about 9.2e18.
  if (!sign || digits < 4 || digits > 18) return std::nullopt;

  std::int64_t year = 0;
  for (std::size_t i = digits_start; i < digits_end; ++i) year = year * 10 + (text[i] - '0');
  if (text[0] == '-') year = -year;
  // Maps the year into 2000..2399 with the same remainder mod 400, even for negatives: year -1
  // gives (-1 + 400) % 400 = 399, so 2399, and cycles = (-1 - 2399) / 400 = -6; year 10000 gives
  // 2000 and 20 cycles. The difference is always an exact multiple of 400.
  const std::int64_t moved_year = 2000 + ((year % 400) + 400) % 400;
  const std::int64_t cycles = (year - moved_year) / 400;

  // The four-digit moved year is joined to the rest of the text, from the '-' before the month on,
  // so the parser checks month, day, time and offset as usual.
  std::optional<UtcTimestamp> moved =
      parse_rfc3339(std::to_string(moved_year) + std::string(text.substr(digits_end)));
  if (!moved) return std::nullopt;
  // A 400-year cycle has 146097 days, 12,622,780,800 seconds.
  constexpr std::int64_t kSecondsPerCycle = 146097LL * 86400;
  // 128-bit arithmetic, since up to about 2.5e15 cycles times 1.26e10 seconds is far beyond int64.
  const __int128 seconds = static_cast<__int128>(moved->seconds) + static_cast<__int128>(cycles) * kSecondsPerCycle;
  // An instant that does not fit the timestamp's int64 seconds is refused rather than wrapped.
  if (seconds < std::numeric_limits<std::int64_t>::min() || seconds > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  moved->seconds = static_cast<std::int64_t>(seconds);
  return moved;
}

// Each value is also the bit index in EntryReader::seen_; kUnknownField equals the count and is
// never used as an index.
enum Field : std::size_t {
  kTs,
  kKind,
  kKeyId,
  kKeyName,
  kClient,
  kClientPath,
  kClientPid,
  kClientExecutable,
  kResult,
  kCount,
  kProcesses,
  kFieldCount,
  kUnknownField = kFieldCount,
};

Field field_of(std::string_view name) {
  // Order must match the enum, since the index found is cast straight to Field.
  static constexpr std::string_view kNames[kFieldCount] = {
      "ts", "kind", "key_id", "key_name", "client", "client_path", "client_pid", "client_executable", "result", "count",
      "processes"};
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kNames[i] == name) return static_cast<Field>(i);
  }
  return kUnknownField;
}

// SAX handler: a DOM parse would silently keep the last of two equal member
// names, and a line with a duplicated member must be refused.
class EntryReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(Value::Null); }
  bool boolean(bool) { return scalar(Value::Other); }
  // A value that reaches here is not accepted for any known member: client_pid, count and
  // processes accept only Unsigned, so -5 fails as the wrong type.
  bool number_integer(json::number_integer_t) { return scalar(Value::Other); }  // only negative numbers get here
  bool number_unsigned(json::number_unsigned_t value) {
    unsigned_value_ = value;
    return scalar(Value::Unsigned);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Value::Other); }
  bool string(json::string_t& value) {
    // Points at the parser's string, valid only during this callback; scalar moves it out at once.
    string_value_ = &value;
    return scalar(Value::String);
  }
  bool binary(json::binary_t&) { return scalar(Value::Other); }

  bool start_object(std::size_t) { return open(); }
  bool end_object() {
    --depth_;
    return true;
  }
  // A top-level array is refused; arrays inside an unknown member are allowed and skipped.
  bool start_array(std::size_t) { return depth_ == 0 ? fail("not an object") : open(); }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(json::string_t& name) {
    // Only the top-level object's keys name fields; nested keys are ignored, and unknown names are
    // neither tracked nor refused when repeated.
    if (depth_ != 1) return true;
    field_ = field_of(name);
    if (field_ == kUnknownField) return true;
    if (seen_.test(field_)) return fail("duplicate member " + name);
    seen_.set(field_);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    // The first error wins, so a handler failure is not replaced by a later parser report;
    // returning false stops the parse.
    if (error_.empty()) error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }
  ActivityEntry take_entry() { return std::move(entry_); }
  bool has_required_members() const {
    // Optional members may be absent entirely; only these four must appear.
    return seen_.test(kTs) && seen_.test(kKind) && seen_.test(kClient) && seen_.test(kResult);
  }

 private:
  enum class Value { Null, String, Unsigned, Other };

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // A container: the top-level object, or a value nested inside a member.
  bool open() {
    // A known member whose value is an object or array fails here; unknown members may hold any
    // nesting.
    if (depth_ == 1 && field_ != kUnknownField) return fail("wrong type of member");
    ++depth_;
    return true;
  }

  bool scalar(Value kind) {
    // A scalar with no enclosing object means the line is a bare value.
    if (depth_ == 0) return fail("not an object");
    // Values nested inside an unknown member, or an unknown member's own scalar, are skipped.
    if (depth_ > 1 || field_ == kUnknownField) return true;
    switch (field_) {
      case kTs: {
        if (kind != Value::String) return fail("ts is not a string");
        std::optional<UtcTimestamp> ts = parse_entry_timestamp(*string_value_);
        if (!ts) return fail("ts is not an RFC 3339 date-time");
        entry_.ts = *ts;
        return true;
      }
      case kKind:
        return required_text(kind, entry_.kind);
      case kClient:
        return required_text(kind, entry_.client);
      case kResult:
        return required_text(kind, entry_.result);
      case kKeyId:
        return optional_text(kind, entry_.key_id);
      case kKeyName:
        return optional_text(kind, entry_.key_name);
      case kClientPath:
        return optional_text(kind, entry_.client_path);
      case kClientExecutable:
        return optional_text(kind, entry_.client_executable);
      case kClientPid:
        if (kind == Value::Null) return true;
        // For example 4294967296 is one past the uint32 maximum and is refused; null leaves the
        // pid absent.
        if (kind != Value::Unsigned || unsigned_value_ > std::numeric_limits<std::uint32_t>::max()) {
          return fail("client_pid is not an unsigned 32-bit integer");
        }
        entry_.client_pid = static_cast<std::uint32_t>(unsigned_value_);
        return true;
      case kCount:
        // Unlike client_pid, null is refused here: a present count must be a number of at least 1.
        if (kind != Value::Unsigned || unsigned_value_ == 0) return fail("count is not a whole number of at least 1");
        entry_.count = static_cast<std::uint64_t>(unsigned_value_);
        return true;
      case kProcesses:
        if (kind != Value::Unsigned || unsigned_value_ == 0) {
          return fail("processes is not a whole number of at least 1");
        }
        entry_.processes = static_cast<std::uint64_t>(unsigned_value_);
        return true;
      default:
        return true;
    }
  }

  // Required members must be strings; null is refused.
  bool required_text(Value kind, std::string& target) {
    if (kind != Value::String) return fail("member is not a string");
    target = std::move(*string_value_);
    return true;
  }

  bool optional_text(Value kind, std::optional<std::string>& target) {
    if (kind == Value::Null) return true;
    if (kind != Value::String) return fail("member is not a string or null");
    target = std::move(*string_value_);
    return true;
  }

  int depth_ = 0;
  // The member most recently named at depth 1; its value is checked by scalar or open.
  Field field_ = kUnknownField;
  std::bitset<kFieldCount> seen_;
  json::string_t* string_value_ = nullptr;
  json::number_unsigned_t unsigned_value_ = 0;
  ActivityEntry entry_;
  std::string error_;
};

}  // namespace

Result<ActivityEntry, std::string> read_activity_entry(std::string_view line) {
  // The parser would skip a byte-order mark, which is not JSON white space.
  if (line.starts_with("\xEF\xBB\xBF")) return unexpected(std::string("byte-order mark before the value"));
  // The parser takes a NUL byte for the end of its input, so text after one
  // would go unseen; no JSON text holds a raw NUL.
  if (line.find('\0') != std::string_view::npos) return unexpected(std::string("NUL byte in the line"));
  EntryReader reader;
  // Strict mode refuses anything but white space after the one value, so two objects on a line
  // fail.
  if (!nlohmann::json::sax_parse(line, &reader, nlohmann::json::input_format_t::json, /*strict=*/true)) {
    // The handler's own message when it set one, otherwise a generic text.
    return unexpected(reader.error().empty() ? std::string("invalid activity entry") : reader.error());
  }
  // Duplicates and bad values were refused during the parse; this checks only that the four
  // required members appeared.
  if (!reader.has_required_members()) return unexpected(std::string("missing required member"));
  return reader.take_entry();
}

}  // namespace vorlind
