#pragma once
// Clean-up after killed writers. Atomic writes name their temporary file
// after the writing process; a writer killed between creating and publishing
// it leaves the file behind, and once no process with that pid is alive
// nobody will finish or remove it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace vorlind {

// Whether a process with this pid exists (one of another user counts).
bool process_is_alive(long pid);

// A decimal pid ("123"), nothing for anything else (signs, spaces, zero).
std::optional<long> parse_pid(std::string_view digits);

// Removes the regular files directly in `folder` whose name `writer_of` reads
// a writer's pid from, when that pid is not this process and no process with
// it is alive. Best effort: a missing folder, or a file that cannot be
// removed, is left alone and nothing is reported.
void remove_files_of_dead_writers(const std::filesystem::path& folder,
                                  const std::function<std::optional<long>(std::string_view name)>& writer_of);

}  // namespace vorlind
