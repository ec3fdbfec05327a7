// The whole program under load, as a user meets it: the real window on a
// private desktop with the Activity view open, swtpm, polkitd on a private
// system bus, and OpenSSH clients against a local sshd. However many requests
// come in, and whatever pictures the clients' desktop entries name, a
// signature still brings up the PIN prompt, the PIN typed there signs, every
// other client is answered, and the open Activity view shows the signature,
// also when the page fell behind the flood for a while; and a flood never
// pushes a signature out of the logs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "activity/activity_entry.h"
#include "platform/icons/tests/icon_world.h"
#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/program/screen_pixels.h"
#include "tests/support/files.h"
#include "tests/support/polkit_session.h"
#include "tests/support/sshd.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kPin[] = "246813";
constexpr int kFlooders = 8;

// Asks the agent at $SSH_AUTH_SOCK for its keys on one connection, as fast
// as it answers: 50 requests sent at once, then their 50 answers read, again
// and again until the file argv[1] exists. Writes the number of answers to
// argv[2] after every 200 and at the end. Ends with an error when an answer
// is not a key list or the agent hangs up.
constexpr char kFlooder[] = R"(import os, socket, struct, sys
stop, progress = sys.argv[1], sys.argv[2]
agent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
agent.connect(os.environ['SSH_AUTH_SOCK'])
answered = 0
def read(n):
    data = b''
    while len(data) < n:
        part = agent.recv(n - len(data))
        if not part:
            sys.exit('the agent hung up after %d answers' % answered)
        data += part
    return data
def tell():
    with open(progress + '.new', 'w') as f:
        f.write(str(answered))
    os.replace(progress + '.new', progress)
requests = struct.pack('>IB', 1, 11) * 50
while not os.path.exists(stop):
    agent.sendall(requests)
    for _ in range(50):
        length, = struct.unpack('>I', read(4))
        if read(length)[0] != 12:
            sys.exit('answer %d is not a key list' % answered)
        answered += 1
        if answered % 200 == 0:
            tell()
tell()
)";

// Like kFlooder, but on a new connection for every 50 requests (as a client
// that renews its connections at will), and asking, by argv[3], either for
// the key list ("list") or for signatures by a key the agent does not have
// ("unknown-key", answered with a failure). Writes its count after every
// 1,000 answers and at the end, also when the agent goes away.
constexpr char kRenewingFlooder[] = R"(import os, socket, struct, sys
stop, progress, mode = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == 'list':
    body, answer = bytes([11]), 12
else:
    blob = struct.pack('>I', 11) + b'ssh-ed25519' + struct.pack('>I', 32) + os.urandom(32)
    body = bytes([13]) + struct.pack('>I', len(blob)) + blob + struct.pack('>I', 5) + b'flood' + struct.pack('>I', 0)
    answer = 5
requests = (struct.pack('>I', len(body)) + body) * 50
answered = 0
def tell():
    with open(progress + '.new', 'w') as f:
        f.write(str(answered))
    os.replace(progress + '.new', progress)
def hung_up():
    tell()
    sys.exit('the agent hung up after %d answers' % answered)
def read(agent, n):
    data = b''
    while len(data) < n:
        try:
            part = agent.recv(n - len(data))
        except OSError:
            part = b''
        if not part:
            hung_up()
        data += part
    return data
while not os.path.exists(stop):
    agent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        agent.connect(os.environ['SSH_AUTH_SOCK'])
        agent.sendall(requests)
    except OSError:
        hung_up()
    for _ in range(50):
        length, = struct.unpack('>I', read(agent, 4))
        if read(agent, length)[0] != answer:
            sys.exit('answer %d is not the expected one' % answered)
        answered += 1
    agent.close()
    if answered % 1000 == 0:
        tell()
tell()
)";

