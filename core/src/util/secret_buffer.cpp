/*
 * Stores secret bytes in a block this class allocates itself. Growing copies the bytes into a
 * fresh block and zeroes the whole old capacity before freeing it. Shrinking, clearing and
 * destruction also zero what they drop. Moves hand the block pointer over and leave the source
 * empty with no block.
 */
#include "util/secret_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vorlind {

void secure_zero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBuffer::SecretBuffer(std::string_view text) { append(text); }

SecretBuffer::SecretBuffer(const SecretBuffer& other) { append(other.bytes()); }

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
  if (this != &other) {
    clear();
    append(other.bytes());
  }
  return *this;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The current block is zeroed and freed before the other's is taken over, so the old secret
    // does not outlive the assignment.
    clear();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

// The fresh block's unused tail is zeroed too, so every byte up to capacity_ is set before the old
// block is wiped.
void SecretBuffer::grow_to(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<std::uint8_t*>(::operator new(capacity));
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  std::memset(fresh + size_, 0, capacity - size_);
  if (data_ != nullptr) {
    secure_zero(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBuffer::reserve(std::size_t capacity) { grow_to(capacity); }

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Capacity at least doubles: with size 4 and capacity 4, appending one byte grows the block to
  // max(5, 8) = 8.
  if (size_ + bytes.size() > capacity_) grow_to(std::max(size_ + bytes.size(), capacity_ * 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::append(std::string_view text) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::push_back(std::uint8_t byte) { append(std::span(&byte, 1)); }

void SecretBuffer::resize_down(std::size_t size) {
  if (size >= size_) return;
  secure_zero(data_ + size, size_ - size);
  size_ = size;
}

void SecretBuffer::clear() {
  if (data_ != nullptr) {
    secure_zero(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool operator==(const SecretBuffer& a, const SecretBuffer& b) {
  // CRYPTO_memcmp takes the same time whatever the bytes, so equal-sized buffers are compared
  // without showing where they differ; only a size mismatch returns early.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorlind
