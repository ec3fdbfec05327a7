/*
 * Drives ssh-keygen as a separate process for test checks. run spawns a program with stdin from a
 * file and gathers its stdout and stderr through pipes. The helpers build on it to generate keys,
 * certify them, fingerprint, and sign or verify through files in a scratch folder. A failing
 * ssh-keygen is recorded as a gtest expectation failure rather than thrown, so callers still get a
 * default or partial result. parse_sshsig and sshsig_signed_data handle the SSHSIG format in
 * process, using the big-endian length-prefixed string encoding that append_string writes and
 * Cursor reads.
 */
#include "tests/support/files.h"
#include "tests/support/openssh.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "util/base64.h"

extern char** environ;

namespace vorlind::testing::openssh {

namespace fs = std::filesystem;

namespace {

// Truncates any existing file. Write errors are not reported.
void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh folder for one tool call, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    // The counter is shared by every call and thread of the process. Together with the process id
    // it keeps two scratch folders of one run apart, and remove_all clears a leftover folder of
    // the same name.
    static std::atomic<unsigned> counter{0};
    path_ = fs::temp_directory_path() /
            ("vorlind-openssh-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // Removal errors are dropped because a destructor must not throw.
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes a wire string: a four-byte big-endian length, then the bytes. For example, "ab" becomes
// 00 00 00 02 61 62.
void append_string(std::vector<std::uint8_t>& out, std::string_view bytes) {
  std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads wire values from data starting at pos, and any read that runs past the end gives nullopt.
// A failed string read has still moved pos past its four-byte length.
struct Cursor {
  const std::vector<std::uint8_t>& data;
  std::size_t pos = 0;
  std::optional<std::uint32_t> u32() {
    // Written as size minus pos so the check cannot overflow, since pos never passes size.
    if (data.size() - pos < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data[pos++];
    return v;
  }
  std::optional<std::string> string() {
    auto n = u32();
    if (!n || data.size() - pos < *n) return std::nullopt;
    std::string s(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + *n));
    pos += *n;
    return s;
  }
};

std::vector<std::uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// The pipes are made with O_CLOEXEC, so after exec the child holds only the copies dup2 places on
// descriptors 1 and 2.
RunResult run(const std::vector<std::string>& argv, const fs::path& stdin_file) {
  RunResult result;
  int out_pipe[2], err_pipe[2];
  // On a pipe failure the result keeps exit_code -1 and empty outputs.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // A spawn failure skips reading and waiting, which leaves exit_code at -1.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc == 0) {
    // Both pipes are drained together, so a child that fills one pipe while the parent reads the
    // other cannot stall. Each read end reaches end-of-file only because the parent closed its own
    // write ends just above.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
      // An interrupted poll is retried. Any other poll error stops reading and goes on to reap the
      // child.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int status = 0;
    // waitpid is retried on EINTR so the child is always reaped. A child ended by a signal leaves
    // exit_code at -1.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return result;
}

KeyFiles generate_key(const fs::path& dir, std::string_view type, std::string_view name) {
  // ssh-keygen writes the private key at the -f path and the public key beside it with .pub added.
  KeyFiles files{dir / std::string(name), dir / (std::string(name) + ".pub")};
  // -N with an empty string means no passphrase, and -q suppresses progress output.
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", std::string(type), "-N", "", "-C", "test@example",
                                   "-f", files.private_key.string()};
  // Other types get ssh-keygen's default size.
  if (type == "ecdsa") argv.insert(argv.end(), {"-b", "256"});
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  RunResult r = run(argv);
  EXPECT_EQ(r.exit_code, 0) << "ssh-keygen -t " << type << ": " << r.err;
  return files;
}

std::string read_public_key_line(const fs::path& pub_file) {
  std::string text = read_file(pub_file);
  auto end = text.find('\n');
  // A file without a line feed is returned whole.
  return end == std::string::npos ? text : text.substr(0, end);
}

PublicKeyLine read_public_key(const fs::path& pub_file) {
  std::istringstream line(read_public_key_line(pub_file));
  PublicKeyLine key;
  std::string encoded;
  // Splits on whitespace into type and base64 blob. The rest of the line, with leading spaces
  // skipped, becomes the comment, which stays empty if nothing follows.
  line >> key.type >> encoded;
  std::getline(line >> std::ws, key.comment);
  auto blob = base64_decode(encoded);
  EXPECT_TRUE(blob.ok()) << "bad base64 in " << pub_file;
  // On bad base64 the blob stays empty and the test is already marked failed.
  if (blob.ok()) key.blob = std::move(blob).value();
  return key;
}

std::string fingerprint(const fs::path& key_file) {
  RunResult r = run({"ssh-keygen", "-E", "sha256", "-lf", key_file.string()});
  EXPECT_EQ(r.exit_code, 0) << "ssh-keygen -lf: " << r.err;
  // "<bits> SHA256:<digest> <comment> (<type>)"
  std::istringstream fields(r.out);
  std::string bits, digest;
  // Only the second field is kept. For a line like "256 SHA256:abc comment (ED25519)" this returns
  // "SHA256:abc", and when ssh-keygen prints nothing the result is empty.
  fields >> bits >> digest;
  return digest;
}

fs::path certify(const fs::path& ca_private_key, const fs::path& public_key, bool host_certificate,
                 std::string_view validity, std::string_view principals, std::string_view identity) {
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-s", ca_private_key.string(), "-I", std::string(identity)};
  if (host_certificate) argv.push_back("-h");
  argv.insert(argv.end(), {"-n", std::string(principals), "-V", std::string(validity), public_key.string()});
  RunResult r = run(argv);
  EXPECT_EQ(r.exit_code, 0) << "ssh-keygen -s: " << r.err;
  std::string stem = public_key.string();
  // ssh-keygen names the certificate after the key path without .pub, plus -cert.pub, so
  // "dir/id.pub" gives "dir/id-cert.pub". A path that lacks the suffix, or is only ".pub", keeps
  // its whole text before -cert.pub.
  if (stem.size() > 4 && stem.ends_with(".pub")) stem.resize(stem.size() - 4);
  return fs::path(stem + "-cert.pub");
}

std::string sign(const fs::path& private_key, std::string_view ns, std::string_view message) {
  // ssh-keygen signs a file, so the message is written into a scratch folder. The signature lands
  // beside it as message.sig and is read back before the folder is removed.
  ScratchDir scratch;
  fs::path data = scratch.path() / "message";
  write_file(data, message);
  RunResult r = run({"ssh-keygen", "-q", "-Y", "sign", "-f", private_key.string(), "-n", std::string(ns),
                     data.string()});
  EXPECT_EQ(r.exit_code, 0) << "ssh-keygen -Y sign: " << r.err;
  return read_file(data.string() + ".sig");
}

bool verify(std::string_view public_key_line, std::string_view ns, std::string_view message,
            std::string_view armored_signature) {
  ScratchDir scratch;
  fs::path signers = scratch.path() / "allowed_signers";
  fs::path data = scratch.path() / "message";
  fs::path sig = scratch.path() / "message.sig";
  // The allowed-signers file maps one fixed principal to the given key. The same principal is
  // passed to -I, so only that key can verify.
  write_file(signers, "signer@example " + std::string(public_key_line) + "\n");
  write_file(data, message);
  write_file(sig, armored_signature);
  // The message is fed on stdin because -Y verify reads the signed data there. Any nonzero exit,
  // including -1 from a failed start, counts as not verified.
  RunResult r = run({"ssh-keygen", "-Y", "verify", "-f", signers.string(), "-I", "signer@example", "-n",
                     std::string(ns), "-s", sig.string()},
                    data);
  return r.exit_code == 0;
}

std::optional<SshSig> parse_sshsig(std::string_view armored) {
  constexpr std::string_view kBegin = "-----BEGIN SSH SIGNATURE-----";
  constexpr std::string_view kEnd = "-----END SSH SIGNATURE-----";
  auto begin = armored.find(kBegin);
  auto end = armored.find(kEnd);
  // The markers are found by first occurrence, and text around them is ignored.
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  std::string body;
  for (char c : armored.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    // Line breaks and spaces inside the armor are removed. Any other character reaches the base64
    // decoder as is.
    if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
  }
  auto decoded = base64_decode(body);
  if (!decoded.ok()) return std::nullopt;
  const std::vector<std::uint8_t>& blob = decoded.value();
  // The blob must start with the six magic bytes, which carry no length prefix.
  if (blob.size() < 6 || std::string(blob.begin(), blob.begin() + 6) != "SSHSIG") return std::nullopt;
  // After the magic come, in order: version, public key, namespace, reserved, hash algorithm and
  // signature.
  Cursor c{blob, 6};
  auto version = c.u32();
  auto public_key = c.string();
  auto ns = c.string();
  auto reserved = c.string();
  auto hash = c.string();
  auto signature = c.string();
  // A short field or any trailing byte rejects the whole blob. The version's value is not compared
  // with anything.
  if (!version || !public_key || !ns || !reserved || !hash || !signature || c.pos != blob.size()) {
    return std::nullopt;
  }
  return SshSig{to_bytes(*public_key), *ns, to_bytes(*reserved), *hash, to_bytes(*signature)};
}

std::vector<std::uint8_t> sshsig_signed_data(const SshSig& sig, std::string_view message) {
  // Any hash name other than sha256 is hashed with SHA-512.
  const EVP_MD* md = sig.hash_algorithm == "sha256" ? EVP_sha256() : EVP_sha512();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(message.data(), message.size(), digest, &size, md, nullptr);
  // The magic stays raw and every later field is length-prefixed. For sha256 the last field is 00
  // 00 00 20 followed by the 32-byte digest of the message.
  std::vector<std::uint8_t> out = {'S', 'S', 'H', 'S', 'I', 'G'};
  append_string(out, sig.ns);
  append_string(out, std::string_view(reinterpret_cast<const char*>(sig.reserved.data()), sig.reserved.size()));
  append_string(out, sig.hash_algorithm);
  append_string(out, std::string_view(reinterpret_cast<const char*>(digest), size));
  return out;
}

}  // namespace vorlind::testing::openssh
