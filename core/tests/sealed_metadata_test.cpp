// Formats of "keys.json" and its marker: byte layout, strict readers, the
// signed manifest and the anchor digest.
#include "store/sealed_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorlind {
namespace {

// Copies the characters of text one for one into bytes. No terminating zero is added, so
// bytes("ab") has exactly two elements.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Builds a record that uses every optional field, so the writer's output in kExpectedSealed covers
// the whole key layout.
KeyMeta sample_key() {
  KeyMeta key;
  key.id = "vorlind-0123456789abcdef0123456789abcdef";
  key.name = "laptop \"work\" \\ é\t\x01";
  key.algorithm = "ecdsa-sha2-nistp256";
  key.public_blob = bytes("blob");  // "YmxvYg=="
  key.created_at = UtcTimestamp{1700000000, 123000000};
  key.require_hello = true;
  key.require_pin = true;
  PinKdfConfig kdf;
  // Each salt byte equals its own index, so the expected base64 text can be written by hand.
  for (std::size_t i = 0; i < kdf.salt.size(); ++i) kdf.salt[i] = static_cast<std::uint8_t>(i);
  key.pin_kdf = kdf;
  // The hosts are given out of order, and kExpectedSealed keeps b before a. The writer keeps them
  // as given, while the manifest tests show manifest_payload sorting them.
  key.hosts = {"b.example", "a.example"};
  key.destination_mode = DestinationMode::Strict;
  key.pinned_host_keys = {"SHA256:abc"};
  return key;
}

// This record leaves pin_kdf, hosts, destination_mode and pinned_host_keys at their defaults. The
// expected text shows these as null, two empty arrays and "advisory".
KeyMeta legacy_key() {
  KeyMeta key;
  key.id = "vorlind-ffffffffffffffffffffffffffffffff";
  key.name = "old";
  key.algorithm = "ssh-rsa";
  key.public_blob = bytes("ab");  // "YWI="
  // A zero timestamp has no nanoseconds, and the expected text writes it with no fractional part.
  key.created_at = UtcTimestamp{0, 0};
  key.require_hello = false;
  key.require_pin = false;
  return key;
}

// The anchor value is what anchor_digest returns for empty input (checked in AnchorDigest).
SealedMetadata sample_metadata() {
  SealedMetadata metadata;
  metadata.backend = "windows-tpm";
  metadata.anchor_sha256 = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  metadata.migration = PolicyMigration::Confirmed;
  // This is the largest u64, so the writer must print all 20 digits. The refusal cases show that
  // one more is rejected.
  metadata.epoch = 18446744073709551615ull;
  metadata.keys = {sample_key(), legacy_key()};
  metadata.signature = "c2ln";
  return metadata;
}

// Written out by hand from the layout rules, not by the writer.
constexpr std::string_view kExpectedSealed =
    "{\n"
    "  \"format\": 3,\n"
    "  \"sign_format\": 1,\n"
    "  \"backend\": \"windows-tpm\",\n"
    "  \"anchor_sha256\": \"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\",\n"
    "  \"migration\": \"confirmed\",\n"
    "  \"epoch\": 18446744073709551615,\n"
    "  \"keys\": [\n"
    "    {\n"
    "      \"id\": \"vorlind-0123456789abcdef0123456789abcdef\",\n"
    "      \"name\": \"laptop \\\"work\\\" \\\\ \xc3\xa9\\t\\u0001\",\n"
    "      \"algorithm\": \"ecdsa-sha2-nistp256\",\n"
    "      \"public_blob\": \"YmxvYg==\",\n"
    "      \"created_at\": \"2023-11-14T22:13:20.123Z\",\n"
    "      \"require_hello\": true,\n"
    "      \"require_pin\": true,\n"
    "      \"pin_kdf\": {\n"
    "        \"version\": 1,\n"
    "        \"salt\": \"AAECAwQFBgcICQoLDA0ODw==\"\n"
    "      },\n"
    "      \"hosts\": [\n"
    "        \"b.example\",\n"
    "        \"a.example\"\n"
    "      ],\n"
    "      \"destination_mode\": \"strict\",\n"
    "      \"pinned_host_keys\": [\n"
    "        \"SHA256:abc\"\n"
    "      ]\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"vorlind-ffffffffffffffffffffffffffffffff\",\n"
    "      \"name\": \"old\",\n"
    "      \"algorithm\": \"ssh-rsa\",\n"
    "      \"public_blob\": \"YWI=\",\n"
    "      \"created_at\": \"1970-01-01T00:00:00Z\",\n"
    "      \"require_hello\": false,\n"
    "      \"require_pin\": false,\n"
    "      \"pin_kdf\": null,\n"
    "      \"hosts\": [],\n"
    "      \"destination_mode\": \"advisory\",\n"
    "      \"pinned_host_keys\": []\n"
    "    }\n"
    "  ],\n"
    "  \"signature\": \"c2ln\"\n"
    "}";

// The whole text is compared, so any change to indentation, member order, escaping or the final
// brace (which has no newline after it) makes this fail.
TEST(SealedMetadataFormat, WriterMatchesTheLayoutByteForByte) {
  auto written = serialize_sealed_metadata(sample_metadata());
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(*written, kExpectedSealed);

  // With no keys, the list is written as "keys": [] on one line rather than opened across lines.
  SealedMetadata empty = sample_metadata();
  empty.keys.clear();
  empty.epoch = 0;
  empty.migration = PolicyMigration::Pending;
  auto empty_written = serialize_sealed_metadata(empty);
  ASSERT_TRUE(empty_written.ok());
  EXPECT_NE(empty_written->find("\n  \"migration\": \"pending\",\n  \"epoch\": 0,\n  \"keys\": [],\n"), std::string::npos);

  // The marker is written in the same indented style and ends with "}" and no newline.
  auto marker = serialize_enrollment_marker({"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", "windows-tpm", 1});
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(*marker,
            "{\n  \"anchor_sha256\": \"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU\",\n"
            "  \"backend\": \"windows-tpm\",\n  \"format\": 1\n}");
}

// Text that is not valid UTF-8 is refused with a non-empty message rather than escaped or
// replaced.
TEST(SealedMetadataFormat, WriterRefusesTextThatIsNotUtf8) {
  SealedMetadata metadata = sample_metadata();
  metadata.keys[0].name = "\xff";
  auto written = serialize_sealed_metadata(metadata);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
}

TEST(SealedMetadataFormat, ReadersRoundTripAndAcceptAnyLayout) {
  // Reading the hand-written layout must give back exactly the values it was written from, which
  // proves the escapes decode correctly.
  auto parsed = parse_sealed_metadata(kExpectedSealed);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, sample_metadata());