// Starts argv[1] short-lived client processes, at most 8 at a time: each
// connects to the agent at $SSH_AUTH_SOCK, asks argv[2] times at once for a
// signature by a key the agent does not have, reads the failures and ends.
// Writes how many ended to argv[3] after every 100 and at the end; ends with
// an error when one of them did not get its answers.
constexpr char kForkingFlooder[] = R"(import os, socket, struct, sys
count, each, progress = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
blob = struct.pack('>I', 11) + b'ssh-ed25519' + struct.pack('>I', 32) + os.urandom(32)
body = bytes([13]) + struct.pack('>I', len(blob)) + blob + struct.pack('>I', 5) + b'flood' + struct.pack('>I', 0)
requests = (struct.pack('>I', len(body)) + body) * each
def child():
    agent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    agent.connect(os.environ['SSH_AUTH_SOCK'])
    agent.sendall(requests)
    def read(n):
        data = b''
        while len(data) < n:
            part = agent.recv(n - len(data))
            if not part:
                raise RuntimeError('the agent hung up')
            data += part
        return data
    for _ in range(each):
        length, = struct.unpack('>I', read(4))
        if read(length)[0] != 5:
            raise RuntimeError('an answer is not a failure')
def tell(ended):
    with open(progress + '.new', 'w') as f:
        f.write(str(ended))
    os.replace(progress + '.new', progress)
running, started, ended, failed = set(), 0, 0, 0
while started < count or running:
    while started < count and len(running) < 8:
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                child()
            except Exception as error:
                sys.stderr.write('client %d: %s\n' % (os.getpid(), error))
                sys.stderr.flush()
                code = 1
            os._exit(code)
        running.add(pid)
        started += 1
    pid, status = os.wait()
    running.discard(pid)
    ended += 1
    failed += status != 0
    if ended % 100 == 0:
        tell(ended)
tell(ended)
sys.exit('%d clients failed' % failed if failed else 0)
)";

// The number a flooder last wrote (0 before it wrote one).
long flood_count(const fs::path& progress) {
  std::ifstream in(progress);
  long count = 0;
  in >> count;
  return count;
}

// The peak resident memory of a process (VmHWM), in KiB; -1 when unknown.
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::optional<int> exit_code_of(BackgroundProgram& program, std::chrono::milliseconds timeout) {
  auto status = program.wait(timeout);
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

// A row of the Activity view whose entry has no details to show (a
// successful signature): not a button, but its process line and its status
// side by side, on screen.
bool shows_plain_row(const std::vector<AccessibleNode>& nodes, std::string_view process, std::string_view status) {
  for (const auto& line : nodes) {
    if (!line.on_screen() || !line.text.starts_with(process)) continue;
    for (const auto& badge : nodes) {
      if (badge.on_screen() && badge.text == status && std::abs(badge.center_y() - line.center_y()) < 24) return true;
    }
  }
  return false;
}

// The same, wherever the row is (also scrolled out of view).
bool lists_plain_row(const std::vector<AccessibleNode>& nodes, std::string_view process, std::string_view status) {
  for (const auto& line : nodes) {
    if (!line.text.starts_with(process)) continue;
    for (const auto& badge : nodes) {
      if (badge.text == status && std::abs(badge.center_y() - line.center_y()) < 24) return true;
    }
  }
  return false;
}

class ProgramLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
    user_.emplace(session_);
    polkit_ = std::make_unique<PolkitSession>(PolkitRule::Yes, presence_action_file());
    ASSERT_TRUE(polkit_->ready()) << polkit_->log();
    sshd_ = std::make_unique<LocalSshd>(dir() / "sshd", std::vector<std::string>{});
    known_hosts_ = dir() / "known_hosts";
    std::ofstream(known_hosts_) << sshd_->known_hosts_line() << "\n";

    // A key with a PIN, which signs for any destination.
    auto set = session_.harness({"set-policy-pin", kPolicyPin});
    ASSERT_FALSE(set.contains("error")) << set.dump();
    auto created =
        session_.harness({"create", "--policy-pin", kPolicyPin, "--name", "laptop", "--pin", kPin});
    ASSERT_FALSE(created.contains("error")) << created.dump();
    public_line_ = created["result"]["public_key"];
    public_file_ = dir() / "laptop.pub";
    std::ofstream(public_file_) << public_line_ << "\n";
  }

  fs::path dir() const { return session_.home().root(); }
  fs::path data_home() const { return session_.data_folder().parent_path(); }

  // Starts the program and opens its Activity view.
  void start_with_activity_view() {
    ASSERT_TRUE(session_.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}})) << session_.stderr_text();
    // A click that comes while the page is still drawing its first view can
    // be lost: clicked again until the view shows.
    AccessiblePage& page = user_->page();
    ASSERT_TRUE(wait_until(
        [&] { return user_->click(button("Activity")) && page.wait_for(node("heading", "Activity"), 5s); }, 60s))
        << page.describe() << session_.stderr_text();
  }

  std::vector<std::string> ssh_command(const std::vector<std::string>& options) const {
    std::vector<std::string> argv{"ssh"};
    for (const auto& option : ssh_client_options(*sshd_, known_hosts_)) argv.push_back(option);
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  // The PIN prompt opens with its field focused: the user types the key's
  // PIN there and presses Return.
  void answer_pin_prompt() {
    AccessiblePage& page = user_->page();
    ASSERT_TRUE(page.wait_for(node("dialog", "Unlock key"))) << page.describe() << session_.stderr_text();
    ASSERT_TRUE(user_->type_into_focused(field("PIN"), kPin)) << page.describe();
    user_->key("Return");
  }

  // What a client of the program's session runs with.
  ProgramOptions client_options() const {
    ProgramOptions options;
    options.env = session_.environment();
    return options;
  }

  // ssh-keygen signing `text` (written to <dir>/message.txt) by the key,
  // through the agent that `options` names; its errors in <dir>/sign.err.
  std::unique_ptr<BackgroundProgram> start_signing(std::string_view text, const ProgramOptions& options) {
    const fs::path message = dir() / "message.txt";
    std::ofstream(message) << text;
    return std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"ssh-keygen", "-Y", "sign", "-f", public_file_.string(), "-n", "file",
                                 message.string()},
        options, dir() / "sign.err");
  }

  // A signature by ssh-keygen, shown in the open Activity view.
  void sign_before_the_flood() {
    AccessiblePage& page = user_->page();
    const auto signer = start_signing("signed before the flood\n", client_options());
    ASSERT_NO_FATAL_FAILURE(answer_pin_prompt()) << read_file(dir() / "sign.err");
    ASSERT_EQ(exit_code_of(*signer, 60s), 0) << read_file(dir() / "sign.err") << session_.stderr_text();
    ASSERT_TRUE(wait_until([&] { return shows_plain_row(page.snapshot(), "ssh-keygen · PID ", "Successful"); }, 60s))
        << page.describe();
  }

  ProgramSession session_{{.accessible = true}};
  std::optional<PageDriver> user_;
  std::unique_ptr<PolkitSession> polkit_;
  std::unique_ptr<LocalSshd> sshd_;
  fs::path known_hosts_;
  std::string public_line_;
  fs::path public_file_;
};

