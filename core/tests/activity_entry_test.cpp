// Activity entries and the agent status: the exact JSON and the strict reader.
#include <gtest/gtest.h>

#include <string>

#include "activity/activity_entry.h"
#include "activity/agent_status_json.h"

namespace vorlind {
namespace {

// 2026-03-01T12:34:56Z
constexpr std::int64_t kSeconds = 1772368496;

ActivityEntry sample_entry() {
  // The fields go in the order of the nine JSON members: ts as seconds and nanoseconds, kind,
  // key_id, key_name, client, client_path, client_pid, client_executable, result. Every optional
  // is filled, so a test can drop any one of them.
  return ActivityEntry{{kSeconds, 123456700}, "sign", "vorlind-00112233445566778899aabbccddeeff", "laptop",
                       "code", "/usr/share/code/code", 4242u, "/usr/bin/ssh", "ok"};
}

// Absent optionals are written as null, not left out. Zero nanoseconds give a timestamp with no
// fraction.
TEST(SerializeActivityEntry, WritesNineMembersInOrderCompact) {
  EXPECT_EQ(serialize_activity_entry(sample_entry()),
            R"({"ts":"2026-03-01T12:34:56.123456700Z","kind":"sign",)"
            R"("key_id":"vorlind-00112233445566778899aabbccddeeff","key_name":"laptop","client":"code",)"
            R"("client_path":"/usr/share/code/code","client_pid":4242,"client_executable":"/usr/bin/ssh","result":"ok"})");

  // A refused connection: every optional member present as null.
  ActivityEntry refused{{kSeconds, 0}, "connection", {}, {}, "unidentified connection peer", {}, {}, {},
                        "rejected-client-identity"};
  EXPECT_EQ(serialize_activity_entry(refused),
            R"({"ts":"2026-03-01T12:34:56Z","kind":"connection","key_id":null,"key_name":null,)"
            R"("client":"unidentified connection peer","client_path":null,"client_pid":null,)"
            R"("client_executable":null,"result":"rejected-client-identity"})");
}

// The overload that takes a sink appends after whatever the sink already holds.
TEST(SerializeActivityEntry, AppendsToTheSink) {
  std::string sink = "prefix";
  serialize_activity_entry(sample_entry(), sink);
  EXPECT_EQ(sink, "prefix" + serialize_activity_entry(sample_entry()));
}

// The fraction has 3, 6 or 9 digits, the fewest of these that still hold it exactly. For example,
// 250000000 needs only ".250", 1000 fits in 6 digits as ".000001", and 1500 needs all 9 as
// ".000001500".
TEST(SerializeActivityEntry, TimestampFractionTable) {
  const struct {
    std::uint32_t nanos;
    const char* ts;
  } cases[] = {
      {0, "2026-03-01T12:34:56Z"},
      {250000000, "2026-03-01T12:34:56.250Z"},
      {1500, "2026-03-01T12:34:56.000001500Z"},
      {1000, "2026-03-01T12:34:56.000001Z"},
      {123456700, "2026-03-01T12:34:56.123456700Z"},
      {999999999, "2026-03-01T12:34:56.999999999Z"},
  };
  for (const auto& c : cases) {
    ActivityEntry e = sample_entry();
    e.ts.nanos = c.nanos;
    // The JSON value can be indexed by member name, so the ts text is checked without the rest of
    // the line.
    auto json = activity_entry_to_json(e);
    EXPECT_EQ(json["ts"], c.ts);
  }
}

TEST(SerializeActivityEntry, EscapesOnlyWhatJsonRequires) {
  ActivityEntry e = sample_entry();
  // The length is given explicitly. The text mixes quote, backslash, the five controls that have
  // short escapes, other controls, DEL and valid multibyte sequences.
  e.key_name = std::string("q\"b\\t\tn\nr\rb\bf\f\x01\x1f\x7f\xC3\xA9\xE2\x80\xAE", 22);
  const std::string json = serialize_activity_entry(e);
  EXPECT_NE(json.find(R"("key_name":"q\"b\\t\tn\nr\rb\bf\f\u0001\u001f)" "\x7f\xC3\xA9\xE2\x80\xAE\""),
            std::string::npos)
      << json;
  // The reader undoes every escape, so the entry compares equal to the original.
  auto back = read_activity_entry(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
}

TEST(SerializeActivityEntry, InvalidUtf8StillGivesAReadableLine) {
  ActivityEntry e = sample_entry();
  e.client_executable = "/tmp/\xFF";
  auto back = read_activity_entry(serialize_activity_entry(e));
  ASSERT_TRUE(back);
  // The stray 0xFF byte was written as the three bytes of U+FFFD. The reader sees that replacement
  // and never the original byte.
  EXPECT_EQ(back->client_executable, "/tmp/\xEF\xBF\xBD");
}

// Checks that the direct writer and the compact dump of activity_entry_to_json give the same bytes
// for each of seven fields and eleven texts, 77 cases in all.
TEST(SerializeActivityEntry, TheLineIsTheCompactDumpOfTheEntrysJsonValue) {
  // The log line and the event payload (the JSON value, dumped by whoever
  // sends it) are the same characters, whatever the texts hold.
  std::string every_ascii;
  // All 128 ASCII code units, the controls and DEL included.
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  // Empty text, valid multibyte text, and each of the labelled kinds of invalid UTF-8: cut,
  // overlong, surrogate, out of range and stray continuation bytes. A NUL needs the explicit
  // length of 12.
  const std::string texts[] = {
      "",
      every_ascii,
      "caf\xC3\xA9 \xE2\x80\xAE \xF0\x9F\x94\x91 \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
      "bad \xFF end",
      "cut \xC3",
      "\xE2\x80",
      "overlong \xC0\xAF and \xE0\x80\xAF",
      "surrogate \xED\xA0\x80",
      "beyond \xF4\x90\x80\x80",
      "stray \x80\x80 continuation",
      std::string("nul \0 inside", 12),
  };
  // Counts across every text and field, so the pid and key_id drops below change from case to case
  // instead of repeating for each text.
  std::size_t field = 0;
  for (const std::string& text : texts) {
    for (std::size_t f = 0; f < 7; ++f, ++field) {
      ActivityEntry e = sample_entry();
      // The optionals are dereferenced while sample_entry still has them filled, before any reset
      // below.
      std::string* targets[] = {&e.kind, &*e.key_id, &*e.key_name, &e.client, &*e.client_path,
                                &*e.client_executable, &e.result};
      *targets[f] = text;
      // field % 3 drops the pid and field % 4 == 1 drops key_id. Field 0 loses only the pid, field
      // 1 only key_id, and field 9 loses both.
      if (field % 3 == 0) e.client_pid.reset();
      if (field % 4 == 1) e.key_id.reset();
      SCOPED_TRACE(::testing::Message() << "field " << f << ": " << ::testing::PrintToString(text));
      // The trace names the field index and the text, so a failure shows which of the 77 cases
      // broke.
      EXPECT_EQ(serialize_activity_entry(e), dump_compact_json(activity_entry_to_json(e)));
    }
  }
}

// Each of the 32 masks leaves out a different set of the five optionals. For example, mask 9 (bits
// 1 and 8) drops key_id and client_pid.
TEST(ReadActivityEntry, RoundTripsEveryFieldCombination) {
  // Each bit of the mask drops one optional field.
  for (unsigned mask = 0; mask < 32; ++mask) {
    ActivityEntry e = sample_entry();
    if (mask & 1) e.key_id.reset();
    if (mask & 2) e.key_name.reset();
    if (mask & 4) e.client_path.reset();
    if (mask & 8) e.client_pid.reset();
    if (mask & 16) e.client_executable.reset();
    const std::string line = serialize_activity_entry(e);
    auto back = read_activity_entry(line);
    ASSERT_TRUE(back) << line << ": " << back.error();
    EXPECT_EQ(*back, e) << line;
    // Writing the read-back entry gives the same line, so reading and writing are exact inverses
    // on the writer's output.
    EXPECT_EQ(serialize_activity_entry(*back), line);
  }
  // A folded line's count follows the result and reads back; a line
  // written one by one has none.
  for (std::uint64_t count : {2ull, 4812ull, 18446744073709551615ull}) {
    ActivityEntry e = sample_entry();
    e.count = count;
    const std::string line = serialize_activity_entry(e);
    // A count is written as the last member, right after result, up to the largest uint64.
    EXPECT_TRUE(line.ends_with(R"("result":")" + e.result + R"(","count":)" + std::to_string(count) + "}")) << line;
    EXPECT_EQ(line, dump_compact_json(activity_entry_to_json(e)));
    auto back = read_activity_entry(line);
    ASSERT_TRUE(back) << line << ": " << back.error();
    EXPECT_EQ(*back, e) << line;
  }
  // Unlike the nine fixed members, count is left out entirely when unset, rather than written as
  // null.
  EXPECT_EQ(serialize_activity_entry(sample_entry()).find("count"), std::string::npos);
  // A line that folds several processes says how many, after its count,
  // and names no pid.
  for (std::uint64_t processes : {2ull, 2400ull, 18446744073709551615ull}) {
    ActivityEntry e = sample_entry();
    e.count = 4812;
    e.client_pid.reset();
    // processes is set only together with count and with no pid. It comes after count and ends the
    // line.
    e.processes = processes;
    const std::string line = serialize_activity_entry(e);
    EXPECT_TRUE(line.ends_with(R"(,"client_pid":null,"client_executable":")" + *e.client_executable +
                               R"(","result":")" + e.result + R"(","count":4812,"processes":)" +
                               std::to_string(processes) + "}"))
        << line;
    EXPECT_EQ(line, dump_compact_json(activity_entry_to_json(e)));
    auto back = read_activity_entry(line);
    ASSERT_TRUE(back) << line << ": " << back.error();
    EXPECT_EQ(*back, e) << line;
  }
  EXPECT_EQ(serialize_activity_entry(sample_entry()).find("processes"), std::string::npos);
  // The pid keeps its whole uint32 range, from 0 to 4294967295.
  for (std::uint32_t pid : {0u, 1u, 4294967295u}) {
    ActivityEntry e = sample_entry();
    e.client_pid = pid;
    auto back = read_activity_entry(serialize_activity_entry(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->client_pid, pid);
  }
}

// The reader is looser than the writer. It accepts any member order, whitespace around the object
// (CR included), offset timestamps, unknown members (even nested or repeated ones) and explicit
// nulls for optionals. In the offset case, 14:34:56.5+02:00 minus two hours gives kSeconds with
// 500000000 nanoseconds.
TEST(ReadActivityEntry, AcceptsLinesTheWriterDoesNotProduce) {
  // The three required members other than ts.
  const std::string req = R"("kind":"list","client":"c","result":"ok")";
  const struct {
    std::string line;
    ActivityEntry expected;
  } cases[] = {
      {R"({"ts":"2026-03-01T12:34:56Z",)" + req + "}",
       {{kSeconds, 0}, "list", {}, {}, "c", {}, {}, {}, "ok"}},
      {R"({"result":"ok","client":"c","kind":"list","ts":"2026-03-01T12:34:56Z"})",
       {{kSeconds, 0}, "list", {}, {}, "c", {}, {}, {}, "ok"}},
      {" \t{\"ts\":\"2026-03-01T12:34:56Z\"," + req + "}  \r",
       {{kSeconds, 0}, "list", {}, {}, "c", {}, {}, {}, "ok"}},
      {R"({"ts":"2026-03-01T14:34:56.5+02:00",)" + req + "}",
       {{kSeconds, 500000000}, "list", {}, {}, "c", {}, {}, {}, "ok"}},
      {R"({"extra":{"ts":[1,{"a":null}]},"extra":7,"ts":"2026-03-01T12:34:56Z",)" + req + R"(,"zz":null})",
       {{kSeconds, 0}, "list", {}, {}, "c", {}, {}, {}, "ok"}},
      {R"({"ts":"2026-03-01T12:34:56Z","key_id":null,"client_pid":null,"client_path":"p",)" + req + "}",
       {{kSeconds, 0}, "list", {}, {}, "c", "p", {}, {}, "ok"}},
  };
  // Each case must parse and match its expected entry field by field.
  for (const auto& c : cases) {
    auto entry = read_activity_entry(c.line);
    ASSERT_TRUE(entry) << c.line << ": " << entry.error();
    EXPECT_EQ(*entry, c.expected) << c.line;
  }
}

TEST(ReadActivityEntry, ReadsBackEveryYearTheWriterWrites) {
  // An offset can move a date out of 0..=9999; the writer then signs the year.
  auto moved = read_activity_entry(R"({"ts":"9999-12-31T23:59:59-00:01","kind":"list","client":"c","result":"ok"})");
  ASSERT_TRUE(moved);
  // One minute past 9999-12-31T23:59:59 in UTC falls in year 10000. The writer marks that
  // five-digit year with a plus sign, and the reader must take it back.
  EXPECT_EQ(format_rfc3339(moved->ts), "+10000-01-01T00:00:59Z");

  const std::int64_t kYear0 = -62167219200;  // 0000-01-01T00:00:00Z
  // Covers one second before year 0, the last nanosecond of 9999, seconds far into the past and
  // future, and a nanosecond count above one second. Each must compare equal after a write and a
  // read.
  for (UtcTimestamp ts : {moved->ts, UtcTimestamp{kYear0 - 1, 5}, UtcTimestamp{kYear0, 0},
                          UtcTimestamp{253402300799, 999999999}, UtcTimestamp{-400000000000, 0},
                          UtcTimestamp{400000000000, 1000}, UtcTimestamp{1456790399, 1500000000}}) {
    ActivityEntry e = sample_entry();
    e.ts = ts;
    const std::string line = serialize_activity_entry(e);
    auto back = read_activity_entry(line);
    ASSERT_TRUE(back) << line << ": " << back.error();
    EXPECT_EQ(back->ts, ts) << line;
  }
}

// 14:34:56.250+02:00 becomes 12:34:56.250Z. The three-digit fraction is kept, and the missing
// optionals come back as nulls.
TEST(ReadActivityEntry, OffsetTimestampIsWrittenBackInZForm) {
  auto entry = read_activity_entry(
      R"({"ts":"2026-03-01T14:34:56.250+02:00","kind":"list","client":"c","result":"ok"})");
  ASSERT_TRUE(entry);
  EXPECT_EQ(serialize_activity_entry(*entry),
            R"({"ts":"2026-03-01T12:34:56.250Z","kind":"list","key_id":null,"key_name":null,"client":"c",)"
            R"("client_path":null,"client_pid":null,"client_executable":null,"result":"ok"})");
}

TEST(ReadActivityEntry, RefusesBadLines) {
  const std::string ts = R"("ts":"2026-03-01T12:34:56Z")";
  const std::string rest = R"("kind":"list","client":"c","result":"ok")";
  // Builds an otherwise valid line, so each with_pid case differs only in the pid text. The cases
  // cover strings, negative values (-0 among them), values beyond uint32, fraction and exponent
  // forms, and non-numbers.
  auto with_pid = [&](const std::string& pid) { return "{" + ts + "," + rest + R"(,"client_pid":)" + pid + "}"; };
  // The refused lines include a byte-order mark, a NUL byte, a year written with a minus sign, any
  // member given twice, a count or processes of 0 or of the wrong type, a count beyond uint64, a
  // trailing comma, nan, and invalid UTF-8 inside a string.
  const std::string refused[] = {
      "",
      "   ",
      "null",
      "[]",
      R"(["2026-03-01T12:34:56Z","list",null,null,"c",null,null,null,"ok"])",
      "\"text\"",
      "{" + ts + "," + rest,                                  // not closed
      "{" + ts + "," + rest + "} x",                          // trailing text
      "{" + ts + "," + rest + "}{}",                          // second value
      "\xEF\xBB\xBF{" + ts + "," + rest + "}",              // byte-order mark
      "{" + ts + "," + rest + "}" + std::string(1, '\0') + "x",  // text hidden after a NUL byte
      R"({"ts":"-123-03-01T12:34:56Z",)" + rest + "}",
      "{" + ts + "," + ts + "," + rest + "}",                 // ts twice
      "{" + ts + "," + rest + R"(,"key_id":null,"key_id":"x"})",  // optional member twice
      "{" + ts + "," + rest + R"(,"result":"ok"})",           // required member twice
      "{" + rest + "}",                                       // no ts
      "{" + ts + R"(,"kind":"list","client":"c"})",           // no result
      "{" + ts + R"(,"client":"c","result":"ok"})",           // no kind
      "{" + ts + R"(,"kind":"list","result":"ok"})",          // no client
      R"({"ts":null,)" + rest + "}",
      R"({"ts":"yesterday",)" + rest + "}",
      R"({"ts":"2026-03-01 12:34:56",)" + rest + "}",
      R"({"ts":1772368496,)" + rest + "}",
      "{" + ts + R"(,"kind":null,"client":"c","result":"ok"})",
      "{" + ts + R"(,"kind":"list","client":["c"],"result":"ok"})",
      "{" + ts + R"(,"kind":"list","client":"c","result":{"ok":1}})",
      "{" + ts + "," + rest + R"(,"key_name":5})",
      "{" + ts + "," + rest + R"(,"client_path":false})",
      with_pid("\"1\""),
      with_pid("-1"),
      with_pid("-0"),
      with_pid("4294967296"),
      with_pid("18446744073709551616"),
      with_pid("12.0"),
      with_pid("1e3"),
      with_pid("true"),
      with_pid("[1]"),
      "{" + ts + "," + rest + R"(,"count":0})",              // a fold stands for at least one
      "{" + ts + "," + rest + R"(,"count":-3})",
      "{" + ts + "," + rest + R"(,"count":2.5})",
      "{" + ts + "," + rest + R"(,"count":"7"})",
      "{" + ts + "," + rest + R"(,"count":null})",
      "{" + ts + "," + rest + R"(,"count":18446744073709551616})",
      "{" + ts + "," + rest + R"(,"count":2,"count":3})",
      "{" + ts + "," + rest + R"(,"count":2,"processes":0})",
      "{" + ts + "," + rest + R"(,"count":2,"processes":-2})",
      "{" + ts + "," + rest + R"(,"count":2,"processes":"2"})",
      "{" + ts + "," + rest + R"(,"count":2,"processes":2.5})",
      "{" + ts + "," + rest + R"(,"count":2,"processes":[2]})",
      "{" + ts + "," + rest + R"(,"count":2,"processes":2,"processes":3})",
      "{" + ts + "," + rest + ",}",                           // not well-formed
      "{" + ts + "," + rest + R"(,"x":nan})",
      "{\"ts\":\"2026-03-01T12:34:56Z\",\"kind\":\"li\xFFst\",\"client\":\"c\",\"result\":\"ok\"}",
  };
  // Only refusal is checked here; the error text is not.
  for (const auto& line : refused) {
    EXPECT_FALSE(read_activity_entry(line)) << line;
  }
}

// Each status is an object with one key naming its variant. In these cases Running always carries
// the identity policy mode "not-applicable".
TEST(SerializeAgentStatus, ExactJson) {
  EXPECT_EQ(serialize_agent_status(AgentStatus::running("/run/user/1000/vorlind/agent.sock")),
            R"({"Running":{"pipe":"/run/user/1000/vorlind/agent.sock","client_identity_policy":{"mode":"not-applicable"}}})");
  // Backslashes in a Windows pipe name are doubled in the JSON.
  EXPECT_EQ(serialize_agent_status(AgentStatus::running(R"(\\.\pipe\openssh-ssh-agent)")),
            R"({"Running":{"pipe":"\\\\.\\pipe\\openssh-ssh-agent","client_identity_policy":{"mode":"not-applicable"}}})");
  EXPECT_EQ(serialize_agent_status(AgentStatus::pipe_busy("/tmp/s")), R"({"PipeBusy":{"pipe":"/tmp/s"}})");
  EXPECT_EQ(serialize_agent_status(AgentStatus::error("starting")), R"({"Error":{"detail":"starting"}})");
  EXPECT_EQ(serialize_agent_status(AgentStatus::error("bad \"x\"\n")), R"({"Error":{"detail":"bad \"x\"\n"}})");
  // As with entries, the sink overload appends after the existing "[".
  std::string sink = "[";
  serialize_agent_status(AgentStatus::error("e"), sink);
  EXPECT_EQ(sink, R"([{"Error":{"detail":"e"}})");
}

}  // namespace
}  // namespace vorlind
