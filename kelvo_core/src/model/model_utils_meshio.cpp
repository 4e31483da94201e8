// Triangle-mesh file readers. OBJ is parsed by tinyobjloader (double precision); STL (binary and ASCII), PLY
// (ASCII, binary little and big endian, every scalar type) and OFF are parsed here, straight from the bytes.
//
// Every reader yields a model whose only part is a triangle mesh, or records its failure and returns an empty
// model. Sizes read from the input are never trusted: before anything is allocated for a count, the count is
// checked against the bytes that remain, so no input makes a reader allocate more than a small multiple of its
// own size. STL and PLY nodes are welded (equal positions merged, collapsed triangles dropped); OBJ and OFF keep
// their vertices as written.
#include "kelvo_core/model/model_utils_meshio.h"

#include <tiny_obj_loader.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo_core/utils/file_utils.h"
#include "kelvo_core/utils/log.h"

namespace kelvo::model {

namespace {

static_assert(std::is_same_v<tinyobj::real_t, double>, "the OBJ reader needs tinyobjloader's double precision");

struct TriangleMesh {
  DynamicArray<double> coordinates;
  DynamicArray<int32_t> connectivity;
};

// The one successful result of every reader: a model whose only part is the triangle mesh.
ModelData StoreMesh(TriangleMesh&& mesh) {
  ModelData data;
  MeshData& out = data.mesh.emplace();
  out.nodesPerElement = 3;
  out.coordinates = std::move(mesh.coordinates);
  out.connectivity = std::move(mesh.connectivity);
  return data;
}

// A file's bytes as read by the common whole-file reader (regular files only, one allocation of the file's
// size), seen as characters.
struct FileText {
  DynamicArray<uint8_t> bytes;
  Span<const char> AsSpan() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

FileText ReadWholeFile(std::string_view path, Error& error) {
  FileText text;
  if (error.IsOK()) ReadFileInto(std::filesystem::path(std::string(path)), text.bytes, error);
  return text;
}

// ---- Vertex welding -------------------------------------------------------------------------------------------

// A node position as bits, with -0.0 taken as 0.0 so that positions equal under == share a key. NaN coordinates
// weld only with bit-identical NaNs; nothing else about them matters.
struct WeldKey {
  uint64_t bits[3];

  static uint64_t Canonical(double v) { return v == 0.0 ? 0 : std::bit_cast<uint64_t>(v); }
  explicit WeldKey(const double* p) : bits{Canonical(p[0]), Canonical(p[1]), Canonical(p[2])} {}
  bool operator==(const WeldKey&) const = default;
  uint64_t Hash() const {
    uint64_t h = bits[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ bits[1]) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31) ^ bits[2]) * 0x94D049BB133111EBull;
    return h ^ (h >> 32);
  }
};

// Merges nodes at equal positions (the first occurrence fixes each output node's index and order) and drops the
// triangles that then have two equal corners. Every connectivity entry must name an existing node.
void WeldVertices(DynamicArray<double>& coordinates, DynamicArray<int32_t>& connectivity) {
  const size_t n = coordinates.size() / 3;
  size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  std::vector<int32_t> table(capacity, -1);  // open addressing: output node index, -1 when empty
  std::vector<int32_t> remap(n);
  DynamicArray<double> welded;
  welded.Reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const WeldKey key(&coordinates[3 * i]);
    size_t slot = key.Hash() & (capacity - 1);
    while (table[slot] >= 0 && !(WeldKey(&welded[3 * size_t(table[slot])]) == key)) slot = (slot + 1) & (capacity - 1);
    if (table[slot] < 0) {
      table[slot] = static_cast<int32_t>(welded.size() / 3);
      welded.AppendRange(&coordinates[3 * i], &coordinates[3 * i] + 3);
    }
    remap[i] = table[slot];
  }
  DynamicArray<int32_t> triangles;
  triangles.Reserve(connectivity.size() - connectivity.size() % 3);
  for (size_t i = 0; i + 2 < connectivity.size(); i += 3) {
    const int32_t a = remap[connectivity[i]], b = remap[connectivity[i + 1]], c = remap[connectivity[i + 2]];
    if (a == b || b == c || a == c) continue;
    const int32_t corners[3] = {a, b, c};
    triangles.AppendRange(corners, corners + 3);
  }
  coordinates = std::move(welded);
  connectivity = std::move(triangles);
}

