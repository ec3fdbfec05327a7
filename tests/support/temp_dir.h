#pragma once
// A temporary folder removed with everything in it at the end of a test, and a
// scoped environment that gives the test its own HOME and XDG folders.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vorlind::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets environment variables for its lifetime and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR all
// inside one temporary folder.
class IsolatedHome {
 public:
  IsolatedHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path data_home() const { return dir_.path() / "data"; }
  std::filesystem::path state_home() const { return dir_.path() / "state"; }
  std::filesystem::path runtime_dir() const { return dir_.path() / "run"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace vorlind::testing
