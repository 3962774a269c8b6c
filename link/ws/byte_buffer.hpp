#pragma once
// A growable block of bytes that is not filled on growth: a received message is written into it
// straight from the network, so a 300 MB job costs 300 MB once and no pass of zeroing first.

#include <cstddef>
#include <span>
#include <string_view>

namespace tovarek::ws {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for `capacity` bytes in all. False when memory is short; the buffer is then
  // unchanged. Large blocks grow in place where the system allows (no copy on Linux).
  bool reserve(std::size_t capacity);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  char* data() { return data_; }
  const char* data() const { return data_; }
  std::span<char> bytes() { return {data_, size_}; }
  std::string_view view() const { return {data_, size_}; }

  // The reserved room behind the bytes, and taking `n` bytes of it into the buffer.
  std::span<char> spare() { return {data_ + size_, capacity_ - size_}; }
  void commit(std::size_t n) { size_ += n; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tovarek::ws