  // Reordered, on one line, with unknown members (duplicates inside them are
  // not ours to judge) and trailing white space.
  const std::string one_line =
      " {\"signature\":\"c2ln\",\"extra\":{\"a\":1,\"a\":[[]]},\"keys\":[],\"epoch\":7,\"migration\":\"pending\","
      "\"anchor_sha256\":\"x\",\"backend\":\"b\",\"sign_format\":1,\"format\":4} \r\n\t";
  parsed = parse_sealed_metadata(one_line);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The reader accepts a format value other than the 3 the writer emits.
  EXPECT_EQ(parsed->format, 4);
  EXPECT_EQ(parsed->epoch, 7u);
  EXPECT_TRUE(parsed->keys.empty());

  // The reader takes the marker's members in any order, not just the order the writer uses.
  auto marker = parse_enrollment_marker("{\"format\":1,\"backend\":\"windows-tpm\",\"anchor_sha256\":\"d\"}");
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(*marker, (EnrollmentMarker{"d", "windows-tpm", 1}));
}

TEST(SealedMetadataFormat, KeyMetaDefaults) {
  // The legacy form is a bare array of key records, and leading white space is allowed. Each
  // record here gives only the fields up to require_hello.
  auto keys = parse_legacy_metadata(
      "\n  [{\"id\":\"i\",\"name\":\"n\",\"algorithm\":\"a\",\"public_blob\":\"YWI=\","
      "\"created_at\":\"2024-01-02T03:04:05+02:00\",\"require_hello\":true}]");
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_EQ(keys->size(), 1u);
  const KeyMeta& key = keys->front();
  EXPECT_FALSE(key.require_pin);
  EXPECT_FALSE(key.pin_kdf.has_value());
  EXPECT_TRUE(key.hosts.empty());
  EXPECT_EQ(key.destination_mode, DestinationMode::Advisory);
  EXPECT_TRUE(key.pinned_host_keys.empty());
  // An offset time is converted to UTC: 03:04:05 at +02:00 becomes 01:04:05Z.
  EXPECT_EQ(key.created_at, *parse_rfc3339("2024-01-02T01:04:05Z"));
}

