/*
 * Finds a text in another process's memory through /proc: the maps file lists the readable and
 * writable mappings, the pagemap file marks which of their pages hold data, and the mem file is
 * read at those addresses. Each run of used pages is read in chunks of 4 MiB. A tail of each chunk
 * is kept, so a match across the seam is still found. Both the raw bytes and a form with a zero
 * after each byte are searched. process_memory_readable probes one byte the same way, and
 * process_tree gathers a process and those below it.
 */
#include "tests/program/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace vorlind::testing {

namespace {

// A half-open range [start, end) of addresses from one maps line, with the line itself kept for
// reports.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string line;
};

std::vector<Mapping> writable_mappings(pid_t pid) {
  std::vector<Mapping> mappings;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    // The permissions field reads like "rw-p"; only mappings both readable and writable are
    // searched, so read-only ones such as code are skipped.
    if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w') continue;
    // The kernel's own pages cannot be read through /proc/PID/mem.
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    auto dash = range.find('-');
    Mapping mapping;
    // The range field is two hexadecimal addresses split at the dash, as in "7f3a0000-7f3a4000".
    mapping.start = std::stoull(range.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    mapping.line = line;
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

// Puts a zero byte after each byte, so "ab" becomes the four bytes a, 0, b, 0.
std::string utf16le(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out.push_back(c >= 0x20 && c < 0x7f ? c : '.');
  return out;
}

}  // namespace

bool process_memory_readable(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto mappings = writable_mappings(pid);
  char byte = 0;
  // False when no writable mapping is listed or the one-byte read at the first mapping's start
  // fails, as well as when mem cannot be opened above.
  bool read_one = !mappings.empty() && ::pread(fd, &byte, 1, static_cast<off_t>(mappings.front().start)) == 1;
  ::close(fd);
  return read_one;
}

namespace {

// Runs of pages that hold data (in memory or swapped out); pages never
// touched hold nothing and are skipped, so huge reservations cost nothing.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> used_runs(int pagemap, const Mapping& mapping) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> runs;
  std::vector<std::uint64_t> entries(4096);
  for (std::uintptr_t at = mapping.start; at < mapping.end;) {
    // Pagemap holds one 64-bit entry per virtual page at offset (address / page) * 8, read up to
    // 4096 entries at a time; with 4096-byte pages, a mapping at 0x10000 starts at entry 16,
    // offset 128.
    std::size_t count = std::min<std::size_t>(entries.size(), (mapping.end - at) / page);
    ssize_t n = ::pread(pagemap, entries.data(), count * sizeof(std::uint64_t),
                        static_cast<off_t>(at / page * sizeof(std::uint64_t)));
    if (n <= 0) break;
    std::size_t got = static_cast<std::size_t>(n) / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < got; ++i) {
      const bool used = (entries[i] >> 63 & 1) || (entries[i] >> 62 & 1);  // present, swapped
      if (!used) continue;
      std::uintptr_t address = at + i * page;
      // A used page right after the last run extends it; used pages 0, 1 and 3 give the runs [0, 2
      // pages) and [3 pages, 4 pages).
      if (!runs.empty() && runs.back().second == address) {
        runs.back().second += page;
      } else {
        runs.emplace_back(address, address + page);
      }
    }
    at += got * page;
  }
  return runs;
}

}  // namespace

std::vector<MemoryHit> find_in_process_memory(pid_t pid, std::string_view text) {
  std::vector<MemoryHit> hits;
  // An empty text, or a process whose mem or pagemap cannot be opened, gives no hits.
  if (text.empty()) return hits;
  const std::string proc = "/proc/" + std::to_string(pid);
  int memory = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0 || pagemap < 0) {
    if (memory >= 0) ::close(memory);
    if (pagemap >= 0) ::close(pagemap);
    return hits;
  }
  const std::string forms[] = {std::string(text), utf16le(text)};
  constexpr std::size_t kChunk = 4 << 20;
  // Each chunk is searched with the end of the one before, so a text that
  // spans two chunks is found too.
  const std::size_t overlap = forms[1].size();
  std::string buffer;
  for (const Mapping& mapping : writable_mappings(pid)) {
    for (auto [run_start, run_end] : used_runs(pagemap, mapping)) {
      std::uintptr_t base = run_start;  // address of buffer[0]
      buffer.clear();
      for (std::uintptr_t at = run_start; at < run_end;) {
        std::size_t want = std::min<std::size_t>(kChunk, run_end - at);
        std::size_t kept = buffer.size();
        buffer.resize(kept + want);
        ssize_t n = ::pread(memory, buffer.data() + kept, want, static_cast<off_t>(at));
        if (n <= 0) break;
        buffer.resize(kept + static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        for (const std::string& form : forms) {
          std::boyer_moore_horspool_searcher searcher(form.begin(), form.end());
          // Matches wholly inside the kept tail were found with the last chunk.
          auto from = buffer.begin() + static_cast<std::ptrdiff_t>(kept >= form.size() ? kept - form.size() + 1 : 0);
          for (;;) {
            auto found = std::search(from, buffer.end(), searcher);
            if (found == buffer.end()) break;
            std::size_t offset = static_cast<std::size_t>(found - buffer.begin());
            // The context starts up to 48 bytes before the match and spans the match plus 96
            // bytes; substr stops at the buffer's end.
            std::size_t around = offset >= 48 ? offset - 48 : 0;
            hits.push_back({mapping.line, base + offset,
                            printable(std::string_view(buffer).substr(around, form.size() + 96))});
            // Searching again one byte on finds overlapping matches, so "aa" in "aaa" is found at
            // offsets 0 and 1.
            from = found + 1;
          }
        }
        std::size_t keep = std::min(buffer.size(), overlap);
        // base moves by exactly the bytes erased, so it stays the address of buffer[0] for the
        // next chunk.
        base += buffer.size() - keep;
        buffer.erase(0, buffer.size() - keep);
      }
    }
  }
  ::close(memory);
  ::close(pagemap);
  return hits;
}

std::string describe(const std::vector<MemoryHit>& hits) {
  std::ostringstream out;
  for (const auto& hit : hits) {
    out << std::hex << "0x" << hit.address << std::dec << " in " << hit.mapping << "\n    " << hit.around << "\n";
  }
  return out.str();
}

// Breadth-first: children are appended to the vector being walked, so their own children are
// visited too; a process that has ended gives an error code and adds nothing.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t next = 0; next < tree.size(); ++next) {
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(tree[next]) + "/task", error)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) tree.push_back(child);
    }
  }
  return tree;
}

}  // namespace vorlind::testing
