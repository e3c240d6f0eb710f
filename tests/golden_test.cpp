// SPDX-License-Identifier: MIT
// Golden outputs: the packed bytes and the console text of a fixed set of
// generated inputs, pinned by their SHA-256 digests as the first working
// packer wrote them. Any change to the matcher, the coder or the drivers that
// alters a single packed byte or console character fails here, whatever it
// was meant to speed up. The inputs are generated here, the same on every
// machine, and chosen for the paths they drive: text, long runs of one byte
// (the full-length replacement), random bytes (literals and the halving of
// the counts), blocks repeated from just inside and just outside the window,
// and sizes around the look-ahead and the window; and inputs that fill a tree
// in ascending order (counters, sorted lines), which make its paths long.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/sha256.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

// A fixed 64-bit generator, so the inputs never depend on the library.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }

 private:
  std::uint64_t state_;
};

Bytes random_input(std::size_t size, std::uint64_t seed) {
  Generator gen(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(gen.next() >> 56);
  return bytes;
}

// Words of a made-up language with a skewed choice of words, punctuation and
// line breaks: compresses about as well as prose.
Bytes text_input(std::size_t size, std::uint64_t seed) {
  Generator gen(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string word;
    const int letters = 1 + static_cast<int>(gen.below(9));
    for (int j = 0; j < letters; ++j) word += static_cast<char>('a' + gen.below(26));
    words.push_back(word);
  }
  Bytes bytes;
  int column = 0;
  bool sentence_start = true;
  while (bytes.size() < size) {
    // Two draws multiplied favour the first words, as in real text.
    std::string word = words[gen.below(300) * gen.below(300) / 300];
    if (sentence_start) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    sentence_start = false;
    const std::uint32_t mark = gen.below(20);
    if (mark == 0) {
      word += '.';
      sentence_start = true;
    } else if (mark == 1) {
      word += ',';
    }
    if (column + static_cast<int>(word.size()) > 72) {
      bytes.push_back('\n');
      column = 0;
    } else if (column > 0) {
      bytes.push_back(' ');
      ++column;
    }
    bytes.insert(bytes.end(), word.begin(), word.end());
    column += static_cast<int>(word.size());
  }
  bytes.resize(size);
  return bytes;
}

// Runs of one byte, 1 to 400 long, from a small alphabet.
Bytes runs_input(std::size_t size, std::uint64_t seed) {
  Generator gen(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    const auto byte = static_cast<std::uint8_t>("\0 a\xff"[gen.below(4)]);
    const std::uint32_t length = 1 + gen.below(gen.below(2) ? 8 : 400);
    bytes.insert(bytes.end(), length, byte);
  }
  bytes.resize(size);
  return bytes;
}

// A random block repeated, every copy with a few bytes changed.
Bytes repeated_block_input(std::size_t block, int copies, std::uint64_t seed) {
  const Bytes first = random_input(block, seed);
  Generator gen(seed + 1);
  Bytes bytes;
  for (int i = 0; i < copies; ++i) {
    Bytes copy = first;
    for (int j = 0; j < 3; ++j) copy[gen.below(static_cast<std::uint32_t>(block))] ^= 0x5A;
    bytes.insert(bytes.end(), copy.begin(), copy.end());
  }
  return bytes;
}

// 16-byte records: a counter, a small random field and a fixed tag, like a
// table of binary data.
Bytes records_input(std::size_t size, std::uint64_t seed) {
  Generator gen(seed);
  Bytes bytes;
  for (std::uint32_t counter = 0; bytes.size() < size; counter += 1 + gen.below(3)) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
    const std::uint32_t field = gen.below(1000);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
    for (const char c : std::string("REC\0tag!", 8)) bytes.push_back(static_cast<std::uint8_t>(c));
  }
  bytes.resize(size);
  return bytes;
}

// Big-endian counters of `width` bytes from `start`, as in a column of
// record numbers: each tree then takes its strings in ascending order.
Bytes counters_input(std::size_t size, int width, std::uint64_t start) {
  Bytes bytes;
  for (std::uint64_t counter = start; bytes.size() < size; ++counter) {
    for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  }
  bytes.resize(size);
  return bytes;
}