// One refusal case: a label for failure messages, the input text, and a substring the error must
// contain.
struct BadInput {
  std::string name;
  std::string text;
  std::string error_part;
};

// Replaces the first occurrence of replace in the expected sealed text. A pattern that is absent
// is reported as a test failure.
std::string sealed_with(std::string_view replace, std::string_view with) {
  std::string text(kExpectedSealed);
  auto at = text.find(replace);
  EXPECT_NE(at, std::string::npos) << replace;
  text.replace(at, replace.size(), with);
  return text;
}

TEST(SealedMetadataFormat, SealedReaderRefusals) {
  const std::vector<BadInput> cases = {
      {"duplicate epoch", sealed_with("\"epoch\": 18446744073709551615,", "\"epoch\": 1, \"epoch\": 2,"),
       "duplicate field `epoch`"},
      {"duplicate key field", sealed_with("\"name\": \"old\",", "\"name\": \"old\", \"name\": \"x\","),
       "duplicate field `name`"},
      {"missing signature", sealed_with(",\n  \"signature\": \"c2ln\"", ""), "missing field `signature`"},
      {"missing require_hello", sealed_with("\"require_hello\": false,", ""), "missing field `require_hello`"},
      {"format 256", sealed_with("\"format\": 3", "\"format\": 256"), "expected u8"},
      {"negative format", sealed_with("\"format\": 3", "\"format\": -1"), "expected u8"},
      {"fractional format", sealed_with("\"format\": 3", "\"format\": 3.0"), "expected u8"},
      {"epoch too large", sealed_with("18446744073709551615", "18446744073709551616"), "expected u64"},
      {"negative epoch", sealed_with("18446744073709551615", "-1"), "expected u64"},
      {"bad migration", sealed_with("\"confirmed\"", "\"Confirmed\""), "`pending` or `confirmed`"},
      {"bad destination", sealed_with("\"strict\"", "\"STRICT\""), "`advisory` or `strict`"},
      {"unpadded blob", sealed_with("\"YWI=\"", "\"YWI\""), "at line 34"},
      {"bad created_at", sealed_with("1970-01-01T00:00:00Z", "1970-01-01 00:00:00"),
       "an RFC 3339 formatted date and time string"},
      {"pin_kdf of wrong type", sealed_with("\"pin_kdf\": null", "\"pin_kdf\": 1"), "struct PinKdfConfig"},
      {"keys not a list",
       "{\"format\":3,\"sign_format\":1,\"backend\":\"b\",\"anchor_sha256\":\"d\",\"migration\":\"pending\","
       "\"epoch\":1,\"keys\":{},\"signature\":\"\"}",
       "invalid type: map, expected a sequence"},
      {"top level list", "[]", "struct SealedMetadata"},
      {"trailing characters", std::string(kExpectedSealed) + "\n{}", "expected end of input at line 46"},
      {"empty text", "", "line 1"},
      {"only white space", "  \n ", "line 2"},
      {"invalid utf-8", sealed_with("\"old\"", "\"\xff\""), "UTF-8"},
      {"byte order mark", "\xEF\xBB\xBF" + std::string(kExpectedSealed), "byte order mark at line 1 column 1"},
      {"too deep", "{\"extra\":" + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded"},
  };
  // Every case must fail. Beyond its own substring, every error must also carry a " at line "
  // location.
  for (const auto& c : cases) {
    auto parsed = parse_sealed_metadata(c.text);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.name << ": " << parsed.error();
    EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << c.name << ": " << parsed.error();
  }
  // 128 levels in all are allowed.
  auto deep = parse_sealed_metadata("{\"extra\":" + std::string(127, '[') + std::string(127, ']') + "}");
  // "extra" opens one object level and the 127 arrays make 128 in all. Parsing therefore gets past
  // the nesting and fails only on the missing required fields. With 128 arrays, the total of 129
  // levels trips the recursion limit instead.
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("missing field"), std::string::npos) << deep.error();
}

