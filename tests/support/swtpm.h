#pragma once
// A private swtpm for a test suite: `swtpm socket --tpm2` on a free loopback
// port P (control channel at P + 1), with its own state folder, dictionary-
// attack parameters that wrong-PIN tests cannot trip (1000 tries, 1 s
// recovery, 1 s lockout recovery), stopped by pid. It can restart on the same
// state (the same TPM after a reboot) or on a fresh one (another TPM).
//
// SwtpmTest is the GoogleTest base every TPM test uses: one swtpm per suite,
// its own HOME/XDG folders and VORLIND_TCTI per test, and a check after each
// test that no transient object or session was left loaded in the TPM.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vorlind::testing {

// Start it from a thread that outlives it (swtpm is told to end with the
// thread that started it, so a crashed test leaves none behind).
class Swtpm {
 public:
  Swtpm();  // starts on a fresh state; throws when swtpm cannot be started
  ~Swtpm();
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // "swtpm:host=127.0.0.1,port=P", the value for VORLIND_TCTI.
  std::string tcti() const;
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  void stop();
  // Stops and starts again on the same state (port may change).
  void restart();
  // Stops, discards the state and starts a new TPM.
  void restart_fresh();

  // Inspection and upkeep over a connection of its own.
  std::vector<std::uint32_t> transient_handles();
  // Loaded and saved (context-swapped) sessions.
  std::vector<std::uint32_t> session_handles();
  // TPM2_PT_LOCKOUT_COUNTER: failed authorizations counted against DA keys.
  std::uint32_t lockout_counter();
  void set_dictionary_attack(std::uint32_t max_tries, std::uint32_t recovery_seconds,
                             std::uint32_t lockout_recovery_seconds);
  // Clears the failure count (TPM2_DictionaryAttackLockReset), ending a lockout.
  void reset_lockout();
  // Flushes every transient object and session (as a resource manager would
  // for a killed process).
  void flush_all();

 private:
  void start();
  bool try_start_on(std::uint16_t port);

  TempDir state_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The TPM's dictionary-attack settings for one test, from a clear failure
// count; the suite's forgiving settings and a clear count come back when it
// goes, so a test that locks the TPM leaves it usable.
class ScopedDictionaryAttack {
 public:
  ScopedDictionaryAttack(Swtpm& tpm, std::uint32_t max_tries, std::uint32_t recovery_seconds,
                         std::uint32_t lockout_recovery_seconds)
      : tpm_(tpm) {
    tpm_.reset_lockout();
    tpm_.set_dictionary_attack(max_tries, recovery_seconds, lockout_recovery_seconds);
  }
  ~ScopedDictionaryAttack() {
    tpm_.set_dictionary_attack(1000, 1, 1);
    tpm_.reset_lockout();
  }
  ScopedDictionaryAttack(const ScopedDictionaryAttack&) = delete;
  ScopedDictionaryAttack& operator=(const ScopedDictionaryAttack&) = delete;

 private:
  Swtpm& tpm_;
};

class SwtpmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static Swtpm& tpm() { return *shared_; }
  IsolatedHome& home() { return *home_; }
  // Restart the suite's TPM and point VORLIND_TCTI at it again.
  void restart_tpm();
  void restart_tpm_fresh();

 private:
  static Swtpm* shared_;
  std::unique_ptr<IsolatedHome> home_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace vorlind::testing
