/*
 * Writes described values as raw bytes, reads them back, and supplies the temporary memory used
 * for values built from descriptions. ToBinary and FromBinary start at one description, whose
 * Write or Read recurses through records, optionals and arrays. The stream carries no field names
 * or types, so both directions must visit the same fields in the same order. A failed read returns
 * false up the whole chain and may leave the target partly changed. Counts are checked against the
 * bytes left before storage is sized from them.
 */
#include "kelvo_core/reflect/binary.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "byte_offset.h"
#include "kelvo_core/reflect/attributes.h"
#include "kelvo_core/reflect/descriptions.h"
#include "kelvo_core/utils/debug.h"

static_assert(std::endian::native == std::endian::little, "the binary form is written in little-endian order");

namespace SReflect {
namespace {

// Both helpers stop at UINT64_MAX instead of wrapping, since a wrapped size would look small and
// let an impossible element count through ReadCount.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t SaturatingMul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// Bytes of the smallest binary form of a value of `type` (0 for a form that can be empty).
uint64_t RawMinBinarySize(const TypeInfo* type) {
  switch (type->coreType) {
    case CT_string:
      return sizeof(uint64_t);
    case CT_optional:
      return 1;
    case CT_enum:
      return static_cast<const EnumTypeInfoImpl*>(type)->underlyingType->sizeInBytes;
    case CT_field:
      return RawMinBinarySize(static_cast<const FieldTypeInfoImpl*>(type)->type);
    case CT_array: {
      const auto* array = static_cast<const ArrayTypeInfo*>(type);
      if (array->CanResize()) return sizeof(uint64_t);
      // A fixed array stores its count too, so three 4-byte primitives need at least 8 + 12 = 20
      // bytes. The null value is allowed because the count belongs to the type.
      return SaturatingAdd(sizeof(uint64_t),
                           SaturatingMul(array->GetNumElements(nullptr), RawMinBinarySize(array->elementType)));
    }
    case CT_struct: {
      const auto* record = static_cast<const StructTypeInfoImpl*>(type);
      if (record->IsMemCopySafe()) return record->sizeInBytes;
      uint64_t total = 0;
      for (const FieldTypeInfoImpl* f : record->fields) {
        // Must skip the same fields as StructTypeInfoImpl::Write, or the minimum would exceed the
        // real size and valid data would be refused.
        if (!f->HasAttribute<Attribute_DoNotSerialize>()) total = SaturatingAdd(total, RawMinBinarySize(f->type));
      }
      return total;
    }
    default:
      return type->sizeInBytes;  // primitives: their bytes
  }
}

}  // namespace

// ---- Memory writer and reader --------------------------------------------------------------

bool ByteBufferWriter::Write(const void* data, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  _bytes.insert(_bytes.end(), p, p + bytes);
  return true;
}

bool ByteSpanReader::Read(void* data, size_t bytes) {
  // A short read takes nothing: the position and the remaining count stay as they were.
  if (bytes > _left) return false;
  if (bytes != 0) std::memcpy(data, _data, bytes);
  _data += bytes;
  _left -= bytes;
  return true;
}

std::vector<uint8_t> ToBinary(const void* value, const TypeInfo* type) {
  ByteBufferWriter writer;
  type->Write(value, writer);  // the memory writer takes every byte
  return writer.Bytes();
}

bool FromBinary(const void* data, size_t size, const TypeInfo* type, void* value) {
  ByteSpanReader reader(data, size);
  // Leftover bytes count as failure too, although the value has been filled in by then.
  return type->Read(reader, value) && reader.BytesLeft() == 0;
}

// ---- Helpers of the readers ----------------------------------------------------------------

uint64_t MinBinarySize(const TypeInfo* type) { return std::max<uint64_t>(RawMinBinarySize(type), 1); }

bool ReadCount(BinaryReader& reader, uint64_t elementBytes, uint64_t& count) {
  uint64_t n = 0;
  if (!reader.Read(&n, sizeof(n))) return false;
  const uint64_t left = reader.BytesLeft();
  // Dividing instead of multiplying avoids overflow. With 40 bytes left and elements of at least 8
  // bytes, a count of 5 passes and 6 fails. A reader that cannot tell its size skips this check,
  // which is why ArrayTypeInfo::Read grows in steps.
  if (left != BinaryReader::kUnknownSize && n > left / std::max<uint64_t>(elementBytes, 1)) return false;
  count = n;
  return true;
}

uint64_t ReadChunkElements(size_t elementSize) {
  // At least one element per step, even when an element is larger than a chunk; a step of 0 would
  // stop the array from growing.
  return std::max<uint64_t>(kReadChunkBytes / std::max<size_t>(elementSize, 1), 1);
}

void CollectBoolOffsets(const TypeInfo* type, uint64_t base, std::vector<uint64_t>& out) {
  switch (type->coreType) {
    case CT_bool:
      out.push_back(base);
      break;
    case CT_enum:
      CollectBoolOffsets(static_cast<const EnumTypeInfoImpl*>(type)->underlyingType, base, out);
      break;
    case CT_struct:
      for (const FieldTypeInfoImpl* f : static_cast<const StructTypeInfoImpl*>(type)->fields) {
        CollectBoolOffsets(f->type, base + f->offset, out);
      }
      break;
    case CT_array: {
      const auto* array = static_cast<const ArrayTypeInfo*>(type);
      // A resizable array keeps its elements outside the value, so they have no fixed offset from
      // base.
      if (array->CanResize()) break;
      const uint64_t n = array->GetNumElements(nullptr);
      const uint64_t stride = array->elementType->sizeInBytes;
      // With a stride of 8 and a bool at offset 4 in the element, three elements give offsets 4,
      // 12 and 20.
      for (uint64_t i = 0; i < n; ++i) CollectBoolOffsets(array->elementType, base + i * stride, out);
      break;
    }
    default:
      break;
  }
}

// ---- Records -------------------------------------------------------------------------------

bool StructTypeInfoImpl::Write(const void* value, BinaryWriter& writer) const {
  // The block includes any padding, and it bypasses the per-field path and its DoNotSerialize
  // check.
  if (isMemCopySafe) return writer.Write(value, sizeInBytes);
  for (const FieldTypeInfoImpl* f : fields) {
    if (f->HasAttribute<Attribute_DoNotSerialize>()) continue;
    if (!f->Write(At(value, f->offset), writer)) return false;
  }
  return true;
}

bool StructTypeInfoImpl::Read(BinaryReader& reader, void* value) const {
  if (isMemCopySafe) {
    // Without bools there is nothing to check, so the bytes go straight into the value.
    if (boolOffsets.empty()) return reader.Read(value, sizeInBytes);
    // A block with bools is stored only once every bool holds 0 or 1.
    std::vector<unsigned char> block(sizeInBytes);
    if (!reader.Read(block.data(), block.size())) return false;
    for (uint64_t offset : boolOffsets) {
      if (block[offset] > 1) return false;
    }
    std::memcpy(value, block.data(), block.size());
    return true;
  }
  for (const FieldTypeInfoImpl* f : fields) {
    if (f->HasAttribute<Attribute_DoNotSerialize>()) continue;
    if (!f->Read(reader, At(value, f->offset))) return false;
  }
  return true;
}

// ---- Optionals -----------------------------------------------------------------------------

bool OptionalTypeInfoImpl::Write(const void* value, BinaryWriter& writer) const {
  const void* inner = GetValue(value);
  const uint8_t engaged = inner ? 1 : 0;
  if (!writer.Write(&engaged, 1)) return false;
  return !inner || innerType->Write(inner, writer);
}

bool OptionalTypeInfoImpl::Read(BinaryReader& reader, void* value) const {
  uint8_t engaged = 0;
  if (!reader.Read(&engaged, 1)) return false;
  if (engaged == 0) {
    SetValue(nullptr, value);
    return true;
  }
  if (engaged != 1) return false;
  // Has to be asked before GetOrEmplaceValue, which creates the inner value when there is none.
  const bool wasEmpty = GetValue(static_cast<const void*>(value)) == nullptr;
  if (innerType->Read(reader, GetOrEmplaceValue(value))) return true;
  if (wasEmpty) SetValue(nullptr, value);  // an optional that was empty stays empty
  return false;
}

// ---- Arrays --------------------------------------------------------------------------------

bool ArrayTypeInfo::Write(const void* value, BinaryWriter& writer) const {
  const uint64_t n = GetNumElements(value);
  if (!writer.Write(&n, sizeof(n))) return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (!elementType->Write(GetElement(value, i), writer)) return false;
  }
  return true;
}

