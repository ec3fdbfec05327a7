// The page's commands as the bridge hands them to the dispatcher: any name
// with any arguments. Each line of the input is one call, written as the
// page's invoke message, {"cmd": <name>, "args": <value>} ("args" missing is
// {}, other members are ignored, a line that is no such object is skipped).
// The calls run in order against the shell state of a real key store over
// the software TPM (support/installation.h): an enrolled installation; a
// fresh one when a line "--- fresh ---" comes first; the keys of an earlier
// version awaiting their migration after "--- legacy ---"; or the enrolled
// one with its "keys.json" cut short (so the policy starts quarantined) after
// "--- quarantined ---". The state has activity logs in a scratch folder, a
// known_hosts file for strict keys (the bytes after a line "--- known_hosts
// ---" when the input has one), and one pending PIN prompt and one pending
// presence prompt, both with id 1. Task commands run at once.
//
// What must hold for any calls: the dispatcher answers each call of one of
// its commands exactly once and never a call of another name; every reply
// serializes as the bridge sends it; no exception escapes a guarded store
// operation (it would poison the policy lock); and after the calls, a store
// opened afresh over the same files, TPM and vault (a restart) loads the
// same status and the same keys as the store the commands used, each with
// its TPM key.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fuzz/support/fuzz_check.h"
#include "core/fuzz/support/input_parts.h"
#include "core/fuzz/support/installation.h"
#include "shell/command_table.h"
#include "shell/dispatch.h"
#include "store/policy_loading.h"

namespace {

using namespace vorlind;
using namespace vorlind::fuzzing;
using shell::Json;
namespace fs = std::filesystem;

constexpr std::string_view kPartNames[] = {"fresh", "legacy", "quarantined", "known_hosts"};

// The Ed25519 line is the host key of the agent session target's
// session-bind seeds.
constexpr std::string_view kKnownHosts =
    "git.example.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4\n"
    "github.com,140.82.121.4 ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBJ+thK6uCLvvfwEAFNgs72oJ3isM+HG1zgxPHROlmlk0B8tFdp8QcOLCRw/"
    "lsb/mMTPAsM3GTqS/N5Go7CoH/U8=\n"
    "@cert-authority *.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAOhB7/zzhC+HXDdGOdLwJln5NYwm6UNXx3chmQSVTG4\n";

constexpr std::string_view kActivityLog =
    R"({"ts":"2026-03-01T10:00:00.123456700Z","kind":"list","key_id":null,"key_name":null,"client":"ssh","client_path":"/usr/bin/ssh","client_pid":4242,"client_executable":"/usr/bin/ssh","result":"ok"})"
    "\n"
    R"({"ts":"2026-03-01T10:00:01.250Z","kind":"sign","key_id":"vorlind-d86e8112f3c4c4442126f8e9f44f1686","key_name":"work","client":"ssh","client_path":"/usr/bin/ssh","client_pid":4242,"client_executable":"/usr/bin/ssh","result":"requested"})"
    "\n";
constexpr std::string_view kConnectionLog =
    R"({"ts":"2026-03-01T10:00:06Z","kind":"connection","key_id":null,"key_name":null,"client":"unidentified connection peer","client_path":null,"client_pid":null,"client_executable":null,"result":"rejected-client-identity"})"
    "\n";

// The application as the shell sees it: tasks and main-thread work run at
// once; events are serialized as the bridge would send them.
class InlineShellApp final : public shell::ShellApp {
 public:
  void emit(std::string_view, const Json& payload) const override {
    (void)payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  bool run_on_main(std::function<void()> task) const override {
    task();
    return true;
  }
  bool show_main_window() const override { return true; }
  bool focus_main_window() const override { return true; }
  void spawn_task(std::function<void()> job) const override { job(); }
  bool exit(int) const override { return true; }
  std::optional<fs::path> pick_folder(std::string, std::optional<fs::path>) const override { return std::nullopt; }
};

// One way an input may start. The store's state after loading the policy
// is taken from a real load the first time and installed directly after
// that: the same state without the load's signature checks, which would
// cost more than most inputs' calls.
struct Start {
  Installation& setup;
  bool damaged;  // "keys.json" cut short: the policy starts quarantined
  struct Loaded {
    PolicyStatus status;
    std::vector<KeyMeta> keys;
    std::uint64_t epoch;
  };
  std::optional<Loaded> loaded;

