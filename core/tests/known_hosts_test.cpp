// The known_hosts reader against files written by OpenSSH itself: keys from
// ssh-keygen, a real sshd scanned with ssh-keyscan, hashing by ssh-keygen -H,
// and fingerprints compared with ssh-keygen -lf.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "agent/known_hosts.h"
#include "tests/support/temp_dir.h"
#include "util/base64.h"

extern char** environ;

namespace vorlind {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using Fingerprints = std::vector<std::string>;

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command of the test's own making; returns its stdout.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The "SHA256:…" fingerprints that ssh-keygen -lf reports for the Ed25519 and
// ECDSA P-256 keys of a known_hosts file, sorted and unique.
Fingerprints keygen_fingerprints(const fs::path& file) {
  std::istringstream lines(run("ssh-keygen -lf " + quote(file)));
  std::set<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string bits, fingerprint, word, type;
    fields >> bits >> fingerprint;
    while (fields >> word) type = word;
    if (type == "(ED25519)" || (type == "(ECDSA)" && bits == "256")) found.insert(fingerprint);
  }
  return {found.begin(), found.end()};
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class KnownHostsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const fs::path d = dir_->path();
    for (const char* spec : {"ed25519", "ecdsa -b 256", "ecdsa -b 384", "rsa -b 2048"}) {
      std::string name = spec;
      name = "host_" + name.substr(0, name.find(' ')) + (name.find("384") != std::string::npos ? "384" : "");
      run("ssh-keygen -q -N '' -t " + std::string(spec) + " -f " + quote(d / name));
    }
  }

  static void TearDownTestSuite() {
    if (sshd_pid_ > 0) {
      ::kill(sshd_pid_, SIGTERM);
      ::waitpid(sshd_pid_, nullptr, 0);
    }
    delete dir_;
  }

  static void start_sshd() {
    const fs::path d = dir_->path();
    port_ = free_loopback_port();
    std::ostringstream config;
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
           << "HostKey " << (d / "host_ed25519").string() << "\n"
           << "HostKey " << (d / "host_ecdsa").string() << "\n"
           << "HostKey " << (d / "host_rsa").string() << "\n"
           << "UsePAM no\nStrictModes no\nPidFile none\nAuthorizedKeysFile none\n";
    write_file(d / "sshd_config", config.str());
    fs::create_directories("/run/sshd");  // sshd's privilege-separation folder

    const std::string config_path = (d / "sshd_config").string();
    const std::string log_path = (d / "sshd.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", config_path.c_str(), nullptr};
    ::posix_spawn(&sshd_pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
  }

  // ssh-keyscan's lines for the test sshd (retried while it starts).
  static std::string scan() {
    if (sshd_pid_ <= 0) start_sshd();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string lines;
      if (FILE* pipe = ::popen(("ssh-keyscan -T 2 -p " + std::to_string(port_) + " 127.0.0.1 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) lines.append(buffer, n);
        ::pclose(pipe);
      }
      if (lines.find("ssh-ed25519") != std::string::npos && lines.find("ecdsa-sha2-nistp256") != std::string::npos &&
          lines.find("ssh-rsa") != std::string::npos) {
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "ssh-keyscan got no keys; sshd log:\n" << read_file(dir_->path() / "sshd.log");
    return {};
  }

  // A copy of the file hashed by ssh-keygen -H.
  static fs::path hashed_copy(const fs::path& plain, const std::string& name) {
    const fs::path hashed = dir_->path() / name;
    fs::copy_file(plain, hashed, fs::copy_options::overwrite_existing);
    run("ssh-keygen -H -f " + quote(hashed) + " >/dev/null 2>&1");
    return hashed;
  }

  static std::string pub(const std::string& name) { return first_line(read_file(dir_->path() / (name + ".pub"))); }
  // "type base64" of a public key file, without its comment.
  static std::string key_fields(const std::string& name) {
    std::istringstream in(pub(name));
    std::string type, blob;
    in >> type >> blob;
    return type + " " + blob;
  }
  static Fingerprints keygen_fingerprint_of(const std::string& name) {
    const fs::path file = dir_->path() / ("single_" + name);
    write_file(file, "h " + key_fields(name) + "\n");
    return keygen_fingerprints(file);
  }

  fs::path file(const std::string& text) {
    const fs::path p = dir_->path() / ("case_" + std::to_string(++counter_));
    write_file(p, text);
    return p;
  }

  Fingerprints parse(const fs::path& path, std::vector<std::string> hosts) {
    auto result = parse_known_hosts(path, hosts);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Fingerprints{};
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline pid_t sshd_pid_ = -1;
  static inline int port_ = 0;
  static inline int counter_ = 0;
};

TEST_F(KnownHostsTest, ScannedServerPlainAndHashedMatchesSshKeygen) {
  const fs::path plain = dir_->path() / "scanned";
  write_file(plain, scan());
  const Fingerprints expected = keygen_fingerprints(plain);
  ASSERT_EQ(expected.size(), 2u);  // Ed25519 and ECDSA P-256; the RSA key does not count
  const std::string host = "[127.0.0.1]:" + std::to_string(port_);

  EXPECT_EQ(parse(plain, {host}), expected);
  EXPECT_EQ(parse(plain, {"127.0.0.1"}), Fingerprints{});

  const fs::path hashed = hashed_copy(plain, "scanned_hashed");
  ASSERT_NE(read_file(hashed).find("|1|"), std::string::npos);
  EXPECT_EQ(parse(hashed, {host}), expected);
  EXPECT_EQ(parse(hashed, {"other", host, "127.0.0.1"}), expected);
  EXPECT_EQ(parse(hashed, {"127.0.0.1"}), Fingerprints{});  // hashed over the bracketed host-and-port
}

// A server on another port is recorded as "[host]:port" (ssh-keyscan -p, as
// ssh -p does); those names are found for the bare host, so the user can be
// told why connecting again would not help. Hashed lines hide them.
TEST_F(KnownHostsTest, NamesWithAPortAreFoundForTheBareHost) {
  const fs::path scanned = dir_->path() / "scanned_for_ports";
  write_file(scanned, scan());
  const std::string host = "[127.0.0.1]:" + std::to_string(port_);
  const std::string key = key_fields("host_ed25519");
  struct Case {
    const char* name;
    fs::path path;
    std::vector<std::string> hosts;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"a scanned server", scanned, {"127.0.0.1"}, {host}},
      {"another host", scanned, {"127.0.0.2", "localhost"}, {}},
      {"the hashed copy", hashed_copy(scanned, "scanned_for_ports_hashed"), {"127.0.0.1"}, {}},
      {"each name once, in file order", file("[gw]:2222,gw,[gw]:2200 " + key + "\n[gw]:2200 " + key + "\n"),
       {"gw"}, {"[gw]:2222", "[gw]:2200"}},
      {"comments and lines without a key", file("#[gw]:2222 " + key + "\n[gw]:2201\n"), {"gw"}, {}},
      {"no file", dir_->path() / "absent", {"gw"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known_hosts_names_with_port(c.path, c.hosts), c.names);
  }
}

// Each host needs a line of its own that gives a key: the hosts no such line
// names are told apart from the others, so a strict key is never made for a
// host it could not sign for because another of its hosts has a key.
TEST_F(KnownHostsTest, HostsWithoutAKeyOfTheirOwnAreNamed) {
  const std::string ed = key_fields("host_ed25519");
  const std::string ec = key_fields("host_ecdsa");
  const fs::path hashed = hashed_copy(file("hashed.lan " + ec + "\n"), "unlisted_hashed");
  const fs::path mixed = file("a.lan,b.lan " + ed + "\n" + "rsa.lan " + key_fields("host_rsa") + "\n" +
                              "@revoked marked.lan " + ed + "\n" + "@cert-authority ca.lan " + ed + "\n" +
                              "broken.lan ssh-ed25519 !!!!\n" + "nokey.lan ssh-ed25519\n" + "*.lan " + ed + "\n" +
                              "[ported.lan]:2222 " + ed + "\n" + read_file(hashed));
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    std::vector<std::string> unlisted;
    std::size_t fingerprints;
  };
  const std::vector<Case> cases = {
      {"all listed, plain and hashed", {"a.lan", "b.lan", "hashed.lan"}, {}, 2},
      {"one listed, one not", {"a.lan", "c.lan"}, {"c.lan"}, 1},
      {"only unusable lines", {"rsa.lan", "marked.lan", "ca.lan", "broken.lan", "nokey.lan"},
       {"rsa.lan", "marked.lan", "ca.lan", "broken.lan", "nokey.lan"}, 0},
      {"a pattern is its own text", {"*.lan", "x.lan"}, {"x.lan"}, 1},
      {"a port is part of the name", {"ported.lan", "[ported.lan]:2222"}, {"ported.lan"}, 1},
      {"another case", {"A.lan", "HASHED.lan"}, {"A.lan", "HASHED.lan"}, 0},
      {"repeats once, in the order given", {"z.lan", "a.lan", "y.lan", "z.lan"}, {"z.lan", "y.lan"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = read_known_host_keys(mixed, c.hosts);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->unlisted_hosts, c.unlisted);
    EXPECT_EQ(found->fingerprints.size(), c.fingerprints);
    EXPECT_EQ(found->fingerprints, parse(mixed, c.hosts));
  }
  auto absent = read_known_host_keys(dir_->path() / "absent", {"a.lan", "b.lan"});
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->unlisted_hosts, (std::vector<std::string>{"a.lan", "b.lan"}));
  EXPECT_TRUE(absent->fingerprints.empty());
}

TEST_F(KnownHostsTest, PlainHostListMatchesExactPieces) {
  const fs::path plain = file("build1,10.0.0.5 " + pub("host_ed25519") + "\n");
  const Fingerprints expected = keygen_fingerprint_of("host_ed25519");
  for (const char* host : {"build1", "10.0.0.5"}) EXPECT_EQ(parse(plain, {host}), expected) << host;
  for (const char* host : {"Build1", "build1.lan", "build", "10.0.0", ""}) {
    EXPECT_EQ(parse(plain, {host}), Fingerprints{}) << host;
  }
  EXPECT_EQ(parse(plain, {}), Fingerprints{});

  // ssh-keygen -H writes one hashed line per name (port 22: the bare name).
  const fs::path hashed = hashed_copy(plain, "build1_hashed");
  for (const char* host : {"build1", "10.0.0.5"}) EXPECT_EQ(parse(hashed, {host}), expected) << host;
  for (const char* host : {"Build1", "build1.lan", "[build1]:22"}) {
    EXPECT_EQ(parse(hashed, {host}), Fingerprints{}) << host;
  }
}

TEST_F(KnownHostsTest, WildcardsAndNegationAreJustText) {
  const std::string key = key_fields("host_ed25519");
  const fs::path p = file("*.lan,!build?,,[gw]:2222 " + key + "\n");
  const Fingerprints expected = keygen_fingerprint_of("host_ed25519");
  for (const char* host : {"*.lan", "!build?", "[gw]:2222", ""}) EXPECT_EQ(parse(p, {host}), expected) << host;
  for (const char* host : {"a.lan", "build1", "gw", "build?"}) EXPECT_EQ(parse(p, {host}), Fingerprints{}) << host;
}

TEST_F(KnownHostsTest, CollectsEachFingerprintOnceAndSorted) {
  const fs::path plain = file("h1 " + key_fields("host_ed25519") + "\nh1 " + key_fields("host_ecdsa") +
                              "\nh2 " + key_fields("host_ed25519") + " second line\n");
  const fs::path hashed = hashed_copy(plain, "dup_hashed");
  // The same key under a plain and a hashed entry.
  const fs::path both = file(read_file(plain) + read_file(hashed));

  Fingerprints expected = keygen_fingerprint_of("host_ed25519");
  const Fingerprints ecdsa = keygen_fingerprint_of("host_ecdsa");
  expected.insert(expected.end(), ecdsa.begin(), ecdsa.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(parse(both, {"h2", "h1", "h1"}), expected);
  EXPECT_EQ(parse(both, {"h2"}), keygen_fingerprint_of("host_ed25519"));
}

TEST_F(KnownHostsTest, MarkersAndOtherKeyTypesContributeNothing) {
  const std::string ed = key_fields("host_ed25519");
  const std::string lines[] = {
      "@cert-authority h1 " + ed,
      "@revoked h1 " + ed,
      "@cert-authority ssh-ed25519 " + ed,  // a host list that looks like a key type
      "h1 " + key_fields("host_rsa"),
      "h1 " + key_fields("host_ecdsa384"),
      "h1 sk-ssh-ed25519@openssh.com " + ed.substr(ed.find(' ') + 1),
      "h1 SSH-ED25519 " + ed.substr(ed.find(' ') + 1),
      "h1",
      "h1 ssh-ed25519",
  };
  for (const auto& line : lines) {
    EXPECT_EQ(parse(file(line + "\n"), {"h1", "@cert-authority", "@revoked", "ssh-ed25519"}), Fingerprints{})
        << line;
  }
  // A revoked line does not withdraw the key another line lists.
  EXPECT_EQ(parse(file("@revoked h1 " + ed + "\nh1 " + ed + "\n"), {"h1"}), keygen_fingerprint_of("host_ed25519"));
}

TEST_F(KnownHostsTest, CertificateLinesUseTheCertificateBlob) {
  const fs::path d = dir_->path();
  run("ssh-keygen -q -N '' -t ed25519 -f " + quote(d / "ca"));
  fs::copy_file(d / "host_ecdsa.pub", d / "certified.pub", fs::copy_options::overwrite_existing);
  run("ssh-keygen -q -s " + quote(d / "ca") + " -h -I test -n h1 " + quote(d / "certified.pub") + " 2>/dev/null");
  std::istringstream cert(read_file(d / "certified-cert.pub"));
  std::string type, blob;
  cert >> type >> blob;
  ASSERT_EQ(type, "ecdsa-sha2-nistp256-cert-v01@openssh.com");

  auto found = parse(file("h1 " + type + " " + blob + "\n"), {"h1"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found, keygen_fingerprint_of("host_ecdsa"));  // not the certified key's own fingerprint
  EXPECT_EQ(found[0].size(), 50u);
  EXPECT_TRUE(found[0].starts_with("SHA256:"));
}

TEST_F(KnownHostsTest, MalformedLinesAreSkippedAlone) {
  const std::string ed = key_fields("host_ed25519");
  const std::string ed_blob = ed.substr(ed.find(' ') + 1);
  const fs::path hashed = hashed_copy(file("h1 " + ed + "\n"), "single_hashed");
  const std::string hashed_line = first_line(read_file(hashed));
  ASSERT_TRUE(hashed_line.starts_with("|1|"));
  const std::string hosts_field = hashed_line.substr(0, hashed_line.find(' '));
  const std::string salt = hosts_field.substr(3, hosts_field.find('|', 3) - 3);
  const std::string hash = hosts_field.substr(hosts_field.find('|', 3) + 1);
  auto hash_bytes = base64_decode(hash).value();
  ASSERT_EQ(hash_bytes.size(), 20u);
  auto resized = [&](std::size_t n) {
    auto bytes = hash_bytes;
    bytes.resize(n, 0);
    return base64_encode(bytes);
  };

  const std::string bad_lines[] = {
      "|1|" + salt + "|" + resized(19) + " " + ed,
      "|1|" + salt + "|" + resized(21) + " " + ed,
      "|1|" + salt + " " + ed,                                   // no "|" after the salt
      "|1|" + salt.substr(1) + "|" + hash + " " + ed,            // salt not valid base64
      "|1|" + salt + "|" + hash.substr(0, hash.size() - 1) + " " + ed,  // padding missing
      "|1|" + salt + "|" + hash + " " + ed.substr(0, ed.find(' ')),     // no key field
      "|2|" + salt + "|" + hash + " " + ed,                      // other hash form: plain text
      "h1 ssh-ed25519 " + ed_blob.substr(0, ed_blob.size() - 1),   // key not valid base64
      "h1 ssh-ed25519 " + ed_blob + "=",
      "h1 ssh-ed25519 !!!!",
      "# h1 " + ed,
      "  #h1 " + ed,
  };
  for (const auto& line : bad_lines) {
    EXPECT_EQ(parse(file(line + "\n"), {"h1"}), Fingerprints{}) << line;
  }
  // The good hashed line, surrounded by all the bad ones, still counts.
  std::string mixed;
  for (const auto& line : bad_lines) mixed += line + "\n";
  mixed += hashed_line + "\n";
  EXPECT_EQ(parse(file(mixed), {"h1"}), keygen_fingerprint_of("host_ed25519"));
}

TEST_F(KnownHostsTest, LineEndingsIndentationAndComments) {
  const std::string ed = key_fields("host_ed25519");
  const std::string ec = key_fields("host_ecdsa");
  const Fingerprints ed_fp = keygen_fingerprint_of("host_ed25519");
  EXPECT_EQ(parse(file("h1 " + ed + "\r\n"), {"h1"}), ed_fp);
  EXPECT_EQ(parse(file("# comment\r\n \t h1\t\t" + ed + "  # trailing #comment\r\n"), {"h1"}), ed_fp);
  EXPECT_EQ(parse(file("h1 " + ed), {"h1"}), ed_fp);  // no final line feed
  // U+3000 and U+00A0 separate fields like spaces.
  EXPECT_EQ(parse(file("\xE3\x80\x80h1\xC2\xA0" + ed + "\n"), {"h1"}), ed_fp);
  // A "#" in the host list is no comment.
  EXPECT_EQ(parse(file("h#1 " + ed + "\n"), {"h#1"}), ed_fp);
  // An unmatched line between matched ones changes nothing.
  auto found = parse(file("h1 " + ed + "\nzz " + ed + "\nh1 " + ec + "\n"), {"h1"});
  EXPECT_EQ(found.size(), 2u);
}

TEST_F(KnownHostsTest, MissingFileIsEmptyOtherFailuresAreErrors) {
  const fs::path d = dir_->path();
  EXPECT_EQ(parse(d / "absent", {"h1"}), Fingerprints{});
  EXPECT_EQ(parse(d / "no-ssh-folder" / ".ssh" / "known_hosts", {"h1"}), Fingerprints{});

  fs::create_directories(d / "a-directory");
  auto dir_result = parse_known_hosts(d / "a-directory", {"h1"});
  ASSERT_FALSE(dir_result);
  EXPECT_EQ(dir_result.error(), "Is a directory (os error 21)");

  // A FIFO (whose open would wait for a writer) and a device behind a link
  // (which never ends) are refused at once, naming the path.
  const fs::path fifo = d / "fifo_known_hosts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = d / "device_known_hosts";
  fs::create_symlink("/dev/zero", device);
  for (const fs::path& special : {fifo, device, fs::path("/dev/null")}) {
    auto refused = parse_known_hosts(special, {"h1"});
    ASSERT_FALSE(refused) << special;
    EXPECT_EQ(refused.error(), special.string() + " is not a regular file");
  }

  // Not UTF-8 anywhere, even on a line that would otherwise be skipped.
  const fs::path latin1 = file("h1 " + key_fields("host_ed25519") + "\n# caf\xE9\n");
  auto bad = parse_known_hosts(latin1, {"h1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace vorlind
