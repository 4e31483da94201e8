// Blocks kept across the steps of a backward pass: emptied and filled again from their kept nodes, they hold
// what a map filled anew holds (the same keys in the same order, each block zero where it was first taken, of
// the size asked for), whatever the fills before took.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "world/rigid_step_derivatives.h"

namespace test_diffsim_kept_blocks {

namespace {

using Key = std::pair<uint32_t, uint32_t>;

// One fill: the blocks taken in this order (a key may come again: it adds to its block), and the columns of
// a block of dynamic size.
struct Fill {
  std::vector<Key> keys;
  int columns;
};

// Fills of fewer, more and other blocks than the one before, taken out of order, some keys twice; the
// dynamic blocks change their size from fill to fill.
const std::vector<Fill> kFills = {
    {{{0, 0}, {0, 1}, {1, 0}, {1, 1}}, 6},
    {{{1, 1}, {2, 0}}, 18},
    {{{3, 3}, {0, 2}, {1, 1}, {5, 0}, {0, 0}, {3, 3}, {1, 4}}, 6},
    {{}, 18},
    {{{4, 4}, {0, 0}}, 2},
};

// Adds to `block` a value of its key and of the add's number, so that a block left with an earlier fill's
// content or under another key differs.
template <typename Block>
void AddTo(Block& block, const Key& key, int add) {
  for (Eigen::Index c = 0; c < block.cols(); ++c) {
    for (Eigen::Index r = 0; r < block.rows(); ++r) {
      block(r, c) += 1.0 + double(key.first) * 10.0 + double(key.second) + 0.5 * double(add) + 0.01 * double(r + c);
    }
  }
}

// A zero block of a fill, and the kept block of a key (dynamic blocks of the fill's columns).
template <typename Block>
Block ZeroOf(const Fill& fill) {
  if constexpr (Block::ColsAtCompileTime == Eigen::Dynamic) {
    return Block::Zero(Block::RowsAtCompileTime, fill.columns);
  } else {
    return Block::Zero();
  }
}
template <typename Block>
Block& Take(kelvo::physics::KeptBlocks<Block>& kept, const Key& key, const Fill& fill) {
  if constexpr (Block::ColsAtCompileTime == Eigen::Dynamic) {
    return kept.At(key.first, key.second, Block::RowsAtCompileTime, fill.columns);
  } else {
    return kept.At(key.first, key.second);
  }
}

template <typename Block>
void ExpectKeptFillsAsNew() {
  kelvo::physics::KeptBlocks<Block> kept;
  for (size_t f = 0; f < kFills.size(); ++f) {
    SCOPED_TRACE(testing::Message() << "fill " << f);
    std::map<Key, Block> fresh;
    kept.Clear();
    int add = 0;
    for (const Key& key : kFills[f].keys) {
      Block& block = Take(kept, key, kFills[f]);
      if (fresh.find(key) == fresh.end()) {
        EXPECT_TRUE(block.isZero(0.0)) << key.first << ", " << key.second;
        fresh.emplace(key, ZeroOf<Block>(kFills[f]));
      }
      AddTo(block, key, add);
      AddTo(fresh.at(key), key, add);
      ++add;
    }
    ASSERT_EQ(kept.size(), fresh.size());
    auto k = kept.begin();
    for (const auto& [key, block] : fresh) {
      EXPECT_EQ(k->first, key);
      ASSERT_EQ(k->second.rows(), block.rows());
      ASSERT_EQ(k->second.cols(), block.cols());
      EXPECT_TRUE(k->second == block) << key.first << ", " << key.second;
      ++k;
    }
  }
}

// Blocks of a fixed size (a stage's derivatives) and of a fixed number of rows whose columns change.
TEST(KeptBlocks, FilledAgainHoldWhatNewBlocksHold) {
  ExpectKeptFillsAsNew<Eigen::Matrix<double, 18, 24>>();
  ExpectKeptFillsAsNew<Eigen::Matrix<double, 22, Eigen::Dynamic>>();
}

}  // namespace

}  // namespace test_diffsim_kept_blocks
