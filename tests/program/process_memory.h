#pragma once
// Test-only: searches another process's memory for a text, as someone who
// can read it (root, through /proc/PID/maps and /proc/PID/mem) would: every
// readable and writable mapping (heap, stacks, anonymous memory, the
// libraries' data), in the text's UTF-8 bytes and in UTF-16 (the form a
// JavaScript engine may keep a string in).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlind::testing {

struct MemoryHit {
  std::string mapping;  // the line of /proc/PID/maps the hit lies in
  std::uintptr_t address = 0;
  std::string around;   // printable bytes around the hit, for failure messages
};

// Every place the text occurs; empty also when the memory cannot be read
// (see process_memory_readable).
std::vector<MemoryHit> find_in_process_memory(pid_t pid, std::string_view text);

// True when this process can read the other one's memory at all.
bool process_memory_readable(pid_t pid);

std::string describe(const std::vector<MemoryHit>& hits);

// The process and every process below it, found through each thread's
// children in /proc.
std::vector<pid_t> process_tree(pid_t root);

}  // namespace vorlind::testing
