/*
 * Provides the runtime base of the reflection system: type ids hashed from names, interned names,
 * a registry that reports two types sharing an id, JSON descriptions of types, and the built-in
 * descriptions of primitives, strings and CoreType. A built-in description is allocated, filled
 * with its size, callbacks, name and id, and then declared, after which the getters hand out the
 * same pointer. Values travel as void pointers, so the overrides cast to their own type and rely
 * on the caller to pair value and description correctly.
 */
#include "kelvo_core/reflect/type_info.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "kelvo_core/reflect/attributes.h"
#include "kelvo_core/reflect/binary.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/format.h"

namespace SReflect {

// ---- CityHash64, version 1.1 -------------------------------------------------------------
namespace {

// These constants are part of the hash. Changing one changes the type ids, and with them the
// typeId text in JSON descriptions.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

inline uint64_t Fetch64(const char* p) {
  uint64_t r;
  // memcpy allows p to have any alignment, which the hash needs because it reads at arbitrary
  // offsets. Eight bytes must be readable from p.
  std::memcpy(&r, p, 8);
  return r;  // little-endian host
}
inline uint32_t Fetch32(const char* p) {
  uint32_t r;
  std::memcpy(&r, p, 4);
  return r;
}
// Shifting a 64-bit value by 64 is undefined, so a rotation by 0 is handled apart.
inline uint64_t Rotate(uint64_t v, int shift) { return shift == 0 ? v : ((v >> shift) | (v << (64 - shift))); }
inline uint64_t ShiftMix(uint64_t v) { return v ^ (v >> 47); }

// Folds two words into one. Multiplication carries changes upwards only, so after each product the
// top 17 bits are xored back onto the low ones.
inline uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * mul;
  b ^= (b >> 47);
  b *= mul;
  return b;
}
inline uint64_t HashLen16(uint64_t u, uint64_t v) { return HashLen16(u, v, kMul); }

uint64_t HashLen0to16(const char* s, size_t len) {
  // One word is read from the start and one from the end, and they may overlap. For length 11 they
  // cover bytes 0 to 7 and 3 to 10, so no byte is missed and nothing past the end is read.
  if (len >= 8) {
    // k2 is odd and len * 2 is even, so the multiplier stays odd and the product loses no
    // information modulo 2^64.
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch64(s) + k2;
    const uint64_t b = Fetch64(s + len - 8);
    const uint64_t c = Rotate(b, 37) * mul + a;
    const uint64_t d = (Rotate(a, 25) + b) * mul;
    return HashLen16(c, d, mul);
  }
  if (len >= 4) {
    const uint64_t mul = k2 + len * 2;
    const uint64_t a = Fetch32(s);
    return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
  }
  // First, middle and last byte cover lengths 1 to 3. For length 2 the middle and the last are
  // both s[1]; for length 1 all three are s[0].
  if (len > 0) {
    const uint8_t a = static_cast<uint8_t>(s[0]);
    const uint8_t b = static_cast<uint8_t>(s[len >> 1]);
    const uint8_t c = static_cast<uint8_t>(s[len - 1]);
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return ShiftMix(y * k2 ^ z * k0) * k2;
  }
  // Empty text hashes to a constant and s is not read.
  return k2;
}

// Takes two words from each end. For length 17 they start at bytes 0, 8, 1 and 9, which covers the
// text with overlap.
uint64_t HashLen17to32(const char* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  const uint64_t a = Fetch64(s) * k1;
  const uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 8) * mul;
  const uint64_t d = Fetch64(s + len - 16) * k2;
  return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d, a + Rotate(b + k2, 18) + c, mul);
}

struct Pair {
  uint64_t first;
  uint64_t second;
};

