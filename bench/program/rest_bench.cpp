// The program at rest in the tray, as a user leaves it after a signature: 3
// keys, one signature approved (polkit answers yes at once) with the key's
// PIN typed into the window, then the window closed as the user does. For
// each program measured (the build's, and the one VORLIND_BENCH_EARLIER
// names, for figures before and after in one run, rounds taking turns):
//   - copies of the typed PIN in every process of the program's tree, 5 s
//     after the window was closed (as tests/program reads them, as root);
//   - PSS of the program's whole process tree 10 s, 60 s and 120 s after,
//     and at 120 s its private and anonymous pages (see rollup_mb);
//   - how long the next signature's PIN prompt takes to be ready to type
//     (its field focused), counted from the client's start, so it includes
//     the presence check: an upper bound for the time after presence answers.
// Medians over the rounds. Not a test: run it by hand.
//   vorlind-rest-bench [--rounds R]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/program/bench_session.h"
#include "bench/support/bench_support.h"
#include "tests/program/page_driver.h"
#include "tests/program/process_memory.h"
#include "tests/program/program_session.h"
#include "tests/support/child_process.h"
#include "tests/support/polkit_session.h"

namespace {

using namespace std::chrono_literals;
using namespace vorlind::testing;
using vorlind::bench::median;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kPin[] = "bq7restbenchpin";
constexpr int kKeys = 3;

struct Figures {
  double pin_copies = 0;  // in the whole tree, 5 s after closing
  double pss_mb_10s = 0;
  double pss_mb_60s = 0;
  double pss_mb_120s = 0;
  double program_pss_mb_120s = 0;  // the program alone
  double processes_120s = 0;       // in its tree
  double private_mb_120s = 0;      // private pages of the whole tree
  double anonymous_mb_120s = 0;    // its anonymous pages
  double prompt_ready_ms = 0;
};

// Fields of smaps_rollup ("Pss:"), summed over the processes, in MB. PSS
// shares a library's pages among every process on the machine that maps
// them, so it moves with whatever else runs (other WebKit programs), and
// private pages include library pages nobody else maps at the moment; the
// anonymous pages (heaps, stacks, JavaScript) are what the tree alone made.
double rollup_mb(const std::vector<pid_t>& pids, std::initializer_list<const char*> fields) {
  double kb = 0;
  for (pid_t pid : pids) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      for (const char* field : fields) {
        if (line.starts_with(field)) kb += std::stod(line.substr(std::string_view(field).size()));
      }
    }
  }
  return kb / 1024;
}

double pss_mb(const std::vector<pid_t>& pids) { return rollup_mb(pids, {"Pss:"}); }

double tree_pss_mb(pid_t root) { return pss_mb(process_tree(root)); }