// A log of list requests: `bytes` of them, then a sign entry first when
// `signed_by` is given (the oldest line).
void write_log_generation(const fs::path& file, std::size_t bytes, std::optional<std::string> signed_by) {
  std::ofstream out(file, std::ios::binary);
  ActivityEntry entry;
  entry.ts = UtcTimestamp::now();
  entry.key_name = "laptop";
  entry.client_pid = 4242;
  entry.result = "ok";
  if (signed_by) {
    entry.kind = "sign";
    entry.client = *signed_by;
    entry.client_path = entry.client_executable = "/usr/bin/" + *signed_by;
    out << serialize_activity_entry(entry) << "\n";
  }
  entry.kind = "list";
  entry.key_name.reset();
  entry.client = "ssh-add";
  entry.client_path = entry.client_executable = "/usr/bin/ssh-add";
  const std::string line = serialize_activity_entry(entry) + "\n";
  for (std::size_t written = 0; written + line.size() <= bytes; written += line.size()) out << line;
}

TEST_F(ProgramLoadTest, AListFloodThroughAForwardedAgentHoldsUpNoSignature) {
  // Logs already full: an older signature, then only list requests, so the
  // Activity view reads every generation to find what it shows.
  fs::create_directories(session_.data_folder());
  const fs::path log = session_.data_folder() / "activity.jsonl";
  write_log_generation(log.string() + ".2", 5'000'000, "earlier-client");
  write_log_generation(log.string() + ".1", 5'000'000, std::nullopt);
  write_log_generation(log, 1'000'000, std::nullopt);
  ASSERT_NO_FATAL_FAILURE(start_with_activity_view());
  AccessiblePage& page = user_->page();
  ASSERT_TRUE(page.wait_for(node_containing("earlier-client · PID 4242"))) << page.describe();

  // A login with a key of its own, forwarding the program's agent; on the
  // far side several clients flood the forwarded agent with list requests.
  ProgramRun made = run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir() / "login").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  sshd_->authorize({read_file(dir() / "login.pub")});
  const fs::path flood = dir() / "flood";
  fs::create_directories(flood);
  std::ofstream(flood / "flooder.py") << kFlooder;
  std::ostringstream far_side;
  far_side << "cd " << flood.string() << " || exit 2\n"
           << "echo \"$SSH_AUTH_SOCK\" > forwarded.new && mv forwarded.new forwarded\n"
           << "pids=\n"
           << "for i in $(seq " << kFlooders << "); do\n"
           << "  /usr/bin/python3 flooder.py stop count.$i 2> error.$i & pids=\"$pids $!\"\n"
           << "done\n"
           << "failed=0\n"
           << "for pid in $pids; do wait $pid || failed=1; done\n"
           << "exit $failed\n";
  std::ofstream(flood / "far-side.sh") << far_side.str();
  ProgramOptions with_agent;
  with_agent.env = session_.environment();  // SSH_AUTH_SOCK: the program's socket
  BackgroundProgram login(ssh_command({"-A", "-o", "IdentityFile=" + (dir() / "login").string(), "-o",
                                       "IdentitiesOnly=yes", "root@127.0.0.1",
                                       "sh " + (flood / "far-side.sh").string()}),
                          with_agent, dir() / "login.err");
  auto flood_errors = [&] {
    std::string errors = read_file(dir() / "login.err");
    for (int i = 1; i <= kFlooders; ++i) errors += read_file(flood / ("error." + std::to_string(i)));
    return errors;
  };
  auto counts = [&] {
    std::vector<long> result;
    for (int i = 1; i <= kFlooders; ++i) result.push_back(flood_count(flood / ("count." + std::to_string(i))));
    return result;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        auto started = counts();
        return std::ranges::all_of(started, [](long n) { return n >= 1000; });
      },
      60s))
      << flood_errors() << sshd_->log();
  std::string forwarded = read_file(flood / "forwarded");
  forwarded = forwarded.substr(0, forwarded.find('\n'));
  ASSERT_FALSE(forwarded.empty());

  // Through the same forwarded agent, a signature: its PIN prompt opens and
  // the typed PIN signs, while every flooder still gets its answers.
  ProgramOptions forwarded_agent;
  forwarded_agent.env = {{"SSH_AUTH_SOCK", forwarded}};
  const auto signer = start_signing("signed during a flood\n", forwarded_agent);
  const fs::path message = dir() / "message.txt";
  ASSERT_NO_FATAL_FAILURE(answer_pin_prompt()) << read_file(dir() / "sign.err");
  ASSERT_EQ(exit_code_of(*signer, 60s), 0) << read_file(dir() / "sign.err") << session_.stderr_text();
  ASSERT_TRUE(login.running()) << "the flood ended before the signature: " << flood_errors();
  const std::vector<long> at_signature = counts();

  // The open Activity view shows the signature, however many list requests
  // keep coming after it.
  EXPECT_TRUE(wait_until([&] { return shows_plain_row(page.snapshot(), "ssh · PID ", "Successful"); }, 60s))
      << page.describe() << session_.stderr_text();

  std::ofstream(dir() / "allowed_signers") << "laptop " << public_line_ << "\n";
  ProgramOptions signed_text;
  signed_text.input = read_file(message);
  ProgramRun verified = run_program({"ssh-keygen", "-Y", "verify", "-f", (dir() / "allowed_signers").string(), "-I",
                                     "laptop", "-n", "file", "-s", message.string() + ".sig"},
                                    signed_text);
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;

  // The flood goes on after the signature; then every flooder ends with all
  // its requests answered (one left hanging would hold the login open).
  ASSERT_TRUE(wait_until(
      [&] {
        auto now = counts();
        for (int i = 0; i < kFlooders; ++i) {
          if (now[i] <= at_signature[i]) return false;
        }
        return true;
      },
      60s))
      << flood_errors();
  std::ofstream(flood / "stop");
  EXPECT_EQ(exit_code_of(login, 60s), 0) << flood_errors();
  session_.stop();
}