// ---- Number parsing with the rules of stream extraction -------------------------------------------------------

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Parses a number at [p, end) after optional white space: an optional sign, then digits (and for reals a fraction
// and an exponent); "inf" and "nan" are not numbers. Advances p past the number; false when none is there or it
// does not fit T.
template <typename T>
bool ParseNumber(const char*& p, const char* end, T& out) {
  const char* s = p;
  while (s < end && IsSpace(*s)) ++s;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) negative = *s++ == '-';
  if (s == end || !(std::isdigit(static_cast<unsigned char>(*s)) || (std::is_floating_point_v<T> && *s == '.'))) {
    return false;
  }
  T value{};
  std::from_chars_result result;
  if constexpr (std::is_floating_point_v<T>) {
    result = std::from_chars(s, end, value, std::chars_format::general);
    if (negative) value = -value;
  } else {
    // Parsed as a wider magnitude so that the most negative value reads too.
    uint64_t magnitude = 0;
    result = std::from_chars(s, end, magnitude);
    if (result.ec == std::errc()) {
      if (negative) {
        if (std::is_unsigned_v<T> ? magnitude != 0 : magnitude > uint64_t(std::numeric_limits<T>::max()) + 1) {
          return false;
        }
        value = static_cast<T>(-static_cast<int64_t>(magnitude));
      } else {
        if (magnitude > uint64_t(std::numeric_limits<T>::max())) return false;
        value = static_cast<T>(magnitude);
      }
    }
  }
  if (result.ec != std::errc()) return false;
  out = value;
  p = result.ptr;
  return true;
}

// ---- STL ------------------------------------------------------------------------------------------------------

constexpr size_t kStlHeaderBytes = 84;
constexpr size_t kStlTriangleBytes = 50;

// A scalar stored in the given byte order.
template <typename T>
T LoadScalar(const char* p, std::endian order) {
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, p, sizeof(T));
  if (order != std::endian::native) std::reverse(raw, raw + sizeof(T));
  T value;
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

ModelData ParseStlBytes(Span<const char> bytes, Error& error) {
  if (!error.IsOK()) return {};
  const uint64_t size = bytes.size;
  TriangleMesh mesh;
  if (size >= kStlHeaderBytes) {
    const uint64_t count = LoadScalar<uint32_t>(bytes.data + 80, std::endian::little);
    if (size == kStlHeaderBytes + kStlTriangleBytes * count) {
      if (count == 0) {
        KELVO_SET_ERROR(error, "STL mesh contains no triangles.");
        return {};
      }
      mesh.coordinates.Resize(9 * count);
      mesh.connectivity.Resize(3 * count);
      for (uint64_t t = 0; t < count; ++t) {
        const char* record = bytes.data + kStlHeaderBytes + kStlTriangleBytes * t + 12;
        for (int k = 0; k < 9; ++k) {
          mesh.coordinates[9 * t + k] = static_cast<double>(LoadScalar<float>(record + 4 * k, std::endian::little));
        }
      }
      for (uint64_t i = 0; i < 3 * count; ++i) mesh.connectivity[i] = static_cast<int32_t>(i);
      WeldVertices(mesh.coordinates, mesh.connectivity);
      return StoreMesh(std::move(mesh));
    }
  }
  // ASCII: "solid" after tab, LF, CR and space only, followed by the end or one of those.
  const char* const begin = bytes.data;
  const char* const end = bytes.data + bytes.size;
  auto isBlank = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  const char* p = begin;
  while (p < end && isBlank(*p)) ++p;
  if (end - p < 5 || std::memcmp(p, "solid", 5) != 0 || (end - p > 5 && !isBlank(p[5]))) {
    KELVO_SET_ERROR(error, "Data does not appear to be a valid STL file.");
    return {};
  }
  // Line by line; only lines whose first token is exactly "vertex" count.
  for (const char* line = begin; line < end;) {
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
    if (!lineEnd) lineEnd = end;
    const char* q = line;
    while (q < lineEnd && IsSpace(*q)) ++q;
    if (lineEnd - q >= 6 && std::memcmp(q, "vertex", 6) == 0 && (lineEnd - q == 6 || IsSpace(q[6]))) {
      q += 6;
      double xyz[3];
      for (double& v : xyz) {
        if (!ParseNumber(q, lineEnd, v)) {
          KELVO_SET_ERROR(error, "Malformed vertex in ASCII STL.");
          return {};
        }
      }
      const int32_t index = static_cast<int32_t>(mesh.connectivity.size());
      mesh.coordinates.AppendRange(xyz, xyz + 3);
      mesh.connectivity.PushBack(index);
    }
    line = lineEnd + 1;
  }
  if (mesh.connectivity.empty()) {
    KELVO_SET_ERROR(error, "STL mesh contains no vertices.");
    return {};
  }
  if (mesh.connectivity.size() % 3 != 0) {
    KELVO_SET_ERROR(error, "ASCII STL vertex count is not a multiple of 3 (triangles).");
    return {};
  }
  WeldVertices(mesh.coordinates, mesh.connectivity);
  return StoreMesh(std::move(mesh));
}

