#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/memory_holds.h"

namespace test_memory_holds {

namespace {

using kelvo::DynamicArray;
using kelvo::DynamicString;
using kelvo::ViewVector;

// A hold over elements [first, first + count) of a block of 16 doubles (count 0: none), the block
// freed, then the holds released one by one: the block must stay, with its contents, exactly while
// a hold overlapping it lives.
struct HoldCase {
  const char* name;
  std::vector<std::pair<size_t, size_t>> holds;  // (first, count) per hold, released in this order
  size_t releasesBeforeFree;  // holds released before the block is freed
};

class MemoryHolds : public ::testing::TestWithParam<HoldCase> {};

TEST_P(MemoryHolds, FreedBlockStaysWhileAHoldOverlapsIt) {
  const HoldCase& c = GetParam();
  ASSERT_EQ(kelvo::GetNumHeldBlocks(), 0u);
  auto array = std::make_unique<DynamicArray<double>>();
  for (int i = 0; i < 16; ++i) array->PushBack(0.5 * i);
  const double* data = array->data();
  std::vector<void*> holds;
  for (const auto& [first, count] : c.holds) {
    holds.push_back(kelvo::HoldMemory(data + first, count * sizeof(double)));
    EXPECT_EQ(holds.back() == nullptr, count == 0);
  }
  size_t released = 0;
  auto liveHolds = [&] {
    size_t n = 0;
    for (size_t i = released; i < holds.size(); ++i) n += holds[i] != nullptr;
    return n;
  };
  for (; released < c.releasesBeforeFree; ++released) kelvo::ReleaseMemoryHold(holds[released]);
  array.reset();  // frees the block (or keeps it for the holds)
  for (;; ++released) {
    const bool kept = liveHolds() > 0;
    EXPECT_EQ(kelvo::GetNumHeldBlocks(), kept ? 1u : 0u) << c.name << " after " << released << " releases";
    if (kept) {
      for (int i = 0; i < 16; ++i) EXPECT_EQ(data[i], 0.5 * i);  // the last contents
    }
    if (released == holds.size()) break;
    kelvo::ReleaseMemoryHold(holds[released]);
  }
  EXPECT_EQ(kelvo::GetNumHeldBlocks(), 0u);
  EXPECT_EQ(kelvo::GetNumMemoryHolds(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryHolds,
    ::testing::Values(HoldCase{"no hold", {}, 0}, HoldCase{"whole block", {{0, 16}}, 0},
                      HoldCase{"one element inside", {{7, 1}}, 0}, HoldCase{"last element", {{15, 1}}, 0},
                      HoldCase{"empty range holds nothing", {{3, 0}}, 0},
                      HoldCase{"two overlapping holds", {{0, 8}, {4, 12}}, 0},
                      HoldCase{"two disjoint holds", {{0, 2}, {14, 2}}, 0},
                      HoldCase{"released before the free", {{0, 16}}, 1},
                      HoldCase{"one of two released before the free", {{0, 16}, {2, 2}}, 1}),
    [](const ::testing::TestParamInfo<HoldCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

TEST(MemoryHolds, OutgrownVectorStorageKeepsTheOldContentsForItsView) {
  ViewVector<int> values = {1, 2, 3};
  values.shrink_to_fit();
  const int* old = values.data();
  void* hold = kelvo::HoldMemory(old, 3 * sizeof(int));
  for (int i = 4; i < 100; ++i) values.push_back(i);  // moves to larger storage, frees the old block
  ASSERT_NE(values.data(), old);
  EXPECT_EQ(kelvo::GetNumHeldBlocks(), 1u);
  EXPECT_EQ(old[0] + old[1] + old[2], 6);
  kelvo::ReleaseMemoryHold(hold);
  EXPECT_EQ(kelvo::GetNumHeldBlocks(), 0u);
}

TEST(MemoryHolds, HeapBufferOfADestroyedStringStaysForItsHold) {
  std::optional<DynamicString> text(DynamicString("a string far too long to live inside its own object"));
  const char* buffer = text->data();
  void* hold = kelvo::HoldMemory(buffer, text->capacity() + 1);
  text.reset();
  EXPECT_EQ(kelvo::GetNumHeldBlocks(), 1u);
  EXPECT_STREQ(buffer, "a string far too long to live inside its own object");
  kelvo::ReleaseMemoryHold(hold);
  EXPECT_EQ(kelvo::GetNumHeldBlocks(), 0u);
  kelvo::ReleaseMemoryHold(nullptr);  // ignored
}

TEST(MemoryHolds, OneHoldOverTwoBlocksKeepsBoth) {
  // Blocks are not adjacent in general: hold the span from the lower to the end of the higher one.
  auto a = std::make_unique<DynamicArray<double>>();
  a->Resize(8);
  auto b = std::make_unique<DynamicArray<double>>();
  b->Resize(8);
  const auto* lo = reinterpret_cast<const char*>(std::min(a->data(), b->data()));
  const auto* hi = reinterpret_cast<const char*>(std::max(a->data(), b->data())) + 8 * sizeof(double);
  void* hold = kelvo::HoldMemory(lo, size_t(hi - lo));
  a.reset();
  b.reset();
  EXPECT_EQ(kelvo::GetNumHeldBlocks(), 2u);
  kelvo::ReleaseMemoryHold(hold);
  EXPECT_EQ(kelvo::GetNumHeldBlocks(), 0u);
}

}  // namespace

}  // namespace test_memory_holds
