// Test-only: asks the polkit verifier as the calling user and prints
// "<availability> <verification>". With --cancel-after-ms N the verification
// is cancelled N ms after it starts.
#include <chrono>
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/presence/polkit_presence_verifier.h"

int main(int argc, char** argv) {
  using namespace vorlind::presence;
  std::optional<std::chrono::milliseconds> cancel_after;
  if (argc == 3 && std::string(argv[1]) == "--cancel-after-ms") cancel_after = std::chrono::milliseconds(std::stoi(argv[2]));

  PolkitPresenceVerifier verifier;
  Availability availability = verifier.check_availability({});
  std::stop_source cancel;
  std::jthread canceller;
  if (cancel_after) {
    canceller = std::jthread([&cancel, delay = *cancel_after] {
      std::this_thread::sleep_for(delay);
      cancel.request_stop();
    });
  }
  Verification verification = verifier.request_verification("Client: probe\nKey: \"k\"\nRequest: test", cancel.get_token());
  std::printf("%s %s\n", std::string(to_string(availability)).c_str(), std::string(to_string(verification)).c_str());
  return 0;
}