TEST_F(ProgramLoadTest, ASignatureMadeWhileThePageLagsBehindAListFloodStillShows) {
  ASSERT_NO_FATAL_FAILURE(start_with_activity_view());
  AccessiblePage& page = user_->page();
  ASSERT_TRUE(page.wait_for(node_containing("No signature activity yet"))) << page.describe();

  // Clients on this machine flood the agent with list requests.
  const fs::path flood = dir() / "flood";
  fs::create_directories(flood);
  std::ofstream(flood / "flooder.py") << kFlooder;
  ProgramOptions at_agent;
  at_agent.env = session_.environment();
  std::vector<std::unique_ptr<BackgroundProgram>> flooders;
  for (int i = 1; i <= kFlooders; ++i) {
    const std::string n = std::to_string(i);
    flooders.push_back(std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"/usr/bin/python3", (flood / "flooder.py").string(), (flood / "stop").string(),
                                 (flood / ("count." + n)).string()},
        at_agent, flood / ("error." + n)));
  }
  auto answered = [&] {
    long total = 0;
    for (int i = 1; i <= kFlooders; ++i) total += flood_count(flood / ("count." + std::to_string(i)));
    return total;
  };
  ASSERT_TRUE(wait_until([&] { return answered() >= 1000L * kFlooders; }, 60s)) << session_.stderr_text();

  // A signature whose TPM work takes a while (the TPM is held up as the PIN
  // is typed); once the page has taken the PIN, it falls behind (its process
  // stopped for a moment, as a busy one is), so the signature's outcome and
  // a stretch of the flood come while it cannot take any event.
  const auto signer = start_signing("signed while the page lagged\n", client_options());
  ASSERT_TRUE(page.wait_for(node("dialog", "Unlock key"))) << page.describe() << read_file(dir() / "sign.err");
  const pid_t tpm = session_.tpm().pid();
  ASSERT_EQ(::kill(tpm, SIGSTOP), 0);
  ASSERT_NO_FATAL_FAILURE(answer_pin_prompt());
  const bool taken = page.wait_gone(node("dialog", "Unlock key"));
  const auto web = session_.web_process();
  const bool stopped = web && ::kill(*web, SIGSTOP) == 0;
  ::kill(tpm, SIGCONT);
  const auto signed_status = exit_code_of(*signer, 60s);
  const long at_signature = answered();
  const bool flood_went_on = wait_until([&] { return answered() >= at_signature + 2000; }, 60s);
  if (stopped) ::kill(*web, SIGCONT);
  ASSERT_TRUE(taken) << page.describe();
  ASSERT_TRUE(stopped);
  ASSERT_EQ(signed_status, 0) << read_file(dir() / "sign.err") << session_.stderr_text();
  ASSERT_TRUE(flood_went_on) << read_file(flood / "error.1");

  // Back, the page shows the signature, list requests still pouring in.
  EXPECT_TRUE(
      wait_until([&] { return shows_plain_row(page.snapshot(), "ssh-keygen · PID ", "Successful"); }, 60s))
      << page.describe() << session_.stderr_text();
  std::ofstream(flood / "stop");
  for (auto& flooder : flooders) {
    EXPECT_EQ(exit_code_of(*flooder, 60s), 0) << read_file(flood / "error.1");
  }
  session_.stop();
}

