// The whole program with the real presence check: the real window under a
// private desktop, swtpm, polkitd on a private system bus and a local sshd.
// ssh logs in with a strict TPM key; the program asks polkit, then shows its
// window for the key's PIN. Closing the window, or the client hanging up,
// ends the prompt at once as a refusal. A page that subscribes only after the
// prompt was sent (its window closed before it loaded) still shows it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/program/page_driver.h"
#include "tests/program/program_session.h"
#include "tests/support/files.h"
#include "tests/support/polkit_session.h"
#include "tests/support/sshd.h"

namespace vorlind::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kPolicyPin[] = "policy-pin-1";
constexpr char kPin[] = "246813";

class ApprovalProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.ready()) << "swtpm, Xvfb, openbox or the bus did not start";
    polkit_ = std::make_unique<PolkitSession>(PolkitRule::Yes, presence_action_file());
    ASSERT_TRUE(polkit_->ready()) << polkit_->log();
    sshd_ = std::make_unique<LocalSshd>(dir() / "sshd", std::vector<std::string>{});
    known_hosts_ = dir() / "known_hosts";
    std::ofstream(known_hosts_) << sshd_->known_hosts_line() << "\n";
  }

  fs::path dir() const { return session_.home().root(); }

  // ssh to the local sshd with the agent's key, in the background.
  std::unique_ptr<BackgroundProgram> start_login() {
    std::vector<std::string> argv{"ssh"};
    for (const auto& option : ssh_client_options(*sshd_, known_hosts_)) argv.push_back(option);
    argv.insert(argv.end(), {"-o", "IdentityAgent=" + session_.socket_path().string(), "-o",
                             "IdentityFile=" + public_file_.string(), "-o", "IdentitiesOnly=yes", "root@127.0.0.1",
                             "true"});
    return std::make_unique<BackgroundProgram>(argv, ProgramOptions{}, dir() / "ssh.err");
  }

  static std::optional<int> wait_client(BackgroundProgram& client, std::chrono::seconds timeout = 60s) {
    if (!wait_until([&] { return !client.running(); }, timeout)) return std::nullopt;
    int status = client.stop();
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

  // The sign results of the Activity view's log, oldest first.
  std::vector<std::string> sign_results() {
    std::vector<std::string> results;
    std::ifstream in(session_.data_folder() / "activity.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("kind", "") == "sign") results.push_back(entry.value("result", ""));
    }
    return results;
  }
  bool wait_results(std::size_t count) {
    return wait_until([&] { return sign_results().size() >= count; }, 60s);
  }

  // A login whose prompt brings the window up and gets `pin` typed by the
  // user; `logged` sign results were in the log before. Its exit code.
  void login_with_typed_pin(const std::string& pin, std::size_t logged, std::optional<int>* exit_code) {
    auto login = start_login();
    ASSERT_TRUE(wait_results(logged + 1)) << session_.stderr_text();
    ASSERT_TRUE(session_.wait_main_window_viewable(true, 60s));
    ASSERT_TRUE(type_pin(pin, logged + 2)) << session_.page()->describe() << session_.stderr_text();
    *exit_code = wait_client(*login);
  }

  // A strict key with the PIN kPin, pinned to the server's host key and
  // authorized there; its public key in public_file_.
  void create_pin_key() {
    auto set = session_.harness({"set-policy-pin", kPolicyPin});
    ASSERT_FALSE(set.contains("error")) << set.dump();
    auto created = session_.harness({"create", "--policy-pin", kPolicyPin, "--name", "laptop", "--pin", kPin,
                                     "--strict", "--pin-host-key", sshd_->host_key_fingerprint()});
    ASSERT_FALSE(created.contains("error")) << created.dump();
    const std::string public_line = created["result"]["public_key"];
    public_file_ = dir() / "laptop.pub";
    std::ofstream(public_file_) << public_line << "\n";
    sshd_->authorize({public_line});
  }

  // The PIN dialog opens with its field focused: the user types `pin`
  // there and presses Return; true once the request has its outcome.
  bool type_pin(const std::string& pin, std::size_t outcome_count) {
    PageDriver user(session_);
    if (!user.page().wait_for(node("dialog", "Unlock key"))) return false;
    if (!user.type_into_focused(field("PIN"), pin)) return false;
    user.key("Return");
    return wait_results(outcome_count);
  }

  ProgramSession session_{{.accessible = true}};
  std::unique_ptr<PolkitSession> polkit_;
  std::unique_ptr<LocalSshd> sshd_;
  fs::path known_hosts_;
  fs::path public_file_;
  std::optional<unsigned long> window_;
};