// A 2-byte tag, then a 2-byte big-endian counter.
Bytes tag_counter_input(std::size_t size) {
  Bytes bytes;
  for (std::uint32_t counter = 0; bytes.size() < size; ++counter) {
    bytes.push_back('T');
    bytes.push_back('g');
    bytes.push_back(static_cast<std::uint8_t>(counter >> 8));
    bytes.push_back(static_cast<std::uint8_t>(counter));
  }
  bytes.resize(size);
  return bytes;
}

// Lines in ascending order: numbered keys with a few words after them.
Bytes sorted_lines_input(std::size_t size, std::uint64_t seed) {
  Generator gen(seed);
  Bytes bytes;
  for (std::uint32_t line = 0; bytes.size() < size; line += 1 + gen.below(4)) {
    const std::string text = "key" + std::to_string(1000000 + line) + " value " + std::to_string(gen.below(50)) + "\n";
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  bytes.resize(size);
  return bytes;
}

Bytes concat(std::vector<Bytes> parts) {
  Bytes bytes;
  for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

Bytes filled(std::size_t size, std::uint8_t byte) { return Bytes(size, byte); }

struct GoldenCase {
  std::string name;
  Bytes (*make)();
  std::string packed_sha256;         // the packed file
  std::string pack_console_sha256;   // what `vemto e` prints
  std::string expand_console_sha256; // what `vemto d` prints
};

const std::vector<GoldenCase>& golden_cases() {
  static const std::vector<GoldenCase> cases = {
      {"empty", [] { return Bytes{}; },
       "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"one_byte", [] { return bytes_of("A"); },
       "7cc3dcdc743a99cdc62802ef32991f45b1f487134794bbe31aba9fce882fc954",
       "74bb6103c403abb50906e4148b902fe0183a66feea0c07b66eb9525eb3b1820a",
       "36a06e6e8bac61d90ca4849ab672869ad1e17e66c7e83bd4c4dd695606487d3e"},
      {"text_60", [] { return text_input(60, 1); },
       "0872804e8b2be5726927e9c5e07aa5daeb6625897aa86a7917fbe2def54bb49c",
       "1820134cb16cb5884324f3e7414fd70f1b56df41a04da05be1c16896277afbd4",
       "6deb257bf136ddb6c3c711f4de5b416ecdbe7eb81d143ece65128e96393ed664"},
      {"text_61", [] { return text_input(61, 2); },
       "b7e61e7a8eba336bb5f515128d319e84b9eef400b9c75f51a6003283bda18406",
       "a0f10446a94e8a5c60edfe1ea5c93acbf3d4b188ea16592fa7ad1a16d21d0d5a",
       "cf08e1ea63bc5f8b9f50ec921dd683b60c0464f8baccae94bf2061d935d4c983"},
      {"spaces_120", [] { return filled(120, ' '); },
       "f299a57321e75723ae674b28bbef5f26f93040386b09168680a40e0e6b55b90f",
       "6903afd2d76dc012091896e1902f3d793f2053a95a74c59d4bf402c9b7ca8b4f",
       "9270ec32554a73a89965d3fe0953f3558d6fcc05a849d178e09bc3f47f23e362"},
      {"spaces_59_then_byte", [] { return concat({filled(59, ' '), bytes_of("x")}); },
       "3ad0184e192d829820a264d65f907a292202b65519ea6f587866c3fd057ee891",
       "cbe7f51f70c284bc79d976710adf63f195e8ff21fcca4e007a5c43f52e43445d",
       "f1d1d4edcb2ade135eed0b7256ddb5a532382e2d4da7a8d5b3bb4ef397186217"},
      {"text_4035", [] { return text_input(4035, 3); },
       "9a28fd8df84dadb570d066dd3abd2017df44831129d34836f04ad68e2a0b3b0e",
       "254ffc2a8edea9484421091eae1691c2e651b2ed122612f78a365f9dde76aecb",
       "5f405bedaa0cb7ba782c6f8df25ef162e38e25110b7b09a526b975aa414618b0"},
      {"text_4036", [] { return text_input(4036, 4); },
       "b534db8e0e090a85ace515d8a6791f454aa45f1fcbc5acf223d5da5adada27ce",
       "4885c0fca458d0fc6d4fba2603a88665c514dc0f23ef71e0cd550e3290e9352e",
       "9e93d2d3684c7071f5b518ba6f17209213ac7e84ecc7bef7e78e55c98bc85a45"},
      {"text_4037", [] { return text_input(4037, 5); },
       "9c968e2fb0cef34aa8c151ba477eefd1ee988ce20ceed40b7477950ea320cd71",
       "6c4fc9feeffdb4cf0e8bf4413b6cf58220f6b49ce6a04404e88f3d08d944ca13",
       "a50b3325155e33af8e1b95f608aca308588bd7e28e5667efcb6e942634c75383"},
      {"text_4096", [] { return text_input(4096, 6); },
       "cecb693f559206caa93445ba35ab91a267aa6dfa637ca6ae28ed42d0c4bb5182",
       "18731ccaf2be6e8ccc8087fa7a91de31fd903651cc5c74c16fa4a9d03671d890",
       "ed568ca1fcca4bd13c93daf611ed9a9901874ea373b1703135ce603548e828a7"},
      {"text_4097", [] { return text_input(4097, 7); },
       "557d006638d4b7fabc53245291794ffcd444ecf3d5c62be6ab75c9944c51d7c0",
       "4c172a34feb7736cc96221dcd5a4106fc30b2be76a02b001347243675270e199",
       "72b81eeb5946dc29c539de787019af9b04e2b0ea7d73beb86db432b5283b670f"},
      {"text_4155", [] { return text_input(4155, 8); },
       "01cd5dc11ae50dc98c2f7688b55b5ebb5d39c5c6d8eca7eb2594625d952e15d3",
       "88187e700d0499a77fed4cb97935ca3a3523e3eefefdf6705cd4c809b06a6991",
       "b4faeeed6a53258ddb3a67864667996bf811f06b11976c38423eb0b362372031"},
      {"random_4036", [] { return random_input(4036, 9); },
       "6d747bb53be6220d4dea776762d8042ff5055bf0f00c6cb649adacfaf5302208",
       "1452b531b6bb78042cbf0497254ca9fd1e6125d983bc5522dbad7f1564cbae30",
       "e6ee42611dad2e19731a29d1e4c506d22cc37d1326b9dbd4ee59e7d61371b559"},
      {"random_4096", [] { return random_input(4096, 10); },
       "fe1dc30cd121c7630af813c76ea93c425441a1be71b29bc665741ba016f755cc",
       "416106e2ff94311b69b15b100bb70b5e8304ce5a493fbc12d76257b7ad276a8e",
       "012f74496d097f3a4034205883d9beca676d32ade70fabf8708cdc409e1662cb"},
      {"text_300k", [] { return text_input(300000, 11); },
       "4c25c622fde710f1ffe9e5a400c1573701676864c1d9cce2b28b7ab4784eb9e3",
       "d071ef0487f98eb438f35a9e7e09b9ede0ab2a9bb4ecdce876865d45587d7561",
       "e0aad7418902b0f8da5e678c7b3b96ab75cca332f467ef7aa270cd6ebbd7f33e"},
      {"runs_200k", [] { return runs_input(200000, 12); },
       "65594c7c514a10b401d6cf10a9484eaa10c3867bb2c46bbab7cf1ba3d285aff2",
       "cabcf79eeb0cee33abb2bcce4ac9ecce392de2c4583001cd996dac62f0157262",
       "e4cfa2a6325880c2313f1b0a1cf861d1f46ca1a329e7ac278014441e4d36855d"},
      {"zeros_100k", [] { return filled(100000, 0); },
       "c392e2fbaa3128d2c7950fafe6147e230508d078a8d6b16b8547a6ba22dd4290",
       "f3780a09f397a2ad3e72bba28dafaf7f36222f8072b90a14e50eb6000149b5ba",
       "9ece00879c6ba245610c2709a7de766c1e022f2c92804eeb03f626ad0f86e38b"},
      {"random_150k", [] { return random_input(150000, 13); },
       "af2d1f59e519b03a97e08c0629fca0975810d274ab5a75b9a601a7115ba75272",
       "4575160af81f722db7ab853f2d5cae043893b2e0f758ff3d1020a66a6f44c7e0",
       "eff7407496df62ffb7e45504d0f03edd36bcca0f99ef25bea40e05b5ea465403"},
      {"records_200k", [] { return records_input(200000, 14); },
       "af57afccdcd233cf8990a5de70693c0fc551fa390c9571dd83b0698a96cadfff",
       "9591c3c574129e040cd61da87c2db0ce6f3c7d96884df2262b203b0e66adb2a4",
       "b37219fbc2c0e513268cd933677f1c1d73691a6b66093b6369cbf405e57286f2"},
      {"block_5000_repeated", [] { return repeated_block_input(5000, 40, 15); },
       "9e843d9d0abde641ad008eade3e31231e8711b598ef49a7457b1526b6e041dea",
       "725c274af14fa1448feed1be18dc047b18150f1d79ab2bfc367ea859eee3c659",
       "f541cdf104d315624f99130e68a5ed7df1d399346c3580a1dd3dfd32c85f2bdf"},
      {"block_4036_repeated", [] { return repeated_block_input(4036, 30, 16); },
       "b65c0288709b33cfbb648a5766fe31c9fc72393173653e7db975282f4e1ce53d",
       "6c67ad5539feaef66edaf0ecb02ade1d1ed50428c27147bfd17bb10c2efc4861",
       "24066d3f6c2a948193d01a29cc958c1dd0384ab775422eb6b27439e436f1dbe0"},
      {"block_4037_repeated", [] { return repeated_block_input(4037, 30, 17); },
       "1df46754f563d449611a4da0d8eacc5f2e2c4a3dbd85821bde1f0b25db4c7da0",
       "6fec66a98bf245118a0d0923aed918fe3a22a67aaa457b893605c0c9921eadcf",
       "bc05ed619972d411ee39a46740a597c3e0afc0b7461e8a27d1b8fae2d2b62499"},
      {"block_60_repeated", [] { return repeated_block_input(60, 2000, 18); },
       "840abb3c8e791018b906dbd6ae0987c8b141f7b63d108bf0dadda4a7249f6494",
       "b0f0f9ed19357176be849becb3768f14c0a5ea6eda40a7e15d1588e52cf7afa0",
       "207c15212495d4a96d52d089f512ddd5b90d5226477ccb896767300bf9a6e668"},
      {"counters32_300k", [] { return counters_input(300000, 4, 0); }, 
       "96105cf8b0449a2057edd8ffa2425709cb2dee6b11c2cbf38bf891063d74b34e",
       "97330dd1a06b5360b1f2020b5077ecac93496b000f96113a0402e19f2c38766b",
       "cf7f58a4a4fe295cba69d58d732ae58cf2e0817f5dd7c7ec41dfb17d72dfa53a"},
      {"counters32_from_16M_300k", [] { return counters_input(300000, 4, 0x00FFFF00); }, 
       "f928faa9acd019b60c163405591a529565366c8c0a71eb21db9e995a35817243",
       "7c642e162d83e6042f48974177861ec12ea46f655743d1c266c1d98b1440f074",
       "5ba29ddd49f030dc23e7eb35ec53e18800638f00cc76512c89c045fdf3639cb0"},
      {"counters64_300k", [] { return counters_input(300000, 8, 0x0123456789ull); }, 
       "6492833305af7f674abd42a019b7c0c412be3b25ed5cf9dd7d7399db8dc0c956",
       "cc4809c14fd5e90576a65112692cbd673a9167f3319b9e0eb5ab01fad8c4c577",
       "998f87aea7c26b9e15d8fef1354acd1bf50fe4b40567167b09a34d5fa33701da"},
      {"counters16_200k", [] { return counters_input(200000, 2, 0); }, 
       "bc32892ed5d626f7a2831877d5fbd065491283f746c5dfec890b52950066690e",
       "37eda4bbc512dc2c498a390792d99e943123f084e468abd66b1c524ee3893293",
       "f541cdf104d315624f99130e68a5ed7df1d399346c3580a1dd3dfd32c85f2bdf"},
      {"tag_counter_300k", [] { return tag_counter_input(300000); }, 
       "be2d045113dd80f3b9ca223bde72aff5d43dc52716206ab0a8829163634c9f25",
       "861ec4f3fdd10a17026f259cda0dd7a1fb2d78bcf622fbfe287fbdfa19ba4358",
       "53d85a90d24015aa313aa1d070ba13bbe9fa21677350d0edf1f072fa0d524c85"},
      {"sorted_lines_300k", [] { return sorted_lines_input(300000, 19); }, 
       "61cf03758075862b6072207b476cc8cff50cdc961cd65cca07d4883c4ab7d87f",
       "277c129585de55152764e443a34aad1422898f756177a9b0c27e4bc18e2f4e03",
       "95091e2c8e99aa32eaa96dfd287a358b68a5ac159db6d7ad6b2ece5b53b32d3d"},
      {"mixed_1200k",
       [] {
         Bytes bytes;
         for (int i = 0; i < 12; ++i) {
           bytes = concat({bytes, text_input(60000, 100 + i), records_input(20000, 200 + i),
                           runs_input(10000, 300 + i), random_input(10000, 400 + i)});
         }
         return bytes;
       },

       "5273fcc360f4ec0e906a9c153a014cd17151551018a101acc48cf2647ec6b747",
       "588acde81c40488145e332bb62e7cc7c0006d7f25201e5b4cf426cff8e85ef07",
       "6c1949a5586fb45112dca91c311cb7d46c4d784832344255e41ee1b21c732309"},
  };
  return cases;
}

class Golden : public ScratchDir, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(Golden, packed_bytes_and_console_text_never_change) {
  const GoldenCase& c = GetParam();
  const Bytes plain = c.make();
  write_file(path("plain"), plain);

  const RunResult pack = run_vemto({"e", path("plain"), path("packed")});
  ASSERT_EQ(pack.exit_status, 0) << pack.output;
  const Bytes packed = read_file(path("packed"));
  EXPECT_EQ(sha256_hex(packed), c.packed_sha256) << "packed file of " << packed.size() << " bytes";
  EXPECT_EQ(sha256_hex(pack.output), c.pack_console_sha256) << "console text of e";

  // Both faces of the library write the same bytes as the binary: the C++
  // API and the C interface it stands on, with its buffer call.
  Bytes library_packed;
  ASSERT_TRUE(vemto::pack(plain, library_packed).ok());
  EXPECT_TRUE(library_packed == packed);
  Bytes c_packed(vemto_packed_size_bound(plain.size()));
  std::size_t c_packed_size = 0;
  ASSERT_EQ(vemto_pack(plain.data(), plain.size(), c_packed.data(), c_packed.size(), &c_packed_size), VEMTO_OK);
  c_packed.resize(c_packed_size);
  EXPECT_TRUE(c_packed == packed) << "vemto_pack";

  const RunResult expand = run_vemto({"d", path("packed"), path("back")});
  ASSERT_EQ(expand.exit_status, 0) << expand.output;
  EXPECT_EQ(sha256_hex(expand.output), c.expand_console_sha256) << "console text of d";
  EXPECT_TRUE(read_file(path("back")) == plain) << "expanding did not give the input back";
}

INSTANTIATE_TEST_SUITE_P(Inputs, Golden, ::testing::ValuesIn(golden_cases()),
                         case_name);

// The digests above are only as good as the hash: check it against the
// published test vectors, which cover an empty message, one block, and
// padding that spills into a second block.
TEST(Sha256, matches_published_test_vectors) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  Sha256 million;
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.update(thousand);
  EXPECT_EQ(million.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace vemto::testing