TEST(SealedMetadataFormat, LegacyAndMarkerRefusals) {
  // This is the smallest legacy record that reads; the fields it leaves out take their defaults.
  const std::string legacy =
      "[{\"id\":\"i\",\"name\":\"n\",\"algorithm\":\"a\",\"public_blob\":\"YWI=\","
      "\"created_at\":\"2024-01-02T03:04:05Z\",\"require_hello\":true}]";
  EXPECT_TRUE(parse_legacy_metadata(legacy).ok());
  auto trailing = parse_legacy_metadata(legacy + "\n[]");
  ASSERT_FALSE(trailing.ok());
  EXPECT_NE(trailing.error().find("line 2"), std::string::npos) << trailing.error();
  auto object = parse_legacy_metadata("{}");
  ASSERT_FALSE(object.ok());
  EXPECT_NE(object.error().find("expected a sequence"), std::string::npos) << object.error();
  auto element = parse_legacy_metadata("[1]");
  ASSERT_FALSE(element.ok());
  EXPECT_NE(element.error().find("struct KeyMeta"), std::string::npos) << element.error();

  // Each is refused: empty or blank text, an array, a missing format, a format of 256 that does
  // not fit in a u8, and a repeated format.
  for (std::string_view bad : {"", " ", "[]", "{\"anchor_sha256\":\"d\",\"backend\":\"b\"}",
                               "{\"anchor_sha256\":\"d\",\"backend\":\"b\",\"format\":256}",
                               "{\"anchor_sha256\":\"d\",\"backend\":\"b\",\"format\":1,\"format\":1}"}) {
    auto marker = parse_enrollment_marker(bad);
    EXPECT_FALSE(marker.ok()) << bad;
  }
  // A top-level array is refused with a message naming the struct that was expected.
  auto marker = parse_enrollment_marker("[]");
  ASSERT_FALSE(marker.ok());
  EXPECT_NE(marker.error().find("struct EnrollmentMarker"), std::string::npos) << marker.error();
}