bool ArrayTypeInfo::Read(BinaryReader& reader, void* value) const {
  uint64_t count = 0;
  if (!ReadCount(reader, MinBinarySize(elementType), count)) return false;
  uint64_t ready = count;
  uint64_t step = count;
  if (CanResize()) {
    // Grow as the elements arrive, so that a count from a reader that cannot tell its size
    // never allocates more than the bytes read so far justify.
    step = ReadChunkElements(elementType->sizeInBytes);
    // Elements the array already has are reused. With a step of 1000 and a count of 2500, an empty
    // array is sized 1000, 2000, then 2500, while one that holds 3000 goes to 2500 at once.
    ready = std::min(count, std::max(GetNumElements(value), step));
  }
  // Refuses a stored count that the array cannot take, as when a fixed array has another length.
  if (!SetNumElements(value, ready)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    // Grow before GetElement is called, because resizing may move the elements.
    if (i == ready) {
      ready = std::min(count, ready + step);
      SetNumElements(value, ready);
    }
    if (!elementType->Read(reader, GetElement(value, i))) return false;
  }
  return true;
}

// ---- Temporary values ----------------------------------------------------------------------
namespace {

// Temporary storage of the library. Alignments above 8 carry a footer after the requested
// bytes: the tag "EndAlloc" and the distance from the malloc block to the returned address.
class DefaultAllocator final : public std::pmr::memory_resource {
  static constexpr char kTag[8] = {'E', 'n', 'd', 'A', 'l', 'l', 'o', 'c'};
  static constexpr size_t kFooterBytes = 16;

