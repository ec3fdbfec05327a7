#pragma once
// Test-only: replaces the program's operator new and delete so that a test can
// see what the heap is handed back. While a FreedBlockWatch lives, every block
// freed through operator delete is searched, to its usable size, for the
// watched text before it goes back to malloc; a block that still holds it was
// freed without being wiped. Include it in one file of a test program only
// (it defines the replacement operators).
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace vorlind::testing {

namespace freed_blocks_detail {
inline std::atomic<const std::string_view*> watched{nullptr};
inline std::atomic<int> holding{0};

inline void inspect(void* block) {
  const std::string_view* text = watched.load();
  if (!block || !text) return;
  if (::memmem(block, ::malloc_usable_size(block), text->data(), text->size())) ++holding;
}
}  // namespace freed_blocks_detail

// Counts the blocks freed while it lives that still hold `text`. The test
// must not free a copy of the text of its own meanwhile.
class FreedBlockWatch {
 public:
  explicit FreedBlockWatch(std::string_view text) : text_(text) {
    freed_blocks_detail::holding = 0;
    freed_blocks_detail::watched = &text_;
  }
  ~FreedBlockWatch() { freed_blocks_detail::watched = nullptr; }
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  // Blocks freed so far that held the text.
  int unwiped() const { return freed_blocks_detail::holding; }

 private:
  std::string_view text_;
};

}  // namespace vorlind::testing

// operator new takes its blocks from malloc, so operator delete hands them
// back with free; the compiler cannot see that pairing where it inlines both.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  vorlind::testing::freed_blocks_detail::inspect(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  vorlind::testing::freed_blocks_detail::inspect(block);
  std::free(block);
}
#pragma GCC diagnostic pop