TEST_F(ProgramLoadTest, FloodsOfListsAndUnknownKeysLeaveASignatureInTheLogsAndTheView) {
  ASSERT_NO_FATAL_FAILURE(start_with_activity_view());
  AccessiblePage& page = user_->page();
  ASSERT_NO_FATAL_FAILURE(sign_before_the_flood());
  const ProgramOptions at_program = client_options();

  // Then six clients flood the agent, each on a new connection for every 50
  // requests: three ask for the key list, three for signatures by a key the
  // agent does not have (which the Activity view lists), until they have
  // had far more answers than three generations of the log could hold lines.
  constexpr int kClients = 6;
  constexpr long kRequests = 150'000;
  const fs::path flood = dir() / "flood";
  fs::create_directories(flood);
  std::ofstream(flood / "flooder.py") << kRenewingFlooder;
  std::vector<std::unique_ptr<BackgroundProgram>> flooders;
  for (int i = 1; i <= kClients; ++i) {
    const std::string n = std::to_string(i);
    flooders.push_back(std::make_unique<BackgroundProgram>(
        std::vector<std::string>{"/usr/bin/python3", (flood / "flooder.py").string(), (flood / "stop").string(),
                                 (flood / ("count." + n)).string(), i % 2 == 0 ? "list" : "unknown-key"},
        at_program, flood / ("error." + n)));
  }
  auto answered = [&] {
    long total = 0;
    for (int i = 1; i <= kClients; ++i) total += flood_count(flood / ("count." + std::to_string(i)));
    return total;
  };
  const bool flooded = wait_until([&] { return answered() >= kRequests; }, 300s);
  std::ofstream(flood / "stop");
  for (auto& flooder : flooders) EXPECT_EQ(exit_code_of(*flooder, 60s), 0) << read_file(flood / "error.1");
  ASSERT_TRUE(flooded) << answered() << " answers\n" << read_file(flood / "error.1") << session_.stderr_text();

  // The page has drawn the flood's folded lines, and the signature is still
  // listed below them.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto nodes = page.snapshot();
        return std::ranges::any_of(nodes,
                                   [](const AccessibleNode& n) { return n.label().find(" × ") != std::string::npos; }) &&
               lists_plain_row(nodes, "ssh-keygen · PID ", "Successful");
      },
      60s))
      << page.describe();

  // The signature's entries are in the log, which the flood has not even
  // filled once.
  const fs::path log = session_.data_folder() / "activity.jsonl";
  std::vector<std::string> signature;
  for (const std::string& file : {log.string(), log.string() + ".1", log.string() + ".2"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto entry = read_activity_entry(line);
      if (entry && entry->kind == "sign" && entry->client_executable &&
          fs::path(*entry->client_executable).filename() == "ssh-keygen") {
        signature.push_back(entry->result);
      }
    }
  }
  EXPECT_EQ(signature, (std::vector<std::string>{"requested", "ok"}));
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  EXPECT_LT(fs::file_size(log), 5'242'880u);
  session_.stop();
}

