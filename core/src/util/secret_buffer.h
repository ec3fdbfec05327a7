#pragma once
// Bytes that hold a secret (a PIN, a derived authorization value). The whole
// capacity is overwritten with zeros whenever the storage is released or
// reallocated, so no copy of the secret is left in freed memory.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorlind {

void secure_zero(void* data, std::size_t size);

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::span<const std::uint8_t> bytes);
  explicit SecretBuffer(std::string_view text);
  SecretBuffer(const SecretBuffer& other);
  SecretBuffer& operator=(const SecretBuffer& other);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  void push_back(std::uint8_t byte);
  void reserve(std::size_t capacity);
  // Shrinks the visible size; the bytes past it are zeroed at once.
  void resize_down(std::size_t size);
  // Zeroes and frees the storage.
  void clear();

 private:
  void grow_to(std::size_t capacity);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

bool operator==(const SecretBuffer& a, const SecretBuffer& b);

}  // namespace vorlind