std::optional<Figures> measure(const std::string& program) {
  PolkitSession polkit(PolkitRule::Yes, presence_action_file());
  if (!polkit.ready()) return std::nullopt;
  ProgramSession session(vorlind::bench::bench_session_options(program));
  if (!session.ready()) return std::nullopt;
  if (!vorlind::bench::make_bench_keys(session, kPolicyPin, kPin, "bench", kKeys)) return std::nullopt;
  const fs::path dir = session.home().root();
  if (!session.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit.bus_address()}})) return std::nullopt;
  if (!session.main_window()) return std::nullopt;
  PageDriver user(session);
  if (!user.page().wait_for(node("heading", "bench0"))) return std::nullopt;

  // One signature; the milliseconds from the client's start to a PIN field
  // ready to type into.
  auto sign = [&]() -> std::optional<double> {
    fs::remove(dir / "message.txt.sig");
    ProgramOptions client;
    client.env = session.environment();
    const auto start = Clock::now();
    BackgroundProgram signer({"ssh-keygen", "-Y", "sign", "-f", (dir / "key.pub").string(), "-n", "file",
                              (dir / "message.txt").string()},
                             client, dir / "ssh-keygen.err");
    auto ready = user.page().wait_for([](const AccessibleNode& n) {
      return n.on_screen() && n.focused && n.role == "password text" && n.name == "PIN";
    });
    if (!ready) return std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!user.type_into_focused(field("PIN"), kPin)) return std::nullopt;
    user.key("Return");
    if (!wait_until([&] { return !signer.running(); }, 60s)) return std::nullopt;
    const int status = signer.stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return ms;
  };
  if (!sign()) return std::nullopt;

  Figures figures;
  session.close_main_window();
  const auto closed = Clock::now();
  session.wait_main_window_viewable(false);
  std::this_thread::sleep_until(closed + 5s);
  for (pid_t pid : process_tree(session.pid())) figures.pin_copies += find_in_process_memory(pid, kPin).size();
  std::this_thread::sleep_until(closed + 10s);
  figures.pss_mb_10s = tree_pss_mb(session.pid());
  std::this_thread::sleep_until(closed + 60s);
  figures.pss_mb_60s = tree_pss_mb(session.pid());
  std::this_thread::sleep_until(closed + 120s);
  figures.pss_mb_120s = tree_pss_mb(session.pid());
  figures.program_pss_mb_120s = pss_mb({session.pid()});
  figures.processes_120s = process_tree(session.pid()).size();
  figures.private_mb_120s = rollup_mb(process_tree(session.pid()), {"Private_Clean:", "Private_Dirty:"});
  figures.anonymous_mb_120s = rollup_mb(process_tree(session.pid()), {"Anonymous:"});

  auto ready_ms = sign();
  if (!ready_ms) return std::nullopt;
  figures.prompt_ready_ms = *ready_ms;
  session.stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  if (auto exit_code = vorlind::bench::parse_options(argc, argv, {{"--rounds", &rounds}},
                                                     "usage: vorlind-rest-bench [--rounds R]\n"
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
      auto figures = measure(programs[p].second);
      if (!figures) {
        std::cerr << "round " << round + 1 << ", " << programs[p].first << ": the program did not get through\n";
        return 1;
      }
      std::cout << "round " << round + 1 << ", " << programs[p].first << ": PIN copies " << figures->pin_copies
                << ", PSS " << figures->pss_mb_10s << " / " << figures->pss_mb_60s << " / " << figures->pss_mb_120s
                << " MB (program alone " << figures->program_pss_mb_120s << " MB, " << figures->processes_120s
                << " processes, private " << figures->private_mb_120s << " MB, anonymous "
                << figures->anonymous_mb_120s << " MB), prompt ready " << figures->prompt_ready_ms << " ms" << std::endl;
      results[p].push_back(*figures);
    }
  }
  std::cout << "\nmedians over " << rounds << " rounds, " << kKeys << " keys, window closed after one signature\n";
  std::cout << std::left << std::setw(44) << "program" << std::right << std::setw(12) << "PIN copies" << std::setw(12)
            << "PSS 10 s" << std::setw(12) << "PSS 60 s" << std::setw(12) << "PSS 120 s" << std::setw(16)
            << "private 120 s" << std::setw(16) << "anon 120 s" << std::setw(16) << "prompt ready" << "\n";
  for (std::size_t p = 0; p < programs.size(); ++p) {
    auto pick = [&](double Figures::*field) {
      std::vector<double> values;
      for (const auto& f : results[p]) values.push_back(f.*field);
      return median(values);
    };
    std::cout << std::left << std::setw(44) << programs[p].first << std::right << std::fixed << std::setprecision(1)
              << std::setw(12) << pick(&Figures::pin_copies) << std::setw(9) << pick(&Figures::pss_mb_10s) << " MB"
              << std::setw(9) << pick(&Figures::pss_mb_60s) << " MB" << std::setw(9) << pick(&Figures::pss_mb_120s)
              << " MB" << std::setw(13) << pick(&Figures::private_mb_120s) << " MB" << std::setw(13)
              << pick(&Figures::anonymous_mb_120s) << " MB" << std::setw(13) << pick(&Figures::prompt_ready_ms)
              << " ms\n";
  }
  return 0;
}