TEST_F(ProgramLoadTest, CountsHeldBackUnderAFloodAreWrittenWhenTheProgramQuits) {
  ASSERT_TRUE(session_.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}})) << session_.stderr_text();
  const fs::path flood = dir() / "flood";
  fs::create_directories(flood);
  std::ofstream(flood / "flooder.py") << kRenewingFlooder;
  const ProgramOptions at_program = client_options();
  BackgroundProgram flooder({"/usr/bin/python3", (flood / "flooder.py").string(), (flood / "stop").string(),
                             (flood / "count").string(), "list"},
                            at_program, flood / "error");
  ASSERT_TRUE(wait_until([&] { return flood_count(flood / "count") >= 20'000; }, 120s)) << read_file(flood / "error");

  // Quit from the tray while the flood goes on: the program ends with 0,
  // and the flooder, whose agent went away, with the number of answers it had.
  const auto menu = session_.tray_menu();
  ASSERT_EQ(menu.size(), 2u) << session_.stderr_text();
  session_.tray()->click(menu[1].id);  // the reply may be lost as the program ends
  EXPECT_EQ(session_.wait_exit(60s), 0) << session_.stderr_text();
  ASSERT_TRUE(flooder.wait(60s)) << read_file(flood / "error");
  const long answered = flood_count(flood / "count");

  // The log stands for every request answered, give or take the one batch
  // of 50 in flight as the program ended (answers it could not send any
  // more; a request its last busy thread was still answering).
  std::uint64_t counted = 0, lines = 0;
  const fs::path log = session_.data_folder() / "activity.jsonl";
  for (const std::string& file : {log.string(), log.string() + ".1", log.string() + ".2"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto entry = read_activity_entry(line);
      if (!entry || entry->kind != "list" || entry->client_pid != static_cast<std::uint32_t>(flooder.pid())) continue;
      counted += entry->count.value_or(1);
      ++lines;
    }
  }
  EXPECT_GE(counted + 50, static_cast<std::uint64_t>(answered)) << lines << " lines";
  EXPECT_LE(counted, static_cast<std::uint64_t>(answered) + 50) << lines << " lines";
}

TEST_F(ProgramLoadTest, ThousandsOfShortLivedClientsLeaveASignatureInTheLogsAndTheView) {
  ASSERT_NO_FATAL_FAILURE(start_with_activity_view());
  AccessiblePage& page = user_->page();
  ASSERT_NO_FATAL_FAILURE(sign_before_the_flood());
  const ProgramOptions at_program = client_options();

  // Then a program forks short-lived children, each of which asks five
  // times for a key the agent does not have and ends, so no process ever
  // floods on its own. The program lies at a long path (the longest a path
  // is shown), which makes every line of the log about 2.2 KB: written one
  // by one, the children's lines would turn all three generations over.
  constexpr long kChildren = 2400;
  constexpr int kEach = 5;
  std::string spelled;
  for (int i = 0; i < 60; ++i) spelled += "\xF0\x9D\x94\xB8";  // U+1D538, four bytes
  fs::path bin = dir() / "bin";
  for (int level = 0; level < 4; ++level) bin /= spelled;
  fs::create_directories(bin);
  fs::copy_file("/usr/bin/python3", bin / "flood");
  const fs::path flood = dir() / "flood";
  fs::create_directories(flood);
  std::ofstream(flood / "flooder.py") << kForkingFlooder;
  ProgramOptions forking = at_program;
  forking.env["PYTHONHOME"] = "/usr";  // the interpreter's own library, from its copy
  BackgroundProgram flooder({(bin / "flood").string(), (flood / "flooder.py").string(), std::to_string(kChildren),
                             std::to_string(kEach), (flood / "count").string()},
                            forking, flood / "error");
  const auto ended = exit_code_of(flooder, 240s);
  ASSERT_EQ(ended, 0) << flood_count(flood / "count") << " clients ended\n"
                      << read_file(flood / "error") << session_.stderr_text();
  ASSERT_EQ(flood_count(flood / "count"), kChildren);

  // The Activity view lists the signature below the children's folded
  // lines, which say how many processes they stand for.
  EXPECT_TRUE(wait_until(
      [&] {
        const auto nodes = page.snapshot();
        return std::ranges::any_of(nodes,
                                   [](const AccessibleNode& n) {
                                     const std::string& label = n.label();
                                     const auto count = label.find("× ");
                                     return count != std::string::npos &&
                                            label.find(" processes", count) != std::string::npos;
                                   }) &&
               lists_plain_row(nodes, "ssh-keygen · PID ", "Successful");
      },
      120s))
      << page.describe();

  // Quit from the tray: what is still held back is written as the program
  // ends. The logs then keep the signature's own lines, and stand for every
  // request of every child.
  const auto menu = session_.tray_menu();
  ASSERT_EQ(menu.size(), 2u) << session_.stderr_text();
  session_.tray()->click(menu[1].id);
  EXPECT_EQ(session_.wait_exit(60s), 0) << session_.stderr_text();
  const fs::path log = session_.data_folder() / "activity.jsonl";
  std::vector<std::string> signature;
  std::uint64_t requests = 0, lines = 0, of_several = 0;
  for (const std::string& file : {log.string() + ".2", log.string() + ".1", log.string()}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto entry = read_activity_entry(line);
      if (!entry || entry->kind != "sign" || !entry->client_executable) continue;
      const fs::path executable(*entry->client_executable);
      if (executable.filename() == "ssh-keygen") signature.push_back(entry->result);
      if (entry->result != "unknown-key") continue;
      requests += entry->count.value_or(1);
      ++lines;
      if (entry->processes) {
        ++of_several;
        EXPECT_FALSE(entry->client_pid) << line;
      }
    }
  }
  EXPECT_EQ(signature, (std::vector<std::string>{"requested", "ok"}));
  EXPECT_EQ(requests, static_cast<std::uint64_t>(kChildren * kEach)) << lines << " lines";
  EXPECT_GT(of_several, 0u);
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
}

TEST_F(ProgramLoadTest, PicturesTooLargeToDecodeAndFifosLeaveTheClientItsGenericIcon) {
  // The client: a program that runs ssh. Its desktop entry names a picture
  // of 20000 x 20000 pixels, so does an entry whose windows are the
  // program's; where a desktop entry and the icon theme's index would be,
  // there are FIFOs that nobody writes.
  const fs::path tool = dir() / "bin" / "Deploy-Tool";
  fs::create_directories(tool.parent_path());
  fs::copy_file("/bin/sh", tool);
  const fs::path applications = data_home() / "applications";
  const fs::path theme = data_home() / "icons" / "Adwaita";
  const fs::path bomb = dir() / "pictures" / "deploy.png";
  fs::create_directories(bomb.parent_path());
  icons::testing::write_png_bomb(bomb, 20000, 20000);
  fs::create_directories(theme / "32x32" / "apps");
  fs::copy_file(bomb, theme / "32x32" / "apps" / "vorlind-terminal.png");
  fs::create_directories(applications);
  std::ofstream(applications / "deploy.desktop")
      << "[Desktop Entry]\nType=Application\nName=Deploy\nExec=" << tool.string() << " %u\nIcon=" << bomb.string()
      << "\n";
  std::ofstream(applications / "terminal.desktop")
      << "[Desktop Entry]\nType=Application\nName=Terminal\nExec=vorlind-terminal\nStartupWMClass=Deploy-Tool\n"
         "Icon=vorlind-terminal\n";
  ASSERT_EQ(::mkfifo((applications / "Deploy-Tool.desktop").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((theme / "index.theme").c_str(), 0600), 0);
  // The generic icon of a program, in a colour nothing else on the page uses.
  constexpr icons::testing::Rgba kGeneric{181, 29, 143, 255};
  icons::testing::write_png(theme / "32x32" / "mimetypes" / "application-x-executable.png", 32, kGeneric);

  sshd_->authorize({public_line_});
  ASSERT_NO_FATAL_FAILURE(start_with_activity_view());
  std::vector<std::string> argv{tool.string(), "-c", "\"$@\"; exit $?", "Deploy-Tool"};
  for (const auto& word : ssh_command({"-o", "IdentityAgent=" + session_.socket_path().string(), "-o",
                                       "IdentityFile=" + public_file_.string(), "-o", "IdentitiesOnly=yes",
                                       "root@127.0.0.1", "true"})) {
    argv.push_back(word);
  }
  BackgroundProgram login(argv, ProgramOptions{}, dir() / "login.err");
  ASSERT_NO_FATAL_FAILURE(answer_pin_prompt()) << read_file(dir() / "login.err");
  ASSERT_EQ(exit_code_of(login, 60s), 0) << read_file(dir() / "login.err") << session_.stderr_text();
  // The program took the tool for the client, so its icon was looked up.
  std::ifstream log(session_.data_folder() / "activity.jsonl");
  std::string last;
  for (std::string line; std::getline(log, line);) last = line;
  auto entry = nlohmann::json::parse(last, nullptr, false);
  ASSERT_TRUE(entry.is_object()) << last;
  EXPECT_EQ(entry.value("client_path", ""), tool.string()) << last;

  // The Activity view shows the login's signature with ssh's generic icon
  // (its 18 px picture drawn in the row's band across the list).
  AccessiblePage& page = user_->page();
  const std::string process = "ssh · PID " + std::to_string(entry.value("client_pid", 0));
  auto row_band = [&]() -> std::optional<AccessibleNode> {
    std::optional<AccessibleNode> list;
    for (const auto& n : page.snapshot()) {
      if (n.on_screen() && n.role == "heading" && n.name == "Signatures") list = n;
      if (list && n.on_screen() && n.text == process) {
        AccessibleNode band = n;
        band.x = list->x;
        band.width = list->width;
        band.y = n.center_y() - 24;
        band.height = 48;
        return band;
      }
    }
    return std::nullopt;
  };
  std::optional<AccessibleNode> band;
  ASSERT_TRUE(wait_until([&] { return (band = row_band()).has_value(); }, 60s)) << page.describe();
  long drawn = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        drawn = count_screen_pixels(session_.desktop()->display(), *band, kGeneric.red, kGeneric.green,
                                    kGeneric.blue);
        return drawn >= 16 * 16;
      },
      60s))
      << "pixels of the generic icon's colour: " << drawn << "\n"
      << session_.stderr_text();

  // Nothing decoded the picture: that alone takes over a gigabyte.
  const long peak = peak_resident_kib(session_.pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 1024 * 1024) << "peak resident memory in KiB";
  EXPECT_TRUE(session_.running());
  session_.stop();
}

}  // namespace
}  // namespace vorlind::testing
