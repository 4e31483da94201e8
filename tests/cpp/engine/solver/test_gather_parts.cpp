// Gathering into parts kept from an earlier gathering gives what a fresh gathering gives: nothing of
// the earlier content is left in a part, whether the number of chunks grows, shrinks or stays, on
// the calling thread or on workers.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "kelvo_core/utils/task_scheduler.h"
#include "solver/chunks.h"

namespace {

using kelvo::solver::ChunkParts;
using kelvo::solver::GatherParts;

// Appends, for each index of the chunk that the filter keeps, the index plus an offset that tells
// the gatherings apart.
auto Appender(int offset, int keepEvery) {
  return [offset, keepEvery](size_t begin, size_t end, std::vector<int>& out) {
    for (size_t i = begin; i < end; ++i) {
      if (int(i) % keepEvery == 0) out.push_back(int(i) + offset);
    }
  };
}

std::vector<int> Flatten(ChunkParts<int>& parts) {
  std::vector<int> all(parts.Size());
  parts.ForEach([&](size_t k, const int& v) { all[k] = v; });
  return all;
}

struct ReuseCase {
  const char* name;
  size_t firstCount, secondCount;
  int firstKeep, secondKeep;  // every how many indices a gathering keeps
};

class GatherPartsReuse : public ::testing::TestWithParam<std::tuple<ReuseCase, int>> {};

TEST_P(GatherPartsReuse, MatchesAFreshGathering) {
  const ReuseCase& c = std::get<0>(GetParam());
  kelvo::TaskScheduler scheduler(std::get<1>(GetParam()));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  constexpr size_t kChunk = 64;
  ChunkParts<int> kept;
  GatherParts<int>(c.firstCount, kChunk, Appender(1000000, c.firstKeep), kept);
  GatherParts<int>(c.secondCount, kChunk, Appender(2000000, c.secondKeep), kept);
  ChunkParts<int> fresh = GatherParts<int>(c.secondCount, kChunk, Appender(2000000, c.secondKeep));

  std::vector<int> expected;
  for (size_t i = 0; i < c.secondCount; ++i) {
    if (int(i) % c.secondKeep == 0) expected.push_back(int(i) + 2000000);
  }
  EXPECT_EQ(kept.parts.size(), fresh.parts.size());
  EXPECT_EQ(kept.offsets, fresh.offsets);
  EXPECT_EQ(Flatten(kept), expected);
  EXPECT_EQ(Flatten(fresh), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatherPartsReuse,
    ::testing::Combine(::testing::Values(ReuseCase{"Shrinks", 1000, 300, 1, 1}, ReuseCase{"Grows", 300, 1000, 1, 1},
                                         ReuseCase{"ToNothing", 500, 0, 1, 1},
                                         ReuseCase{"SameCountFewerKept", 640, 640, 1, 3},
                                         ReuseCase{"SameCountMoreKept", 640, 640, 5, 1}),
                       ::testing::Values(0, 3)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_workers" + std::to_string(std::get<1>(info.param));
    });

}  // namespace
