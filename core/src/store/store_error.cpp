/*
 * Builds the store's error values and renders them in three ways: user-facing text
 * (format_store_error), a fixed kind name (store_error_name) and a debug form (debug_store_error
 * with IoError::debug). The debug form quotes strings through debug_quote, so controls and
 * invisible characters show as escapes. Constructors pass detail and message text through
 * into_valid_utf8, so every renderer works on UTF-8. An Io error keeps its rendered text in the
 * detail and the structured IoError in io_.
 */
#include "store/store_error.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "util/os_error.h"
#include "util/regular_file.h"
#include "util/utf8.h"

namespace vorlind {

namespace {

// Characters that debug output escapes besides the named ones: controls and
// invisible format characters (they would hide or reorder the text).
bool escaped_in_debug(char32_t c) {
  // C0 and C1 controls, DEL, soft hyphen, Arabic letter mark, zero-width and direction marks,
  // separators and embeddings, invisible operators, isolates and deprecated format controls, and
  // the byte order mark.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF;
}

// Indents every line after the first by four spaces.
std::string indent_continuation(std::string_view text) {
  // Used so that an alternate IoError nested inside debug_store_error lines up: "Os {\n    code:
  // 2," becomes "Os {\n        code: 2,".
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  return out;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Named escapes come first; other escaped characters fall to the default branch.
  for (char32_t c : decode_utf8(text)) {
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (escaped_in_debug(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

IoError IoError::from_errno(int error_number, const std::filesystem::path& path) {
  // The kind stays empty because kind_name derives it from the code; the path is converted lossily
  // to UTF-8.
  return IoError{error_number, os_error_message(error_number), {}, utf8_lossy(path.string()), {}};
}

IoError IoError::custom(std::string message, std::string kind) {
  // Code 0 marks a custom error, so kind_name returns the stored kind string.
  return IoError{0, into_valid_utf8(std::move(message)), std::move(kind), {}, {}};
}

std::string_view IoError::kind_name() const { return code != 0 ? io_error_kind(code) : std::string_view(kind); }

std::string IoError::text() const {
  std::string out;
  // E.g. operation "open", path "/s/keys.json", message M and code 2 give "open: /s/keys.json: M
  // (os error 2)"; empty parts and their separators are left out.
  if (!operation.empty()) out += operation + ": ";
  if (!path.empty()) out += path + ": ";
  out += message;
  if (code != 0) out += " (os error " + std::to_string(code) + ")";
  return out;
}

std::string IoError::debug(bool alternate) const {
  std::vector<std::pair<std::string, std::string>> fields;
  // OS errors name the text "message", custom ones name it "error"; path and operation follow only
  // when set.
  if (code != 0) {
    fields = {{"code", std::to_string(code)}, {"kind", std::string(kind_name())}, {"message", debug_quote(message)}};
  } else {
    fields = {{"kind", std::string(kind_name())}, {"error", debug_quote(message)}};
  }
  if (!path.empty()) fields.emplace_back("path", debug_quote(path));
  if (!operation.empty()) fields.emplace_back("operation", debug_quote(operation));
  std::string out = code != 0 ? "Os {" : "Custom {";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    // Alternate puts each field on its own line with a trailing comma; compact gives e.g. Custom {
    // kind: K, error: "x" }.
    if (alternate) {
      out += "\n    " + name + ": " + value + ",";
    } else {
      out += (i == 0 ? " " : ", ") + name + ": " + value;
    }
  }
  out += alternate ? "\n}" : " }";
  return out;
}

StoreError::StoreError(StoreErrorKind kind, std::string detail)
    : kind_(kind), detail_(into_valid_utf8(std::move(detail))) {}

StoreError StoreError::not_found() { return {StoreErrorKind::NotFound, {}}; }
StoreError StoreError::duplicate(std::string name) { return {StoreErrorKind::Duplicate, std::move(name)}; }
StoreError StoreError::crypto(std::string detail) { return {StoreErrorKind::Crypto, std::move(detail)}; }
StoreError StoreError::io(IoError error) {
  // The detail holds the IoError's text, so detail() reads the same as the Io message without
  // io_error().
  StoreError e(StoreErrorKind::Io, error.text());
  e.io_ = std::move(error);
  return e;
}
StoreError StoreError::io_errno(int error_number, const std::filesystem::path& path) {
  return io(IoError::from_errno(error_number, path));
}
StoreError StoreError::policy_migration_required() { return {StoreErrorKind::PolicyMigrationRequired, {}}; }
StoreError StoreError::policy_reenrollment_required() { return {StoreErrorKind::PolicyReenrollmentRequired, {}}; }
StoreError StoreError::policy_authentication_required() { return {StoreErrorKind::PolicyAuthenticationRequired, {}}; }
StoreError StoreError::policy_authentication_unsupported() {
  return {StoreErrorKind::PolicyAuthenticationUnsupported, {}};
}
StoreError StoreError::policy_rollback_unsupported() { return {StoreErrorKind::PolicyRollbackUnsupported, {}}; }
StoreError StoreError::policy_invalid(std::string reason) { return {StoreErrorKind::PolicyInvalid, std::move(reason)}; }
StoreError StoreError::other(std::string message) { return {StoreErrorKind::Other, std::move(message)}; }

StoreError file_read_error(const FileReadFailure& failure) {
  // NotFound and System carry an errno and become OS errors with the path. NotRegular and TooLarge
  // have none, so they become custom errors from the failure's own text with an empty kind.
  switch (failure.kind) {
    case FileReadFailure::Kind::NotFound:
    case FileReadFailure::Kind::System:
      return StoreError::io_errno(failure.error_number, failure.path);
    case FileReadFailure::Kind::NotRegular:
    case FileReadFailure::Kind::TooLarge:
      break;
  }
  return StoreError::io(IoError::custom(failure.text));
}

std::string_view store_error_name(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::NotFound: return "NotFound";
    case StoreErrorKind::Duplicate: return "Duplicate";
    case StoreErrorKind::Crypto: return "Crypto";
    case StoreErrorKind::Io: return "Io";
    case StoreErrorKind::PolicyMigrationRequired: return "PolicyMigrationRequired";
    case StoreErrorKind::PolicyReenrollmentRequired: return "PolicyReenrollmentRequired";
    case StoreErrorKind::PolicyAuthenticationRequired: return "PolicyAuthenticationRequired";
    case StoreErrorKind::PolicyAuthenticationUnsupported: return "PolicyAuthenticationUnsupported";
    case StoreErrorKind::PolicyRollbackUnsupported: return "PolicyRollbackUnsupported";
    case StoreErrorKind::PolicyInvalid: return "PolicyInvalid";
    case StoreErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators.
  return "Other";
}

std::string format_store_error(const StoreError& error) {
  const std::string& d = error.detail();
  switch (error.kind()) {
    case StoreErrorKind::NotFound: return "key not found";
    case StoreErrorKind::Duplicate: return "a key named '" + d + "' already exists";
    case StoreErrorKind::Crypto: return "TPM / crypto provider error: " + d;
    // Io uses the stored IoError, not the detail, though both hold the same text.
    case StoreErrorKind::Io: return "io error: " + error.io_error().text();
    case StoreErrorKind::PolicyMigrationRequired: return "key policy migration must be confirmed before signing";
    case StoreErrorKind::PolicyReenrollmentRequired:
      return "this legacy policy anchor cannot be protected by adding a PIN; fresh policy enrollment is required "
             "(see SECURITY-MIGRATION.md). SSH keys have not been changed";
    case StoreErrorKind::PolicyAuthenticationRequired: return "policy anchor authentication is required";
    case StoreErrorKind::PolicyAuthenticationUnsupported: return "policy anchor authentication is unsupported";
    case StoreErrorKind::PolicyRollbackUnsupported:
      return "hardware rollback protection is unsupported on this platform";
    case StoreErrorKind::PolicyInvalid: return "key policy metadata is quarantined: " + d;
    case StoreErrorKind::Other: return d;
  }
  // Reached only for a value outside the enumerators; the detail is shown as is.
  return d;
}

std::string debug_store_error(const StoreError& error, bool alternate) {
  std::string name(store_error_name(error.kind()));
  std::string inner;
  switch (error.kind()) {
    // Kinds that carry a detail show it quoted, Io shows the nested IoError, and the rest give
    // just the name, e.g. "NotFound".
    case StoreErrorKind::Duplicate:
    case StoreErrorKind::Crypto:
    case StoreErrorKind::PolicyInvalid:
    case StoreErrorKind::Other:
      inner = debug_quote(error.detail());
      break;
    case StoreErrorKind::Io:
      inner = error.io_error().debug(alternate);
      break;
    default:
      return name;
  }
  // E.g. an Other error "x" renders as "Other(\n    \"x\",\n)" in alternate form and as Other("x")
  // in compact form.
  if (alternate) return name + "(\n    " + indent_continuation(inner) + ",\n)";
  return name + "(" + inner + ")";
}

}  // namespace vorlind