TEST_F(ApprovalProgramTest, PromptShowsTheWindowAndEndsWhenItClosesOrTheClientGoes) {
  // A strict key pinned to the server's host key.
  auto set = session_.harness({"set-policy-pin", kPolicyPin});
  ASSERT_FALSE(set.contains("error")) << set.dump();
  auto created = session_.harness({"create", "--policy-pin", kPolicyPin, "--name", "laptop", "--pin", kPin,
                                   "--strict", "--pin-host-key", sshd_->host_key_fingerprint()});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  EXPECT_EQ(created["result"]["destination_mode"], "strict");
  const std::string public_line = created["result"]["public_key"];
  public_file_ = dir() / "laptop.pub";
  std::ofstream(public_file_) << public_line << "\n";
  sshd_->authorize({public_line});

  ASSERT_TRUE(session_.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}})) << session_.stderr_text();
  window_ = session_.main_window();
  ASSERT_TRUE(window_);
  // In the tray: only the prompt brings the window up.
  ASSERT_TRUE(session_.close_main_window());
  ASSERT_TRUE(session_.wait_main_window_viewable(false));

  // polkit approves; the PIN prompt shows the window. Closing it fails the
  // client at once (the prompt's own deadline is two minutes).
  auto login = start_login();
  ASSERT_TRUE(wait_results(1)) << session_.stderr_text();
  ASSERT_TRUE(session_.wait_main_window_viewable(true, 60s)) << session_.stderr_text();
  ASSERT_TRUE(session_.close_main_window());
  EXPECT_NE(wait_client(*login, 60s).value_or(-1), 0);
  ASSERT_TRUE(wait_results(2));
  EXPECT_EQ(sign_results(), (std::vector<std::string>{"requested", "denied"}));
  EXPECT_TRUE(session_.wait_main_window_viewable(false));

  // The client killed during the prompt: the prompt ends as a refusal.
  login = start_login();
  ASSERT_TRUE(wait_results(3));
  ASSERT_TRUE(session_.wait_main_window_viewable(true, 60s));
  ::kill(login->pid(), SIGKILL);
  login->stop();
  ASSERT_TRUE(wait_results(4));
  EXPECT_EQ(sign_results()[3], "denied");
  EXPECT_TRUE(session_.running());
}


TEST_F(ApprovalProgramTest, ThePinTypedIntoThePageSignsTheLoginAndAWrongPinFailsIt) {
  ASSERT_NO_FATAL_FAILURE(create_pin_key());

  ASSERT_TRUE(session_.start({{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}})) << session_.stderr_text();
  window_ = session_.main_window();
  ASSERT_TRUE(window_);
  ASSERT_TRUE(session_.close_main_window());
  ASSERT_TRUE(session_.wait_main_window_viewable(false));

  // The prompt brings the window up with the PIN field focused; the user
  // types the key's PIN and the login goes through.
  std::optional<int> exit_code;
  ASSERT_NO_FATAL_FAILURE(login_with_typed_pin(kPin, 0, &exit_code));
  EXPECT_EQ(exit_code.value_or(-1), 0);
  EXPECT_EQ(sign_results(), (std::vector<std::string>{"requested", "ok"}));

  // A wrong PIN: the TPM refuses, the login fails and the log says why.
  ASSERT_NO_FATAL_FAILURE(login_with_typed_pin("999999", 2, &exit_code));
  EXPECT_NE(exit_code.value_or(0), 0);
  auto results = sign_results();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2], "requested");
  EXPECT_EQ(results[3].rfind("error: ", 0), 0u) << results[3];
  // The window says so too, on the view it shows, until it is dismissed.
  AccessiblePage& page = *session_.page();
  EXPECT_TRUE(page.wait_for(node_containing("refused: wrong PIN; "))) << page.describe();
  EXPECT_TRUE(page.wait_for(node("push button", "Dismiss"))) << page.describe();
}

TEST_F(ApprovalProgramTest, AWindowClosedBeforeItsPageLoadedStillAsksForThePin) {
  ASSERT_NO_FATAL_FAILURE(create_pin_key());

  // Closed as soon as it exists: its page has not subscribed to the prompt
  // events yet, and a hidden page may not load until it is shown again.
  session_.launch({{"DBUS_SYSTEM_BUS_ADDRESS", polkit_->bus_address()}});
  window_ = session_.main_window();
  ASSERT_TRUE(window_) << session_.stderr_text();
  ASSERT_TRUE(session_.close_main_window());
  ASSERT_TRUE(session_.wait_main_window_viewable(false));
  ASSERT_TRUE(wait_until([&] { return session_.agent_answers(); }, 60s)) << session_.stderr_text();

  // The prompt shows the window; the page, subscribing only now, still gets
  // the waiting prompt and the typed PIN signs the login.
  std::optional<int> exit_code;
  ASSERT_NO_FATAL_FAILURE(login_with_typed_pin(kPin, 0, &exit_code));
  EXPECT_EQ(exit_code.value_or(-1), 0);
  EXPECT_EQ(sign_results(), (std::vector<std::string>{"requested", "ok"}));
}

}  // namespace
}  // namespace vorlind::testing
