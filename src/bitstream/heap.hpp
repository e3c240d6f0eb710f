// SPDX-License-Identifier: MIT
// Memory taken from the C library, never through an exception.
//
// When memory has run out the C++ runtime may have none left to build an
// exception with, and a throw it cannot build ends the process; its own
// "nothrow" operator new throws and catches inside. So the codec's buffers
// and working state come from malloc, and whoever asks for them checks for
// none and reports out_of_memory.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace vemto {

template <class T>
struct HeapDelete {
  void operator()(T* object) const noexcept {
    object->~T();
    std::free(object);
  }
};

template <class T>
using HeapPtr = std::unique_ptr<T, HeapDelete<T>>;

// A new T built from `args`, or none when there is no memory for it. T's
// constructor must not allocate with new.
template <class T, class... Args>
HeapPtr<T> heap_new(Args&&... args) noexcept {
  constexpr std::size_t align = alignof(T);
  void* raw = nullptr;
  if constexpr (align > alignof(std::max_align_t)) {
    raw = std::aligned_alloc(align, (sizeof(T) + align - 1) / align * align);
  } else {
    raw = std::malloc(sizeof(T));
  }
  if (raw == nullptr) return nullptr;
  return HeapPtr<T>(::new (raw) T(std::forward<Args>(args)...));
}

struct FreeBytes {
  void operator()(void* bytes) const noexcept { std::free(bytes); }
};

// `size` bytes, or none when there is no memory for them.
template <class Byte = unsigned char>
std::unique_ptr<Byte[], FreeBytes> heap_bytes(std::size_t size) noexcept {
  return std::unique_ptr<Byte[], FreeBytes>(static_cast<Byte*>(std::malloc(size)));
}

}  // namespace vemto
