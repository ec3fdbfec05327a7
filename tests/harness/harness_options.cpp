/*
 * Parses the serve command line into HarnessOptions and holds the usage text printed for it.
 * parse_harness_options walks the arguments once, taking a flag's value from the next argument,
 * and hands each --soft-key spec to parse_soft_key. The required options and the single approval
 * choice are checked only after the loop.
 */
#include "tests/harness/harness_options.h"

#include <charconv>

namespace vorlind::harness {

const char* const kHarnessUsage = R"(usage: vorlind-harness serve --socket PATH --events FILE
                               (--approve-pin PIN | --approve | --deny) [options]

Runs the agent's real accept loop on PATH until killed (SIGTERM/SIGINT remove
the socket). Test-only: approvals come from a script, keys from a software
store.

Output:
  stdout   first one public-key line per key ("<type> <base64> <name>@vorlind"),
           then each published agent status as one JSON line
  FILE     each activity event as one JSON line (the activity-log entry form,
           time-stamped), appended

Approval (exactly one):
  --approve-pin PIN      approve every prompt with this PIN
  --approve              approve every prompt without a PIN
  --deny                 deny every prompt

Options:
  --soft-key SPEC        add an in-memory ECDSA P-256 key (repeatable). SPEC is
                         NAME, NAME:advisory, NAME:strict or
                         NAME:strict:FPR[,FPR...] (pinned "SHA256:..." host keys)
  --export-private-keys DIR
                         also write each soft key as PEM to DIR/NAME (mode 0600),
                         e.g. to load the same key into ssh-agent
  --approval-delay-ms N  each prompt takes N ms before its answer
  --read-timeout-ms N    shorten the 30 s read deadline
  --write-timeout-ms N   shorten the 30 s write deadline
  --retry-delay-ms N     wait N ms instead of 5 s before taking a busy or
                         failed socket path again
  --threads N            runtime worker threads (default 1)
  --help, -h             this text (also after any subcommand: its own usage)
)";

namespace {

// Accepts only a whole non-negative decimal: "12" gives 12, while "12ms", "-5", "+5", an empty
// string or a value too big for long give nullopt.
std::optional<long> parse_number(const std::string& text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

Result<SoftKeyOption, std::string> parse_soft_key(const std::string& text) {
  SoftKeyOption key;
  // With no colon, substr(0, npos) keeps the whole text as the name, and the key stays Advisory.
  auto colon = text.find(':');
  key.name = text.substr(0, colon);
  if (key.name.empty()) return unexpected(std::string("--soft-key needs a name"));
  if (colon == std::string::npos) return key;
  std::string rest = text.substr(colon + 1);
  auto second = rest.find(':');
  std::string mode = rest.substr(0, second);
  // "advisory" is accepted only with nothing after it; "laptop:advisory:x" falls through and fails
  // the strict check below, as does the empty mode in "laptop:".
  if (mode == "advisory" && second == std::string::npos) return key;
  if (mode != "strict") return unexpected("--soft-key: unknown mode in " + text);
  key.mode = DestinationMode::Strict;
  if (second == std::string::npos) return key;
  std::string list = rest.substr(second + 1);
  std::size_t start = 0;
  // Splits the list on commas and drops empty pieces: "A,,B," pins A and B, and "laptop:strict:"
  // pins nothing but stays strict.
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    std::string fingerprint = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!fingerprint.empty()) key.pinned_host_keys.push_back(fingerprint);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return key;
}

Result<HarnessOptions, std::string> parse_harness_options(const std::vector<std::string>& args) {
  HarnessOptions options;
  // Help given first is answered before the command name is checked.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    options.help = true;
    return options;
  }
  if (args.empty() || args[0] != "serve") return unexpected(std::string("expected the command 'serve'"));
  int approvals = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Consumes the next argument by advancing the loop index, so the loop skips it; gives nullopt
    // when the flag is last.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Shared by the millisecond flags: a missing or malformed value returns the error text;
    // otherwise target is set, and nullopt means success.
    auto millis = [&](std::optional<std::chrono::milliseconds>& target) -> std::optional<std::string> {
      auto text = value();
      auto number = text ? parse_number(*text) : std::nullopt;
      if (!number) return flag + " needs a number of milliseconds";
      target = std::chrono::milliseconds(*number);
      return std::nullopt;
    };
    // Help after serve returns at once, so the options seen so far are not checked for
    // completeness; an unknown argument before it has already ended parsing with an error.
    if (flag == "--help" || flag == "-h") {
      options.help = true;
      return options;
    }
    if (flag == "--socket") {
      auto v = value();
      if (!v) return unexpected(flag + " needs a path");
      options.socket_path = *v;
    } else if (flag == "--events") {
      auto v = value();
      if (!v) return unexpected(flag + " needs a file");
      options.events_file = *v;
    } else if (flag == "--approve-pin") {
      auto v = value();
      if (!v) return unexpected(flag + " needs a PIN");
      options.approval = ApprovalMode::ApprovePin;
      options.approval_pin = *v;
      // Each approval flag counts, so giving two, even the same one twice, fails the check after
      // the loop; the mode stored is the last one given.
      ++approvals;
    } else if (flag == "--approve") {
      options.approval = ApprovalMode::Approve;
      ++approvals;
    } else if (flag == "--deny") {
      options.approval = ApprovalMode::Deny;
      ++approvals;
    } else if (flag == "--soft-key") {
      auto v = value();
      if (!v) return unexpected(flag + " needs a key spec");
      auto key = parse_soft_key(*v);
      if (!key.ok()) return unexpected(key.error());
      options.soft_keys.push_back(std::move(key.value()));
    } else if (flag == "--export-private-keys") {
      auto v = value();
      if (!v) return unexpected(flag + " needs a folder");
      options.export_private_keys = *v;
    } else if (flag == "--approval-delay-ms") {
      std::optional<std::chrono::milliseconds> delay;
      if (auto error = millis(delay)) return unexpected(*error);
      options.approval_delay = *delay;
    } else if (flag == "--read-timeout-ms") {
      if (auto error = millis(options.read_timeout)) return unexpected(*error);
    } else if (flag == "--write-timeout-ms") {
      if (auto error = millis(options.write_timeout)) return unexpected(*error);
    } else if (flag == "--retry-delay-ms") {
      if (auto error = millis(options.retry_delay)) return unexpected(*error);
    } else if (flag == "--threads") {
      auto v = value();
      auto number = v ? parse_number(*v) : std::nullopt;
      // Checked here and not in parse_number, because 0 is a valid number of milliseconds but not
      // of threads.
      if (!number || *number < 1 || *number > 64) return unexpected(flag + " needs a number from 1 to 64");
      options.threads = static_cast<int>(*number);
    } else {
      return unexpected("unknown argument: " + flag);
    }
  }
  // These checks run only after every argument has been parsed, so an unknown argument is reported
  // before a missing --socket.
  if (options.socket_path.empty()) return unexpected(std::string("--socket is required"));
  if (options.events_file.empty()) return unexpected(std::string("--events is required"));
  if (approvals != 1) return unexpected(std::string("give exactly one of --approve-pin, --approve, --deny"));
  return options;
}

}  // namespace vorlind::harness
