// The binary form of reflected values: exact layouts, readers that refuse malformed input
// without trusting its sizes, and the temporary memory resource's footer check.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_core/records/core_records.h"
#include "kelvo_core/reflect/binary.h"
#include "kelvo_core/utils/debug.h"
#include "reflect_test_values.h"

namespace test_binary {

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian bytes of each value, one after the other.
template <typename... V>
Bytes Le(V... values) {
  Bytes out;
  auto add = [&](auto v) {
    unsigned char raw[sizeof(v)];
    std::memcpy(raw, &v, sizeof(v));
    out.insert(out.end(), raw, raw + sizeof(v));
  };
  (add(values), ...);
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A kelvo::Allocator that counts what it hands out, to see what a read allocates.
class CountingAllocator final : public kelvo::Allocator {
 public:
  void* Allocate(size_t bytes, size_t alignment) override {
    live += bytes;
    peak = std::max(peak, live);
    return kelvo::GetDefaultAllocator()->Allocate(bytes, alignment);
  }
  void Deallocate(void* p, size_t bytes, size_t alignment) override {
    live -= bytes;
    kelvo::GetDefaultAllocator()->Deallocate(p, bytes, alignment);
  }
  bool IsEqual(const Allocator& other) const override { return this == &other; }
  size_t live = 0;
  size_t peak = 0;
};

// A reader over bytes that cannot tell how many are left, like a stream.
class StreamReader final : public SReflect::BinaryReader {
 public:
  explicit StreamReader(const Bytes& bytes) : _inner(bytes.data(), bytes.size()) {}
  bool Read(void* data, size_t bytes) override { return _inner.Read(data, bytes); }

 private:
  SReflect::ByteSpanReader _inner;
};

TEST(Binary, ExactLayouts) {
  kelvo::BlendingData blending{kelvo::DynamicString("ab"), {7}, {0.5}};
  kelvo::ArticulatedDofInfo dof;
  dof.transSize = 3;
  const struct {
    const char* what;
    Bytes actual;
    Bytes expected;
  } cases[] = {
      {"string ab", SReflect::ToBinary(kelvo::DynamicString("ab")), Cat({Le(uint64_t{2}), Text("ab")})},
      {"std::string ab", SReflect::ToBinary(std::string("ab")),
       Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62}},
      {"empty string", SReflect::ToBinary(kelvo::DynamicString()), Bytes(8, 0)},
      {"bool", SReflect::ToBinary(true), Bytes{1}},
      {"int32", SReflect::ToBinary(int32_t{-2}), Bytes{0xfe, 0xff, 0xff, 0xff}},
      {"double", SReflect::ToBinary(1.0), Bytes{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
      {"enumeration", SReflect::ToBinary(kelvo::SoftMaterialType::NEO_HOOKEAN),
       Le(static_cast<int32_t>(kelvo::SoftMaterialType::NEO_HOOKEAN))},
      {"empty optional", SReflect::ToBinary(std::optional<double>()), Bytes{0}},
      {"optional", SReflect::ToBinary(std::optional<double>(2.0)), Cat({Bytes{1}, Le(2.0)})},
      {"empty array", SReflect::ToBinary(kelvo::DynamicArray<int32_t>()), Bytes(8, 0)},
      {"array", SReflect::ToBinary(kelvo::DynamicArray<int32_t>{1, 2}), Le(uint64_t{2}, int32_t{1}, int32_t{2})},
      {"std::vector of strings", SReflect::ToBinary(std::vector<std::string>{"x"}),
       Cat({Le(uint64_t{1}, uint64_t{1}), Text("x")})},
      {"fixed array", SReflect::ToBinary(kelvo::Real3{{1, 2, 3}}), Le(uint64_t{3}, 1.0, 2.0, 3.0)},
      {"quaternion", SReflect::ToBinary(kelvo::Quaternion{}), Le(uint64_t{4}, 0.0, 0.0, 0.0, 1.0)},
      // Mem-copy-safe records are one block; others are their fields one after the other.
      {"block record", SReflect::ToBinary(dof), Le(int32_t{-1}, int32_t{3}, int32_t{0})},
      {"bool record", SReflect::ToBinary(kelvo::SaturationHessianParams{}), Bytes{1, 0, 1}},
      {"field record", SReflect::ToBinary(blending),
       Cat({Le(uint64_t{2}), Text("ab"), Le(uint64_t{1}, int32_t{7}, uint64_t{1}, 0.5)})},
      {"nested optional record", SReflect::ToBinary(std::optional<kelvo::BlendingData>(kelvo::BlendingData{})),
       Cat({Bytes{1}, Bytes(24, 0)})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
  EXPECT_TRUE(SReflect::GetTypeInfo<kelvo::ArticulatedDofInfo>()->IsMemCopySafe());
  EXPECT_FALSE(SReflect::GetTypeInfo<kelvo::BlendingData>()->IsMemCopySafe());
}

// Each input is malformed; reading it answers false and leaves the value as it was.
TEST(Binary, MalformedInputIsRefusedAndLeavesTheValue) {
  const uint64_t huge = uint64_t(1) << 62;
  struct Case {
    const char* what;
    Bytes input;
    bool (*read)(const Bytes&);  // reads into a sample value; true when refused and unchanged
  };
  auto refusedString = [](const Bytes& in) {
    kelvo::DynamicString s("keep");
    return !SReflect::FromBinary(in, s) && s == "keep";
  };
  auto refusedStdString = [](const Bytes& in) {
    std::string s("keep");
    return !SReflect::FromBinary(in, s) && s == "keep";
  };
  auto refusedBool = [](const Bytes& in) {
    bool b = true;
    return !SReflect::FromBinary(in, b) && b;
  };
  auto refusedBoolRecord = [](const Bytes& in) {
    kelvo::SaturationHessianParams p = kelvo::SaturationHessianParams::All(false);
    return !SReflect::FromBinary(in, p) && p == kelvo::SaturationHessianParams::All(false);
  };
  auto refusedOptional = [](const Bytes& in) {
    std::optional<double> o;
    return !SReflect::FromBinary(in, o) && !o.has_value();
  };
  auto refusedFixed = [](const Bytes& in) {
    kelvo::Real3 v{{9, 9, 9}};
    return !SReflect::FromBinary(in, v) && v == kelvo::Real3{{9, 9, 9}};
  };
  auto refusedArray = [](const Bytes& in) {
    kelvo::DynamicArray<double> a;
    return !SReflect::FromBinary(in, a) && !a.HasStorage();
  };
  auto refusedStrings = [](const Bytes& in) {
    kelvo::DynamicArray<kelvo::DynamicString> a;
    return !SReflect::FromBinary(in, a) && !a.HasStorage();
  };
  const Case cases[] = {
      {"empty input", {}, refusedString},
      {"length cut short", Bytes{2, 0, 0}, refusedString},
      {"characters cut short", Cat({Le(uint64_t{3}), Text("ab")}), refusedString},
      {"std::string characters cut short", Cat({Le(uint64_t{3}), Text("ab")}), refusedStdString},
      {"string length beyond the input", Cat({Le(huge), Text("abc")}), refusedString},
      {"string length of all ones", Cat({Le(~uint64_t{0}), Text("abc")}), refusedStdString},
      {"bool of 2", Bytes{2}, refusedBool},
      {"bool of 255 inside a block record", Bytes{0, 255, 0}, refusedBoolRecord},
      {"optional flag of 2", Cat({Bytes{2}, Le(1.0)}), refusedOptional},
      {"optional value cut short", Bytes{1, 0, 0, 0}, refusedOptional},
      {"fixed array of the wrong count", Le(uint64_t{4}, 1.0, 2.0, 3.0, 4.0), refusedFixed},
      {"array count beyond the input", Cat({Le(huge), Le(1.0, 2.0)}), refusedArray},
      {"array count just one too many", Le(uint64_t{3}, 1.0, 2.0), refusedArray},
      {"string count beyond the input", Cat({Le(uint64_t{1000}), Le(uint64_t{0})}), refusedStrings},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.read(c.input)) << c.what;
}

// A count or length is believed only as far as the input can back it: with a reader that
// knows its size nothing is allocated for an impossible count; with one that cannot tell,
// storage grows only step by step with the bytes that really arrive.
TEST(Binary, SizesFromTheInputAreNeverTrusted) {
  const uint64_t huge = uint64_t(1) << 40;
  const Bytes arrayInput = Cat({Le(huge), Bytes(100 * sizeof(double), 0)});
  const Bytes stringInput = Cat({Le(huge), Bytes(1000, 'a')});
  for (bool stream : {false, true}) {
    CountingAllocator counting;
    {
      kelvo::DynamicArray<double> array(&counting);
      SReflect::ByteSpanReader span(arrayInput.data(), arrayInput.size());
      StreamReader streamReader(arrayInput);
      SReflect::BinaryReader& reader = stream ? static_cast<SReflect::BinaryReader&>(streamReader) : span;
      EXPECT_FALSE(SReflect::GetTypeInfo<kelvo::DynamicArray<double>>()->Read(reader, &array));
      if (stream) {
        EXPECT_EQ(array.size(), SReflect::ReadChunkElements(sizeof(double)));
        EXPECT_LE(counting.peak, SReflect::kReadChunkBytes);
      } else {
        EXPECT_EQ(counting.peak, 0u);
      }

      kelvo::DynamicString text{kelvo::StlAllocator<char>(&counting)};
      counting.peak = counting.live;
      SReflect::ByteSpanReader span2(stringInput.data(), stringInput.size());
      StreamReader streamReader2(stringInput);
      SReflect::BinaryReader& reader2 = stream ? static_cast<SReflect::BinaryReader&>(streamReader2) : span2;
      EXPECT_FALSE(SReflect::GetTypeInfo<kelvo::DynamicString>()->Read(reader2, &text));
      EXPECT_TRUE(text.empty());
      EXPECT_LE(counting.peak - counting.live, stream ? 2 * SReflect::kReadChunkBytes : 0u);
    }
    EXPECT_EQ(counting.live, 0u);
  }
  // Growth by steps still reads long contents whole.
  kelvo::DynamicArray<double> many;
  many.Resize(3 * SReflect::ReadChunkElements(sizeof(double)) + 5);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i);
  const Bytes bytes = SReflect::ToBinary(many);
  StreamReader reader(bytes);
  kelvo::DynamicArray<double> back{1.0};
  ASSERT_TRUE(SReflect::GetTypeInfo<kelvo::DynamicArray<double>>()->Read(reader, &back));
  EXPECT_TRUE(back == many);
}

// Reading into a container that holds more elements shortens it; a failed read keeps what
// was read before it.
TEST(Binary, ContainersTakeTheReadLength) {
  kelvo::DynamicArray<kelvo::DynamicString> strings{kelvo::DynamicString("a"), kelvo::DynamicString("b"),
                                                    kelvo::DynamicString("c")};
  ASSERT_TRUE(SReflect::FromBinary(SReflect::ToBinary(kelvo::DynamicArray<kelvo::DynamicString>{
                                       kelvo::DynamicString("long text beyond the inline buffer")}),
                                   strings));
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_EQ(strings[0], "long text beyond the inline buffer");

  std::optional<kelvo::SkinningData> skinning;
  Bytes bytes = SReflect::ToBinary(std::optional<kelvo::SkinningData>(kelvo::SkinningData{2, {1, 2}, {0.5, 0.5}}));
  bytes.pop_back();
  EXPECT_FALSE(SReflect::FromBinary(bytes, skinning));
  EXPECT_FALSE(skinning.has_value());  // an optional that was empty stays empty
}

// Mutated encodings of rich values: every read ends, answers true or false and never throws,
// and a value read back writes a form that reads back to the same value.
TEST(Binary, MutatedEncodingsNeverBreakTheReader) {
  kelvo::ModelData model;
  reflect_test::Perturb(model, 1);
  kelvo::SoftMaterialParams material;
  reflect_test::Perturb(material, 2);
  kelvo::DynamicArray<kelvo::BlendingData> blending;
  reflect_test::Perturb(blending, 3);

  std::mt19937 random(12345);
  auto fuzz = [&](auto sample) {
    using T = decltype(sample);
    const Bytes original = SReflect::ToBinary(sample);
    for (int round = 0; round < 400; ++round) {
      Bytes input = original;
      const int edits = 1 + static_cast<int>(random() % 3);
      for (int e = 0; e < edits && !input.empty(); ++e) {
        const size_t at = random() % input.size();
        switch (random() % 4) {
          case 0: input[at] = static_cast<uint8_t>(random()); break;
          case 1: input.resize(at); break;
          case 2: {  // a large count or length
            const uint64_t counts[] = {~uint64_t{0}, uint64_t(1) << 40, uint64_t(1) << 31, 1000, 3};
            const Bytes count = Le(counts[random() % 5]);
            for (size_t i = 0; i < count.size() && at + i < input.size(); ++i) input[at + i] = count[i];
            break;
          }
          default: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random()));
        }
      }
      for (bool stream : {false, true}) {
        T value = sample;
        SReflect::ByteSpanReader span(input.data(), input.size());
        StreamReader streamReader(input);
        SReflect::BinaryReader& reader = stream ? static_cast<SReflect::BinaryReader&>(streamReader) : span;
        bool ok = false;
        EXPECT_NO_THROW(ok = SReflect::GetTypeInfo<T>()->Read(reader, &value));
        if (ok) {
          T again{};
          EXPECT_TRUE(SReflect::FromBinary(SReflect::ToBinary(value), again));
          EXPECT_EQ(SReflect::ToBinary(again), SReflect::ToBinary(value));
        }
      }
    }
  };
  fuzz(model);
  fuzz(material);
  fuzz(blending);
}

// The memory resource of temporary values.
class TemporaryMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    kelvo::SetAssertCallback([this](const char* expression, const char* message, const char*, int) {
      reports.push_back(std::string(expression) + ": " + message);
      return false;
    });
  }
  void TearDown() override { kelvo::SetAssertCallback({}); }
  std::pmr::memory_resource* resource = SReflect::GetTemporaryMemoryResource();
  std::vector<std::string> reports;
};

