/*
 * Remembers a SHA-256 digest of "keys.json", or that it was absent or unreadable, and later
 * compares the file against that record. remember_on_disk and remember_written each replace the
 * record under the mutex. check_unchanged copies the record under the mutex, then reads the file
 * with the lock released. Until either remember call has run, every check succeeds.
 */
#include "store/metadata_watch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/unique_fd.h"
#include "util/utf8.h"

namespace vorlind {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext new_sha256() {
  DigestContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  return ctx;
}

}  // namespace

MetadataWatch::Seen MetadataWatch::look(const std::filesystem::path& path) {
  // Opened as loading opens it: never blocking, regular files only.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // O_NONBLOCK keeps the open from hanging on a FIFO; ENOENT means Absent, and any other failure
  // is Unreadable with its errno.
  if (!fd.valid()) return errno == ENOENT ? Seen{Kind::Absent, {}} : Seen{Kind::Unreadable, {}, errno};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Seen{Kind::Unreadable, {}, errno};
  // A non-regular file is Unreadable with error number 0, which check_unchanged reports as a
  // change, not a read failure.
  if (!S_ISREG(st.st_mode)) return Seen{Kind::Unreadable, {}};
  DigestContext ctx = new_sha256();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // An interrupted read is retried rather than counted as a failure.
      if (errno == EINTR) continue;
      return Seen{Kind::Unreadable, {}, errno};
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
  }
  // Absent and Unreadable results keep the default digest, so equality rests on kind and error
  // number for them.
  Seen seen{Kind::Content, {}};
  EVP_DigestFinal_ex(ctx.get(), seen.digest.data(), nullptr);
  return seen;
}

void MetadataWatch::remember_on_disk(const std::filesystem::path& path) {
  Seen seen = look(path);
  std::lock_guard lock(mutex_);
  seen_ = seen;
}

void MetadataWatch::remember_written(std::span<const std::uint8_t> bytes) {
  Seen seen{Kind::Content, {}};
  DigestContext ctx = new_sha256();
  EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
  EVP_DigestFinal_ex(ctx.get(), seen.digest.data(), nullptr);
  std::lock_guard lock(mutex_);
  seen_ = seen;
}

StoreResult<void> MetadataWatch::check_unchanged(const std::filesystem::path& path) const {
  std::optional<Seen> expected;
  {
    std::lock_guard lock(mutex_);
    expected = seen_;
  }
  if (!expected) return {};
  const Seen now = look(path);
  // The kind, digest and error number all match; a file absent both times also passes.
  if (now == *expected) return {};
  // A read that failed, now or when the file was remembered, says nothing
  // about a change: that failure is the answer.
  auto read_failure = [&](int error_number, std::string operation) {
    IoError error = IoError::from_errno(error_number);
    error.path = utf8_lossy(path.string());
    error.operation = std::move(operation);
    return unexpected(StoreError::io(std::move(error)));
  };
  // A failure to read the file now is reported before one from when it was remembered.
  if (now.kind == Kind::Unreadable && now.error_number != 0) {
    return read_failure(now.error_number, "read to check it is unchanged");
  }
  if (expected->kind == Kind::Unreadable && expected->error_number != 0) {
    return read_failure(expected->error_number, "read when loaded, so a change since cannot be ruled out");
  }
  // Reached for differing content or kinds (for example absent, then present) and for a
  // non-regular file.
  return unexpected(StoreError::other("refusing to replace " + utf8_lossy(path.string()) +
                                      ": it changed on disk since it was loaded"));
}

}  // namespace vorlind
