// Gathering into parts kept from an earlier gathering gives what a fresh gathering gives: nothing of
// the earlier content is left in a part, whether the number of chunks grows, shrinks or stays, on
// the calling thread or on workers. Gathering into one vector gives the kept elements in index order,
// whether they are few enough to be placed on the calling thread or placed in parallel. Sorting in chunks,
// whose merges are cut into pieces, gives what one whole sort gives. Coordinate vectors compared over
// chunks are the same exactly when their bits are; a zero test over chunks finds a non-zero coordinate
// anywhere. A minimum and an all-of over chunks take every chunk's result.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Core>

#include "kelvo_core/utils/task_scheduler.h"
#include "solver/chunks.h"

namespace test_gather_parts {

namespace {

using kelvo::solver::ChunkParts;
using kelvo::solver::GatherChunks;
using kelvo::solver::GatherParts;
using kelvo::solver::SortInChunks;

// Appends, for each index of the chunk that the filter keeps, the index plus an offset that tells
// the gatherings apart.
auto Appender(int offset, int keepEvery) {
  return [offset, keepEvery](size_t begin, size_t end, std::vector<int>& out) {
    for (size_t i = begin; i < end; ++i) {
      if (int(i) % keepEvery == 0) out.push_back(int(i) + offset);
    }
  };
}

// A case's test name: its own name and the number of workers it runs on.
const auto CaseAndWorkers = [](const auto& info) {
  return std::string(std::get<0>(info.param).name) + "_workers" + std::to_string(std::get<1>(info.param));
};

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
    CaseAndWorkers);

struct PlaceCase {
  const char* name;
  size_t count;
  int keepEvery;  // every how many indices the gathering keeps
};

class GatherChunksPlacement : public ::testing::TestWithParam<std::tuple<PlaceCase, int>> {};

// Around the placement's bound of one chunk's worth of elements (64), over 40 or more chunks, most of
// them empty when few are kept, and over a single chunk; into a new vector and into one (and parts) kept
// from a larger and from a smaller gathering (the placement overwrites what it holds).
TEST_P(GatherChunksPlacement, KeepsIndexOrder) {
  const PlaceCase& c = std::get<0>(GetParam());
  kelvo::TaskScheduler scheduler(std::get<1>(GetParam()));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  constexpr size_t kChunk = 64;
  // (the last index of every keepEvery: none when keepEvery exceeds the count)
  const auto keep = [&c](size_t begin, size_t end, std::vector<int>& out) {
    for (size_t i = begin; i < end; ++i) {
      if (int(i) % c.keepEvery == c.keepEvery - 1) out.push_back(int(i) + 3000000);
    }
  };
  std::vector<int> expected;
  keep(0, c.count, expected);
  EXPECT_EQ(GatherChunks<int>(c.count, kChunk, keep), expected);
  for (size_t earlier : {size_t(4000), size_t(200)}) {
    ChunkParts<int> keptParts;
    std::vector<int> kept;
    GatherChunks<int>(earlier, kChunk, Appender(1000000, 1), keptParts, kept);
    GatherChunks<int>(c.count, kChunk, keep, keptParts, kept);
    EXPECT_EQ(kept, expected) << "kept from a gathering of " << earlier;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatherChunksPlacement,
    ::testing::Combine(::testing::Values(PlaceCase{"Nothing", 2560, 5000}, PlaceCase{"OneAtTheEnd", 2560, 2560},
                                         PlaceCase{"FewSpread", 2560, 97}, PlaceCase{"OneChunksWorth", 4096, 64},
                                         PlaceCase{"OneMore", 4160, 64}, PlaceCase{"All", 2560, 1},
                                         PlaceCase{"OneChunk", 50, 1}),
                       ::testing::Values(0, 3)),
    CaseAndWorkers);

struct SortCase {
  const char* name;
  size_t count;
  int keys;  // distinct keys (few: long runs of equal keys told apart by their index)
};

class SortInChunksCases : public ::testing::TestWithParam<std::tuple<SortCase, int>> {};

// Every size around the chunk and its powers of two (a merge with no partner, a last piece shorter
// than the others, pieces ending inside a run of equal keys), with a buffer kept from a sort of
// other content.
TEST_P(SortInChunksCases, MatchesOneWholeSort) {
  const SortCase& c = std::get<0>(GetParam());
  kelvo::TaskScheduler scheduler(std::get<1>(GetParam()));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  struct Item {
    int key, index;
    bool operator==(const Item&) const = default;
  };
  const auto less = [](const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; };
  std::vector<Item> v(c.count);
  for (size_t i = 0; i < c.count; ++i) v[i] = Item{int((i * 7919 + 13) % size_t(c.keys)), int(i)};
  std::vector<Item> expected = v;
  std::sort(expected.begin(), expected.end(), less);
  std::vector<Item> buffer(3 * c.count + 5, Item{-1, -1});
  SortInChunks(v, 16, less, buffer);
  EXPECT_EQ(v, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortInChunksCases,
    ::testing::Combine(::testing::Values(SortCase{"Empty", 0, 5}, SortCase{"OneChunk", 16, 5}, SortCase{"ChunkAndOne", 17, 5},
                                         SortCase{"ThreeRuns", 47, 1000}, SortCase{"FourRunsEqualKeys", 64, 3},
                                         SortCase{"Uneven", 333, 1000}, SortCase{"UnevenEqualKeys", 333, 2},
                                         SortCase{"Large", 5001, 50}),
                       ::testing::Values(0, 3)),
    CaseAndWorkers);

struct CompareCase {
  const char* name;
  std::function<void(Eigen::VectorXd&)> change;  // made to the copy of a vector of three whole chunks and 7 more
  bool same;
};

class SameCoordinatesCases : public ::testing::TestWithParam<std::tuple<CompareCase, int>> {};

// What a kept result is keyed on: a -0 is not a 0 and a NaN is itself (what is made from the one vector is the
// same bits as what the other would make), and a difference counts in whichever chunk it is.
TEST_P(SameCoordinatesCases, AreTheSameExactlyWhenTheBitsAre) {
  const CompareCase& c = std::get<0>(GetParam());
  kelvo::TaskScheduler scheduler(std::get<1>(GetParam()));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  constexpr size_t kChunk = kelvo::solver::kCoordinateChunk;
  Eigen::VectorXd a(3 * kChunk + 7);
  for (Eigen::Index i = 0; i < a.size(); ++i) a[i] = std::sin(0.001 * double(i));
  a[0] = 0.0;
  a[Eigen::Index(2 * kChunk)] = std::numeric_limits<double>::quiet_NaN();
  Eigen::VectorXd b = a;
  c.change(b);
  EXPECT_EQ(kelvo::solver::SameCoordinates(a, b), c.same);
  EXPECT_EQ(kelvo::solver::SameCoordinates(b, a), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SameCoordinatesCases,
    ::testing::Combine(
        ::testing::Values(CompareCase{"Copy", [](Eigen::VectorXd&) {}, true},
                          CompareCase{"MinusZero", [](Eigen::VectorXd& v) { v[0] = -0.0; }, false},
                          CompareCase{"LastOfAChunk",
                                      [](Eigen::VectorXd& v) {
                                        const Eigen::Index i = Eigen::Index(kelvo::solver::kCoordinateChunk) - 1;
                                        v[i] = std::nextafter(v[i], 2.0);
                                      },
                                      false},
                          CompareCase{"StartOfALaterChunk",
                                      [](Eigen::VectorXd& v) {
                                        const Eigen::Index i = Eigen::Index(2 * kelvo::solver::kCoordinateChunk) + 1;
                                        v[i] = std::nextafter(v[i], 2.0);
                                      },
                                      false},
                          CompareCase{"PastAChunksStart",
                                      [](Eigen::VectorXd& v) { v[Eigen::Index(kelvo::solver::kCoordinateChunk) + 64] = 5.0; },
                                      false},
                          CompareCase{"LastOfTheVector", [](Eigen::VectorXd& v) { v[v.size() - 1] *= -1.0; }, false},
                          CompareCase{"OneLonger",
                                      [](Eigen::VectorXd& v) {
                                        v.conservativeResize(v.size() + 1);
                                        v[v.size() - 1] = 0.0;
                                      },
                                      false},
                          CompareCase{"OneShorter", [](Eigen::VectorXd& v) { v.conservativeResize(v.size() - 1); },
                                      false}),
        ::testing::Values(0, 3)),
    CaseAndWorkers);

struct ZeroCase {
  const char* name;
  size_t index;  // of the one coordinate set, in a vector of three whole chunks and 7 more
  double value;
  bool zero;
};

class AllZeroCoordinatesCases : public ::testing::TestWithParam<std::tuple<ZeroCase, int>> {};

// A zero test over chunks finds a non-zero coordinate wherever it is: at a chunk's start (found before the chunks
// are tested whole), past it, or in the short last chunk; a -0 is zero and a NaN is not.
TEST_P(AllZeroCoordinatesCases, FindANonZeroAnywhere) {
  const ZeroCase& c = std::get<0>(GetParam());
  kelvo::TaskScheduler scheduler(std::get<1>(GetParam()));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  Eigen::VectorXd v = Eigen::VectorXd::Zero(Eigen::Index(3 * kelvo::solver::kCoordinateChunk + 7));
  v[Eigen::Index(c.index)] = c.value;
  EXPECT_EQ(kelvo::solver::AllZeroCoordinates(v), c.zero);
  EXPECT_TRUE(kelvo::solver::AllZeroCoordinates(v.head(Eigen::Index(c.index))));  // (the coordinates before it)
}

constexpr size_t kSecondChunk = kelvo::solver::kCoordinateChunk;

INSTANTIATE_TEST_SUITE_P(
    Cases, AllZeroCoordinatesCases,
    ::testing::Combine(::testing::Values(ZeroCase{"Zero", 5, 0.0, true}, ZeroCase{"MinusZero", kSecondChunk, -0.0, true},
                                         ZeroCase{"First", 0, 1e-300, false},
                                         ZeroCase{"StartOfALaterChunk", 2 * kSecondChunk + 3, -2.0, false},
                                         ZeroCase{"PastAChunksStart", kSecondChunk + 64, 1.0, false},
                                         ZeroCase{"LastOfAChunk", kSecondChunk - 1, 1.0, false},
                                         ZeroCase{"Last", 3 * kSecondChunk + 6, 1.0, false},
                                         ZeroCase{"NaN", kSecondChunk + 100,
                                                  std::numeric_limits<double>::quiet_NaN(), false}),
                       ::testing::Values(0, 3)),
    CaseAndWorkers);

struct ChunkValuesCase {
  const char* name;
  size_t chunks;  // of kChunk elements (the last one 3 short)
  size_t odd;     // the element that is the smallest and the one that fails
};

class PerChunkResults : public ::testing::TestWithParam<std::tuple<ChunkValuesCase, int>> {};

// A minimum and an all-of over chunks take every chunk's result, whether the results are few enough to be held in
// place (ChunkValues) or many enough for the heap, and wherever the odd element falls.
TEST_P(PerChunkResults, TakeEveryChunksResult) {
  const ChunkValuesCase& c = std::get<0>(GetParam());
  kelvo::TaskScheduler scheduler(std::get<1>(GetParam()));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  constexpr size_t kChunk = 4;
  const size_t n = c.chunks * kChunk - 3;
  ASSERT_LT(c.odd, n);
  auto value = [&](size_t i) { return i == c.odd ? -1.0 - double(i) : double(i % 5); };
  EXPECT_EQ(kelvo::solver::MinOver(n, kChunk, 10.0, value), -1.0 - double(c.odd)) << c.name;
  EXPECT_EQ(kelvo::solver::MinOver(n, kChunk, -1e9, value), -1e9) << c.name;  // (init below every value)
  auto holds = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (value(i) < 0.0) return false;
    }
    return true;
  };
  EXPECT_FALSE(kelvo::solver::AllChunks(n, kChunk, holds)) << c.name;
  EXPECT_TRUE(kelvo::solver::AllChunks(c.odd, kChunk, holds)) << c.name;  // (the elements before the odd one)
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PerChunkResults,
    ::testing::Combine(::testing::Values(ChunkValuesCase{"OneChunk", 1, 0}, ChunkValuesCase{"TwoChunksLast", 2, 4},
                                         ChunkValuesCase{"HeldInPlaceLast", 16, 60},
                                         ChunkValuesCase{"OneBeyondInPlaceLast", 17, 64},
                                         ChunkValuesCase{"OneBeyondInPlaceFirst", 17, 0},
                                         ChunkValuesCase{"ManyMiddle", 100, 201}),
                       ::testing::Values(0, 3)),
    CaseAndWorkers);

}  // namespace

}  // namespace test_gather_parts