// A cheap mix of 32 bytes into two running seeds. It is weak by itself; CityHash64 passes its
// results through HashLen16 before they leave the function.
Pair WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = Rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += Rotate(a, 44);
  return {a + z, b + c};
}
Pair WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b) {
  return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

// Reads the first 32 and the last 32 bytes. At length 64 they just meet; at length 33 they share
// 31 bytes.
uint64_t HashLen33to64(const char* s, size_t len) {
  const uint64_t mul = k2 + len * 2;
  uint64_t a = Fetch64(s) * k2;
  uint64_t b = Fetch64(s + 8);
  const uint64_t c = Fetch64(s + len - 24);
  const uint64_t d = Fetch64(s + len - 32);
  const uint64_t e = Fetch64(s + 16) * k2;
  const uint64_t f = Fetch64(s + 24) * 9;
  const uint64_t g = Fetch64(s + len - 8);
  const uint64_t h = Fetch64(s + len - 16) * mul;
  const uint64_t u = Rotate(a + g, 43) + (Rotate(b, 30) + c) * 9;
  const uint64_t v = ((a + g) ^ d) + f + 1;
  // The byte swap moves the high bytes, which the multiplication mixes best, to the low end before
  // the next product.
  const uint64_t w = __builtin_bswap64((u + v) * mul) + h;
  const uint64_t x = Rotate(e + f, 42) + c;
  const uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
  const uint64_t z = e + f + c;
  a = __builtin_bswap64((x + z) * mul + y) + b;
  b = ShiftMix((z + a) * mul + d + h) * mul;
  return b + x;
}

}  // namespace

uint64_t CityHash64(const char* s, size_t len) {
  if (len <= 32) return len <= 16 ? HashLen0to16(s, len) : HashLen17to32(s, len);
  if (len <= 64) return HashLen33to64(s, len);

  // The state starts from the last 64 bytes, so a tail that does not fill a block of the loop
  // below still takes part in the hash.
  uint64_t x = Fetch64(s + len - 40);
  uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
  uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
  Pair v = WeakHashLen32WithSeeds(s + len - 64, len, z);
  Pair w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
  x = x * k1 + Fetch64(s);

  // Rounds len - 1 down to a multiple of 64: 65 and 128 give 64, 129 gives 128. As len is above 64
  // here, the result is at least 64, which the do-while needs because it subtracts before it tests
  // for zero.
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    // The order of these updates is part of the hash: x and y still use the old v and w, and later
    // lines use the x, y and z just changed. Reordering them gives other ids.
    x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
    y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + Fetch64(s + 40);
    z = Rotate(z + w.first, 33) * k1;
    v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
    w = WeakHashLen32WithSeeds(s + 32, z + w.second, Fetch64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}

// The id depends on the bytes of the name alone, so renaming a type or respelling its name gives
// it a new id.
TypeId HashTypeName(const char* data, size_t length) { return TypeId{CityHash64(data, length)}; }
TypeId HashTypeName(const char* text) { return HashTypeName(text, std::strlen(text)); }

// Padded to 16 hex digits, so an id of 255 becomes 00000000000000ff.
std::string FormatTypeId(TypeId id) { return kelvo::FormatString("%016llx", static_cast<unsigned long long>(id.value)); }

// ---- Names -------------------------------------------------------------------------------

const char* InternName(std::string_view text) {
  // The mutex and the names live on the heap without a destructor call at exit, so interned
  // pointers stay usable while other statics are being destroyed.
  static std::mutex* mutex = new std::mutex;
  static std::deque<std::string>* names = new std::deque<std::string>;  // never freed
  std::lock_guard<std::mutex> lock(*mutex);
  // A deque does not move its elements when it grows at the end, so pointers returned earlier stay
  // valid, even for short strings kept inside the string object. Equal texts get separate copies,
  // so names must be compared by content and not by pointer.
  names->emplace_back(text);
  return names->back().c_str();
}

namespace {
bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const char* ComposedName(const std::string& text) {
  // Accepted lengths are 1 to 255.
  if (text.empty() || text.size() >= 256) throw std::runtime_error("Type name is too long");
  return InternName(text);
}
}  // namespace

const char* StripNamespaces(const char* name) {
  const std::string_view n(name);
  std::string kept;
  // The index is signed because it has to reach -1 to end both loops; an empty name starts there.
  ptrdiff_t i = static_cast<ptrdiff_t>(n.size()) - 1;
  while (i >= 0) {
    // The scan runs from right to left, so on meeting "::" the qualifier is what comes next and
    // can be skipped. For a::B<c::D> it keeps >D, skips c, keeps <B and skips a; reversing the
    // kept text gives B<D>.
    if (i >= 2 && n[i] == ':' && n[i - 1] == ':') {
      i -= 2;
      while (i >= 0 && IsIdentifierChar(n[i])) --i;
      continue;
    }
    kept += n[i];
    --i;
  }
  return InternName(std::string(kept.rbegin(), kept.rend()));
}

const char* ShortTypeName(const char* fullName) {
  // With template arguments the last colon may lie inside the brackets: for a::B<c::D> the search
  // below would give D>.
  if (std::strchr(fullName, '<')) return StripNamespaces(fullName);
  const char* colon = std::strrchr(fullName, ':');
  // This result points into fullName and is valid only as long as that text; the template case
  // above returns interned storage.
  return colon ? colon + 1 : fullName;
}

const char* ConcatTypeName(const char* a, const char* b, const char* c, const char* d, const char* e,
                           const char* f) {
  return ComposedName(kelvo::FormatString("%s%s%s%s%s%s", a, b, c, d, e, f));
}

const char* MakeTemplateTypeName(const char* templateName, const char* argumentName, size_t count) {
  // A count of 0 stands for no count: "Array", "int" and 4 give Array<int,4>, while 0 gives
  // Array<int>.
  return ComposedName(count == 0 ? kelvo::FormatString("%s<%s>", templateName, argumentName)
                                 : kelvo::FormatString("%s<%s,%zu>", templateName, argumentName, count));
}

void ReportMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Arguments must match the format exactly, as with printf, which is why callers cast ids to
  // unsigned long long for %llu.
  const std::string text = kelvo::FormatStringV(format, args);
  va_end(args);
  std::cout << "[Simple Reflection] " << text << '\n' << std::flush;
}

