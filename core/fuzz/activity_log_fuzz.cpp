// The activity logs as any bytes, read by the page's get_activity and
// get_connections. The input is the live file; a line "--- generation 1 ---"
// starts the first older generation and "--- generation 2 ---" the second
// (a generation not given does not exist). The same files serve as both logs.
//
// Each reply is compared with a plain reading of the files (every file split
// into lines from the first, a file whose line-feed-ended lines are not UTF-8
// skipped, an unended last line read only when it is UTF-8 itself, the lines
// taken from the last, each parsed alone, then all of them sorted newest first
// by time, those of one time in the order read), for a few limits. The reader
// may stop looking back once no line further back can be newer: that holds
// for files whose lines are each written at most kLongestLineDelay after their
// time stamp, as the program writes them. Files that break that bound get
// the reply's weaker promises: as many entries as asked for or as there are,
// newest first, each one of the files' entries. Every entry returned must
// write and read back as itself; and a line that the reader passes over
// because it starts as a "list" line must not be an entry of another kind.
// The entry writer must give the characters of the entry's JSON value, for
// the entries read and for texts of any bytes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_entry.h"
#include "activity/log_files.h"
#include "core/fuzz/support/fuzz_check.h"
#include "core/fuzz/support/input_parts.h"
#include "core/fuzz/support/installation.h"
#include "shell/activity_files.h"
#include "shell/commands.h"
#include "util/timestamp.h"
#include "util/utf8.h"

namespace {

using namespace vorlind;
using namespace vorlind::fuzzing;
namespace fs = std::filesystem;
using shell::Json;

constexpr std::string_view kPartNames[] = {"generation 1", "generation 2"};

struct Fixture {
  Fixture() {
    const fs::path folder = make_scratch_folder("activity-log");
    state->activity_log = std::make_shared<shell::ActivityLog>(folder / "activity.jsonl", folder / "activity.jsonl");
  }
  std::shared_ptr<shell::AppState> state = std::make_shared<shell::AppState>();
  shell::CommandContext context{nullptr, state};
};

Fixture& fixture() {
  static Fixture* instance = new Fixture();
  return *instance;
}

struct PlainReading {
  // Every entry of the files, in the order read (the last written first).
  std::vector<ActivityEntry> entries;
  // No line's time stamp is more than kLongestLineDelay after that of any
  // line written after it.
  bool written_in_time = true;
};

PlainReading plain_reading(const std::vector<std::optional<std::string_view>>& files) {
  PlainReading reading;
  std::vector<ActivityEntry>& entries = reading.entries;
  std::optional<UtcTimestamp> oldest_later;
  for (const auto& file : files) {
    if (!file) continue;
    std::vector<std::string_view> lines;
    std::string_view rest = *file;
    bool valid = true;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // A line still being written spoils only itself.
      if (!is_valid_utf8(line)) {
        if (end != std::string_view::npos) valid = false;
      } else {
        lines.push_back(line);
      }
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (!valid) continue;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      std::string_view text = *line;
      if (text.ends_with('\r')) text.remove_suffix(1);
      auto entry = read_activity_entry(text);
      // The time stamps the reader may go by: a "list" line's as written at
      // its start, and the entry's (which a repeated "ts" key may make another).
      std::vector<UtcTimestamp> stamps;
      if (shell::written_with_kind(text, "list")) {
        fuzz_check(!entry.ok() || entry->kind == "list", "a line passed over as a list line is another entry");
        if (auto ts = shell::written_time(text)) stamps.push_back(*ts);
      }
      if (entry.ok()) stamps.push_back(entry->ts);
      for (const UtcTimestamp& ts : stamps) {
        if (oldest_later &&
            UtcTimestamp{oldest_later->seconds + shell::kLongestLineDelay.count(), oldest_later->nanos} < ts) {
          reading.written_in_time = false;
        }
      }
      for (const UtcTimestamp& ts : stamps) oldest_later = oldest_later ? std::min(*oldest_later, ts) : ts;
      if (entry.ok()) entries.push_back(std::move(*entry));
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ActivityEntry& a, const ActivityEntry& b) { return a.ts > b.ts; });
  return reading;
}