// ---- OFF ------------------------------------------------------------------------------------------------------

// Tokens of OFF text: white space separates them; a line whose first character other than tab, CR and space is
// '#' is a comment and skipped whole (a '#' after other text on its line is not).
class OffTokens {
 public:
  OffTokens(const char* begin, const char* end) : _p(begin), _end(end) {}

  // The next white-space-separated word; empty at the end.
  std::string_view Word() {
    SkipSpace();
    const char* start = _p;
    while (_p < _end && !IsSpace(*_p)) ++_p;
    return std::string_view(start, size_t(_p - start));
  }

  template <typename T>
  bool Read(T& out) {
    SkipSpace();
    _atLineStart = false;
    return ParseNumber(_p, _end, out);
  }

  size_t Remaining() const { return size_t(_end - _p); }

 private:
  void SkipSpace() {
    while (_p < _end) {
      if (_atLineStart) {
        const char* q = _p;
        while (q < _end && (*q == '\t' || *q == '\r' || *q == ' ')) ++q;
        if (q < _end && *q == '#') {
          const char* next = static_cast<const char*>(std::memchr(q, '\n', size_t(_end - q)));
          _p = next ? next + 1 : _end;
          continue;
        }
        _atLineStart = false;
      }
      if (!IsSpace(*_p)) return;
      if (*_p == '\n') _atLineStart = true;
      ++_p;
    }
  }

  const char* _p;
  const char* _end;
  bool _atLineStart = true;
};

ModelData ParseOffBytes(Span<const char> bytes, Error& error) {
  if (!error.IsOK()) return {};
  OffTokens tokens(bytes.data, bytes.data + bytes.size);
  const std::string_view first = tokens.Word();
  if (first.empty()) {
    KELVO_SET_ERROR(error, "OFF data is empty.");
    return {};
  }
  int vertexCount = 0, faceCount = 0, edgeCount = 0;
  if (first == "OFF") {
    if (!tokens.Read(vertexCount) || !tokens.Read(faceCount) || !tokens.Read(edgeCount)) {
      KELVO_SET_ERROR(error, "OFF header is malformed.");
    }
  } else {
    const char* p = first.data();
    if (!ParseNumber(p, first.data() + first.size(), vertexCount) || p != first.data() + first.size()) {
      KELVO_SET_ERROR(error, "Unsupported OFF variant (only plain OFF is supported).");
      return {};
    }
    if (!tokens.Read(faceCount) || !tokens.Read(edgeCount)) KELVO_SET_ERROR(error, "OFF header is malformed.");
  }
  if (!error.IsOK()) return {};
  if (vertexCount <= 0 || faceCount <= 0) {
    KELVO_SET_ERROR(error, "OFF mesh has no vertices or no faces.");
    return {};
  }
  TriangleMesh mesh;
  // Every number takes at least two bytes of text: reservations never exceed what the input can fill.
  mesh.coordinates.Reserve(std::min<size_t>(size_t(vertexCount) * 3, tokens.Remaining() / 2));
  for (int i = 0; i < vertexCount; ++i) {
    double xyz[3];
    if (!tokens.Read(xyz[0]) || !tokens.Read(xyz[1]) || !tokens.Read(xyz[2])) {
      KELVO_SET_ERROR(error, "OFF vertex data is malformed.");
      return {};
    }
    mesh.coordinates.AppendRange(xyz, xyz + 3);
  }
  for (int f = 0; f < faceCount; ++f) {
    int k = 0;
    if (!tokens.Read(k)) {
      KELVO_SET_ERROR(error, "OFF face data is malformed.");
    } else if (k < 3) {
      KELVO_SET_ERROR(error, "OFF face has fewer than 3 vertices.");
    }
    if (!error.IsOK()) return {};
    // Fan triangulation as the indices arrive: no buffer is sized from the declared count.
    int32_t first = 0, previous = 0;
    for (int j = 0; j < k; ++j) {
      int32_t index = 0;
      if (!tokens.Read(index)) {
        KELVO_SET_ERROR(error, "OFF face index is malformed.");
        return {};
      }
      if (index < 0 || index >= vertexCount) {
        KELVO_SET_ERROR(error, "OFF face references an out-of-range vertex index.");
        return {};
      }
      if (j == 0) first = index;
      if (j >= 2) {
        const int32_t triangle[3] = {first, previous, index};
        mesh.connectivity.AppendRange(triangle, triangle + 3);
      }
      previous = index;
    }
  }
  return StoreMesh(std::move(mesh));
}

