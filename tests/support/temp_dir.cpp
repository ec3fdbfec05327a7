/*
 * Creates temporary folders and saves and restores environment variables. IsolatedHome combines
 * the two: env_ is declared after dir_, so the variables are restored before the folder they point
 * into is removed.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vorlind::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlind-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are ignored because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value seen is saved, so any number of set or unset calls still restore the
  // value from before the first one.
  if (saved_.count(name)) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

IsolatedHome::IsolatedHome() {
  for (const char* sub : {"home", "data", "state", "config", "run"}) {
    std::filesystem::create_directories(dir_.path() / sub);
  }
  // Sets the run folder to exactly 0700, the owner-only mode that XDG_RUNTIME_DIR requires.
  std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
  env_.set("HOME", home().string());
  env_.set("XDG_DATA_HOME", data_home().string());
  env_.set("XDG_STATE_HOME", state_home().string());
  env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
  env_.set("XDG_RUNTIME_DIR", runtime_dir().string());
}

}  // namespace vorlind::testing
