// SPDX-License-Identifier: MIT
// A program that drops the Result of a call, compiled by the test with
// -Werror=unused-result: the only report of a failure must not go unseen.
#include <vemto/vemto.hpp>

#include <cstdint>
#include <vector>

int main() {
  std::vector<std::uint8_t> packed;
  vemto::pack(std::vector<std::uint8_t>{1, 2, 3}, packed);
  return 0;
}
