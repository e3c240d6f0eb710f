// SPDX-License-Identifier: MIT
// Packs a buffer with the vemto library, expands it again in one call and
// then piece by piece, reporting progress.
#include <vemto/vemto.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

static int report(const char* step, vemto::Status status) {
  const std::string_view why = vemto::message(status);  // e.g. "Damaged Packed File"
  std::printf("%s failed: %.*s\n", step, static_cast<int>(why.size()), why.data());
  return 1;
}

// Called after the first step and each time the count passes a multiple of 1024.
static void show_progress(void*, std::uint64_t done, std::uint64_t total) noexcept {
  std::printf("%llu of %llu bytes\n", static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(total));
}

int main() {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "to be, or not to be: to be packed, or not to be packed\n";
  const std::vector<std::uint8_t> plain(text.begin(), text.end());

  std::vector<std::uint8_t> packed;  // appended to: header, then coded bits
  vemto::Result result = vemto::pack(plain, packed);
  if (!result.ok()) return report("pack", result.status);

  std::vector<std::uint8_t> back;
  result = vemto::expand(packed, back);
  if (!result.ok()) return report("expand", result.status);

  // The same, as packed bytes arrive 100 at a time, into a buffer of 256.
  vemto::Expander expander(vemto::Progress{show_progress, nullptr});
  std::vector<std::uint8_t> streamed;
  std::uint8_t buffer[256];
  const std::span<const std::uint8_t> input(packed);
  vemto::Flow flow;
  for (std::size_t at = 0; at < input.size() && !flow.done; at += flow.consumed) {
    flow = expander.write(input.subspan(at, std::min<std::size_t>(100, input.size() - at)), buffer);
    streamed.insert(streamed.end(), buffer, buffer + flow.produced);
  }
  while (!flow.done) {  // no more input: finish, as often as it has more to give
    flow = expander.finish(buffer);
    streamed.insert(streamed.end(), buffer, buffer + flow.produced);
  }
  if (!flow.ok()) return report("streaming expand", flow.status);

  if (back != plain || streamed != plain) {
    std::puts("expanded bytes differ from the plain bytes");
    return 1;
  }
  std::printf("%zu bytes packed into %zu and expanded unchanged, twice\n", plain.size(), packed.size());
  return 0;
}
