/*
 * Converts between UTC instants and RFC 3339 text using day counts from 1970-01-01. Formatting
 * splits the seconds into a day and a time of day by floor division, then turns the day into a
 * civil date. Parsing checks each field, converts the date to days and subtracts the offset. A
 * leap second is held as second :59 with 1,000,000,000 extra nanoseconds and is written back as
 * :60.
 */
#include "util/timestamp.h"

#include <chrono>
#include <cstdio>

namespace vorlind {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end, so January and February belong to the
  // year before. Tracing 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: it shifts day 0 to 0000-03-01 and splits off 400-year eras of
// 146097 days. It then recovers the year of the era and the day of the year before mapping the
// March-based month back.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` ASCII digits; pos moves only when all of them are digits.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

UtcTimestamp UtcTimestamp::now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Division truncates toward zero, so an instant before 1970 is moved down one second to keep
  // nanos within 0..999,999,999.
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

std::string format_rfc3339(const UtcTimestamp& ts, UtcSuffix suffix) {
  std::int64_t days = ts.seconds / 86400;
  std::int64_t secs_of_day = ts.seconds % 86400;
  // Floor division: seconds -1 gives day -1 and 86399 seconds, which is 1969-12-31T23:59:59.
  if (secs_of_day < 0) {
    secs_of_day += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  unsigned hour = static_cast<unsigned>(secs_of_day / 3600);
  unsigned minute = static_cast<unsigned>(secs_of_day / 60 % 60);
  unsigned second = static_cast<unsigned>(secs_of_day % 60);
  std::uint32_t nanos = ts.nanos;
  if (nanos >= 1'000'000'000) {  // leap second: shown as :60
    second += 1;
    nanos -= 1'000'000'000;
  }
  char buf[64];
  // A year outside 0..=9999 carries its sign and at least four digits.
  const char* sign = year < 0 ? "-" : year > 9999 ? "+" : "";
  // Year 10000 prints as "+10000" and year -1 as "-0001".
  long long abs_year = year < 0 ? -static_cast<long long>(year) : static_cast<long long>(year);
  int n = std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02u:%02u:%02u", sign, abs_year, month, day, hour,
                        minute, second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    // The shortest exact fraction is chosen: 500,000,000 ns gives ".500" and 123,000 ns gives
    // ".000123".
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::optional<UtcTimestamp> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // The day is checked against its month with leap years counted, so February 29 is accepted in
  // 2000 but not in 1900.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, and a shorter fraction is scaled up below:
      // ".5" first gives 5, then 500,000,000.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int offset_seconds = 0;
  // An offset is required, so a text that ends after the seconds or the fraction is refused.
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted to reach UTC: "2000-01-01T02:00:00+02:00" is midnight UTC.
    offset_seconds = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  if (second == 60) {  // a leap second is held on :59 with the extra second in the nanoseconds
    second = 59;
    nanos += 1'000'000'000;
  }
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset_seconds;
  return UtcTimestamp{secs, nanos};
}

}  // namespace vorlind
