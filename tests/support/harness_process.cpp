/*
 * Starts the harness executable in serve mode as a background program, reads the public-key lines
 * it prints before anything else, then hands out its later stdout lines as statuses. It also reads
 * the events file back and builds a client environment pointing at its socket. The constructor and
 * next_status read the same stdout stream, so the key lines are used up before any status can be
 * read.
 */
#include "tests/support/harness_process.h"

#include <fstream>
#include <stdexcept>

namespace vorlind::testing {

HarnessProcess::HarnessProcess(const std::filesystem::path& harness, const std::filesystem::path& socket,
                               const std::filesystem::path& events, const std::vector<std::string>& arguments,
                               std::size_t key_count, const std::filesystem::path& stderr_file)
    : socket_(socket), events_(events) {
  std::vector<std::string> argv{harness.string(), "serve", "--socket", socket.string(), "--events", events.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<BackgroundProgram>(argv, ProgramOptions{}, stderr_file);
  // Reads exactly key_count lines and throws if stdout ends sooner. With key_count zero, nothing
  // is read.
  for (std::size_t i = 0; i < key_count; ++i) {
    auto line = process_->read_line();
    if (!line) throw std::runtime_error("harness printed no key line");
    public_lines_.push_back(*line);
  }
}

HarnessProcess::~HarnessProcess() { stop(); }

std::optional<std::string> HarnessProcess::next_status(std::chrono::milliseconds timeout) {
  return process_->read_line(timeout);
}

std::vector<std::string> HarnessProcess::event_lines() const {
  std::vector<std::string> lines;
  // A missing events file opens as a failed stream, so it reads as no lines.
  std::ifstream in(events_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void HarnessProcess::stop() {
  if (process_) process_->stop();
}

std::map<std::string, std::string> HarnessProcess::client_env() const {
  return {{"SSH_AUTH_SOCK", socket_.string()}};
}

}  // namespace vorlind::testing
