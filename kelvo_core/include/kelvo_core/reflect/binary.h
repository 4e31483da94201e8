#pragma once

// The binary form of reflected values: the byte-stream interfaces that the descriptions'
// Write and Read operations use, a writer into memory and a reader over memory, and the
// memory resource that holds temporary values of the reflection library.
//
// Layout (native byte order, little-endian on every supported machine):
//   primitive            its bytes as they lie in memory (bool: one byte, 0 or 1)
//   enumeration          its underlying integer
//   string               length as uint64, then the characters without terminator
//   optional             one byte 0 (empty), or 1 followed by the value
//   fixed or growable    element count as uint64, then every element
//   array
//   record               mem-copy-safe: the whole record as one block, padding included;
//                        otherwise its fields in field order (do-not-serialize fields left
//                        out), nothing between them
//
// Readers never trust a size read from their input: a count or length is believed only when
// the bytes still to come can hold it, containers and strings grow step by step as their
// contents arrive, and a malformed input makes Read answer false, never throw or crash.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <vector>

namespace SReflect {

class TypeInfo;

// Receives the bytes of a binary form. True when every byte was taken.
class BinaryWriter {
 public:
  virtual ~BinaryWriter() = default;
  virtual bool Write(const void* data, size_t bytes) = 0;
};

// Delivers the bytes of a binary form. True when every byte asked for was delivered; a read
// that cannot be satisfied delivers nothing.
class BinaryReader {
 public:
  static constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();

  virtual ~BinaryReader() = default;
  virtual bool Read(void* data, size_t bytes) = 0;
  // How many bytes the reader can still deliver, or kUnknownSize when it cannot tell (a
  // stream); a reader that cannot tell makes containers and strings grow step by step.
  virtual uint64_t BytesLeft() const { return kUnknownSize; }
};

// Appends everything written to a byte vector.
class ByteBufferWriter final : public BinaryWriter {
 public:
  bool Write(const void* data, size_t bytes) override;
  const std::vector<uint8_t>& Bytes() const { return _bytes; }

 private:
  std::vector<uint8_t> _bytes;
};

// Reads from a range of bytes that it does not own.
class ByteSpanReader final : public BinaryReader {
 public:
  ByteSpanReader(const void* data, size_t size) : _data(static_cast<const uint8_t*>(data)), _left(size) {}
  bool Read(void* data, size_t bytes) override;
  uint64_t BytesLeft() const override { return _left; }

 private:
  const uint8_t* _data;
  size_t _left;
};

// The binary form of a value of `type`.
std::vector<uint8_t> ToBinary(const void* value, const TypeInfo* type);
// Reads a value of `type` from exactly `size` bytes: false when the bytes are not one
// complete binary form (truncated, malformed, or followed by anything). What was read before
// a failure stays stored in the value.
bool FromBinary(const void* data, size_t size, const TypeInfo* type, void* value);

// ---- Helpers of the descriptions' Read operations ------------------------------------------

// Bytes of input worth the least binary form of a value of `type` (a form that takes no
// bytes still counts one, so that a count is never believed for free).
uint64_t MinBinarySize(const TypeInfo* type);
// Reads a uint64 count of elements whose binary forms take at least `elementBytes` each;
// false when the read fails or the reader cannot hold that many.
bool ReadCount(BinaryReader& reader, uint64_t elementBytes, uint64_t& count);
// Number of elements of `elementSize` bytes a container may grow by at once while reading.
uint64_t ReadChunkElements(size_t elementSize);
// Bytes of characters a string may grow by at once while reading.
constexpr size_t kReadChunkBytes = size_t(1) << 16;
// Appends the offsets (from `base`) of every bool inside a value of the mem-copy-safe `type`.
void CollectBoolOffsets(const TypeInfo* type, uint64_t base, std::vector<uint64_t>& out);

// ---- Temporary values ----------------------------------------------------------------------

// The memory resource of the library's temporary values (default records and elements of the
// JSON writer). Alignments up to 8 come straight from malloc; a larger alignment puts a
// 16-byte footer ("EndAlloc" and the distance to the malloc block) after the requested bytes,
// checked when the block is returned: an overwritten footer is reported through the
// assertion hook ("Address is invalid or allocation footer was overwritten") and the block
// is not freed, since its start can no longer be trusted. Allocation refuses an alignment
// that is not a power of two (std::runtime_error "Alignment must be a power of two") and a
// request for 0 bytes or more than memory can hold (std::bad_alloc).
std::pmr::memory_resource* GetTemporaryMemoryResource();

}  // namespace SReflect