TEST_F(TemporaryMemory, RefusesBadRequests) {
  try {
    (void)resource->allocate(16, 3);
    ADD_FAILURE() << "alignment 3 accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Alignment must be a power of two");
  }
  EXPECT_THROW((void)resource->allocate(0, 8), std::bad_alloc);
  EXPECT_THROW((void)resource->allocate(SIZE_MAX - 8, 64), std::bad_alloc);
  EXPECT_TRUE(resource->is_equal(*SReflect::GetTemporaryMemoryResource()));
  EXPECT_FALSE(resource->is_equal(*std::pmr::new_delete_resource()));
}

TEST_F(TemporaryMemory, FooterFollowsOverAlignedBlocks) {
  for (size_t alignment : {16, 32, 64, 256}) {
    for (size_t bytes : {1, 24, 100}) {
      auto* block = static_cast<char*>(resource->allocate(bytes, alignment));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
      EXPECT_EQ(std::string(block + bytes, 8), "EndAlloc");
      uint64_t distance = 0;
      std::memcpy(&distance, block + bytes + 8, 8);
      EXPECT_LT(distance, alignment);
      std::memset(block, 0xab, bytes);  // the value's own bytes are free to use
      resource->deallocate(block, bytes, alignment);
    }
  }
  void* small = resource->allocate(24, 8);  // no footer below alignment 9
  resource->deallocate(small, 24, 8);
  EXPECT_TRUE(reports.empty());
}

// An overrun into the footer is reported through the assertion hook, without throwing or
// ending the process, and the damaged block is not freed.
TEST_F(TemporaryMemory, OverrunIsReportedAndTheBlockKept) {
  for (size_t damagedByte : {0, 7, 8, 15}) {  // the tag's first and last byte, the distance's
    reports.clear();
    auto* block = static_cast<char*>(resource->allocate(40, 64));
    const char saved = block[40 + damagedByte];
    block[40 + damagedByte] = static_cast<char>(damagedByte < 8 ? 'x' : 0x7f);
    EXPECT_NO_THROW(resource->deallocate(block, 40, 64));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "footerIntact: Address is invalid or allocation footer was overwritten");
    block[40 + damagedByte] = saved;  // the block is still there: repair it and give it back
    resource->deallocate(block, 40, 64);
    EXPECT_EQ(reports.size(), 1u);
  }
}

}  // namespace

}  // namespace test_binary
