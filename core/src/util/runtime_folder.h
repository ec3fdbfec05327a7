#pragma once
// The user's runtime folder ($XDG_RUNTIME_DIR), for sockets and files only
// this user may reach. It is used only when it is this user's own private
// folder: a folder (not a link) that belongs to the user and that nobody else
// may enter or list. In a folder that others may write to, anyone could
// plant or replace what the program expects to find there. The folder is
// judged however the variable spells it ("/run/link/", "/run//link/." are
// the link "/run/link"), and the path handed out is the one judged.
#include <filesystem>
#include <optional>
#include <string>

namespace vorlind {

struct RuntimeFolder {
  // The folder, when it may be used: the folders above it resolved, with no
  // empty name, "." or ".." left in it.
  std::optional<std::filesystem::path> folder;
  // Why the folder XDG_RUNTIME_DIR names is not used, as a sentence that
  // names it; nothing when it is used or when none is named (unset, empty or
  // not an absolute path).
  std::optional<std::string> refusal;
};

RuntimeFolder private_runtime_folder();

}  // namespace vorlind
