// The program with its window shown and left alone, as a user leaves it on a
// view: the CPU time of its whole process tree (the program, its web and
// network processes and whatever else it starts below it, found through
// parent links) over S seconds on the Keys, Setup and Activity views and
// with a signature's PIN prompt open, and the X server's time over the same
// seconds. Each state is left to settle first (what opening a view sets off
// is over). For each program measured: the build's, and the one
// VORLIND_BENCH_EARLIER names, rounds taking turns, for figures before and
// after in one run. Medians over the rounds, in % of one core.
//
// Not a test: run it by hand, as root (polkit answers the presence check).
//   vorlind-idle-bench [--seconds S] [--rounds R]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/program/agent_targets.h"
#include "bench/support/bench_support.h"
#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/polkit_session.h"

namespace {

using namespace std::chrono_literals;
using namespace vorlind::testing;
namespace fs = std::filesystem;

constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kPin[] = "idlebenchpin";

// The states measured, in the order they are reached.
const char* const kStates[] = {"Keys", "Setup", "PIN prompt", "Activity"};
constexpr std::size_t kStateCount = std::size(kStates);

struct Figures {
  double tree[kStateCount] = {};  // % of one core
  double x_server[kStateCount] = {};
  double processes[kStateCount] = {};
};

// The X server of the session's display: a process whose command line is
// Xvfb with that display among its arguments.
std::optional<pid_t> x_server(const std::string& display) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.empty() || !fs::path(args[0]).filename().string().starts_with("Xvfb")) continue;
    if (std::find(args.begin(), args.end(), display) != args.end()) return std::stoi(name);
  }
  return std::nullopt;
}

// CPU time of the tree below `root` (and of the X server) over `seconds`,
// once what came before has settled.
void measure_state(pid_t root, std::optional<pid_t> x, int seconds, Figures& figures, std::size_t state) {
  std::this_thread::sleep_for(8s);
  const auto tree_before = vorlind::bench::tree_cpu_sample(root);
  const auto x_before = x ? vorlind::bench::tree_cpu_sample(*x) : vorlind::bench::CpuSample{};
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto tree_after = vorlind::bench::tree_cpu_sample(root);
  const auto x_after = x ? vorlind::bench::tree_cpu_sample(*x) : vorlind::bench::CpuSample{};
  const double micros = 1e6 * seconds;
  figures.tree[state] = 100 * vorlind::bench::cpu_micros_between(tree_before, tree_after) / micros;
  figures.x_server[state] = 100 * vorlind::bench::cpu_micros_between(x_before, x_after) / micros;
  figures.processes[state] = static_cast<double>(vorlind::bench::process_tree(root).size());
}

std::optional<Figures> measure(const std::string& program, int seconds) {
  PolkitSession polkit(PolkitRule::Yes, presence_action_file());
  if (!polkit.ready()) return std::nullopt;
  ProgramSessionOptions options;
  options.accessible = true;
  // The session appends the build's path; the shell runs this one instead.
  if (!program.empty()) options.launcher = {"/bin/sh", "-c", "exec \"$0\"", program};
  ProgramSession session(options);
  if (!session.ready()) return std::nullopt;
  session.harness({"set-policy-pin", kPolicyPin});
  std::string public_line;
  for (int k = 0; k < 2; ++k) {
    auto created = session.harness(
        {"create", "--policy-pin", kPolicyPin, "--name", "idle" + std::to_string(k), "--pin", kPin});
    if (created.contains("error")) return std::nullopt;
    if (k == 0) public_line = created["result"]["public_key"];
  }
  const fs::path dir = session.home().root();
  std::ofstream(dir / "key.pub") << public_line << "\n";
  std::ofstream(dir / "message.txt") << "sign me\n";
  if (!session.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit.bus_address()}})) return std::nullopt;
  auto window = session.main_window();
  if (!window || !session.wait_window_viewable(*window, true, 60s)) return std::nullopt;
  PageDriver user(session);
  if (!user.page().wait_for(node("heading", "idle0"))) return std::nullopt;
  const std::optional<pid_t> x = x_server(session.desktop()->display());
  if (!x) std::cerr << "warning: the X server of " << session.desktop()->display() << " was not found\n";
  auto view = [&](const char* name) {
    return user.click(node("push button", name)) && user.page().wait_for(node("heading", name));
  };

  Figures figures;
  measure_state(session.pid(), x, seconds, figures, 0);
  if (!view("Setup")) return std::nullopt;
  measure_state(session.pid(), x, seconds, figures, 1);

  // A signature's PIN prompt, open and untouched, then answered.
  ProgramOptions client;
  client.env = session.environment();
  BackgroundProgram signer({"ssh-keygen", "-Y", "sign", "-f", (dir / "key.pub").string(), "-n", "file",
                            (dir / "message.txt").string()},
                           client, dir / "ssh-keygen.err");
  if (!user.page().wait_for([](const AccessibleNode& n) {
        return n.on_screen() && n.focused && n.role == "password text" && n.name == "PIN";
      })) {
    return std::nullopt;
  }
  measure_state(session.pid(), x, seconds, figures, 2);
  if (!user.type_into_focused(field("PIN"), kPin)) return std::nullopt;
  user.key("Return");
  if (!wait_until([&] { return !signer.running(); }, 60s)) return std::nullopt;
  const int status = signer.stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  // The Activity view, with the signature's rows.
  if (!view("Activity")) return std::nullopt;
  measure_state(session.pid(), x, seconds, figures, 3);
  session.stop();
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  int seconds = 30;
  if (auto exit_code = vorlind::bench::parse_options(
          argc, argv, {{"--rounds", &rounds}, {"--seconds", &seconds}},
          "usage: vorlind-idle-bench [--seconds S] [--rounds R]\n"
          "  S seconds measured in each state (default 30), R rounds (default 1)\n"
          "  VORLIND_BENCH_EARLIER: an earlier `vorlind` to measure too\n")) {
    return *exit_code;
  }
  std::vector<std::pair<std::string, std::string>> programs{{"this build", ""}};
  if (const char* earlier = std::getenv("VORLIND_BENCH_EARLIER"); earlier && *earlier) {
    programs.emplace_back(std::string("earlier (") + earlier + ")", earlier);
  }
  std::vector<std::vector<Figures>> results(programs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      auto figures = measure(programs[p].second, seconds);
      if (!figures) {
        std::cerr << "round " << round + 1 << ", " << programs[p].first << ": the program did not get through\n";
        return 1;
      }
      std::printf("round %d, %s:", round + 1, programs[p].first.c_str());
      for (std::size_t s = 0; s < kStateCount; ++s) {
        std::printf(" %s %.2f%% (X %.2f%%, %.0f processes)%s", kStates[s], figures->tree[s], figures->x_server[s],
                    figures->processes[s], s + 1 < kStateCount ? "," : "\n");
      }
      std::fflush(stdout);
      results[p].push_back(*figures);
    }
  }
  std::printf("\nwindow shown and idle, %d s in each state; CPU of the program's whole process tree, then the X "
              "server's, in %% of one core (medians over %d rounds)\n",
              seconds, rounds);
  std::printf("%-44s", "program");
  for (const char* state : kStates) std::printf(" %20s", state);
  std::printf("\n");
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::printf("%-44s", programs[p].first.c_str());
    for (std::size_t s = 0; s < kStateCount; ++s) {
      std::vector<double> tree, x;
      for (const auto& f : results[p]) {
        tree.push_back(f.tree[s]);
        x.push_back(f.x_server[s]);
      }
      std::printf("     %6.2f%% X %6.2f%%", median(tree), median(x));
    }
    std::printf("\n");
  }
  return 0;
}
