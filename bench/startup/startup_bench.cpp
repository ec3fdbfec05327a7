// Start-up of the real program to its first "Running" status, against the
// key store opening the same store alone (vorlind-harness state). The program
// publishes Running the moment its socket listens, so the clock stops at the
// first successful connect. Each run is a fresh process on the same swtpm,
// store and desktop.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/program_session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorlind::testing::ProgramSession;

// Opens a new Unix stream socket on each call and returns true only if connect succeeds, meaning
// something is listening at the path; the socket is closed either way, so polling leaks no
// descriptors.
bool socket_accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Summary {
  double median, min, max;
};
// Takes the values by copy and sorts them; the median is the element at size/2, so with an even
// count it is the upper middle one, e.g. {0.4, 0.1, 0.3, 0.2} sorts to {0.1, 0.2, 0.3, 0.4} and
// gives 0.3.
Summary summarize(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int keys = 100;
  int runs = 7;
  // Flags are read in pairs, so a last argument without a value is ignored; std::stoi throws on a
  // value that is not a number.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--keys") keys = std::stoi(argv[i + 1]);
    else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    else {
      std::cerr << "usage: vorlind-startup-bench [--keys N] [--runs N]\n";
      return 2;
    }
  }

  ProgramSession session;
  if (!session.ready()) {
    std::cerr << "swtpm or the desktop did not start\n";
    return 1;
  }
  std::cout << "creating " << keys << " keys on swtpm..." << std::endl;
  // The policy PIN is set first because every create below passes it; a reply holding an "error"
  // member counts as failure.
  if (session.harness({"set-policy-pin", "policy-pin-1"}).contains("error")) return 1;
  for (int i = 0; i < keys; ++i) {
    auto created = session.harness(
        {"create", "--policy-pin", "policy-pin-1", "--name", "key " + std::to_string(i), "--pin", "1234"});
    if (created.contains("error")) {
      std::cerr << created.dump() << "\n";
      return 1;
    }
  }

  std::vector<double> store_times, program_times;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto state = session.harness({"state"});
    store_times.push_back(seconds_since(start));
    // Checking the key count makes sure the harness timing opened the same store, with every
    // created key, that the program will open.
    if (state.contains("error") || state["state"]["keys"].size() != static_cast<std::size_t>(keys)) {
      std::cerr << "harness state: " << state.dump().substr(0, 300) << "\n";
      return 1;
    }

    std::string socket = session.socket_path().string();
    start = Clock::now();
    // The clock starts before launch and stops at the first connect that succeeds, with no other
    // sign that the program is up.
    session.launch();
    while (!socket_accepts(socket)) {
      // Gives up if the program exits or has not listened within 60 s, so a failed start does not
      // poll forever.
      if (!session.running() || seconds_since(start) > 60) {
        std::cerr << "the program did not start: " << session.stderr_text() << "\n";
        return 1;
      }
      std::this_thread::sleep_for(200us);
    }
    program_times.push_back(seconds_since(start));
    // Stopping after each run makes every run a fresh process on the same store.
    session.stop();
  }

  auto store = summarize(store_times);
  auto program = summarize(program_times);
  std::printf("runs: %d, keys: %d\n", runs, keys);
  std::printf("vorlind-harness state         median %.3f s  (min %.3f, max %.3f)\n", store.median, store.min,
              store.max);
  std::printf("vorlind to first Running      median %.3f s  (min %.3f, max %.3f)\n", program.median, program.min,
              program.max);
  // This is the difference of the two medians, not the median of differences per run.
  std::printf("added by the program          median %.3f s  (goal: under 0.200 s)\n", program.median - store.median);
  return 0;
}
