// SPDX-License-Identifier: MIT
// The C++ API's version, the two sizes a caller can learn without
// expanding (the plain size a header announces, and the packed size bound),
// and the memory a streaming object holds.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto {
namespace {

using testing::Bytes;

TEST(Version, LibraryAndHeadersAgree) {
  EXPECT_EQ(version(), VEMTO_VERSION_STRING);
  EXPECT_EQ(std::string(VEMTO_VERSION_STRING), std::to_string(VEMTO_VERSION_MAJOR) + "." +
                                                   std::to_string(VEMTO_VERSION_MINOR) + "." +
                                                   std::to_string(VEMTO_VERSION_PATCH));
}

TEST(PlainSizeOf, ReadsTheHeaderAlone) {
  const Bytes plain = testing::random_bytes(70000, 7);
  Bytes packed;
  ASSERT_TRUE(pack(plain, packed).ok());
  // The header alone suffices; the coded bits are not looked at.
  for (const std::size_t cut : {std::size_t{4}, std::size_t{5}, packed.size()}) {
    const Result result = plain_size_of(std::span(packed).first(cut));
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.plain_size, plain.size());
    EXPECT_EQ(result.packed_size, 0u);
  }
  const Bytes largest = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(plain_size_of(largest).plain_size, UINT32_MAX);
}

TEST(PlainSizeOf, LessThanAHeaderIsAReadError) {
  const Bytes three = {1, 0, 0};
  for (std::size_t size = 0; size < 4; ++size) {
    EXPECT_EQ(plain_size_of(std::span(three).first(std::min<std::size_t>(size, 3))).status,
              Status::read_error);
  }
}

// Packs `plain` and checks its size against the bound; returns the size.
std::size_t packed_within_bound(const Bytes& plain) {
  Bytes packed;
  EXPECT_TRUE(pack(plain, packed).ok());
  EXPECT_LE(packed.size(), packed_size_bound(plain.size())) << plain.size() << " bytes";
  return packed.size();
}

TEST(PackedSizeBound, HoldsForTheInputsThatPackWorst) {
  // Every single byte, and short inputs whose symbols are all rare: each is
  // the first of its kind, coded from the fresh model's smallest counts.
  std::size_t largest_one_byte = 0;
  for (int byte = 0; byte < 256; ++byte) {
    largest_one_byte = std::max(largest_one_byte, packed_within_bound(Bytes{static_cast<std::uint8_t>(byte)}));
  }
  EXPECT_GE(largest_one_byte + 1, packed_size_bound(1)) << "the bound of one byte is loose";
  Bytes distinct(256);
  for (int i = 0; i < 256; ++i) distinct[i] = static_cast<std::uint8_t>((i * 167 + 13) & 0xff);
  packed_within_bound(distinct);
  for (const std::size_t size : {2u, 3u, 61u, 4096u, 4097u, 100000u}) {
    packed_within_bound(testing::random_bytes(size, static_cast<std::uint32_t>(size)));
  }
}

TEST(PackedSizeBound, IsWithinAFactorOfRandomBytes) {
  // Random bytes cannot be packed below 8 bits each; the bound allows 17.
  const Bytes plain = testing::random_bytes(1 << 20, 3);
  const std::size_t size = packed_within_bound(plain);
  EXPECT_LT(static_cast<double>(packed_size_bound(plain.size())) / static_cast<double>(size), 2.2);
}

TEST(PackedSizeBound, EdgesOfTheRange) {
  EXPECT_EQ(packed_size_bound(0), 4u);  // the header alone
  Bytes packed;
  ASSERT_TRUE(pack(Bytes{}, packed).ok());
  EXPECT_EQ(packed.size(), packed_size_bound(0));
  EXPECT_EQ(packed_size_bound(UINT32_MAX), 4u + (17u * std::uint64_t{UINT32_MAX} + 2 + 7) / 8);
  EXPECT_EQ(packed_size_bound(std::uint64_t{UINT32_MAX} + 1), 0u);  // cannot be packed
  EXPECT_EQ(packed_size_bound(UINT64_MAX), 0u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEMTO_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEMTO_SANITIZED_HEAP 1
#endif
#endif

// Bytes the C library's allocator has handed out and not taken back.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What making the object costs the heap, as the documentation states it
// (vemto.hpp, vemto.h, README): under 512 KiB for a Packer, under 128 KiB
// for an Expander. Each holds at least its tables and a block of input.
template <class Make>
std::size_t heap_taken_by(Make make) {
  const std::size_t before = heap_in_use();
  const auto object = make();
  return heap_in_use() - before;
}

TEST(StreamingObjects, HoldTheMemoryTheDocumentationStates) {
#ifdef VEMTO_SANITIZED_HEAP
  GTEST_SKIP() << "the sanitizer's allocator does not keep the C library's counts";
#else
  const std::size_t packer = heap_taken_by([] { return std::make_unique<Packer>(1000); });
  const std::size_t expander = heap_taken_by([] { return std::make_unique<Expander>(); });
  EXPECT_LT(packer, std::size_t{512} << 10);
  EXPECT_LT(expander, std::size_t{128} << 10);
  EXPECT_GT(packer, std::size_t{64} << 10) << "the count missed the Packer's buffers";
  EXPECT_GT(expander, std::size_t{64} << 10) << "the count missed the Expander's buffers";
#endif
}

}  // namespace
}  // namespace vemto
