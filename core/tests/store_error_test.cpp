// StoreError texts and debug forms, and the texts of the policy values.
#include <cerrno>
#include <string_view>

#include <gtest/gtest.h>

#include "store/key_meta.h"
#include "store/policy_types.h"
#include "store/store_error.h"

namespace vorlind {
namespace {

using namespace std::string_view_literals;

// Each variant is checked in three forms. The first is the user text. The second is a one-line
// debug form. The third, the alternate debug form, puts every field on its own line, indents it
// four spaces and ends it with a comma.
TEST(StoreError, TextAndDebugOfEveryVariant) {
  struct Case {
    StoreError error;
    std::string text;
    std::string debug;
    std::string alternate;
  };
  // This text is kept in a variable because the table uses it and its length is also checked after
  // the loop.
  const std::string reenroll =
      "this legacy policy anchor cannot be protected by adding a PIN; fresh policy enrollment is required (see "
      "SECURITY-MIGRATION.md). SSH keys have not been changed";
  // Duplicate and other names are shown raw in the user text, but quotes and newlines are escaped
  // in both debug forms. io_errno turns an errno into a code, a kind and a system message. When a
  // path is given, the user text puts it before the message and the debug forms add it as a field.
  const Case cases[] = {
      {StoreError::not_found(), "key not found", "NotFound", "NotFound"},
      {StoreError::duplicate("ab"), "a key named 'ab' already exists", "Duplicate(\"ab\")",
       "Duplicate(\n    \"ab\",\n)"},
      {StoreError::duplicate("say \"hi\"\nnow"), "a key named 'say \"hi\"\nnow' already exists",
       "Duplicate(\"say \\\"hi\\\"\\nnow\")", "Duplicate(\n    \"say \\\"hi\\\"\\nnow\",\n)"},
      {StoreError::crypto("open CNG key: denied (0x80090010)"),
       "TPM / crypto provider error: open CNG key: denied (0x80090010)",
       "Crypto(\"open CNG key: denied (0x80090010)\")", "Crypto(\n    \"open CNG key: denied (0x80090010)\",\n)"},
      {StoreError::io_errno(ENOENT), "io error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })",
       "Io(\n    Os {\n        code: 2,\n        kind: NotFound,\n"
       "        message: \"No such file or directory\",\n    },\n)"},
      // An I/O error of the store names its file, and the step when one was known.
      {StoreError::io_errno(EACCES, "/d/Vorlind/keys.json"),
       "io error: /d/Vorlind/keys.json: Permission denied (os error 13)",
       "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\", "
       "path: \"/d/Vorlind/keys.json\" })",
       "Io(\n    Os {\n        code: 13,\n        kind: PermissionDenied,\n        message: \"Permission denied\",\n"
       "        path: \"/d/Vorlind/keys.json\",\n    },\n)"},
      {StoreError::io([] {
         // The path ends in a byte that is not valid UTF-8. The expected outputs show it replaced
         // by EF BF BD, the UTF-8 replacement character, in all three forms.
         IoError error = IoError::from_errno(ENOSPC, "/d/tpm-keys/k\xff");
         // An operation set after construction comes first in the user text, ahead of the path,
         // but is listed last in the debug forms.
         error.operation = "finalize key";
         return error;
       }()),
       "io error: finalize key: /d/tpm-keys/k\xEF\xBF\xBD: No space left on device (os error 28)",
       "Io(Os { code: 28, kind: StorageFull, message: \"No space left on device\", "
       "path: \"/d/tpm-keys/k\xEF\xBF\xBD\", operation: \"finalize key\" })",
       "Io(\n    Os {\n        code: 28,\n        kind: StorageFull,\n        message: \"No space left on device\",\n"
       "        path: \"/d/tpm-keys/k\xEF\xBF\xBD\",\n        operation: \"finalize key\",\n    },\n)"},
      {StoreError::io(IoError::custom("short write")), "io error: short write",
       "Io(Custom { kind: Other, error: \"short write\" })",
       "Io(\n    Custom {\n        kind: Other,\n        error: \"short write\",\n    },\n)"},
      {StoreError::policy_migration_required(), "key policy migration must be confirmed before signing",
       "PolicyMigrationRequired", "PolicyMigrationRequired"},
      {StoreError::policy_reenrollment_required(), reenroll, "PolicyReenrollmentRequired",
       "PolicyReenrollmentRequired"},
      {StoreError::policy_authentication_required(), "policy anchor authentication is required",
       "PolicyAuthenticationRequired", "PolicyAuthenticationRequired"},
      {StoreError::policy_authentication_unsupported(), "policy anchor authentication is unsupported",
       "PolicyAuthenticationUnsupported", "PolicyAuthenticationUnsupported"},
      {StoreError::policy_rollback_unsupported(), "hardware rollback protection is unsupported on this platform",
       "PolicyRollbackUnsupported", "PolicyRollbackUnsupported"},
      {StoreError::policy_invalid("manifest signature mismatch"),
       "key policy metadata is quarantined: manifest signature mismatch",
       "PolicyInvalid(\"manifest signature mismatch\")", "PolicyInvalid(\n    \"manifest signature mismatch\",\n)"},
      {StoreError::other("key name is empty"), "key name is empty", "Other(\"key name is empty\")",
       "Other(\n    \"key name is empty\",\n)"},
  };
  // The debug form labels each iteration, so a failure shows which variant broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(format_store_error(c.error), c.text);
    EXPECT_EQ(debug_store_error(c.error), c.debug);
    EXPECT_EQ(debug_store_error(c.error, true), c.alternate);
  }
  // Pins the reenrollment message at 158 bytes, so any change to its wording also fails here.
  EXPECT_EQ(reenroll.size(), 158u);
}

TEST(StoreError, DebugQuoteEscapes) {
  // The sv suffix keeps the embedded NUL and the trailing 'c'; a plain C string would end at the
  // \0.
  EXPECT_EQ(debug_quote("a\\b\t\r\0c"sv), "\"a\\\\b\\t\\r\\0c\"");
  EXPECT_EQ(debug_quote("it's"), "\"it's\"");
  EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(debug_quote("\x1b[0m \xE2\x80\xAE"), "\"\\u{1b}[0m \\u{202e}\"");
}

// Policy values are written as lowercase words joined by hyphens. Parsing is case-sensitive, so
// "Strict" is rejected.
TEST(PolicyValues, Texts) {
  EXPECT_EQ(policy_status_text(PolicyStatusKind::MigrationRequired), "migration-required");
  EXPECT_EQ(policy_authentication_text(PolicyAuthenticationKind::ReenrollmentRequired), "reenrollment-required");
  EXPECT_EQ(policy_authentication_text(PolicyAuthenticationKind::NotRequired), "not-required");
  EXPECT_EQ(rollback_protection_text(RollbackProtection::BestEffort), "best-effort");
  // This fixes the numeric value behind BestEffort.
  EXPECT_EQ(static_cast<int>(RollbackProtection::BestEffort), 1);
  EXPECT_EQ(destination_mode_text(DestinationMode::Strict), "strict");
  EXPECT_EQ(parse_destination_mode("advisory"), DestinationMode::Advisory);
  EXPECT_EQ(parse_destination_mode("Strict"), std::nullopt);
  // Each concrete algorithm must survive a round trip through its text. Unspecified is left out of
  // the loop.
  for (auto alg : {KeyAlgorithm::EcdsaP256, KeyAlgorithm::Ed25519, KeyAlgorithm::Rsa2048}) {
    EXPECT_EQ(parse_key_algorithm(key_algorithm_text(alg)), alg);
  }
  EXPECT_EQ(parse_key_algorithm(""), std::nullopt);
  // Unspecified sits after the three concrete algorithms, at value 3.
  EXPECT_EQ(static_cast<int>(KeyAlgorithm::Unspecified), 3);
}

}  // namespace
}  // namespace vorlind