Json expected_reply(const std::vector<ActivityEntry>& all, std::size_t limit, bool (*keep)(const ActivityEntry&)) {
  Json reply = Json::array();
  for (const ActivityEntry& entry : all) {
    if (!keep(entry)) continue;
    reply.push_back(activity_entry_to_json(entry));
    if (reply.size() == limit) break;
  }
  return reply;
}

// The reply to a read of `limit` entries that `keep` takes from `reading`.
void check_reply(const shell::CommandResult& got, const PlainReading& reading, std::size_t limit,
                 bool (*keep)(const ActivityEntry&), std::string_view what) {
  fuzz_check(got.ok(), what);
  if (reading.written_in_time) {
    fuzz_check(*got == expected_reply(reading.entries, limit, keep), what);
    return;
  }
  const Json every = expected_reply(reading.entries, 0, keep);
  fuzz_check(got->size() == std::min(limit, every.size()), what);
  std::vector<Json> left(every.begin(), every.end());
  std::optional<UtcTimestamp> previous;
  for (const Json& element : *got) {
    const auto found = std::find(left.begin(), left.end(), element);
    fuzz_check(found != left.end(), what);
    left.erase(found);
    auto entry = read_activity_entry(dump_compact_json(element));
    fuzz_check(entry.ok() && (!previous || !(*previous < entry->ts)), what);
    previous = entry->ts;
  }
}

void check_round_trip(const Json& reply) {
  for (const Json& element : reply) {
    const std::string line = dump_compact_json(element);
    auto again = read_activity_entry(line);
    fuzz_check(again.ok() && activity_entry_to_json(*again) == element, "an entry does not read back as itself");
    fuzz_check(again.ok() && serialize_activity_entry(*again) == line,
               "the line writer and the JSON value's dump differ");
  }
}

// The line writer gives the characters of the entry's JSON value, dumped as
// the page's events are, for any bytes in any text.
void check_writers_agree(std::string_view bytes) {
  ActivityEntry entry;
  entry.kind = "sign";
  entry.client = std::string(bytes.substr(0, 200));
  entry.key_name = std::string(bytes.substr(bytes.size() / 2, 100));
  entry.result = std::string(bytes.substr(bytes.size() / 3, 50));
  entry.client_pid = static_cast<std::uint32_t>(bytes.size());
  fuzz_check(serialize_activity_entry(entry) == dump_compact_json(activity_entry_to_json(entry)),
             "the line writer and the JSON value's dump differ for raw bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const InputParts parts = split_input(std::string_view(reinterpret_cast<const char*>(data), size), kPartNames);
  const std::vector<std::optional<std::string_view>> files = {parts.first, parts.part("generation 1"),
                                                              parts.part("generation 2")};
  const auto paths = log_file_set(f.state->activity_log->activity_path);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::error_code ignored;
    fs::remove(paths[i], ignored);
    if (files[i]) write_file(paths[i], *files[i]);
  }

  check_writers_agree(std::string_view(reinterpret_cast<const char*>(data), size));
  const PlainReading reading = plain_reading(files);
  const auto activity = [](const ActivityEntry& entry) { return entry.kind != "list"; };
  const auto connections = [](const ActivityEntry& entry) { return entry.kind == "connection"; };
  // 200 is what the page asks for, and more than an input can hold. (0, no
  // limit, reads the same but starts with room for 1,024 entries, a large
  // allocation that the sanitizer makes costly at every call.)
  for (std::size_t limit : {1, 3, 200}) {
    auto got = shell::get_activity(f.context, limit);
    check_reply(got, reading, limit, activity, "get_activity differs from the files");
    check_round_trip(*got);
    got = shell::get_connections(f.context, limit);
    check_reply(got, reading, limit, connections, "get_connections differs from the files");
  }
  return 0;
}
