#pragma once
// The one error type of the key store. Its text (format_store_error) reaches
// the page, the activity log and quarantine reasons; its debug form
// (debug_store_error) is printed when the store cannot be opened at start-up.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vorlind {

// Declared order matters: it is the order of the variants everywhere.
enum class StoreErrorKind {
  NotFound,
  Duplicate,
  Crypto,
  Io,
  PolicyMigrationRequired,
  PolicyReenrollmentRequired,
  PolicyAuthenticationRequired,
  PolicyAuthenticationUnsupported,
  PolicyRollbackUnsupported,
  PolicyInvalid,
  Other,
};

// A file-system failure: the OS error number (0 for an error made from a
// text), the system's message or that text, and where it happened: the file
// or folder concerned and, when a step of the store's own names it, that step.
// Its text is "[<operation>: ][<path>: ]<message>[ (os error N)]".
struct IoError {
  int code = 0;
  std::string message;
  std::string kind;       // an error made from a text: its kind ("Other"); OS errors take theirs from the code
  std::string path;       // valid UTF-8 (other bytes become U+FFFD); empty when no file is concerned
  std::string operation;  // e.g. "finalize key"; empty when the path says enough

  // The message comes from the system.
  static IoError from_errno(int error_number, const std::filesystem::path& path = {});
  static IoError custom(std::string message, std::string kind = "Other");

  // The kind as error reports name it: "PermissionDenied", "StorageFull", ...
  std::string_view kind_name() const;
  std::string text() const;
  // `Os { code: 13, kind: PermissionDenied, message: "Permission denied",
  // path: "/x/keys.json" }` or `Custom { kind: Other, error: "..." }`, the path
  // and operation only when known; alternate = the multi-line form.
  std::string debug(bool alternate = false) const;
  bool operator==(const IoError&) const = default;
};

class StoreError {
 public:
  // An empty Other; exists so results can hold a default value.
  StoreError() = default;

  static StoreError not_found();
  static StoreError duplicate(std::string name);
  static StoreError crypto(std::string detail);
  static StoreError io(IoError error);
  // An OS error concerning `path`.
  static StoreError io_errno(int error_number, const std::filesystem::path& path = {});
  static StoreError policy_migration_required();
  static StoreError policy_reenrollment_required();
  static StoreError policy_authentication_required();
  static StoreError policy_authentication_unsupported();
  static StoreError policy_rollback_unsupported();
  static StoreError policy_invalid(std::string reason);
  static StoreError other(std::string message);

  StoreErrorKind kind() const { return kind_; }
  // What the variant carries: the name (Duplicate), detail (Crypto), reason
  // (PolicyInvalid), message (Other); the I/O error's text for Io; empty for
  // the variants without data.
  const std::string& detail() const { return detail_; }
  // Only meaningful for Io.
  const IoError& io_error() const { return io_; }

  bool operator==(const StoreError&) const = default;

 private:
  // Texts may come from file content or paths: always kept as valid UTF-8.
  StoreError(StoreErrorKind kind, std::string detail);

  StoreErrorKind kind_ = StoreErrorKind::Other;
  std::string detail_;
  IoError io_;
};

// The variant's name, e.g. "PolicyInvalid".
std::string_view store_error_name(StoreErrorKind kind);

// The text every caller shows, e.g. "a key named 'x' already exists".
std::string format_store_error(const StoreError& error);

// `Duplicate("ab")`, `NotFound`, `Io(Os { code: 2, message: "..." })`.
// The alternate form puts the carried value on its own line, indented by four
// spaces and followed by a comma, with the closing parenthesis on the next line.
std::string debug_store_error(const StoreError& error, bool alternate = false);

// A text as strings are written in debug output: in double quotes, with
// backslash escapes for quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

struct FileReadFailure;
// A failed read of one of the store's files as an Io error that names the
// file (a FIFO, a device or an oversized file keeps the reader's sentence,
// which names it already).
StoreError file_read_error(const FileReadFailure& failure);

template <typename T>
using StoreResult = Result<T, StoreError>;

}  // namespace vorlind
