#pragma once
// Command line of vorlind-harness. Extend HarnessOptions, parse_harness_options
// and kHarnessUsage together when adding an option.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/key_meta.h"
#include "util/result.h"

namespace vorlind::harness {

enum class ApprovalMode { ApprovePin, Approve, Deny };

struct SoftKeyOption {
  std::string name;
  DestinationMode mode = DestinationMode::Advisory;
  std::vector<std::string> pinned_host_keys;
};

struct HarnessOptions {
  std::string socket_path;
  std::string events_file;
  ApprovalMode approval = ApprovalMode::Approve;
  std::string approval_pin;  // for ApprovePin
  std::vector<SoftKeyOption> soft_keys;
  std::optional<std::string> export_private_keys;  // folder for PEM copies of the soft keys
  std::chrono::milliseconds approval_delay{0};
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::chrono::milliseconds> write_timeout;
  std::optional<std::chrono::milliseconds> retry_delay;
  int threads = 1;
  bool help = false;
};

extern const char* const kHarnessUsage;

// Parses argv[1..]; the error names the offending argument.
Result<HarnessOptions, std::string> parse_harness_options(const std::vector<std::string>& args);

// "NAME", "NAME:advisory", "NAME:strict", "NAME:strict:FPR,FPR".
Result<SoftKeyOption, std::string> parse_soft_key(const std::string& text);

}  // namespace vorlind::harness