// ---- PLY ------------------------------------------------------------------------------------------------------

enum class PlyScalar { INT8, UINT8, INT16, UINT16, INT32, UINT32, FLOAT32, FLOAT64 };
enum class PlyEncoding { ASCII, BINARY_LITTLE_ENDIAN, BINARY_BIG_ENDIAN };

struct PlyScalarName {
  const char* name;
  PlyScalar type;
};
constexpr PlyScalarName kPlyScalarNames[] = {
    {"char", PlyScalar::INT8},     {"int8", PlyScalar::INT8},       {"uchar", PlyScalar::UINT8},
    {"uint8", PlyScalar::UINT8},   {"short", PlyScalar::INT16},     {"int16", PlyScalar::INT16},
    {"ushort", PlyScalar::UINT16}, {"uint16", PlyScalar::UINT16},   {"int", PlyScalar::INT32},
    {"int32", PlyScalar::INT32},   {"uint", PlyScalar::UINT32},     {"uint32", PlyScalar::UINT32},
    {"float", PlyScalar::FLOAT32}, {"float32", PlyScalar::FLOAT32}, {"double", PlyScalar::FLOAT64},
    {"float64", PlyScalar::FLOAT64}};

size_t ScalarBytes(PlyScalar type) {
  switch (type) {
    case PlyScalar::INT8:
    case PlyScalar::UINT8: return 1;
    case PlyScalar::INT16:
    case PlyScalar::UINT16: return 2;
    case PlyScalar::INT32:
    case PlyScalar::UINT32:
    case PlyScalar::FLOAT32: return 4;
    case PlyScalar::FLOAT64: return 8;
  }
  return 1;
}

bool IsInteger(PlyScalar type) { return type != PlyScalar::FLOAT32 && type != PlyScalar::FLOAT64; }

struct PlyProperty {
  std::string name;
  PlyScalar type = PlyScalar::FLOAT32;  // the item type of a list
  bool isList = false;
  PlyScalar countType = PlyScalar::UINT8;
};

struct PlyElement {
  std::string name;
  uint64_t count = 0;
  std::vector<PlyProperty> properties;
};

[[noreturn]] void PlyFail(const char* what) { throw std::runtime_error(what); }

PlyScalar ParsePlyScalar(std::string_view name) {
  for (const PlyScalarName& entry : kPlyScalarNames) {
    if (name == entry.name) return entry.type;
  }
  PlyFail("unknown property type in PLY header");
}

// Splits a header line into white-space-separated words.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Reads the values of a PLY body in any of the three encodings, each converted to double. Never reads past the
// end: running out of data throws.
class PlyValues {
 public:
  PlyValues(const char* p, const char* end, PlyEncoding encoding) : _p(p), _end(end), _encoding(encoding) {}

  double Next(PlyScalar type) {
    if (_encoding == PlyEncoding::ASCII) return NextText(type);
    if (size_t(_end - _p) < ScalarBytes(type)) PlyFail("unexpected end of PLY data");
    const std::endian order =
        _encoding == PlyEncoding::BINARY_BIG_ENDIAN ? std::endian::big : std::endian::little;
    const char* at = _p;
    _p += ScalarBytes(type);
    switch (type) {
      case PlyScalar::INT8: return LoadScalar<int8_t>(at, order);
      case PlyScalar::UINT8: return LoadScalar<uint8_t>(at, order);
      case PlyScalar::INT16: return LoadScalar<int16_t>(at, order);
      case PlyScalar::UINT16: return LoadScalar<uint16_t>(at, order);
      case PlyScalar::INT32: return LoadScalar<int32_t>(at, order);
      case PlyScalar::UINT32: return LoadScalar<uint32_t>(at, order);
      case PlyScalar::FLOAT32: return LoadScalar<float>(at, order);
      case PlyScalar::FLOAT64: return LoadScalar<double>(at, order);
    }
    return 0.0;
  }