  std::shared_ptr<TpmKeyStore> open() {
    setup.restore();
    if (damaged) {
      const std::string& sealed = setup.metadata_file();
      write_file(setup.metadata_path(), std::string_view(sealed).substr(0, sealed.size() / 2));
    }
    auto store = setup.open_store();
    if (!loaded) {
      fuzz_check(load_policy(*store).ok(), "the installation does not load");
      loaded = Loaded{store->policy_status(), store->snapshot_keys(), store->epoch()};
    } else {
      store->install_policy(loaded->status, loaded->keys);
      store->set_epoch(loaded->epoch);
    }
    return store;
  }
};

struct Fixture {
  Fixture() {
    const fs::path home = make_scratch_folder("page-home");
    fs::create_directories(home / ".ssh");
    known_hosts = home / ".ssh" / "known_hosts";
    ::setenv("HOME", home.c_str(), 1);
    logs = make_scratch_folder("page-logs");
  }
  Installation enrolled{"page-enrolled", Installation::Kind::Enrolled};
  Installation fresh{"page-fresh", Installation::Kind::Fresh};
  Installation legacy{"page-legacy", Installation::Kind::Legacy};
  Start enrolled_start{enrolled, false, std::nullopt};
  Start legacy_start{legacy, false, std::nullopt};
  Start quarantined_start{enrolled, true, std::nullopt};
  Start fresh_start{fresh, false, std::nullopt};
  std::shared_ptr<const InlineShellApp> app = std::make_shared<InlineShellApp>();
  fs::path known_hosts;
  fs::path logs;
};

Fixture& fixture() {
  static Fixture* instance = new Fixture();
  return *instance;
}

std::shared_ptr<shell::AppState> new_state(Fixture& f, std::shared_ptr<TpmKeyStore> store) {
  auto state = std::make_shared<shell::AppState>();
  state->pipe_name = "/run/user/1000/vorlind/agent.sock";
  state->key_store = std::move(store);
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(f.logs, ignored)) fs::remove(entry.path(), ignored);
  write_file(f.logs / "activity.jsonl", kActivityLog);
  write_file(f.logs / "connections.jsonl", kConnectionLog);
  state->activity_log = std::make_shared<shell::ActivityLog>(f.logs / "activity.jsonl", f.logs / "connections.jsonl");
  state->current_status = std::make_shared<shell::CurrentStatus>();
  state->pin_prompts = std::make_shared<shell::PinPrompts>();
  state->presence_prompts = std::make_shared<shell::PresencePrompts>();
  return state;
}

// The commands that may change the store's files, the TPM or the vault.
bool may_change_store(std::string_view name) {
  return name == "create_key" || name == "delete_key" || name == "set_require_hello" || name == "seal_legacy_policy" ||
         name == "set_policy_pin" || name == "retry_policy_state" || name == "discard_quarantined_policy";
}

// Makes one call; true when it was one that may have changed the store.
bool call(const shell::CommandContext& context, std::string_view line) {
  Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return false;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return false;
  const std::string name = cmd->get<std::string>();
  Json args = Json::object();
  if (auto given = message.find("args"); given != message.end()) args = std::move(*given);

  int answers = 0;
  const bool handled = shell::dispatch_command(context, name, std::move(args), [&](shell::CommandResult result) {
    ++answers;
    Json reply = Json::object();
    if (result) {
      reply["ok"] = std::move(result).value();
    } else {
      reply["err"] = std::move(result).error();
    }
    (void)reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  });
  fuzz_check(handled == (shell::find_command(name) != nullptr),
             "a name is dispatched that is no command, or not one that is");
  fuzz_check(answers == (handled ? 1 : 0), "a call is not answered exactly once");
  fuzz_check(!context.state->policy_lock->poisoned, "an exception escaped a guarded store operation");
  return may_change_store(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const InputParts parts = split_input(std::string_view(reinterpret_cast<const char*>(data), size), kPartNames);
  Start* start = &f.enrolled_start;
  std::string_view lines = parts.first;
  for (auto [name, kind] : {std::pair{"fresh", &f.fresh_start}, {"legacy", &f.legacy_start},
                            {"quarantined", &f.quarantined_start}}) {
    if (auto given = parts.part(name)) {
      start = kind;
      lines = *given;
      break;
    }
  }
  auto store = start->open();
  write_file(f.known_hosts, parts.part("known_hosts").value_or(kKnownHosts));

  // The prompts' waiting sides live as long as the calls.
  auto state = new_state(f, store);
  auto [pin_sender, pin_receiver] = shell::make_reply_channel<shell::PinReply>();
  auto [presence_sender, presence_receiver] = shell::make_reply_channel<bool>();
  state->pin_prompts->entries.emplace(1, shell::PinPrompt(std::move(pin_sender)));
  state->presence_prompts->entries.emplace(1, std::move(presence_sender));
  const shell::CommandContext context{f.app, state};

  bool store_calls = false;
  std::string_view rest = lines;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    store_calls |= call(context, rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (!store_calls) return 0;

  auto restarted = start->setup.open_store();
  fuzz_check(load_policy(*restarted).ok(), "the store does not load after the calls");
  fuzz_check(restarted->policy_status().kind == store->policy_status().kind,
             "a restart sees another policy status than the commands left");
  if (store->policy_status().kind != PolicyStatusKind::Quarantined) {
    fuzz_check(restarted->snapshot_keys() == store->snapshot_keys(),
               "a restart sees other keys than the commands left");
  }
  // A key that the sealed file lists can always be used: its TPM key exists.
  if (restarted->policy_status().is_verified()) {
    for (const KeyMeta& key : restarted->snapshot_keys()) {
      fuzz_check(start->setup.tpm().state().keys.contains(key.id), "a listed key has no TPM key");
    }
  }
  return 0;
}
