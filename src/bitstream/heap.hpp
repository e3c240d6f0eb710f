// SPDX-License-Identifier: MIT
// The one way the codec gets memory: every buffer and every table of a run
// comes from the run's Allocator (vemto/vemto.hpp), the host's functions
// when it gave them, else malloc() and free().
//
// Never through new, std::vector or an exception: when memory has run out
// the C++ runtime may have none left to build an exception with, and a
// throw it cannot build ends the process (its own "nothrow" operator new
// throws and catches inside). So whoever asks checks for none and reports
// out_of_memory; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "vemto/vemto.hpp"

namespace vemto {

// `size` bytes from `memory`, aligned as malloc()'s are; none when there
// are none to be had (or `size` is 0).
inline void* take_memory(const Allocator& memory, std::size_t size) noexcept {
  if (size == 0) return nullptr;
  if (memory.allocate != nullptr) return memory.allocate(memory.context, size);
  return std::malloc(size);
}

// Gives back what take_memory() returned, with the size asked for.
inline void give_back_memory(const Allocator& memory, void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (memory.release != nullptr) {
    memory.release(memory.context, block, size);
  } else {
    std::free(block);
  }
}

// An object's block: for a type aligned beyond malloc()'s, `align` more
// bytes are taken and the object starts at the first aligned byte past the
// one that records how far in it is.
template <class T>
constexpr bool kOverAligned = alignof(T) > alignof(std::max_align_t);

template <class T>
constexpr std::size_t block_size_of() {
  return kOverAligned<T> ? sizeof(T) + alignof(T) : sizeof(T);
}

template <class T>
struct HeapDelete {
  Allocator memory;
  void operator()(T* object) const noexcept {
    object->~T();
    void* block = object;
    if constexpr (kOverAligned<T>) {
      auto* const at = reinterpret_cast<unsigned char*>(object);
      block = at - at[-1];
    }
    give_back_memory(memory, block, block_size_of<T>());
  }
};

template <class T>
using HeapPtr = std::unique_ptr<T, HeapDelete<T>>;

// A new T built from `args` in memory from `memory`, or none when there is
// no memory for it. T's constructor must not throw.
template <class T, class... Args>
HeapPtr<T> heap_new(const Allocator& memory, Args&&... args) noexcept {
  static_assert(alignof(T) <= 128, "the offset of an over-aligned object is kept in one byte");
  void* const block = take_memory(memory, block_size_of<T>());
  if (block == nullptr) return HeapPtr<T>(nullptr, HeapDelete<T>{memory});
  void* place = block;
  if constexpr (kOverAligned<T>) {
    auto* const raw = static_cast<unsigned char*>(block);
    const auto address = reinterpret_cast<std::uintptr_t>(raw + 1);
    const std::size_t offset = 1 + (alignof(T) - address % alignof(T)) % alignof(T);
    raw[offset - 1] = static_cast<unsigned char>(offset);
    place = raw + offset;
  }
  return HeapPtr<T>(::new (place) T(std::forward<Args>(args)...), HeapDelete<T>{memory});
}

// Bytes from an allocator, given back when they go.
class ByteBuffer {
 public:
  ByteBuffer(std::size_t size, const Allocator& memory) noexcept
      : memory_(memory), data_(static_cast<std::uint8_t*>(take_memory(memory, size))), size_(data_ ? size : 0) {}
  ~ByteBuffer() { give_back_memory(memory_, data_, size_); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  bool allocated() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Grows to `size` bytes, keeping those held; false, and unchanged, when
  // there is no memory for it.
  bool grow(std::size_t size) noexcept {
    auto* const bigger = static_cast<std::uint8_t*>(take_memory(memory_, size));
    if (bigger == nullptr) return false;
    if (size_ != 0) std::memcpy(bigger, data_, size_ < size ? size_ : size);
    give_back_memory(memory_, data_, size_);
    data_ = bigger;
    size_ = size;
    return true;
  }

 private:
  Allocator memory_;
  std::uint8_t* data_;
  std::size_t size_;
};

// `count` values of a plain type T from an allocator (zeroed, unless they
// are asked for unset), given back when they go; none until allocate()
// has succeeded.
template <class T>
class HeapArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> &&
                    alignof(T) <= alignof(std::max_align_t),
                "held as bytes from take_memory()");

 public:
  HeapArray() noexcept = default;
  ~HeapArray() { release(); }
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;

  // False, and none held, when there is no memory for them. kUnset leaves
  // them as they come, for a buffer that is always written before it is
  // read.
  enum Fill { kZeroed, kUnset };
  bool allocate(const Allocator& memory, std::size_t count, Fill fill = kZeroed) noexcept {
    release();
    memory_ = memory;
    data_ = static_cast<T*>(take_memory(memory, count * sizeof(T)));
    if (data_ == nullptr) return false;
    if (fill == kZeroed) std::memset(static_cast<void*>(data_), 0, count * sizeof(T));
    size_ = count;
    return true;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void release() noexcept {
    give_back_memory(memory_, data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

  Allocator memory_;
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vemto