// The manifest built by hand for one small key.
std::vector<std::uint8_t> expected_manifest_for_one_key() {
  // Integers are big-endian u32s. Strings, the epoch and timestamp seconds are u32
  // length-prefixed. Flags, the migration, the mode and the two leading numbers are single bytes.
  std::vector<std::uint8_t> out;
  // The most significant byte comes first, so 5 becomes 00 00 00 05.
  auto u32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  auto str = [&](std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  // The tag includes its trailing zero byte, so it is prefixed with a length of 27.
  str(std::string_view("vorlind-policy-manifest-v1\0", 27));
  // The fixed bytes 3 and 1 come before the backend, and manifest_payload takes no argument for
  // them.
  out.push_back(3);
  out.push_back(1);
  str("windows-tpm");
  str("digest");
  out.push_back(0);  // pending
  // The epoch is a length-8 string holding the big-endian u64, here 5.
  str(std::string_view("\0\0\0\0\0\0\0\x05", 8));
  u32(1);
  str("id1");
  str("name");
  str("alg");
  str("ab");
  // Seconds is a signed 64-bit value, so -1 is eight 0xff bytes. The nanoseconds follow as a bare
  // u32.
  str(std::string_view("\xff\xff\xff\xff\xff\xff\xff\xff", 8));  // one second before the epoch
  u32(5);
  out.push_back(1);  // require_hello
  out.push_back(0);  // require_pin
  out.push_back(0);  // no pin_kdf
  // The hosts were given as {"b", "a", "b"}. The manifest holds them sorted with the duplicate
  // dropped: a count of 2, then "a" and "b".
  u32(2);
  str("a");
  str("b");
  out.push_back(0);  // advisory
  // The count of pinned host keys is zero, with nothing following it.
  u32(0);
  return out;
}

TEST(Manifest, MatchesTheFieldTable) {
  KeyMeta key;
  key.id = "id1";
  key.name = "name";
  key.algorithm = "alg";
  key.public_blob = bytes("ab");
  // A negative seconds value checks that seconds are encoded as a signed two's-complement u64.
  key.created_at = UtcTimestamp{-1, 5};
  key.require_hello = true;
  key.require_pin = false;
  key.hosts = {"b", "a", "b"};
  EXPECT_EQ(manifest_payload("windows-tpm", "digest", PolicyMigration::Pending, 5, {key}),
            expected_manifest_for_one_key());

  // With no keys, the payload ends with the key count: four zero bytes.
  auto empty = manifest_payload("windows-tpm", "digest", PolicyMigration::Confirmed, 0, {});
  ASSERT_GE(empty.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(empty.end() - 4, empty.end()), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(Manifest, DependsOnlyOnTheValues) {
  // The base payload; each change below must alter it, and each reordering must not.
  const std::vector<KeyMeta> keys = {sample_key(), legacy_key()};
  const auto base = manifest_payload("windows-tpm", "d", PolicyMigration::Confirmed, 9, keys);

  std::vector<KeyMeta> reordered = {keys[1], keys[0]};
  // After the swap, index 1 holds sample_key. Its hosts are given in another order and with a
  // duplicate, yet the payload must not change.
  reordered[1].hosts = {"a.example", "b.example", "a.example"};
  EXPECT_EQ(manifest_payload("windows-tpm", "d", PolicyMigration::Confirmed, 9, reordered), base);
  EXPECT_EQ(reordered[0].id, keys[1].id);  // the caller's list is untouched

  // Copies the keys, applies one change and returns the new payload. The changes made through this
  // helper never touch the shared list.
  auto changed = [&](auto mutate) {
    std::vector<KeyMeta> copy = keys;
    mutate(copy);
    return manifest_payload("windows-tpm", "d", PolicyMigration::Confirmed, 9, copy);
  };
  EXPECT_NE(changed([](auto& k) { k[0].name += "x"; }), base);
  EXPECT_NE(changed([](auto& k) { k[0].created_at.nanos += 1; }), base);
  EXPECT_NE(changed([](auto& k) { k[0].pinned_host_keys.push_back("SHA256:z"); }), base);
  EXPECT_NE(changed([](auto& k) { k[1].destination_mode = DestinationMode::Strict; }), base);
  // Index 0 is sample_key, which has a pin_kdf, so dereferencing it is valid here.
  EXPECT_NE(changed([](auto& k) { k[0].pin_kdf->salt[0] ^= 1; }), base);
  EXPECT_NE(manifest_payload("windows-tpm", "d", PolicyMigration::Pending, 9, keys), base);
  EXPECT_NE(manifest_payload("windows-tpm", "d", PolicyMigration::Confirmed, 10, keys), base);

  // Ids sort as unsigned bytes: "\xc3..." after "z".
  std::vector<KeyMeta> ids(2, legacy_key());
  // The first byte 0xC3 is above 'z' (0x7A) as unsigned but negative as a signed char, so sorting
  // by signed char would put this id first.
  ids[0].id = "\xc3\xa9";
  ids[1].id = "z";
  std::vector<KeyMeta> swapped = {ids[1], ids[0]};
  EXPECT_EQ(manifest_payload("b", "d", PolicyMigration::Pending, 1, ids),
            manifest_payload("b", "d", PolicyMigration::Pending, 1, swapped));
}

TEST(AnchorDigest, IsUnpaddedBase64OfSha256) {
  // A SHA-256 digest is 32 bytes, which is 43 base64 characters once the "=" padding is dropped.
  EXPECT_EQ(anchor_digest({}), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(anchor_digest(bytes("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
}

// A salt is kept as read: its size is judged per key when a PIN is derived,
// so one odd record does not make the whole list unreadable.
TEST(SealedMetadataFormat, SaltOfAnySizeIsKeptAsRead) {
  // "AAEC" decodes to three bytes, 0, 1 and 2, which is shorter than the salt the writer filled.
  auto parsed = parse_sealed_metadata(sealed_with("AAECAwQFBgcICQoLDA0ODw==", "AAEC"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_TRUE(parsed->keys.front().pin_kdf);
  EXPECT_EQ(parsed->keys.front().pin_kdf->salt, (std::vector<std::uint8_t>{0, 1, 2}));
}

// The marker and the legacy list refuse a byte-order mark as the sealed form does.
TEST(SealedMetadataFormat, ByteOrderMarkIsMalformedInEveryFile) {
  // Both readers must give this exact message, so their errors match the sealed reader's wording.
  const std::string bom = "\xEF\xBB\xBF";
  auto marker = parse_enrollment_marker(bom + "{\"format\":1,\"backend\":\"b\",\"anchor_sha256\":\"d\"}");
  ASSERT_FALSE(marker.ok());
  EXPECT_EQ(marker.error(), "unexpected byte order mark at line 1 column 1");
  auto legacy = parse_legacy_metadata(bom + "[]");
  ASSERT_FALSE(legacy.ok());
  EXPECT_EQ(legacy.error(), "unexpected byte order mark at line 1 column 1");
}

// Three records as the writer lays them out, and where each one stands in the
// text (from its "{" to just after its "}").
struct WrittenRecords {
  // The writer's complete output, either the sealed object or just its keys array.
  std::string text;
  // The records in the order they were written, which salvage must return in the same order.
  std::vector<KeyMeta> keys;
  // Half-open byte ranges per record: from its "{" up to just past its "}".
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// Makes three distinct records and lays them out with the sealed writer. The legacy text is cut
// from the first "[" (the keys array) to the last "]".
WrittenRecords three_records(bool legacy) {
  WrittenRecords out;
  for (int n = 0; n < 3; ++n) {
    KeyMeta key = sample_key();
    // The sample id ends in 'f', so replacing its last character with 0, 1 or 2 makes all three
    // ids differ.
    key.id.back() = static_cast<char>('0' + n);
    key.name = "key " + std::to_string(n);
    key.created_at.seconds += n;
    key.pin_kdf->salt[0] = static_cast<std::uint8_t>(n);
    out.keys.push_back(key);
  }
  SealedMetadata metadata = sample_metadata();
  metadata.keys = out.keys;
  // The writer's result is dereferenced directly; these records contain only valid UTF-8.
  std::string sealed = *serialize_sealed_metadata(metadata);
  // The legacy form is the same records in a bare array.
  out.text = legacy ? sealed.substr(sealed.find('[')) : sealed;
  if (legacy) out.text = out.text.substr(0, out.text.rfind(']') + 1);
  // Record openers are the only "{" lines indented four spaces. pin_kdf's "{" follows a member
  // name on a deeper line, so it does not match.
  for (std::size_t at = 0; (at = out.text.find("\n    {", at)) != std::string::npos; ++at) {
    // Adding 6 skips the newline, four spaces and the "}" itself, leaving end just past the brace.
    const std::size_t end = out.text.find("\n    }", at) + 6;
    // Adding 5 skips the newline and four spaces to reach the record's "{".
    out.spans.emplace_back(at + 5, end);
  }
  EXPECT_EQ(out.spans.size(), 3u);
  return out;
}

// A damaged file still yields every record that reads whole: cut anywhere,
// the records that end before the cut; one byte damaged anywhere, at least
// every record the damage does not touch.
TEST(SalvageKeyRecords, KeepsEveryRecordTheDamageLeftWhole) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy list" : "sealed");
    const WrittenRecords file = three_records(legacy);
    // An undamaged file gives every record, in order.
    EXPECT_EQ(salvage_key_records(file.text), file.keys);

    // For every prefix length, salvage must return exactly the records whose closing "}" lies
    // inside the prefix. A record cut even one byte short is dropped, not returned partly filled.
    for (std::size_t cut = 0; cut < file.text.size(); ++cut) {
      std::vector<KeyMeta> whole;
      for (std::size_t i = 0; i < file.keys.size(); ++i) {
        if (file.spans[i].second <= cut) whole.push_back(file.keys[i]);
      }
      ASSERT_EQ(salvage_key_records(file.text.substr(0, cut)), whole) << "cut at " << cut;
    }

    // Every single-bit flip of every byte, eight per byte.
    for (std::size_t at = 0; at < file.text.size(); ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string damaged = file.text;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
        const std::vector<KeyMeta> salvaged = salvage_key_records(damaged);
        ASSERT_LE(salvaged.size(), file.keys.size()) << "byte " << at << " bit " << bit;
        std::size_t found = 0;
        for (std::size_t i = 0; i < file.keys.size(); ++i) {
          // The flipped byte lies inside this record's braces.
          const bool touched = file.spans[i].first <= at && at < file.spans[i].second;
          const bool kept = std::find(salvaged.begin(), salvaged.end(), file.keys[i]) != salvaged.end();
          // A record the damage did not touch must survive whole, whatever happened to its
          // neighbours.
          if (!touched) ASSERT_TRUE(kept) << "record " << i << ", byte " << at << " bit " << bit;
          found += kept ? 1 : 0;
        }
        // Apart from the records it kept, at most the damaged one, changed.
        ASSERT_LE(salvaged.size() - found, 1u) << "byte " << at << " bit " << bit;
      }
    }
  }
}

// Whatever surrounds a record (garbage, a string holding braces, other
// objects) is never taken for one, and never hides it.
TEST(SalvageKeyRecords, FindsOnlyKeyRecords) {
  // Uses the legacy layout and copies the first record's exact text to embed in each case.
  const WrittenRecords file = three_records(true);
  const std::string record = file.text.substr(file.spans[0].first, file.spans[0].second - file.spans[0].first);
  const KeyMeta& key = file.keys[0];
  // The pin_kdf-shaped object is not a key. An unfinished {"id": before a record must not hide it.
  // Braces inside a string value are not structure. Records nested inside other objects or arrays
  // are still found.
  const std::vector<std::pair<std::string, std::vector<KeyMeta>>> cases = {
      {"", {}},
      {"{{{{{{{{{{", {}},
      {"{\"version\": 1, \"salt\": \"AAEC\"}", {}},
      {"garbage " + record + " garbage {\"id\": " + record, {key, key}},
      {"{\"name\": \"{\\\"id\\\": 1}\", \"x\": " + record + "}", {key}},
      {"{\"x\": {\"y\": {\"z\": [" + record + "]}}}", {key}},
      {record + record, {key, key}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    // Besides the count, the records and their order must match exactly.
    EXPECT_EQ(salvage_key_records(text), expected);
  }
}

}  // namespace
}  // namespace vorlind
