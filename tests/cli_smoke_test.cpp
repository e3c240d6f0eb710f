/*
 * Packs 5000 seeded random bytes with the vemto binary, expands the result and compares the two; a
 * nonzero exit from either run ends the test before its output is used.
 */
#include "test_support.hpp"

namespace vemto::testing {
namespace {

class CliSmoke : public ScratchDir {};

TEST_F(CliSmoke, file_comes_back_unchanged_through_the_binary) {
  const Bytes plain = random_bytes(5000, 7);
  write_file(path("plain"), plain);
  const RunResult packed = run_vemto({"e", path("plain"), path("packed")});
  ASSERT_EQ(packed.exit_status, 0) << packed.output;
  const RunResult expanded = run_vemto({"d", path("packed"), path("back")});
  ASSERT_EQ(expanded.exit_status, 0) << expanded.output;
  EXPECT_EQ(read_file(path("back")), plain);
}

}  // namespace
}  // namespace vemto::testing
