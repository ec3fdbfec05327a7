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
// The focused PIN field's text caret blinks as the desktop's GTK settings
// say (gtk-cursor-blink, on by default), and each blink is a whole rendering
// update of the page; --steady-caret 1 measures with blinking turned off in
// the user's GTK settings, as a desktop that turns it off does. --threads N
// names the N busiest threads of each state, to see where the time goes.
//
// Not a test: run it by hand, as root (polkit answers the presence check).
//   vorlind-idle-bench [--seconds S] [--rounds R] [--steady-caret 1] [--threads N]
#include <sys/wait.h>
#include <unistd.h>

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
#include "bench/program/bench_session.h"
#include "bench/support/bench_support.h"
#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/polkit_session.h"

namespace {

using namespace std::chrono_literals;
using namespace vorlind::testing;
using vorlind::bench::median;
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

// The X server of the session: the Xvfb that this process started for it
// (a child of this process, found through parent links).
std::optional<pid_t> x_server() {
  for (pid_t pid : vorlind::bench::process_tree(::getpid())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("Xvfb")) return pid;
  }
  return std::nullopt;
}

struct Options {
  int seconds = 30;
  int rounds = 1;
  int steady_caret = 0;
  int threads = 0;
};

// The `count` threads of the tree that ran longest between the samples.
void print_busiest(const vorlind::bench::CpuSample& before, const vorlind::bench::CpuSample& after, int count,
                   const char* state) {
  std::vector<std::pair<double, long>> rows;
  for (const auto& [id, value] : after) {
    auto earlier = before.find(id);
    if (id > 0) rows.emplace_back(value - (earlier == before.end() ? 0 : earlier->second), id);
  }
  std::sort(rows.rbegin(), rows.rend());
  auto line_of = [](const std::string& file, std::string_view key = {}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (key.empty()) return line;
      if (line.starts_with(key)) return line.substr(key.size());
    }
    return std::string();
  };
  for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < count; ++i) {
    const std::string task = "/proc/" + std::to_string(rows[i].second);
    const long process = std::atol(line_of(task + "/status", "Tgid:").c_str());
    std::printf("  %s: %9.0f us thread %ld \"%s\" of process %ld \"%s\"\n", state, rows[i].first, rows[i].second,
                line_of(task + "/comm").c_str(), process, line_of("/proc/" + std::to_string(process) + "/comm").c_str());
  }
}

// CPU time of the tree below `root` (and of the X server) over the options'
// seconds, once what came before has settled.
void measure_state(pid_t root, std::optional<pid_t> x, const Options& options, Figures& figures, std::size_t state) {
  const int seconds = options.seconds;
  std::this_thread::sleep_for(8s);
  const auto tree_before = vorlind::bench::tree_cpu_sample(root);
  const auto x_before = x ? vorlind::bench::tree_cpu_sample(*x) : vorlind::bench::CpuSample{};
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto tree_after = vorlind::bench::tree_cpu_sample(root);
  const auto x_after = x ? vorlind::bench::tree_cpu_sample(*x) : vorlind::bench::CpuSample{};
  const double micros = 1e6 * seconds;
  if (options.threads > 0) print_busiest(tree_before, tree_after, options.threads, kStates[state]);
  figures.tree[state] = 100 * vorlind::bench::cpu_micros_between(tree_before, tree_after) / micros;
  figures.x_server[state] = 100 * vorlind::bench::cpu_micros_between(x_before, x_after) / micros;
  figures.processes[state] = static_cast<double>(vorlind::bench::process_tree(root).size());
}

std::optional<Figures> measure(const std::string& program, const Options& bench) {
  PolkitSession polkit(PolkitRule::Yes, presence_action_file());
  if (!polkit.ready()) return std::nullopt;
  ProgramSession session(vorlind::bench::bench_session_options(program));
  if (!session.ready()) return std::nullopt;
  if (!vorlind::bench::make_bench_keys(session, kPolicyPin, kPin, "idle", 2)) return std::nullopt;
  const fs::path dir = session.home().root();
  if (bench.steady_caret) {
    // The program's XDG_CONFIG_HOME (see ProgramSession).
    fs::create_directories(dir / "config" / "gtk-3.0");
    std::ofstream(dir / "config" / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";
  }
  if (!session.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit.bus_address()}})) return std::nullopt;
  auto window = session.main_window();
  if (!window || !session.wait_window_viewable(*window, true, 60s)) return std::nullopt;
  PageDriver user(session);
  if (!user.page().wait_for(node("heading", "idle0"))) return std::nullopt;
  const std::optional<pid_t> x = x_server();
  if (!x) std::cerr << "warning: the X server was not found\n";
  auto view = [&](const char* name) {
    return user.click(node("push button", name)) && user.page().wait_for(node("heading", name));
  };

  Figures figures;
  measure_state(session.pid(), x, bench, figures, 0);
  if (!view("Setup")) return std::nullopt;
  measure_state(session.pid(), x, bench, figures, 1);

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
  measure_state(session.pid(), x, bench, figures, 2);
  if (!user.type_into_focused(field("PIN"), kPin)) return std::nullopt;
  user.key("Return");
  if (!wait_until([&] { return !signer.running(); }, 60s)) return std::nullopt;
  const int status = signer.stop();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  // The Activity view, with the signature's rows.
  if (!view("Activity")) return std::nullopt;
  measure_state(session.pid(), x, bench, figures, 3);
  session.stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto exit_code = vorlind::bench::parse_options(
          argc, argv,
          {{"--rounds", &options.rounds}, {"--seconds", &options.seconds}, {"--steady-caret", &options.steady_caret},
           {"--threads", &options.threads}},
          "usage: vorlind-idle-bench [--seconds S] [--rounds R] [--steady-caret 1] [--threads N]\n"
          "  S seconds measured in each state (default 30), R rounds (default 1)\n"
          "  --steady-caret 1: text carets do not blink (the user's GTK settings say so)\n"
          "  --threads N: print the N busiest threads of each state\n"
          "  VORLIND_BENCH_EARLIER: an earlier `vorlind` to measure too\n")) {
    return *exit_code;
  }
  if (options.seconds <= 0 || options.rounds <= 0 || options.threads < 0) {
    std::cerr << "S and R must be positive\n";
    return 2;
  }
  const int rounds = options.rounds;
  const int seconds = options.seconds;
  std::vector<std::pair<std::string, std::string>> programs{{"this build", ""}};
  if (const char* earlier = std::getenv("VORLIND_BENCH_EARLIER"); earlier && *earlier) {
    programs.emplace_back(std::string("earlier (") + earlier + ")", earlier);
  }
  std::vector<std::vector<Figures>> results(programs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      auto figures = measure(programs[p].second, options);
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
  std::printf("\nwindow shown and idle, %d s in each state%s; CPU of the program's whole process tree, then the X "
              "server's, in %% of one core (medians over %d rounds)\n",
              seconds, options.steady_caret ? ", text carets steady" : "", rounds);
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
