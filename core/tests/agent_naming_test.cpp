// Client naming, activity events and request descriptions.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/agent_records.h"
#include "agent/client_naming.h"

namespace vorlind {
namespace {

// UTF-8 bytes of the replacement character that the sanitiser puts in place of each removed
// character or invalid byte.
const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD
// UTF-8 bytes of the ellipsis that is appended when a text is cut.
const std::string kEllipsis = "\xE2\x80\xA6";  // U+2026

// Concatenates count copies of piece; used to build texts near the 240-character limit.
std::string repeat(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Controls, DEL, C1 codes, direction marks, line and paragraph separators, overrides and isolates
// each become one U+FFFD, while nearby code points such as ZWJ are kept. The limit counts
// characters, not bytes, so 240 two-byte characters still fit, and a longer text keeps 240
// characters plus an ellipsis. Trace: a bell plus 299 y is 300 characters, giving FFFD, 239 y and
// the ellipsis.
TEST(SanitizeDisplayText, ReplacesUnsafeCharactersAndCutsLongTexts) {
  const SanitizeCase cases[] = {
      {"empty", "", ""},
      {"plain", "ssh.exe", "ssh.exe"},
      {"nul and bell", std::string("a\0b\x07", 4), "a" + kFffd + "b" + kFffd},
      {"tab newline escape", "\t\n\x1b[31m", kFffd + kFffd + kFffd + "[31m"},
      {"delete and C1", "\x7f\xC2\x80\xC2\x9F\xC2\xA0", kFffd + kFffd + kFffd + "\xC2\xA0"},
      {"arabic letter mark", "\xD8\x9C", kFffd},
      {"lrm rlm", "\xE2\x80\x8E\xE2\x80\x8F", kFffd + kFffd},
      {"line separator, paragraph separator, RLO",
       "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAE", kFffd + kFffd + kFffd},
      {"isolates", "\xE2\x81\xA6\xE2\x81\xA9", kFffd + kFffd},
      {"zero width joiner and U+2065 stay", "\xE2\x80\x8D\xE2\x81\xA5", "\xE2\x80\x8D\xE2\x81\xA5"},
      {"U+2027 and U+202F stay", "\xE2\x80\xA7\xE2\x80\xAF", "\xE2\x80\xA7\xE2\x80\xAF"},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b", "a" + kFffd + "b"},
      {"exactly 240 characters", repeat("x", 240), repeat("x", 240)},
      {"240 two-byte characters", repeat("\xC3\xA9", 240), repeat("\xC3\xA9", 240)},
      {"241 characters", repeat("x", 241), repeat("x", 240) + kEllipsis},
      {"300 characters after a bell", "\x07" + repeat("y", 299), kFffd + repeat("y", 239) + kEllipsis},
      {"replacement counts as one", repeat("\x01", 241), repeat(kFffd, 240) + kEllipsis},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_display_text(c.input), c.expected) << c.name;
  }
}

TEST(ExecutableFileName, TakesTheLastRealPiece) {
  const struct {
    std::optional<std::string> path;
    std::string expected;
  } cases[] = {
      {std::nullopt, "unidentified executable"},
      {"", "unidentified executable"},
      {"   ", "unidentified executable"},
      {"\xE3\x80\x80\t", "unidentified executable"},  // ideographic space, tab
      {R"(C:\Program Files\Git\usr\bin\ssh.exe)", "ssh.exe"},
      {"/usr/bin/ssh", "ssh"},
      {"  /usr/bin/git  ", "git"},
      {"dir/", "dir"},
      {"a/b/./..//", "b"},
      {"/", "/"},
      {"..", ".."},
      {"/./../", "/./../"},
      {"tool", "tool"},
      {"/opt/bad\x1b" "name", "bad" + kFffd + "name"},
      {"/opt/\xFF\xFEtool", kFffd + kFffd + "tool"},  // not UTF-8
      {"/opt/" + repeat("n", 300), repeat("n", 240) + kEllipsis},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(executable_file_name(c.path), c.expected) << c.path.value_or("<absent>");
  }
}

// After a lower-case ".exe" suffix is removed, the name is compared case-insensitively with the
// list. An upper-case ".EXE" stays part of the name, so "SSH.EXE" does not match, and there is no
// trimming, so "bash " does not match either.
TEST(GenericIntermediary, KnowsExactlyTheListedNames) {
  const char* listed[] = {"sh",     "ssh",     "scp",     "zsh",     "ksh",     "csh",     "cmd",        "git",
                          "sshd",   "sftp",    "bash",    "fish",    "dash",    "tcsh",    "pwsh",       "tmux",
                          "node",   "init",    "login",   "screen",  "script",  "ssh-add", "conhost",    "wslhost",
                          "launchd", "systemd", "ssh-keygen", "powershell", "loginwindow"};
  // The count check fails if an entry is dropped from or added to this array.
  ASSERT_EQ(std::size(listed), 29u);
  for (std::string name : listed) {
    EXPECT_TRUE(is_generic_intermediary(name)) << name;
    EXPECT_TRUE(is_generic_intermediary(name + ".exe")) << name;
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(is_generic_intermediary(upper)) << upper;
    EXPECT_FALSE(is_generic_intermediary(upper + ".EXE")) << upper;  // suffix kept, so no match
  }
  const struct {
    std::string name;
    bool expected;
  } cases[] = {
      {"", false},       {".exe", false},     {"SSH.exe", true},   {"SSH.EXE", false}, {"ssh.exe.exe", false},
      {"ssh-agent", false}, {"sshfs", false}, {"python3", false},  {"vim", false},     {"bash ", false},
      {"Powershell.exe", true}, {"ss\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_generic_intermediary(c.name), c.expected) << c.name;
}

// Only the first ".app" in the path is considered. It counts when it ends a path piece, as in
// "Tool.app/" or at the end, and then the path up to it is returned. In "/a/b.apps/c.app/d" the
// first match is inside "b.apps", so the result is nullopt; matching is case-sensitive.
TEST(AppBundlePath, OnlyTheFirstDotAppCounts) {
  const struct {
    std::string path;
    std::optional<std::string> expected;
  } cases[] = {
      {"/Applications/Tool.app/Contents/MacOS/tool", "/Applications/Tool.app"},
      {R"(C:\x\Tool.app)", R"(C:\x\Tool.app)"},
      {R"(C:\x\Tool.app\bin)", R"(C:\x\Tool.app)"},
      {"/a/b.apps/c.app/d", std::nullopt},
      {"/a/b.APP/c", std::nullopt},
      {"/usr/bin/ssh", std::nullopt},
      {".app", ".app"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_bundle_path(c.path), c.expected) << c.path;
}

// Inside a bundle the name is the bundle's without ".app", unless that name is an intermediary.
// For "/x/.app/y" the bundle name would be empty, so the file name "y" is used. Otherwise the file
// name is shown unless it is an intermediary or blank; "SSH.EXE" is shown because its suffix
// blocks the match.
TEST(ClientDisplayName, HidesIntermediariesAndNamesBundles) {
  const struct {
    std::string path;
    std::optional<std::string> expected;
  } cases[] = {
      {R"(C:\Windows\System32\OpenSSH\ssh.exe)", std::nullopt},
      {R"(C:\Program Files\Git\cmd\git.exe)", std::nullopt},
      {R"(C:\Program Files\PowerShell\7\pwsh.exe)", std::nullopt},
      {"/usr/bin/bash", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"(C:\Tools\Editor.exe)", "Editor.exe"},
      {R"(C:\Tools\SSH.EXE)", "SSH.EXE"},
      {"/usr/bin/code", "code"},
      {"/Applications/Tool.app/Contents/MacOS/tool", "Tool"},
      {"/Applications/Console.app/Contents/MacOS/bash", std::nullopt},
      {"/Applications/ssh.app/Contents/MacOS/helper", std::nullopt},  // bundle name is an intermediary
      {"/x/.app/y", "y"},
      {"/Apps/Evil\xE2\x80\xAE" "gpj.app/x", "Evil" + kFffd + "gpj"},
      {"/opt/\xFF" "app", kFffd + "app"},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(client_display_name(c.path), c.expected) << c.path;
}

// Uses the requester's path when there is one and the executable's path otherwise, cut back to an
// app bundle when it contains one and sanitised like any display text.
TEST(ClientDisplayPath, PrefersRequesterAndCutsToBundle) {
  const struct {
    ClientIdentity client;
    std::optional<std::string> expected;
  } cases[] = {
      {{std::nullopt, std::nullopt, 7}, std::nullopt},
      {{"/usr/bin/ssh", std::nullopt, 7}, "/usr/bin/ssh"},
      {{"/usr/bin/ssh", "/usr/bin/code", 7}, "/usr/bin/code"},
      {{"/usr/bin/ssh", "/Applications/Tool.app/Contents/MacOS/tool", 7}, "/Applications/Tool.app"},
      {{"/tmp/a\nb", std::nullopt, 7}, "/tmp/a" + kFffd + "b"},
      {{"/tmp/\xC0\xAF", std::nullopt, 7}, "/tmp/" + kFffd + kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(client_display_path(c.client), c.expected);
}

// Field order is kind, key id, key name, client name, client path, pid, executable and result. The
// client name comes from the requester's path, and pid 0 gives no pid at all.
TEST(NewActivityEvent, FillsEveryField) {
  ClientIdentity client{"/usr/bin/ssh", "/usr/bin/code", 4242};
  ActivityEvent event = new_activity_event("sign", client, "requested", "vorlind-0011", "laptop");
  EXPECT_EQ(event, (ActivityEvent{"sign", "vorlind-0011", "laptop", "code", "/usr/bin/code", 4242u,
                                  "/usr/bin/ssh", "requested"}));

  // An intermediary requester falls back to the executable's own name.
  ClientIdentity through_shell{"/usr/bin/ssh", "/usr/bin/bash", 1};
  // The requester bash is an intermediary, so the name falls back to the executable's file name,
  // "ssh".
  EXPECT_EQ(new_activity_event("list", through_shell, "ok", std::nullopt, std::nullopt).client, "ssh");

  ClientIdentity nobody{std::nullopt, std::nullopt, 0};
  ActivityEvent bare = new_activity_event("list", nobody, "ok", std::nullopt, std::nullopt);
  EXPECT_EQ(bare, (ActivityEvent{"list", std::nullopt, std::nullopt, "unidentified executable", std::nullopt,
                                 std::nullopt, std::nullopt, "ok"}));

  // Escape and bell bytes are replaced in both the stored executable path and the derived client
  // name.
  ClientIdentity hostile{"/tmp/x\x1b]0;pwned\x07", std::nullopt, 9};
  ActivityEvent cleaned = new_activity_event("list", hostile, "ok", std::nullopt, std::nullopt);
  EXPECT_EQ(cleaned.client_executable, "/tmp/x" + kFffd + "]0;pwned" + kFffd);
  EXPECT_EQ(cleaned.client, "x" + kFffd + "]0;pwned" + kFffd);
}

// Each kind gets one line: user authentication shows user, service and session, plus the verified
// host key once a destination is set; SSHSIG shows its namespace if present. User, service and
// namespace are sanitised before they are quoted.
TEST(DescribeSignRequest, OneLinePerKind) {
  using UA = SignDataInfo::UserAuth;
  const struct {
    SignDataInfo request;
    std::string expected;
  } cases[] = {
      {{UA{"git", "ssh-connection", "publickey", "0123456789ab", std::nullopt}},
       R"(SSH authentication for user "git" (ssh-connection, session 0123456789ab))"},
      {{UA{"git", "ssh-connection", "publickey", "0123456789ab", "SHA256:abc (forwarded)"}},
       R"(SSH authentication for user "git" (ssh-connection, session 0123456789ab), verified host key SHA256:abc (forwarded))"},
      {{UA{"ro\x1bot", "svc\n", "m", "aaaaaaaaaaaa", std::nullopt}},
       "SSH authentication for user \"ro" + kFffd + "ot\" (svc" + kFffd + ", session aaaaaaaaaaaa)"},
      {{SignDataInfo::SshSig{std::nullopt}}, "SSH file/data signature"},
      {{SignDataInfo::SshSig{"git"}}, R"(SSH file/data signature in namespace "git")"},
      {{SignDataInfo::SshSig{"a\tb"}}, "SSH file/data signature in namespace \"a" + kFffd + "b\""},
      {{SignDataInfo::Unrecognized{}}, "unrecognized data (destination cannot be verified)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_sign_request(c.request), c.expected);
}

}  // namespace
}  // namespace vorlind
