/*
 * Checks the growable array, the string that shares its allocators and the default allocator
 * itself. Many tests pin exact capacities, so a change to the growth rule fails here.
 * CountingAllocator logs the requests it gets, which shows when memory is taken, how much, and
 * whether it comes back. It must outlive the arrays that use it, so it is declared before them,
 * and tests that check the returns close the arrays in an inner scope first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/dynamic_array.h"

namespace test_dynamic_array {

namespace {

// Records every request and forwards to the default allocator.
class CountingAllocator final : public kelvo::Allocator {
 public:
  struct Call {
    bool allocate;
    size_t bytes;
    size_t alignment;
  };
  void* Allocate(size_t bytes, size_t alignment) override {
    // Logged before forwarding, so a request that ends in an exception would still be listed.
    calls.push_back({true, bytes, alignment});
    return kelvo::GetDefaultAllocator()->Allocate(bytes, alignment);
  }
  void Deallocate(void* p, size_t bytes, size_t alignment) override {
    calls.push_back({false, bytes, alignment});
    kelvo::GetDefaultAllocator()->Deallocate(p, bytes, alignment);
  }
  // Only the same object is equal, so blocks cannot be handed over between this allocator and
  // another one.
  bool IsEqual(const kelvo::Allocator& other) const override { return this == &other; }
  size_t Outstanding() const {
    size_t n = 0;
    // size_t(-1) wraps around on addition and so subtracts one. Zero means that requests and
    // returns balance; more returns than requests would give a huge number.
    for (const Call& c : calls) n += c.allocate ? 1 : size_t(-1);
    return n;
  }
  std::vector<Call> calls;
};

// The alignment is above the 16 bytes that plain new typically guarantees, so an allocator that
// ignored the requested alignment could be caught.
struct alignas(32) Wide {
  double v[4] = {1, 2, 3, 4};
  bool operator==(const Wide& o) const { return v[0] == o.v[0]; }
};

using Strings = kelvo::DynamicArray<kelvo::DynamicString>;

}  // namespace

TEST(DynamicArray, AppendGrowthSequence) {
  kelvo::DynamicArray<int> a;
  std::vector<size_t> capacities;
  for (int i = 0; i < 303; ++i) {
    const size_t before = a.capacity();
    a.PushBack(i);
    if (a.capacity() != before) capacities.push_back(a.capacity());
  }
  // Each step is one and a half times the last, rounded down, with a minimum of 8: 27 gives 40,
  // and 135 gives 202. The 303 appends fill the last block exactly.
  EXPECT_EQ(capacities, (std::vector<size_t>{8, 12, 18, 27, 40, 60, 90, 135, 202, 303}));
  for (int i = 0; i < 303; ++i) ASSERT_EQ(a[i], i);
}

TEST(DynamicArray, GrowthRuleTable) {
  struct Case {
    size_t current, required, expected;
  };
  // The result is the largest of the required size, one and a half times the current one, and 8.
  // So 5 gives 7 and is raised to 8, 7 gives 10, and a request for 20 from 10 wins over 15.
  const Case cases[] = {{1, 2, 8}, {5, 6, 8}, {6, 7, 9}, {7, 8, 10}, {8, 9, 12}, {10, 11, 15}, {10, 20, 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(kelvo::DynamicArray<int>::GrowthCapacity(c.current, c.required), c.expected) << c.current;
  }
}

TEST(DynamicArray, ResizeReserveAndClearCapacities) {
  kelvo::DynamicArray<int> fresh;
  fresh.Resize(3);
  EXPECT_EQ(fresh.capacity(), 3u);  // no storage: exactly n

  const kelvo::DynamicArray<int> empty;
  kelvo::DynamicArray<int> emptyCopy(empty);
  EXPECT_TRUE(emptyCopy.HasStorage());  // a copy of an empty array holds a zero-byte block
  // The zero-byte block counts as storage, so the growth rule applies and its minimum of 8 wins
  // over the 3 asked for.
  emptyCopy.Resize(3);
  EXPECT_EQ(emptyCopy.capacity(), 8u);

  kelvo::DynamicArray<int> ten;
  ten.Reserve(10);
  ten.Resize(11);
  EXPECT_EQ(ten.capacity(), 15u);
  kelvo::DynamicArray<int> ten2;
  ten2.Reserve(10);
  ten2.Resize(20);
  EXPECT_EQ(ten2.capacity(), 20u);

  kelvo::DynamicArray<int> r;
  r.Reserve(8);
  // Reserve does not shrink, so 5 and later 0 change nothing, while 100 is taken exactly, without
  // the growth rule.
  r.Reserve(5);
  EXPECT_EQ(r.capacity(), 8u);
  r.Reserve(100);
  EXPECT_EQ(r.capacity(), 100u);
  r.Reserve(0);
  EXPECT_EQ(r.capacity(), 100u);

  r.Resize(7, 42);
  for (int v : r) EXPECT_EQ(v, 42);
  r.Resize(0);
  EXPECT_EQ(r.capacity(), 100u);
  // The block still holds the earlier 42s, so growing within it must write new default values over
  // them.
  r.Resize(4);
  EXPECT_EQ(r[3], 0);  // default elements are zero
  r.Clear();
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.capacity(), 100u);
}

TEST(DynamicArray, AllocatorTrafficAndAlignment) {
  CountingAllocator alloc;
  {
    kelvo::DynamicArray<Wide> a(&alloc);
    a.Reserve(3);
    a.PushBack(Wide{});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 32, 0u);
    // The append fits in the reserved room and causes no second request. The size is 3 * 32 = 96
    // bytes.
    ASSERT_EQ(alloc.calls.size(), 1u);
    EXPECT_EQ(alloc.calls[0].bytes, 3 * sizeof(Wide));
    EXPECT_EQ(alloc.calls[0].alignment, 32u);
  }
  // The whole capacity goes back, not just the used part.
  ASSERT_EQ(alloc.calls.size(), 2u);
  EXPECT_FALSE(alloc.calls[1].allocate);
  EXPECT_EQ(alloc.calls[1].bytes, 3 * sizeof(Wide));

  // An array that is given an allocator but never filled must not ask it for anything, not even a
  // zero-byte block.
  CountingAllocator unused;
  { kelvo::DynamicArray<int> never(&unused); }
  EXPECT_TRUE(unused.calls.empty());
}

TEST(DynamicArray, CopyIsExactAndKeepsSourceAllocator) {
  CountingAllocator alloc;
  kelvo::DynamicArray<int> a(&alloc);
  a.Reserve(100);
  for (int i = 0; i < 3; ++i) a.PushBack(i);
  kelvo::DynamicArray<int> copy(a);
  // Copying allocates for the 3 elements in use, not for the 100 reserved, and takes the source's
  // allocator along.
  EXPECT_EQ(copy.capacity(), 3u);
  EXPECT_EQ(copy.GetAllocator(), &alloc);
  EXPECT_EQ(copy, a);

  // Copy assignment keeps the destination's block and allocator.
  kelvo::DynamicArray<int> big;
  big.Reserve(100);
  big.Resize(50, 9);
  big = a;
  EXPECT_EQ(big.size(), 3u);
  EXPECT_EQ(big.capacity(), 100u);
  EXPECT_EQ(big.GetAllocator(), kelvo::GetDefaultAllocator());
  EXPECT_EQ(big, a);
}

TEST(DynamicArray, MoveAssignmentDependsOnAllocatorEquality) {
  CountingAllocator other;
  kelvo::DynamicArray<int> source;
  source.Resize(5, 1);
  kelvo::DynamicArray<int> sameAllocator;
  // With equal allocators the block itself changes hands, which leaves the source without storage.
  sameAllocator = std::move(source);
  EXPECT_EQ(sameAllocator.size(), 5u);
  EXPECT_FALSE(source.HasStorage());

  kelvo::DynamicArray<int> foreign(&other);
  foreign.Resize(4, 2);
  kelvo::DynamicArray<int> target;
  // The default allocator cannot free a block from the other one, so the elements move singly into
  // a block of the target's own.
  target = std::move(foreign);
  EXPECT_EQ(target.size(), 4u);
  EXPECT_EQ(target.GetAllocator(), kelvo::GetDefaultAllocator());
  EXPECT_TRUE(foreign.HasStorage());  // it keeps its block and ends empty
  EXPECT_TRUE(foreign.empty());

  // Move construction takes the block but leaves the allocator in place.
  kelvo::DynamicArray<int> moved(std::move(target));
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_FALSE(target.HasStorage());
  EXPECT_EQ(target.GetAllocator(), kelvo::GetDefaultAllocator());
}

TEST(DynamicArray, AliasedSourcesSurviveGrowth) {
  Strings s;
  s.PushBack(kelvo::DynamicString("a string long enough to live on the heap"));
  // Changes nothing, because the first append already made room for 8.
  s.Reserve(1);
  ASSERT_EQ(s.capacity(), 8u);
  s.Resize(8, s[0]);
  s.PushBack(s[0]);  // full: the element copied lives in the block being replaced
  // Nine strings are appended to themselves. The capacity is 12 by now and 18 are needed, so the
  // source range lies in the block being replaced.
  s.AppendRange(s.begin(), s.end());
  ASSERT_EQ(s.size(), 18u);
  for (const auto& item : s) EXPECT_EQ(item, "a string long enough to live on the heap");

  kelvo::DynamicArray<int> ints{1, 2, 3};
  // The fill value is a reference into the old block and must still be readable once the array has
  // grown.
  ints.Resize(40, ints[2]);
  EXPECT_EQ(ints[39], 3);
  // Source and destination overlap: clearing the array first would destroy the elements to be
  // copied.
  ints.Assign(ints.begin() + 1, ints.begin() + 3);
  EXPECT_EQ(ints, (kelvo::DynamicArray<int>{2, 3}));
}

TEST(DynamicArray, OverflowingByteCountIsRefusedBeforeAllocating) {
  CountingAllocator alloc;
  kelvo::DynamicArray<Wide> a(&alloc);
  // 2^60 elements of 32 bytes are 2^65 bytes, which wraps to 0 in 64 bits. Without a check before
  // the multiplication, this would ask for an empty block and appear to succeed.
  EXPECT_THROW(a.Reserve(size_t(1) << 60), std::bad_alloc);
  EXPECT_THROW(a.Resize(size_t(-1)), std::bad_alloc);
  EXPECT_TRUE(alloc.calls.empty());
  EXPECT_FALSE(a.HasStorage());
}

TEST(DynamicArray, EqualityComparesElementsOnly) {
  kelvo::DynamicArray<double> a{1.0, 2.0};
  kelvo::DynamicArray<double> b;
  b.Reserve(50);
  b.PushBack(1.0);
  b.PushBack(2.0);
  EXPECT_EQ(a, b);
  const kelvo::DynamicArray<double> none;
  // The copy holds a zero-byte block and the original holds none, yet they compare equal.
  EXPECT_EQ(none, kelvo::DynamicArray<double>(none));
  kelvo::DynamicArray<double> nan{std::nan("")};
  // Comparing an array with itself must still look at the elements, because NaN is unequal to
  // itself.
  EXPECT_NE(nan, nan);
}

TEST(DynamicString, ShortTextNeverAllocatesAndLongTextUsesItsAllocator) {
  CountingAllocator alloc;
  {
    // Fifteen characters fit inside the string object itself; the sixteenth forces a request.
    kelvo::DynamicString shortText("fifteen chars!!", kelvo::StlAllocator<char>(&alloc));
    EXPECT_EQ(shortText.size(), 15u);
    EXPECT_TRUE(alloc.calls.empty());
    kelvo::DynamicString longText("sixteen chars!!!", kelvo::StlAllocator<char>(&alloc));
    ASSERT_EQ(alloc.calls.size(), 1u);
    EXPECT_EQ(alloc.calls[0].alignment, 1u);
    // The extra byte holds the terminating zero.
    EXPECT_EQ(alloc.calls[0].bytes, longText.capacity() + 1);
  }
  EXPECT_EQ(alloc.Outstanding(), 0u);
}

TEST(Allocator, DefaultInstanceEqualsOnlyItself) {
  kelvo::DefaultAllocator another;
  kelvo::Allocator* def = kelvo::GetDefaultAllocator();
  EXPECT_TRUE(def->IsEqual(*def));
  // Equality goes by object, so a second instance of the same class is not equal to the shared
  // one.
  EXPECT_FALSE(def->IsEqual(another));
  // A block larger than the machine's memory is refused before anything is touched.
  EXPECT_THROW(def->Allocate(size_t(1) << 52, 8), std::bad_alloc);
  // A request for zero bytes still gives a real pointer, which has to be returned like any other
  // block.
  void* zero = def->Allocate(0, 8);
  EXPECT_NE(zero, nullptr);
  def->Deallocate(zero, 0, 8);
}

}  // namespace test_dynamic_array
