// SPDX-License-Identifier: MIT
// The adaptive symbol model and the static distance model against their
// worked numbers: the reset state, the first updates, ties, the halving at
// the ceiling, the distance table's ends, and the invariants under a long
// random run checked against plain per-symbol counts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "coder/model.hpp"
#include "support/model_checks.hpp"

namespace vemto::testing {
namespace {

// The count of symbol s, wherever it sits.
int count_of(const Models& m, int symbol) { return m.slot_freq[m.symbol_to_slot[symbol]]; }

// Counts one occurrence of `symbol`, as the coder does: by its slot.
void count_symbol(Models& m, int symbol) { m.model_update(m.symbol_to_slot[symbol]); }

std::unique_ptr<Models> fresh_models() {
  auto m = std::make_unique<Models>();
  m->model_reset();
  return m;
}

TEST(ModelReset, puts_symbol_s_at_slot_s_plus_1_with_every_count_1) {
  Models m;
  // Reset must not rely on the tables starting out zero.
  std::memset(m.symbol_to_slot.data(), 0x7F, sizeof m.symbol_to_slot);
  std::memset(m.slot_to_symbol.data(), 0x7F, sizeof m.slot_to_symbol);
  std::memset(m.slot_freq.data(), 0xFF, sizeof m.slot_freq);
  std::memset(m.slot_cum.data(), 0xFF, sizeof m.slot_cum);
  m.model_reset();

  EXPECT_EQ(m.slot_freq[0], 0);
  for (int s = 0; s < SYMBOL_COUNT; ++s) {
    EXPECT_EQ(m.symbol_to_slot[s], s + 1) << "symbol " << s;
    EXPECT_EQ(m.slot_to_symbol[s + 1], s) << "slot " << s + 1;
    EXPECT_EQ(m.slot_freq[s + 1], 1) << "slot " << s + 1;
  }
  for (int j = 0; j <= SYMBOL_COUNT; ++j) EXPECT_EQ(m.slot_cum[j], 314 - j) << "slot_cum[" << j << "]";
  EXPECT_TRUE(model_invariants_hold(m));
}

TEST(DistanceModel, cumulative_table_has_the_worked_end_values) {
  const auto& cum = Models::distance_cum;
  struct Entry {
    int index;
    int value;
  };
  for (const Entry e : {Entry{0, 28568}, Entry{1, 28519}, Entry{4094, 4}, Entry{4095, 2}, Entry{4096, 0}}) {
    EXPECT_EQ(cum[e.index], e.value) << "distance_cum[" << e.index << "]";
  }
}

TEST(DistanceModel, weights_fall_from_49_to_2_in_the_stated_runs) {
  const auto weight = [](int code) { return Models::distance_cum[code] - Models::distance_cum[code + 1]; };
  struct Run {
    int first_code;
    int last_code;
    int weight;
  };
  for (const Run r : {Run{0, 3, 49}, Run{4, 7, 48}, Run{8, 11, 47}, Run{2300, 3132, 3}, Run{3133, 4095, 2}}) {
    for (int c = r.first_code; c <= r.last_code; ++c) ASSERT_EQ(weight(c), r.weight) << "code " << c;
  }
  EXPECT_EQ(weight(2299), 4);
  for (int c = 0; c < WINDOW_SIZE - 1; ++c) {
    ASSERT_GE(weight(c), weight(c + 1)) << "weight rises at code " << c + 1;
    ASSERT_GE(weight(c), 2) << "code " << c;
  }
}

// Right after a reset every count ties, so the counted symbol always moves
// to slot 1 and the symbol there (0) takes its old slot.
class FirstUpdate : public ::testing::TestWithParam<int> {};

TEST_P(FirstUpdate, moves_the_counted_symbol_to_slot_1_and_counts_it) {
  const int slot = GetParam();
  const auto m = fresh_models();
  Models expected = *m;
  if (slot != 1) {
    expected.slot_to_symbol[1] = static_cast<std::int16_t>(slot - 1);
    expected.slot_to_symbol[slot] = 0;
    expected.symbol_to_slot[slot - 1] = 1;
    expected.symbol_to_slot[0] = static_cast<std::int16_t>(slot);
  }
  expected.slot_freq[1] = 2;
  expected.slot_cum[0] = 315;  // slot_cum[1..314] keep 313..0

  m->model_update(slot);
  EXPECT_EQ(m->symbol_to_slot, expected.symbol_to_slot);
  EXPECT_EQ(m->slot_to_symbol, expected.slot_to_symbol);
  EXPECT_EQ(m->slot_freq, expected.slot_freq);
  EXPECT_EQ(m->slot_cum, expected.slot_cum);
  EXPECT_TRUE(model_invariants_hold(*m));
}

INSTANTIATE_TEST_SUITE_P(AfterReset, FirstUpdate, ::testing::Values(1, 2, 157, 256, 257, 314));

TEST(ModelUpdate, tied_symbol_moves_to_the_first_slot_of_its_run) {
  const auto m = fresh_models();
  // Symbol 0 counted twice (count 3 at slot 1), then symbols 1, 2, 3 once
  // each: they stay at slots 2..4, each ahead of the run of ones.
  for (const int symbol : {0, 0, 1, 2, 3}) count_symbol(*m, symbol);
  ASSERT_EQ(m->slot_freq[1], 3);
  ASSERT_EQ(m->symbol_to_slot[1], 2);
  ASSERT_EQ(m->symbol_to_slot[3], 4);

  // Symbol 200 ties with every count-1 slot, 5..314: it moves to slot 5.
  m->model_update(201);
  EXPECT_EQ(m->symbol_to_slot[200], 5);
  EXPECT_EQ(m->symbol_to_slot[4], 201);
  EXPECT_EQ(m->slot_freq[5], 2);

  // Symbol 3 at slot 4 ties with slots 2..5 (count 2): it moves to slot 2
  // and symbol 1 takes slot 4.
  m->model_update(4);
  EXPECT_EQ(m->symbol_to_slot[3], 2);
  EXPECT_EQ(m->slot_to_symbol[2], 3);
  EXPECT_EQ(m->symbol_to_slot[1], 4);
  EXPECT_EQ(m->slot_to_symbol[4], 1);
  EXPECT_EQ(m->slot_freq[2], 3);
  EXPECT_EQ(m->slot_cum[0], 314 + 7);
  EXPECT_TRUE(model_invariants_hold(*m));
}

TEST(ModelUpdate, total_of_32766_does_not_halve_and_the_next_update_halves_then_counts) {
  const auto m = fresh_models();
  // Symbols 1..4 to counts 2..5, symbol 0 to 32443: total 314 + 32452 = 32766.
  for (int symbol = 1; symbol <= 4; ++symbol) {
    for (int k = 0; k < symbol; ++k) count_symbol(*m, symbol);
  }
  for (int k = 0; k < 32442; ++k) count_symbol(*m, 0);
  ASSERT_EQ(m->slot_cum[0], 32766);

  count_symbol(*m, 5);
  EXPECT_EQ(m->slot_cum[0], 32767);
  EXPECT_EQ(count_of(*m, 0), 32443);
  EXPECT_EQ(count_of(*m, 5), 2);
  ASSERT_TRUE(model_invariants_hold(*m));
  const std::array<std::int16_t, SYMBOL_COUNT> slots_before = m->symbol_to_slot;

  // The halving comes first: it keeps every symbol where it is and turns
  // the counts of 2 at slots 5 and 6 into ones, so symbol 6 (slot 7) then
  // moves to slot 5, the first of the ones, and the symbol there to slot 7.
  const int symbol_at_slot_5 = m->slot_to_symbol[5];
  ASSERT_EQ(count_of(*m, symbol_at_slot_5), 2);
  ASSERT_EQ(m->symbol_to_slot[6], 7);
  count_symbol(*m, 6);
  const std::array<int, 7> halved = {16222, 1, 2, 2, 3, 1, 2};  // symbol 6: 1 -> 1, then counted
  for (int symbol = 0; symbol < 7; ++symbol) EXPECT_EQ(count_of(*m, symbol), halved[symbol]) << symbol;
  for (int symbol = 7; symbol < SYMBOL_COUNT; ++symbol) ASSERT_EQ(count_of(*m, symbol), 1) << symbol;
  // 16222 + 1 + 2 + 2 + 3 + 1, then 308 ones (symbol 6 among them), then the new count.
  EXPECT_EQ(m->slot_cum[0], 16540);
  EXPECT_EQ(m->symbol_to_slot[6], 5);
  EXPECT_EQ(m->symbol_to_slot[symbol_at_slot_5], 7);
  for (int symbol = 0; symbol < 6; ++symbol) {
    if (symbol != symbol_at_slot_5) {
      EXPECT_EQ(m->symbol_to_slot[symbol], slots_before[symbol]) << symbol;
    }
  }
  EXPECT_TRUE(model_invariants_hold(*m));
}

TEST(ModelUpdate, long_random_run_keeps_the_invariants_and_the_true_counts) {
  const auto m = fresh_models();
  // Independent bookkeeping: one plain count per symbol, halved (rounding
  // up) whenever an update finds the total at the ceiling.
  std::vector<int> counts(SYMBOL_COUNT, 1);
  int total = SYMBOL_COUNT;
  int halvings = 0;

  std::mt19937 rng(20240611);
  std::geometric_distribution<int> frequent(0.02);
  std::uniform_int_distribution<int> any(0, SYMBOL_COUNT - 1);
  for (int step = 0; step < 150000; ++step) {
    // Mostly a skewed choice, so that counts spread and slots move far.
    const int symbol = step % 4 == 0 ? any(rng) : frequent(rng) % SYMBOL_COUNT;
    if (total >= FREQ_CEILING) {
      total = 0;
      for (int& c : counts) total += c = (c + 1) / 2;
      ++halvings;
    }
    ++counts[symbol];
    ++total;
    count_symbol(*m, symbol);

    if (step % 1999 == 0 || step == 149999) {
      ASSERT_TRUE(model_invariants_hold(*m)) << "after step " << step;
      ASSERT_EQ(m->slot_cum[0], total) << "after step " << step;
      for (int s = 0; s < SYMBOL_COUNT; ++s) ASSERT_EQ(count_of(*m, s), counts[s]) << "symbol " << s;
    }
  }
  EXPECT_GE(halvings, 4);
}

}  // namespace
}  // namespace vemto::testing