  void* do_allocate(size_t bytes, size_t alignment) override {
    // Zero has no bit set, so it is refused here as well.
    if (std::popcount(alignment) != 1) throw std::runtime_error("Alignment must be a power of two");
    if (bytes == 0) throw std::bad_alloc();
    if (alignment <= 8) {
      void* block = std::malloc(bytes);
      if (!block) throw std::bad_alloc();
      return block;
    }
    if (bytes > SIZE_MAX - alignment - (kFooterBytes - 1)) throw std::bad_alloc();
    // Shifting takes at most alignment - 1 bytes and the footer 16, which adds up to alignment +
    // 15.
    char* block = static_cast<char*>(std::malloc(bytes + alignment + (kFooterBytes - 1)));
    if (!block) throw std::bad_alloc();
    // The outer modulo turns a full alignment into 0. For alignment 32, an address with remainder
    // 24 is moved by 8, and an aligned one stays put.
    const uint64_t distance = (alignment - reinterpret_cast<uintptr_t>(block) % alignment) % alignment;
    char* value = block + distance;
    std::memcpy(value + bytes, kTag, sizeof(kTag));
    std::memcpy(value + bytes + sizeof(kTag), &distance, sizeof(distance));
    return value;
  }

  void do_deallocate(void* pointer, size_t bytes, size_t alignment) override {
    if (!pointer) return;
    if (alignment <= 8) {
      std::free(pointer);
      return;
    }
    // The footer is found from the caller's byte count, so size and alignment must equal those
    // given to do_allocate.
    const char* footer = static_cast<const char*>(pointer) + bytes;
    uint64_t distance = 0;
    std::memcpy(&distance, footer + sizeof(kTag), sizeof(distance));
    const bool footerIntact = std::memcmp(footer, kTag, sizeof(kTag)) == 0 && distance < alignment;
    // Runs in destructors: a damaged block is reported, not thrown about, and kept, since
    // where it starts can no longer be trusted.
    KELVO_ASSERT_MSG(footerIntact, "Address is invalid or allocation footer was overwritten");
    if (!footerIntact) return;
    std::free(static_cast<char*>(pointer) - distance);
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    // The allocator has no state of its own, so one instance can release what another allocated.
    return dynamic_cast<const DefaultAllocator*>(&other) != nullptr;
  }
};

}  // namespace

std::pmr::memory_resource* GetTemporaryMemoryResource() {
  // Never deleted, so it can still be used while static objects are destroyed at exit.
  static DefaultAllocator* const resource = new DefaultAllocator();
  return resource;
}

}  // namespace SReflect
