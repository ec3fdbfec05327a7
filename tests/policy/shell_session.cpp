/*
 * Runs a child program with piped input, writes one JSON object per line to it, and collects every
 * line it prints as JSON, in order. send gives each command an increasing id, and reply matches
 * the output line that carries that id. wait_for scans stored lines from the first one and reads
 * more only when none match, so a line that arrived while waiting for another can still be found.
 * Output that does not parse is kept as {"unparsed": text}. finish closes the input, reads the
 * rest of the output, then waits for the program to end.
 */
#include "tests/policy/shell_session.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace vorlind::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ShellSession::ShellSession(const std::vector<std::string>& argv, const std::filesystem::path& stderr_file,
                           const std::map<std::string, std::string>& env_set,
                           const std::vector<std::string>& unset_env)
    : process_(argv, ProgramOptions{.env = env_set, .unset_env = unset_env, .pipe_input = true}, stderr_file) {}

ShellSession::~ShellSession() = default;

int ShellSession::send(const std::string& command, const Json& args) {
  // Ids start at 1 and rise by one per send, so the first command is 1 and the next is 2.
  const int id = next_id_++;
  script(Json{{"cmd", command}, {"args", args}, {"id", id}});
  return id;
}

void ShellSession::script(const Json& line) {
  if (!process_.write_line(line.dump())) ADD_FAILURE() << "the harness no longer reads its input";
}

ShellSession::Json ShellSession::reply(int id, std::chrono::milliseconds timeout) {
  auto line = wait_for([id](const Json& l) { return l.contains("id") && l["id"] == id; }, timeout);
  if (!line) {
    ADD_FAILURE() << "no reply for command " << id;
    // An error-shaped placeholder, so callers that check for "error" still see the failure.
    return Json{{"error", "<no reply>"}};
  }
  return *line;
}

ShellSession::Json ShellSession::call(const std::string& command, const Json& args) { return reply(send(command, args)); }

std::optional<ShellSession::Json> ShellSession::wait_for(const std::function<bool(const Json&)>& match,
                                                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t checked = 0;
  for (;;) {
    // checked carries over between reads, so each stored line is tested once per wait.
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return lines_[checked];
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

bool ShellSession::read_more(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already passed stops here without blocking on a read.
  if (left.count() <= 0) return false;
  auto text = process_.read_line(left);
  if (!text) return false;
  // The non-throwing parse returns a discarded value on bad input instead of throwing.
  Json line = Json::parse(*text, nullptr, false);
  lines_.push_back(line.is_discarded() ? Json{{"unparsed", *text}} : std::move(line));
  return true;
}

int ShellSession::finish() {
  process_.close_input();
  // Drain the output so the harness never blocks on a full pipe.
  while (read_more(Clock::now() + std::chrono::seconds(60))) {
  }
  auto status = process_.wait(std::chrono::seconds(60));
  // -1 when wait gives no status or the program did not exit normally, for example when a signal
  // ended it.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace vorlind::testing
