// Packs a buffer with the vemto library and expands it again.
#include <vemto/vemto.hpp>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

static int report(const char* step, vemto::Status status) {
  const std::string_view why = vemto::message(status);  // e.g. "Damaged Packed File"
  std::printf("%s failed: %.*s\n", step, static_cast<int>(why.size()), why.data());
  return 1;
}

int main() {
  const std::string_view text = "to be, or not to be: to be packed, or not to be packed";
  const std::vector<std::uint8_t> plain(text.begin(), text.end());

  std::vector<std::uint8_t> packed;  // appended to: header, then coded bits
  vemto::Result result = vemto::pack(plain, packed);
  if (!result.ok()) return report("pack", result.status);

  std::vector<std::uint8_t> back;
  result = vemto::expand(packed, back);
  if (!result.ok()) return report("expand", result.status);
  if (back != plain) {
    std::puts("expanded bytes differ from the plain bytes");
    return 1;
  }

  std::printf("%zu bytes packed into %zu and expanded unchanged\n", plain.size(), packed.size());
  return 0;
}
