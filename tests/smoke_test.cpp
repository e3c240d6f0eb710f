/*
 * Packs 100000 mixed bytes in memory, expands the result and checks that the same bytes come back.
 */
#include <gtest/gtest.h>
#include "vemto/vemto.hpp"
TEST(Smoke, RoundTrip) {
  std::vector<std::uint8_t> in(100000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  std::vector<std::uint8_t> packed, out;
  ASSERT_TRUE(vemto::pack(in, packed).ok());
  ASSERT_TRUE(vemto::expand(packed, out).ok());
  EXPECT_EQ(in, out);
}
