#pragma once
// The files of one activity log: the current file and two older generations.
#include <array>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace vorlind {

// Newest first: the path itself, then the path with its extension replaced by
// "jsonl.1" and "jsonl.2" (activity.jsonl, activity.jsonl.1, activity.jsonl.2).
// Pure; touches no file.
std::array<std::filesystem::path, 3> log_file_set(const std::filesystem::path& log_path);

// Deletes the three files in order. A missing file is skipped; the first other
// failure stops at once and is returned as the OS error text
// ("<message> (os error N)"), leaving the later generations in place.
// The caller holds the log's file lock.
Result<void, std::string> clear_log_files(const std::filesystem::path& log_path);

}  // namespace vorlind