// ---- Registry ----------------------------------------------------------------------------

void TypeInfo::DeclareType(const std::type_info& type) const {
  static std::mutex* mutex = new std::mutex;
  static std::unordered_map<uint64_t, std::string>* registry = new std::unordered_map<uint64_t, std::string>;
  std::lock_guard<std::mutex> lock(*mutex);
  // typeId is the key, so it must be filled in before a type is declared.
  auto it = registry->find(typeId.value);
  if (it == registry->end()) {
    registry->emplace(typeId.value, type.name());
    return;
  }
  // Declaring the same type again is accepted silently, so several descriptions of one type can
  // exist. The names are compared as text because one type can have separate type_info objects in
  // different shared libraries. A clash is only reported: the first entry stays and the program
  // goes on.
  if (it->second != type.name()) {
    ReportMessage(
        "Attempting to declare type \"%s\" with TypeId %llu, but type \"%s\" is already declared with the same "
        "TypeId. If either of these names are in an anonymous namespace, then please give the namespace a name in "
        "order to disambiguate.",
        FullNameOrUnknown(), static_cast<unsigned long long>(typeId.value), it->second.c_str());
  }
}

// ---- Base description --------------------------------------------------------------------

uint64_t TypeInfo::ToUInt64(const void*) const {
  // Types without an integer form keep these defaults. Deserialize catches runtime_error, so such
  // a call made while reading a value ends as a counted error.
  throw std::runtime_error("TypeInfo::ToUInt64 not supported for this type");
}
void TypeInfo::FromUInt64(uint64_t, void*) const {
  throw std::runtime_error("TypeInfo::FromUInt64 not supported for this type");
}

void TypeInfo::CopyValue(const void* source, void* destination) const {
  Copy(source, destination);
  // The callback runs after the copy so that it sees the new value. Calling Copy directly does not
  // trigger it.
  if (const auto* changed = FindAttribute<Attribute_OnChanged>(attributes)) changed->callback();
}

void TypeInfo::DescribeToJson(JsonValue& out, JsonValue& dictionary) const {
  JsonObject& o = out.get<JsonObject>();  // throws the type-mismatch text for a non-object
  JsonValue kind;
  GetTypeInfo<CoreType>()->ToJson(&coreType, kind);
  o["coreType"] = kind;
  // Stored as a double, a whole number below 2^53 still prints without a fraction, so 8 appears as
  // 8.
  o["alignment"] = JsonValue(static_cast<double>(alignment));
  o["sizeInBytes"] = JsonValue(static_cast<double>(sizeInBytes));
  // A std::string cannot be built from null, so a missing name becomes an empty one.
  o["name"] = JsonValue(std::string(name ? name : ""));
  o["nameWithNamespace"] = JsonValue(std::string(nameWithNamespace ? nameWithNamespace : ""));
  o["typeId"] = JsonValue(FormatTypeId(typeId));
  o["attributes"] = DescribeAttributes(attributes, dictionary);
}

