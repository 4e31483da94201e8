// Writers of OBJ, OFF, STL (ASCII and binary) and PLY (three encodings, any scalar types) text and bytes for a
// small triangle mesh, shared by the reader tests and the hand-run fuzz programs (which start from their output).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "kelvo_core/records/data_records.h"

namespace kelvo::test::meshfiles {

// The reference object: a cube with outward-wound triangles, nodes numbered in order of first use.

struct Mesh {
  // Flat x, y, z triples; node i starts at 3 * i.
  std::vector<double> coordinates;
  // Three zero-based node numbers per triangle.
  std::vector<int32_t> triangles;
};

// Needs lo < hi: with the two swapped the cube is reflected through a point and its triangles wind
// inward. The result has 8 nodes and 12 triangles.
inline Mesh Cube(double lo, double hi) {
  const double c[8][3] = {{lo, lo, lo}, {hi, lo, lo}, {hi, hi, lo}, {lo, hi, lo},
                          {lo, lo, hi}, {hi, lo, hi}, {hi, hi, hi}, {lo, hi, hi}};
  const int32_t t[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                         3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
  // Renumber the nodes in order of first use, the order welding produces.
  std::map<int32_t, int32_t> order;
  Mesh mesh;
  // The first two triangles, 0 2 1 and 0 3 2, become 0 1 2 and 0 3 1: corner 2 is met second and
  // becomes node 1, corner 1 becomes node 2 and corner 3 stays 3.
  for (int32_t v : t) {
    // order.size() is read before the insertion, so it is the next free number. For a corner
    // already seen emplace changes nothing and it points to the earlier entry.
    auto [it, added] = order.emplace(v, static_cast<int32_t>(order.size()));
    if (added) mesh.coordinates.insert(mesh.coordinates.end(), c[v], c[v] + 3);
    mesh.triangles.push_back(it->second);
  }
  return mesh;
}

// The model a reader should return for this mesh. Tests compare whole models, so nothing but the
// mesh is filled in.
inline ModelData Expected(const Mesh& mesh) {
  ModelData data;
  MeshData& out = data.mesh.emplace();
  out.nodesPerElement = 3;
  out.coordinates.AppendRange(mesh.coordinates.data(), mesh.coordinates.data() + mesh.coordinates.size());
  out.connectivity.AppendRange(mesh.triangles.data(), mesh.triangles.data() + mesh.triangles.size());
  return data;
}

// 17 significant digits bring any finite double back exactly, and -0.0 keeps its sign as "-0".
inline std::string Number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// ---- Writers of the four formats ----------------------------------------------------------------------------------

inline std::string WriteObj(const Mesh& m) {
  std::string s = "# cube\no cube\n";
  for (size_t i = 0; i < m.coordinates.size(); i += 3) {
    s += "v " + Number(m.coordinates[i]) + " " + Number(m.coordinates[i + 1]) + " " + Number(m.coordinates[i + 2]) +
         "\nvn 0 0 1\n";
  }
  // OBJ counts from 1, so triangle 0 1 2 is written as "f 1//1 2//1 3//1". The texture index is
  // left out and each corner names the first normal.
  for (size_t i = 0; i < m.triangles.size(); i += 3) {
    s += "f " + std::to_string(m.triangles[i] + 1) + "//1 " + std::to_string(m.triangles[i + 1] + 1) + "//1 " +
         std::to_string(m.triangles[i + 2] + 1) + "//1\n";
  }
  return s;
}

// Without the keyword the text starts with an indented comment and goes straight to the counts.
// Each z sits on a line of its own and comments stand between the faces, so a reader has to go by
// tokens, not by one line per record.
inline std::string WriteOff(const Mesh& m, bool keyword) {
  std::string s = keyword ? "OFF\n# a comment\n" : "\t # a comment\n";
  s += std::to_string(m.coordinates.size() / 3) + " " + std::to_string(m.triangles.size() / 3) + " 0\n";
  for (size_t i = 0; i < m.coordinates.size(); i += 3) {
    s += Number(m.coordinates[i]) + " " + Number(m.coordinates[i + 1]) + "\n  " + Number(m.coordinates[i + 2]) + "\n";
  }
  for (size_t i = 0; i < m.triangles.size(); i += 3) {
    s += "3 " + std::to_string(m.triangles[i]) + " " + std::to_string(m.triangles[i + 1]) + " " +
         std::to_string(m.triangles[i + 2]) + "\n   # between records\n";
  }
  return s;
}

// STL has no shared nodes: each facet repeats its three corners, and a reader must weld them to
// get the mesh back. The normals are zero, so only the corner order carries the orientation.
inline std::string WriteStlAscii(const Mesh& m, const char* lineEnd) {
  std::string s = std::string("solid cube") + lineEnd;
  for (size_t i = 0; i < m.triangles.size(); i += 3) {
    s += std::string("  facet normal 0 0 0") + lineEnd + "    outer loop" + lineEnd;
    for (int k = 0; k < 3; ++k) {
      const double* p = &m.coordinates[3 * size_t(m.triangles[i + k])];
      s += "      vertex " + Number(p[0]) + " " + Number(p[1]) + " " + Number(p[2]) + lineEnd;
    }
    s += std::string("    endloop") + lineEnd + "  endfacet" + lineEnd;
  }
  return s + "endsolid cube" + lineEnd;
}

// Appends the value's bytes in memory order, reversed for big-endian output. The unreversed form
// is little-endian only on a little-endian host, which these writers assume.
template <typename T>
inline void Append(std::string& s, T value, bool bigEndian = false) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  if (bigEndian) std::reverse(raw, raw + sizeof(T));
  s.append(raw, sizeof(T));
}

// 80 header bytes, a 4-byte count, then 50 bytes per facet: 12 for the normal, 36 for the corners
// and 2 for the attribute field. A cube takes 84 + 12 * 50 = 684 bytes. A longer header is cut to
// 80, and coordinates are narrowed to float, so tests that expect them back exactly must choose
// values a float can hold.
inline std::string WriteStlBinary(const Mesh& m, const std::string& header) {
  std::string s = header;
  s.resize(80, ' ');
  Append<uint32_t>(s, static_cast<uint32_t>(m.triangles.size() / 3));
  for (size_t i = 0; i < m.triangles.size(); i += 3) {
    for (int k = 0; k < 3; ++k) Append<float>(s, 0.0f);
    for (int k = 0; k < 3; ++k) {
      const double* p = &m.coordinates[3 * size_t(m.triangles[i + k])];
      for (int j = 0; j < 3; ++j) Append<float>(s, static_cast<float>(p[j]));
    }
    Append<uint16_t>(s, 0);
  }
  return s;
}

// The values index kEncodingNames, so both must keep the same order.
enum class Encoding { ASCII, LITTLE, BIG };
inline constexpr const char* kEncodingNames[] = {"ascii", "binary_little_endian", "binary_big_endian"};
// PLY scalar type names and writers of one value in each encoding.
struct PlyType {
  const char* name;
  // Takes a double for each type, so that one signature serves them all. The value must fit the
  // type, since converting one that doesn't to an integer is undefined.
  std::function<void(std::string&, double, Encoding)> write;
  bool isFloat;
};
template <typename T>
PlyType MakePlyType(const char* name) {
  return PlyType{name,
                 [](std::string& s, double v, Encoding e) {
                   // Integers go through int64_t, so that the one-byte types print as numbers and
                   // not as characters. The trailing space separates values until the record ends.
                   if (e == Encoding::ASCII) {
                     s += (std::is_floating_point_v<T> ? Number(v) : std::to_string(static_cast<int64_t>(v))) + " ";
                   } else {
                     Append<T>(s, static_cast<T>(v), e == Encoding::BIG);
                   }
                 },
                 std::is_floating_point_v<T>};
}
inline const std::vector<PlyType>& PlyTypes() {
  // Callers pick types by position, so the order matters: 0 to 5 are the integers, 6 is float and
  // 7 is float64.
  static const std::vector<PlyType> types = {
      MakePlyType<int8_t>("char"),    MakePlyType<uint8_t>("uchar"),   MakePlyType<int16_t>("int16"),
      MakePlyType<uint16_t>("ushort"), MakePlyType<int32_t>("int"),     MakePlyType<uint32_t>("uint32"),
      MakePlyType<float>("float"),     MakePlyType<double>("float64")};
  return types;
}

// A PLY file with an unused property before z, the face list, and an unused element after the faces.
inline std::string WritePly(const Mesh& m, Encoding e, const PlyType& coord, const PlyType& count, const PlyType& index,
                     const char* listName = "vertex_indices") {
  const size_t n = m.coordinates.size() / 3, f = m.triangles.size() / 3;
  std::string s = std::string("ply\nformat ") + kEncodingNames[int(e)] + " 1.0\ncomment made by a test\n";
  // The one-byte red between y and z means that a reader can't take the three coordinates as one
  // block; it has to use the declared offsets.
  s += "element vertex " + std::to_string(n) + "\nproperty " + coord.name + " x\nproperty " + coord.name +
       " y\nproperty uchar red\nproperty " + coord.name + " z\n";
  // quality follows a list of variable length, so its position is known only after the list's
  // count has been read.
  s += "element face " + std::to_string(f) + "\nproperty list " + count.name + " " + index.name + " " + listName +
       "\nproperty float quality\n";
  s += "element edge 1\nproperty int vertex1\nproperty list uchar int more\nend_header\n";
  // In ASCII the space after the last value becomes the line end. Binary records have no separator
  // and stay as they are.
  auto endRecord = [&] {
    if (e == Encoding::ASCII) s.back() = '\n';
  };
  for (size_t i = 0; i < n; ++i) {
    coord.write(s, m.coordinates[3 * i], e);
    coord.write(s, m.coordinates[3 * i + 1], e);
    // 200 fits uchar but not a signed char.
    PlyTypes()[1].write(s, 200, e);
    coord.write(s, m.coordinates[3 * i + 2], e);
    endRecord();
  }
  for (size_t i = 0; i < f; ++i) {
    count.write(s, 3, e);
    for (int k = 0; k < 3; ++k) index.write(s, m.triangles[3 * i + k], e);
    PlyTypes()[6].write(s, 0.5, e);
    endRecord();
  }
  // The one edge record, in the order the header declares: vertex1 = 7, then a list whose count is
  // 2 and whose items are 1 and 2.
  PlyTypes()[4].write(s, 7, e);
  PlyTypes()[1].write(s, 2, e);
  PlyTypes()[4].write(s, 1, e);
  PlyTypes()[4].write(s, 2, e);
  endRecord();
  return s;
}


}  // namespace kelvo::test::meshfiles