  // Fails when `count` entries of `values` values each, at least `minBytes` bytes per entry in binary and one
  // character plus a separator per value in ASCII, cannot fit in what is left: nothing is then allocated or
  // looped over for them.
  void Require(uint64_t count, uint64_t minBytes, uint64_t values) const {
    const uint64_t left = uint64_t(_end - _p);
    const uint64_t per = _encoding == PlyEncoding::ASCII ? 2 * values : minBytes;
    if (per != 0 && count > (left + 1) / per) PlyFail("PLY element or list count is larger than the data");
  }

 private:
  template <typename T>
  double ParseText() {
    T value{};
    if (!ParseNumber(_p, _end, value)) PlyFail("malformed or missing value in ASCII PLY data");
    if (_p < _end && !IsSpace(*_p)) PlyFail("malformed value in ASCII PLY data");
    return static_cast<double>(value);
  }

  double NextText(PlyScalar type) {
    switch (type) {
      case PlyScalar::INT8: return ParseText<int8_t>();
      case PlyScalar::UINT8: return ParseText<uint8_t>();
      case PlyScalar::INT16: return ParseText<int16_t>();
      case PlyScalar::UINT16: return ParseText<uint16_t>();
      case PlyScalar::INT32: return ParseText<int32_t>();
      case PlyScalar::UINT32: return ParseText<uint32_t>();
      case PlyScalar::FLOAT32:
      case PlyScalar::FLOAT64: return ParseText<double>();
    }
    return 0.0;
  }

  const char* _p;
  const char* _end;
  PlyEncoding _encoding;
};

// The parts of a PLY file the mesh needs: positions and the face index lists (flattened, with their lengths).
struct PlyMesh {
  std::vector<double> positions;
  std::vector<int64_t> faceIndices;
  std::vector<uint32_t> faceSizes;
};