void TypeInfo::AddTypeDescription(JsonValue& dictionary) const {
  // Anything but an object in dictionary is replaced, so a caller may start with a null value.
  if (!dictionary.is<JsonObject>()) dictionary = JsonValue(JsonObject{});
  const std::string key = nameWithNamespace ? nameWithNamespace : "";
  if (dictionary.get<JsonObject>().count(key)) return;
  // The placeholder goes in before the type is described. A type that leads back to itself then
  // finds its own key and stops; without it the recursion would not end.
  dictionary.get<JsonObject>()[key] = JsonValue(JsonObject{});
  JsonValue description(JsonObject{});
  DescribeToJson(description, dictionary);
  // The finished description takes the placeholder's place once the types it refers to have added
  // theirs.
  dictionary.get<JsonObject>()[key] = std::move(description);
}

JsonValue DescribeAttributes(const AttributeList& attributes, JsonValue& dictionary) {
  JsonValue result(JsonObject{});
  for (const AttributeEntry& entry : attributes.Entries()) {
    if (!entry.attribute) continue;
    const TypeInfo* kind = entry.attribute->GetTypeInfo();
    kind->AddTypeDescription(dictionary);
    JsonValue value(JsonObject{});
    // An attribute type marked DoNotSerialize is still listed, but with an empty object.
    if (!kind->HasAttribute<Attribute_DoNotSerialize>()) kind->ToJson(entry.attribute, value);
    // Entries are keyed by the attribute's type name, so a second attribute of the same type
    // replaces the first.
    result.get<JsonObject>()[kind->nameWithNamespace ? kind->nameWithNamespace : ""] = std::move(value);
  }
  return result;
}

void StringTypeInfo::DescribeToJson(JsonValue& out, JsonValue& dictionary) const {
  // The base call fills the common keys and must find an object in out; the string keys are added
  // to it.
  TypeInfo::DescribeToJson(out, dictionary);
  out.get<JsonObject>()["isNullTerminated"] = JsonValue(isNullTerminated);
  out.get<JsonObject>()["isReadOnly"] = JsonValue(isReadOnly);
}

// ---- Primitives --------------------------------------------------------------------------
namespace {

template <typename T, CoreType Kind>
class PrimitiveTypeInfo final : public TypeInfo {
 public:
  bool IsMemCopySafe() const override { return !HasAttribute<Attribute_DoNotSerialize>(); }

  uint64_t ToUInt64(const void* value) const override {
    const T v = *static_cast<const T*>(value);
    if constexpr (std::is_floating_point_v<T>) {
      // Truncated toward zero; negative values wrap like a signed conversion, NaN gives 0,
      // values of 2^64 and more saturate.
      if (!(v == v)) return 0;
      // The bounds are tested before the casts because converting an out-of-range floating-point
      // number to an integer is undefined.
      if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
      // Anything above -1 truncates to 0 or more, so -0.5 gives 0. Lower values go through int64
      // below: -1.5 becomes -1 and then 2^64 - 1.
      if (v > -1.0) return static_cast<uint64_t>(v);
      if (v <= -9223372036854775808.0) return static_cast<uint64_t>(std::numeric_limits<int64_t>::min());
      return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else if constexpr (std::is_signed_v<T>) {
      // Widening through int64 keeps the sign: an int8 of -1 becomes 2^64 - 1, and FromUInt64 gets
      // -1 back by keeping the low bits.
      return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
      return static_cast<uint64_t>(v);
    }
  }

  void FromUInt64(uint64_t number, void* value) const override {
    if constexpr (std::is_same_v<T, bool>) {
      *static_cast<T*>(value) = number != 0;
    } else {
      *static_cast<T*>(value) = static_cast<T>(number);
    }
  }

  void Copy(const void* source, void* destination) const override {
    *static_cast<T*>(destination) = *static_cast<const T*>(source);
  }

  bool Validate(const void* value, const AttributeList& attrs) const override {
    // The limits come from the list passed in, not from this type's own attributes. Without a
    // matching range attribute any value passes.
    const T v = *static_cast<const T*>(value);
    if constexpr (std::is_floating_point_v<T>) {
      const auto* range = FindAttribute<Attribute_FloatRange>(attrs);
      if (!range) return true;
      // NaN compares false with both limits and is therefore accepted.
      return !(v < static_cast<T>(range->min) || v > static_cast<T>(range->max));
    } else if constexpr (std::is_signed_v<T>) {
      const auto* range = FindAttribute<Attribute_IntRange>(attrs);
      if (!range) return true;
      // The limits are narrowed to T before the comparison, so they have to fit it: 300 for an
      // int8 would turn into 44.
      return static_cast<T>(range->min) <= v && v <= static_cast<T>(range->max);
    } else {
      const auto* range = FindAttribute<Attribute_UIntRange>(attrs);
      if (!range) return true;
      if constexpr (std::is_same_v<T, bool>) {
        // For bool a limit counts as true when it is nonzero, so a range of 0 to 5 accepts both
        // values.
        return static_cast<uint64_t>(range->min != 0) <= v && v <= static_cast<uint64_t>(range->max != 0);
      } else {
        return static_cast<T>(range->min) <= v && v <= static_cast<T>(range->max);
      }
    }
  }

  void ToJson(const void* value, JsonValue& out) const override {
    const T v = *static_cast<const T*>(value);
    if constexpr (std::is_same_v<T, bool>) {
      out = JsonValue(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      // NaN and the infinities have no JSON form and make this throw.
      out = MakeJsonNumber(static_cast<double>(v));
    } else {
      // JSON integers are int64 here, so a uint64 of 2^63 or more is written as a negative number.
      // 2^64 - 1 becomes -1, and the casts in FromJson restore the same bits.
      out = JsonValue(static_cast<int64_t>(v));
    }
  }

  void FromJson(const JsonValue& in, void* value, DeserializeFlags, int*) const override {
    // picojson's get throws before the value is touched when the kind does not match. Text such as
    // 2.0 parses as a double and is refused for an integer type, while 2 is accepted for a float.
    if constexpr (std::is_same_v<T, bool>) {
      *static_cast<T*>(value) = in.get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
      *static_cast<T*>(value) = static_cast<T>(in.get<double>());
    } else {
      *static_cast<T*>(value) = static_cast<T>(static_cast<uint64_t>(in.get<int64_t>()));
    }
  }

  // The raw bytes are written, so the binary form follows the size and byte order of T on the
  // host.
  bool Write(const void* value, BinaryWriter& writer) const override { return writer.Write(value, sizeof(T)); }

  bool Read(BinaryReader& reader, void* value) const override {
    if constexpr (std::is_same_v<T, bool>) {
      // The input goes through a byte first, because a bool holding any other bit pattern makes
      // later reads of it undefined.
      uint8_t byte = 0;
      if (!reader.Read(&byte, 1) || byte > 1) return false;  // a bool is 0 or 1, nothing else
      *static_cast<bool*>(value) = byte != 0;
      return true;
    } else {
      return reader.Read(value, sizeof(T));
    }
  }
};

template <typename T, CoreType Kind>
TypeInfo* NewPrimitive(const char* name) {
  auto* info = new PrimitiveTypeInfo<T, Kind>();
  info->coreType = Kind;
  info->sizeInBytes = sizeof(T);
  info->alignment = sizeof(T);
  // T() sets the new value to zero or false. Primitives are trivially copyable and need no
  // cleanup, hence the memcpy and the empty destroy.
  info->construct = [](void* p) { ::new (p) T(); };
  info->copyConstruct = [](void* d, const void* s) { std::memcpy(d, s, sizeof(T)); };
  info->destroy = [](void*) {};
  info->name = ShortTypeName(name);
  // The pointer is stored without copying the text, and the short name may point into it, so the
  // text must outlive the description.
  info->nameWithNamespace = name;
  info->typeId = HashTypeName(name);
  // Declaring comes last because it reads the id and, for a clash, the name.
  info->DeclareType(typeid(T));
  return info;
}

// Indexed by CoreType, so the order must follow the enum. The entries from bool to double also
// decide the ids of the primitives.
constexpr const char* kCoreTypeNames[X_Count] = {
    "Invalid", "string", "bool",   "uint8", "int8",   "uint16", "int16",    "uint32",  "int32", "uint64", "int64",
    "float",   "double", "enum",   "array", "matrix", "struct", "field",    "map",     "optional", "variant", "other"};

struct PrimitiveTable {
  const TypeInfo* entries[X_Count] = {};
  PrimitiveTable() {
    // The remaining kinds keep a null entry, which GetPrimitiveInfo turns into an exception.
    for (int k = CT_bool; k <= CT_double; ++k) entries[k] = MakePrimitiveInfo(static_cast<CoreType>(k), kCoreTypeNames[k]);
  }
};

// Filled on first use; the static below makes that happen while the library loads.
const PrimitiveTable& Primitives() {
  // A function-local static is built once, even with several threads, and before its first use.
  // Static initializers elsewhere can thus ask for a primitive no matter which file is initialized
  // first.
  static const PrimitiveTable table;
  return table;
}
const PrimitiveTable& kPrimitivesAtLoad = Primitives();

}  // namespace

const char* CoreTypeName(CoreType kind) {
  return kind >= 0 && kind < X_Count ? kCoreTypeNames[kind] : nullptr;
}

TypeInfo* MakePrimitiveInfo(CoreType kind, const char* name) {
  // A null name selects the standard one. Another name gives a separate description with its own
  // id for the same C++ type.
  const char* full = name ? name : CoreTypeName(kind);
  switch (kind) {
    case CT_bool: return NewPrimitive<bool, CT_bool>(full);
    case CT_uint8: return NewPrimitive<unsigned char, CT_uint8>(full);
    case CT_int8: return NewPrimitive<signed char, CT_int8>(full);
    case CT_uint16: return NewPrimitive<unsigned short, CT_uint16>(full);
    case CT_int16: return NewPrimitive<short, CT_int16>(full);
    case CT_uint32: return NewPrimitive<unsigned int, CT_uint32>(full);
    case CT_int32: return NewPrimitive<int, CT_int32>(full);
    // These are the long long types, not uint64_t and int64_t, which on some platforms are long
    // and thus distinct types to typeid.
    case CT_uint64: return NewPrimitive<unsigned long long, CT_uint64>(full);
    case CT_int64: return NewPrimitive<long long, CT_int64>(full);
    case CT_float: return NewPrimitive<float, CT_float>(full);
    case CT_double: return NewPrimitive<double, CT_double>(full);
    case CT_string: throw std::runtime_error("Expected a primitive CoreType for MakePrimitiveInfo");
    // Other kinds that are not primitive give null, whereas string throws, so callers have to
    // handle both.
    default: return nullptr;
  }
}

const TypeInfo* GetPrimitiveInfo(CoreType kind) {
  // The range is checked before the table is indexed. 21 is the last kind, "other", so this limit
  // has to move when the enum grows.
  if (static_cast<int32_t>(kind) > 21 || static_cast<int32_t>(kind) < 0) {
    throw std::runtime_error("Invalid CoreType for GetPrimitiveInfo");
  }
  const TypeInfo* info = Primitives().entries[kind];
  // A kind can be in range and still have no entry, such as string or struct.
  if (!info) throw std::runtime_error("Not a primitive type");
  return info;
}

// ---- Strings -----------------------------------------------------------------------------
namespace {

template <typename S>
class StringInfo final : public StringTypeInfo {
 public:
  void Copy(const void* source, void* destination) const override {
    if (source != destination) *static_cast<S*>(destination) = *static_cast<const S*>(source);
  }
  bool Validate(const void*, const AttributeList&) const override { return true; }
  void ToJson(const void* value, JsonValue& out) const override {
    const S& s = *static_cast<const S*>(value);
    // Built from pointer and size, so zero bytes inside the text survive.
    out = JsonValue(std::string(s.data(), s.size()));
  }
  void FromJson(const JsonValue& in, void* value, DeserializeFlags, int*) const override {
    // The text is fetched first, so JSON of another kind throws while the string is still
    // unchanged.
    const std::string& text = in.get<std::string>();
    S& s = *static_cast<S*>(value);
    if constexpr (std::is_same_v<S, std::string>) {
      s = text;
    } else {
      s = S(text.data(), text.size(), kelvo::StlAllocator<char>(kelvo::GetDefaultAllocator()));
    }
  }
  bool Write(const void* value, BinaryWriter& writer) const override {
    const S& s = *static_cast<const S*>(value);
    // The length goes first as 64 bits, followed by the characters without a terminator; Read
    // expects the same order.
    const uint64_t length = s.size();
    return writer.Write(&length, sizeof(length)) && writer.Write(s.data(), s.size());
  }
  // The characters arrive in bounded steps into a new string on the value's own allocator;
  // the value changes only when all of them have been read.
  bool Read(BinaryReader& reader, void* value) const override {
    uint64_t length = 0;
    if (!ReadCount(reader, 1, length)) return false;
    S& s = *static_cast<S*>(value);
    S text(s.get_allocator());
    while (text.size() < length) {
      const size_t done = text.size();
      // Memory grows by at most kReadChunkBytes ahead of the data. A damaged length thus fails at
      // the first missing chunk instead of reserving the whole claimed size.
      const size_t step = static_cast<size_t>(std::min<uint64_t>(length - done, kReadChunkBytes));
      text.resize(done + step);
      if (!reader.Read(text.data() + done, step)) return false;
    }
    s = std::move(text);
    return true;
  }
  std::string_view GetString(const void* value) const override {
    const S& s = *static_cast<const S*>(value);
    // The view points into the string and ends with its next change or its destruction.
    return std::string_view(s.data(), s.size());
  }
  bool SetString(void* value, std::string_view text) const override {
    static_cast<S*>(value)->assign(text.data(), text.size());
    return true;
  }
};

template <typename S>
const StringTypeInfo* NewString(const char* fullName) {
  auto* info = new StringInfo<S>();
  info->coreType = CT_string;
  info->sizeInBytes = sizeof(S);
  info->alignment = alignof(S);
  SetCallbacks<S>(info);
  if constexpr (!std::is_same_v<S, std::string>) {
    // Such strings are constructed on the default allocator, which Read picks up again through
    // get_allocator.
    info->construct = [](void* p) { ::new (p) S(kelvo::StlAllocator<char>(kelvo::GetDefaultAllocator())); };
  }
  info->nameWithNamespace = fullName;
  info->name = ShortTypeName(fullName);
  info->typeId = HashTypeName(fullName);
  info->DeclareType(typeid(S));
  return info;
}

}  // namespace

const StringTypeInfo* GetDynamicStringTypeInfo() {
  static const StringTypeInfo* info = NewString<kelvo::DynamicString>("kelvo::DynamicString");
  return info;
}
const StringTypeInfo* GetStdStringTypeInfo() {
  // The id is hashed from this literal, so it does not depend on how a standard library spells the
  // real type behind std::string.
  static const StringTypeInfo* info = NewString<std::string>("std::string");
  return info;
}

template <>
const TypeInfo* GetTypeInfo<std::string>() {
  return GetStdStringTypeInfo();
}
template <>
const TypeInfo* GetTypeInfo<kelvo::DynamicString>() {
  return GetDynamicStringTypeInfo();
}

template <>
const TypeInfo* GetTypeInfo<CoreType>() {
  static const TypeInfo* info = [] {
    // Indexed by enum value, so the order must match CoreType. The loop below includes X_Count
    // itself and needs 23 names for the 22 kinds.
    static const char* const names[] = {"X_Invalid", "CT_string", "CT_bool",     "CT_uint8",   "CT_int8",
                                        "CT_uint16", "CT_int16",  "CT_uint32",   "CT_int32",   "CT_uint64",
                                        "CT_int64",  "CT_float",  "CT_double",   "CT_enum",    "CT_array",
                                        "CT_matrix", "CT_struct", "CT_field",    "CT_map",     "CT_optional",
                                        "CT_variant", "CT_other", "X_Count"};
    // The enum is described on top of the int32 primitive. DescribeToJson uses this description to
    // write coreType.
    EnumTypeInfoImpl* e = MakeEnumInfo("SReflect::CoreType", typeid(CoreType), GetPrimitiveInfo(CT_int32));
    SetCallbacks<CoreType>(e);
    for (int k = 0; k <= X_Count; ++k) e->AddValue(names[k], static_cast<uint64_t>(k));
    return e;
  }();
  return info;
}

}  // namespace SReflect