PlyMesh ParsePly(Span<const char> bytes) {
  const char* p = bytes.data;
  const char* const end = bytes.data + bytes.size;
  auto nextLine = [&]() -> std::string_view {
    if (p >= end) PlyFail("PLY header is not terminated by end_header");
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (!lineEnd) lineEnd = end;
    std::string_view line(p, size_t(lineEnd - p));
    p = lineEnd < end ? lineEnd + 1 : end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // Header.
  const std::vector<std::string_view> magic = Words(nextLine());
  if (magic.size() != 1 || magic[0] != "ply") PlyFail("not a PLY file (the first line must be 'ply')");
  std::optional<PlyEncoding> encoding;
  std::vector<PlyElement> elements;
  for (;;) {
    const std::vector<std::string_view> words = Words(nextLine());
    if (words.empty() || words[0] == "comment" || words[0] == "obj_info") continue;
    if (words[0] == "end_header") break;
    if (words[0] == "format") {
      if (words.size() != 3 || words[2] != "1.0") PlyFail("malformed PLY format line");
      if (words[1] == "ascii") {
        encoding = PlyEncoding::ASCII;
      } else if (words[1] == "binary_little_endian") {
        encoding = PlyEncoding::BINARY_LITTLE_ENDIAN;
      } else if (words[1] == "binary_big_endian") {
        encoding = PlyEncoding::BINARY_BIG_ENDIAN;
      } else {
        PlyFail("unknown PLY format");
      }
    } else if (words[0] == "element") {
      if (words.size() != 3) PlyFail("malformed PLY element line");
      PlyElement& element = elements.emplace_back();
      element.name = std::string(words[1]);
      const char* c = words[2].data();
      if (!ParseNumber(c, words[2].data() + words[2].size(), element.count) ||
          c != words[2].data() + words[2].size()) {
        PlyFail("malformed PLY element count");
      }
    } else if (words[0] == "property") {
      if (elements.empty()) PlyFail("PLY property before any element");
      PlyProperty property;
      if (words.size() == 5 && words[1] == "list") {
        property.isList = true;
        property.countType = ParsePlyScalar(words[2]);
        property.type = ParsePlyScalar(words[3]);
        if (!IsInteger(property.countType)) PlyFail("PLY list count type must be an integer type");
      } else if (words.size() == 3) {
        property.type = ParsePlyScalar(words[1]);
      } else {
        PlyFail("malformed PLY property line");
      }
      property.name = std::string(words.back());
      elements.back().properties.push_back(std::move(property));
    } else {
      PlyFail("unknown keyword in PLY header");
    }
  }
  if (!encoding) PlyFail("PLY header has no format line");

  // Which element and properties the mesh needs.
  auto findElement = [&](const char* name) -> const PlyElement* {
    for (const PlyElement& e : elements) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  auto findProperty = [](const PlyElement& e, const char* name) -> int {
    for (size_t i = 0; i < e.properties.size(); ++i) {
      if (e.properties[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  const PlyElement* vertex = findElement("vertex");
  if (!vertex) PlyFail("PLY file has no 'vertex' element");
  int xyz[3] = {findProperty(*vertex, "x"), findProperty(*vertex, "y"), findProperty(*vertex, "z")};
  for (int i : xyz) {
    if (i < 0 || vertex->properties[size_t(i)].isList) PlyFail("PLY 'vertex' element lacks scalar x, y and z");
  }
  const PlyElement* face = findElement("face");
  if (!face) PlyFail("PLY file has no 'face' element");
  int faceList = findProperty(*face, "vertex_indices");
  if (faceList < 0) faceList = findProperty(*face, "vertex_index");
  if (faceList < 0 || !face->properties[size_t(faceList)].isList) {
    PlyFail("PLY 'face' element has no vertex_indices list");
  }
  if (!IsInteger(face->properties[size_t(faceList)].type)) PlyFail("PLY face indices must have an integer type");

  // Body: every element in order; values nobody needs are read and dropped.
  PlyValues values(p, end, *encoding);
  PlyMesh mesh;
  for (const PlyElement& element : elements) {
    if (element.properties.empty()) continue;
    uint64_t minBytes = 0;
    for (const PlyProperty& property : element.properties) {
      minBytes += ScalarBytes(property.isList ? property.countType : property.type);
    }
    values.Require(element.count, minBytes, element.properties.size());
    const bool isVertex = &element == vertex;
    const bool isFace = &element == face;
    if (isVertex) mesh.positions.reserve(size_t(element.count) * 3);
    if (isFace) mesh.faceSizes.reserve(size_t(element.count));
    for (uint64_t e = 0; e < element.count; ++e) {
      double position[3] = {0.0, 0.0, 0.0};
      for (size_t i = 0; i < element.properties.size(); ++i) {
        const PlyProperty& property = element.properties[i];
        if (!property.isList) {
          const double v = values.Next(property.type);
          for (int k = 0; k < 3; ++k) {
            if (isVertex && size_t(xyz[k]) == i) position[k] = v;
          }
          continue;
        }
        const double count = values.Next(property.countType);
        if (count < 0) PlyFail("negative PLY list length");
        values.Require(uint64_t(count), ScalarBytes(property.type), 1);
        const bool keep = isFace && int(i) == faceList;
        if (keep) mesh.faceSizes.push_back(static_cast<uint32_t>(count));
        for (uint64_t k = 0; k < uint64_t(count); ++k) {
          const double v = values.Next(property.type);
          if (keep) mesh.faceIndices.push_back(static_cast<int64_t>(v));
        }
      }
      if (isVertex) mesh.positions.insert(mesh.positions.end(), position, position + 3);
    }
  }
  return mesh;
}

// Checks the faces, fan-triangulates them, welds and stores the mesh.
ModelData PlyToModelData(const PlyMesh& ply, Error& error) {
  if (ply.positions.empty()) KELVO_SET_ERROR(error, "PLY mesh contains no vertices.");
  if (ply.faceSizes.empty()) KELVO_SET_ERROR(error, "PLY mesh contains no faces.");
  if (!error.IsOK()) return {};
  const int64_t n = static_cast<int64_t>(ply.positions.size() / 3);
  TriangleMesh mesh;
  mesh.coordinates.Reserve(ply.positions.size());
  mesh.coordinates.AppendRange(ply.positions.data(), ply.positions.data() + ply.positions.size());
  size_t offset = 0;
  for (const uint32_t k : ply.faceSizes) {
    const int64_t* face = ply.faceIndices.data() + offset;
    offset += k;
    if (k < 3) {
      KELVO_SET_ERROR(error, "PLY face has fewer than 3 vertices.");
      return {};
    }
    for (uint32_t i = 0; i < k; ++i) {
      if (face[i] < 0 || face[i] >= n) KELVO_SET_ERROR(error, "PLY face references an out-of-range vertex index.");
    }
    if (!error.IsOK()) return {};
    for (uint32_t i = 1; i + 1 < k; ++i) {
      const int32_t triangle[3] = {int32_t(face[0]), int32_t(face[i]), int32_t(face[i + 1])};
      mesh.connectivity.AppendRange(triangle, triangle + 3);
    }
  }
  WeldVertices(mesh.coordinates, mesh.connectivity);
  return StoreMesh(std::move(mesh));
}

// Runs the PLY parser and conversion; a parse failure is logged (WARNING) and recorded with `message`.
ModelData LoadPly(Span<const char> bytes, const char* logFormat, const char* message, Error& error) {
  if (!error.IsOK()) return {};
  try {
    return PlyToModelData(ParsePly(bytes), error);
  } catch (const std::exception& e) {
    if (IsLogChannelEnabled(LogChannel::WARNING)) {
      LogMessage(LogChannel::WARNING, FormatString(logFormat, e.what()), __FILE__, __LINE__, true);
    }
    error.Set(message, __FILE__, __LINE__);
  } catch (...) {
    error.Set(message, __FILE__, __LINE__);
  }
  return {};
}

// ---- OBJ ------------------------------------------------------------------------------------------------------

// The material libraries an OBJ file names ("mtllib"), read under the rules of every file reader: regular
// files only, and only inside the OBJ file's folder tree (symbolic links resolved). A library elsewhere or
// not a regular file fails the OBJ read; a missing one is left out, as tinyobjloader leaves it (the mesh
// needs no materials).
class FolderMaterialReader final : public tinyobj::MaterialReader {
 public:
  explicit FolderMaterialReader(std::filesystem::path folder) : folder_(folder.empty() ? "." : std::move(folder)) {}

  bool operator()(const std::string& name, std::vector<tinyobj::material_t>* materials,
                  std::map<std::string, int>* materialMap, std::string* warn, std::string* err) override {
    namespace fs = std::filesystem;
    const fs::path relative = fs::path(name).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
      KELVO_SET_ERROR(error, "OBJ material library (mtllib) lies outside the OBJ file's folder.");
      return false;
    }
    const fs::path path = folder_ / relative;
    std::error_code code;
    if (!fs::exists(fs::symlink_status(path, code))) return false;
    const fs::path realFolder = fs::weakly_canonical(fs::absolute(folder_, code), code);
    const fs::path real = code ? fs::path() : fs::weakly_canonical(fs::absolute(path, code), code);
    const bool inside =
        !code && std::mismatch(realFolder.begin(), realFolder.end(), real.begin(), real.end()).first == realFolder.end();
    if (!inside) {
      KELVO_SET_ERROR(error, "OBJ material library (mtllib) lies outside the OBJ file's folder.");
      return false;
    }
    Error readError;
    const FileText text = ReadWholeFile(path.string(), readError);
    if (!readError.IsOK()) {
      KELVO_SET_ERROR(error, "OBJ material library (mtllib) is not a readable regular file.");
      return false;
    }
    std::istringstream stream(std::string(text.AsSpan().data, text.AsSpan().size));
    tinyobj::MaterialStreamReader reader(stream);
    return reader(name, materials, materialMap, warn, err);
  }

  Error error;  // the first refused library

 private:
  std::filesystem::path folder_;
};

// Parses OBJ text with tinyobjloader (triangulating), its material libraries read by `materials`.
bool ParseObj(Span<const char> text, tinyobj::MaterialReader& materials, tinyobj::attrib_t& attrib,
              std::vector<tinyobj::shape_t>& shapes) {
  std::stringbuf buffer(std::string(text.data, text.size));
  std::istream stream(&buffer);
  std::vector<tinyobj::material_t> unused;
  std::string warn, err;
  return tinyobj::LoadObj(&attrib, &shapes, &unused, &warn, &err, &stream, &materials, /*triangulate=*/true,
                          /*default_vcols_fallback=*/false);
}

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
}

// tinyobjloader reads a coordinate it cannot parse ("nan", "inf", a word) or a missing one as 0. So the
// position lines ("v x y z ...") are checked first: at least three tokens, the first three made only of the
// characters of a decimal number. Values that overflow are caught after parsing.
void CheckObjVertexLines(Span<const char> text, Error& error) {
  const char* p = text.data;
  const char* const end = text.data + text.size;
  while (p < end && error.IsOK()) {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lineEnd == nullptr) lineEnd = end;
    const char* q = p;
    while (q < lineEnd && IsSpace(*q)) ++q;
    if (lineEnd - q >= 2 && q[0] == 'v' && IsSpace(q[1])) {
      q += 2;
      for (int coordinate = 0; coordinate < 3; ++coordinate) {
        while (q < lineEnd && IsSpace(*q)) ++q;
        const char* token = q;
        while (q < lineEnd && IsNumberChar(*q)) ++q;
        if (q == token || (q < lineEnd && !IsSpace(*q))) {
          KELVO_SET_ERROR(error, "OBJ vertex position is not three numbers.");
          break;
        }
      }
    }
    p = lineEnd + 1;
  }
}

ModelData ObjToModelData(const tinyobj::attrib_t& attrib, const std::vector<tinyobj::shape_t>& shapes,
                         Error& error) {
  const std::vector<double>& vertices = attrib.vertices;
  if (vertices.empty()) KELVO_SET_ERROR(error, "OBJ mesh contains no vertices.");
  if (vertices.size() % 3 != 0) KELVO_SET_ERROR(error, "OBJ vertex array size must be a multiple of 3.");
  if (!std::all_of(vertices.begin(), vertices.end(), [](double v) { return std::isfinite(v); })) {
    KELVO_SET_ERROR(error, "OBJ vertex position is not finite.");
  }
  if (!error.IsOK()) return {};
  const int64_t n = static_cast<int64_t>(vertices.size() / 3);
  TriangleMesh mesh;
  mesh.coordinates.Reserve(vertices.size());
  mesh.coordinates.AppendRange(vertices.data(), vertices.data() + vertices.size());
  size_t corners = 0;
  for (const tinyobj::shape_t& shape : shapes) corners += shape.mesh.indices.size();
  mesh.connectivity.Reserve(corners);
  for (const tinyobj::shape_t& shape : shapes) {
    for (const tinyobj::index_t& corner : shape.mesh.indices) {
      if (corner.vertex_index < 0 || corner.vertex_index >= n) {
        KELVO_SET_ERROR(error, "OBJ face references an out-of-range vertex index.");
        return {};
      }
      mesh.connectivity.PushBack(corner.vertex_index);
    }
  }
  if (mesh.connectivity.empty()) KELVO_SET_ERROR(error, "OBJ mesh contains no faces.");
  if (mesh.connectivity.size() % 3 != 0) KELVO_SET_ERROR(error, "OBJ mesh faces did not triangulate to triangles.");
  if (!error.IsOK()) return {};
  return StoreMesh(std::move(mesh));
}

}  // namespace

ModelData LoadObjFromFile(std::string_view path, Error& error) {
  if (!error.IsOK()) return {};
  // A file that cannot be read is reported as ReadWholeFile says.
  const FileText text = ReadWholeFile(path, error);
  if (!error.IsOK()) return {};
  CheckObjVertexLines(text.AsSpan(), error);
  if (!error.IsOK()) return {};
  FolderMaterialReader materials(std::filesystem::path(std::string(path)).parent_path());
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  const bool parsed = ParseObj(text.AsSpan(), materials, attrib, shapes);
  if (!materials.error.IsOK()) {
    error = materials.error;
    return {};
  }
  if (!parsed) {
    KELVO_SET_ERROR(error, "Failed to read OBJ file.");
    return {};
  }
  return ObjToModelData(attrib, shapes, error);
}

ModelData LoadObjFromBytes(Span<const char> data, Error& error) {
  if (!error.IsOK()) return {};
  CheckObjVertexLines(data, error);
  if (!error.IsOK()) return {};
  // Text in memory has no folder: its material libraries are not read.
  std::istringstream noLibrary;
  tinyobj::MaterialStreamReader materials(noLibrary);
  tinyobj::attrib_t attrib;
  std::vector<tinyobj::shape_t> shapes;
  if (!ParseObj(data, materials, attrib, shapes)) {
    KELVO_SET_ERROR(error, "Failed to parse OBJ data.");
    return {};
  }
  return ObjToModelData(attrib, shapes, error);
}

ModelData LoadStlFromFile(std::string_view path, Error& error) {
  const FileText bytes = ReadWholeFile(path, error);
  return ParseStlBytes(bytes.AsSpan(), error);
}

ModelData LoadStlFromBytes(Span<const char> data, Error& error) { return ParseStlBytes(data, error); }

ModelData LoadPlyFromFile(std::string_view path, Error& error) {
  // A file that cannot be read is reported as ReadWholeFile says.
  const FileText bytes = ReadWholeFile(path, error);
  if (!error.IsOK()) return {};
  return LoadPly(bytes.AsSpan(), "Failed to read PLY file: %s\n", "Failed to read PLY file.", error);
}

ModelData LoadPlyFromBytes(Span<const char> data, Error& error) {
  return LoadPly(data, "Failed to parse PLY data: %s\n", "Failed to parse PLY data.", error);
}

ModelData LoadOffFromFile(std::string_view path, Error& error) {
  const FileText bytes = ReadWholeFile(path, error);
  return ParseOffBytes(bytes.AsSpan(), error);
}

ModelData LoadOffFromBytes(Span<const char> data, Error& error) { return ParseOffBytes(data, error); }

}  // namespace kelvo::model
