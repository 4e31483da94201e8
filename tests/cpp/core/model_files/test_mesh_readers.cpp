// The OBJ, STL, PLY and OFF readers: files of every format that describe one object read into the same mesh;
// the meshes are closed and wound outward; bad and hostile input gives errors, never a crash or an allocation
// larger than the input justifies.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <sstream>

#include "kelvo_core/model/model_utils_meshio.h"
#include "../heap_accounting.h"
#include "mesh_file_writers.h"
#include "model_file_test_utils.h"

namespace test_mesh_readers {

namespace {

using namespace kelvo;
using kelvo::test::LogRecorder;
using namespace kelvo::test::meshfiles;

// The span only points into the string, which must outlive it. The length comes from size(), so
// zero bytes in binary files are kept.
Span<const char> Bytes(const std::string& s) { return Span<const char>(s.data(), s.size()); }

using BytesReader = ModelData (*)(Span<const char>, Error&);
using PathReader = ModelData (*)(std::string_view, Error&);

// Every directed edge appears once and its reverse once (closed, consistently wound), and the enclosed volume is
// positive (normals point outward).
void ExpectClosedAndOutward(const MeshData& mesh) {
  // Counts how often each directed edge occurs over all the triangles.
  std::map<std::pair<int32_t, int32_t>, int> edges;
  double volume = 0;
  const auto& c = mesh.coordinates;
  for (size_t i = 0; i + 2 < mesh.connectivity.size(); i += 3) {
    const int32_t t[3] = {mesh.connectivity[i], mesh.connectivity[i + 1], mesh.connectivity[i + 2]};
    // The modulo closes the loop: triangle 0 1 2 gives the edges 0-1, 1-2 and 2-0.
    for (int k = 0; k < 3; ++k) ++edges[{t[k], t[(k + 1) % 3]}];
    const double* a = &c[3 * size_t(t[0])];
    const double* b = &c[3 * size_t(t[1])];
    const double* d = &c[3 * size_t(t[2])];
    // Signed volume of the tetrahedron between the origin and the triangle, a · (b × d) / 6. Over
    // a closed mesh the parts outside cancel, wherever the origin lies, and inward winding turns
    // the sum negative. The cube from -1.25 to 0.5 gives 1.75 cubed, about 5.36.
    volume += (a[0] * (b[1] * d[2] - b[2] * d[1]) - a[1] * (b[0] * d[2] - b[2] * d[0]) +
               a[2] * (b[0] * d[1] - b[1] * d[0])) / 6.0;
  }
  for (const auto& [edge, n] : edges) {
    // A count of 2 means that two triangles run along the edge in the same direction, so one of
    // them is wound the wrong way round. A missing reverse edge means a hole.
    EXPECT_EQ(n, 1) << "edge " << edge.first << "-" << edge.second;
    EXPECT_EQ(edges.count({edge.second, edge.first}), 1u) << "open edge " << edge.first << "-" << edge.second;
  }
  EXPECT_GT(volume, 0.0);
}

class MeshReaders : public kelvo::test::ScratchFolderTest {};

// ---- One object, every format -------------------------------------------------------------------------------------

TEST_F(MeshReaders, EveryFormatReadsTheSameMeshFromBytesAndFromAFile) {
  const Mesh cube = Cube(-1.25, 0.5);  // exact in float32 too
  const ModelData expected = Expected(cube);
  struct Case {
    std::string name;
    std::string bytes;
    BytesReader fromBytes;
    PathReader fromFile;
  };
  // The binary STL has a header that starts with "solid", the word that opens an ASCII file, so
  // the reader can't tell the two apart by that word alone. The \r\n variant checks that the
  // carriage return doesn't end up in the numbers or the keywords.
  std::vector<Case> cases = {
      {"cube.obj", WriteObj(cube), model::LoadObjFromBytes, model::LoadObjFromFile},
      {"cube.off", WriteOff(cube, true), model::LoadOffFromBytes, model::LoadOffFromFile},
      {"bare.off", WriteOff(cube, false), model::LoadOffFromBytes, model::LoadOffFromFile},
      {"ascii.stl", WriteStlAscii(cube, "\n"), model::LoadStlFromBytes, model::LoadStlFromFile},
      {"crlf.stl", WriteStlAscii(cube, "\r\n"), model::LoadStlFromBytes, model::LoadStlFromFile},
      {"binary.stl", WriteStlBinary(cube, "solid but binary"), model::LoadStlFromBytes, model::LoadStlFromFile},
  };
  for (int e = 0; e < 3; ++e) {
    cases.push_back({std::string("cube_") + kEncodingNames[e] + ".ply",
                     WritePly(cube, Encoding(e), PlyTypes()[7], PlyTypes()[1], PlyTypes()[4]),
                     model::LoadPlyFromBytes, model::LoadPlyFromFile});
  }
  for (const Case& c : cases) {
    Error error;
    const ModelData fromBytes = c.fromBytes(Bytes(c.bytes), error);
    EXPECT_TRUE(error.IsOK()) << c.name << ": " << error.message;
    // Compares the whole model, so node order and triangle order count as well. This works for STL
    // because Cube already numbers its nodes in the order welding does.
    EXPECT_EQ(fromBytes, expected) << c.name;
    kelvo::test::WriteBytes(PathOf(c.name), c.bytes);
    // The same Error goes into the second read. Had the first one failed, the held failure would
    // stop this one too, so both checks would report it.
    EXPECT_EQ(c.fromFile(PathOf(c.name), error), expected) << c.name;
    EXPECT_TRUE(error.IsOK()) << c.name << ": " << error.message;
    ExpectClosedAndOutward(*fromBytes.mesh);
  }
}

TEST(PlyReader, EveryEncodingAndScalarTypeGivesTheSameMesh) {
  // The coordinates 0 and 2 and the node numbers up to 7 fit even the one-byte types.
  const Mesh cube = Cube(0, 2);  // representable in every scalar type
  const ModelData expected = Expected(cube);
  const auto& types = PlyTypes();
  for (int e = 0; e < 3; ++e) {
    for (const PlyType& coord : types) {
      for (size_t i = 0; i < types.size(); ++i) {
        // Counts and indices must be integers. The float types are used for coordinates only,
        // which leaves 3 encodings * 8 coordinate types * 6 index types = 144 files.
        if (types[i].isFloat) continue;
        const PlyType& index = types[i];
        // Takes the next integer type, wrapping from position 5 to 0, so count and index never
        // share a type and a reader that mixes up their widths fails.
        const PlyType& count = types[(i + 1) % 6];  // every integer type as a list count too
        Error error;
        // Both names in use for the face list are covered: odd positions write vertex_index, even
        // ones vertex_indices.
        const std::string bytes = WritePly(cube, Encoding(e), coord, count, index, i % 2 ? "vertex_index" : "vertex_indices");
        EXPECT_EQ(model::LoadPlyFromBytes(Bytes(bytes), error), expected)
            << kEncodingNames[e] << " " << coord.name << " " << count.name << " " << index.name;
        EXPECT_TRUE(error.IsOK()) << error.message;
      }
    }
  }
}

TEST_F(MeshReaders, PolygonsAreFannedAndOnlyStlAndPlyWeld) {
  // One Error runs through the reads that follow. A failure would stay in it, so the check after
  // the welding case covers the earlier reads as well.
  Error error;
  // A quad and a pentagon: (f0, f1, f2), (f0, f2, f3), ...
  const std::string ply =
      "ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
      "0 0 0\n1 0 0\n1 1 0\n0 1 0\n0.5 2 0\n4 0 1 2 3\n5 0 1 2 4 3\n";
  // The pentagon lists node 4 before node 3, so the fan must follow the order of the face and not
  // the node numbers: 0 1 2, then 0 2 4, then 0 4 3.
  EXPECT_EQ(model::LoadPlyFromBytes(Bytes(ply), error).mesh->connectivity,
            (DynamicArray<int32_t>{0, 1, 2, 0, 2, 3, 0, 1, 2, 0, 2, 4, 0, 4, 3}));
  const std::string obj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 9 9 9\nf 1 2 3 4\n";
  const ModelData fromObj = model::LoadObjFromBytes(Bytes(obj), error);
  // tinyobjloader splits the quad its own way; both halves keep the quad's winding (+z).
  const auto& objTriangles = fromObj.mesh->connectivity;
  ASSERT_EQ(objTriangles.size(), 6u);
  for (size_t t = 0; t < 6; t += 3) {
    const double* a = &fromObj.mesh->coordinates[3 * size_t(objTriangles[t])];
    const double* b = &fromObj.mesh->coordinates[3 * size_t(objTriangles[t + 1])];
    const double* c = &fromObj.mesh->coordinates[3 * size_t(objTriangles[t + 2])];
    // The z part of (b - a) × (c - a), positive when the triangle runs counter-clockwise seen from
    // +z, as the quad does.
    EXPECT_GT((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]), 0.0);
  }
  EXPECT_EQ(fromObj.mesh->coordinates.size(), 15u);  // an unused vertex stays a node
  // Vertices 2 and 3 are the same point and the second face names node 0 twice. OFF data must come
  // back as written: four nodes, hence 12 numbers, and the collapsed triangle 0 0 1 kept.
  const std::string off = "OFF\n4 2 0\n0 0 0\n1 0 0\n1 1 0\n1 1 0\n4 0 1 2 3\n3 0 0 1\n";
  const ModelData fromOff = model::LoadOffFromBytes(Bytes(off), error);
  EXPECT_EQ(fromOff.mesh->connectivity, (DynamicArray<int32_t>{0, 1, 2, 0, 2, 3, 0, 0, 1}));  // no welding
  EXPECT_EQ(fromOff.mesh->coordinates.size(), 12u);
  // Welding: -0.0 meets 0.0, the first occurrence fixes the node, a collapsed facet is dropped, and nodes one
  // bit apart stay apart.
  const double next = std::nextafter(1.0, 2.0);
  // Four facets with no shared corners. The first creates nodes 0, 1 and 2. The second reuses 0,
  // through -0.0, and 1, and adds node 3 at (0, 0, 1). The third is 3 3 1 and is dropped. The
  // fourth adds node 4 for the shifted point and reuses 2 and 3, which gives 4 2 3.
  Mesh soup{{0, 0, 0, 1, 0, 0, 0, 1, 0, /**/ -0.0, 0, 0, 1, 0, 0, 0, 0, 1, /**/ 0, 0, 1, 0, 0, 1, 1, 0, 0,
             /**/ next, 0, 0, 0, 1, 0, 0, 0, 1},
            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
  const std::string stl = WriteStlAscii(soup, "\n");
  const ModelData welded = model::LoadStlFromBytes(Bytes(stl), error);
  EXPECT_EQ(welded.mesh->coordinates, (DynamicArray<double>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, next, 0, 0}));
  EXPECT_EQ(welded.mesh->connectivity, (DynamicArray<int32_t>{0, 1, 2, 0, 1, 3, 4, 2, 3}));
  EXPECT_TRUE(error.IsOK()) << error.message;
  // A file whose every facet collapses gives nodes and no triangles, without an error.
  Mesh collapsed{{0, 0, 0, 0, 0, 0, 1, 1, 1}, {0, 1, 2}};
  const std::string degenerate = WriteStlBinary(collapsed, "x");
  const ModelData flat = model::LoadStlFromBytes(Bytes(degenerate), error);
  EXPECT_TRUE(error.IsOK());
  EXPECT_EQ(flat.mesh->coordinates.size(), 6u);
  EXPECT_TRUE(flat.mesh->connectivity.empty());
}

// NaN coordinates are read as they are (validation of a checked load refuses them); welding them breaks nothing.
TEST_F(MeshReaders, NanCoordinatesAreCarriedThrough) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two facets, each with a corner at NaN. NaN doesn't equal itself, so comparing whole models
  // would fail even for a correct read; the test looks at the first coordinate instead. Whether
  // the two NaN corners become one node is left open.
  Mesh m{{nan, 0, 0, 1, 0, 0, 0, 1, 0, nan, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 3, 4, 5}};
  Error error;
  // Binary, because the ASCII STL reader refuses the word nan as a malformed vertex.
  const std::string stl = WriteStlBinary(m, "nan");
  const ModelData fromStl = model::LoadStlFromBytes(Bytes(stl), error);
  ASSERT_TRUE(error.IsOK());
  EXPECT_TRUE(std::isnan(fromStl.mesh->coordinates[0]));
  const std::string ply = WritePly(m, Encoding::LITTLE, PlyTypes()[7], PlyTypes()[1], PlyTypes()[4]);
  const ModelData fromPly = model::LoadPlyFromBytes(Bytes(ply), error);
  ASSERT_TRUE(error.IsOK());
  EXPECT_TRUE(std::isnan(fromPly.mesh->coordinates[0]));
}

// ---- Bad input ----------------------------------------------------------------------------------------------------

struct BadCase {
  const char* what;
  BytesReader reader;
  std::string bytes;
  const char* message;
};

// The counts are text, so that a header can also declare what no array could have, such as -3 or
// 18446744073709551615. In the binary formats one vertex of this header takes 12 bytes.
std::string PlyHeader(const char* format, const std::string& vertexCount, const std::string& faceCount) {
  return std::string("ply\nformat ") + format + " 1.0\nelement vertex " + vertexCount +
         "\nproperty float x\nproperty float y\nproperty float z\nelement face " + faceCount +
         "\nproperty list uchar int vertex_indices\nend_header\n";
}

// The declared count and the number of 50-byte records are separate, so the two can disagree. The
// data is 84 + 50 * records bytes long.
std::string BinaryStlWithCount(uint32_t count, size_t records) {
  std::string s(80, 'x');
  Append<uint32_t>(s, count);
  s.append(records * 50, '\0');
  return s;
}

TEST_F(MeshReaders, BadInputGivesTheFormatsError) {
  // The PLY parser's failures all share this message; its specific reason goes to the log.
  // Problems found in a file that did parse, such as a face with two vertices, have messages of
  // their own.
  const char* kPly = "Failed to parse PLY data.";
  const std::string triangle = "0 0 0\n1 0 0\n0 1 0\n";
  // Several rows miss by the smallest step. The appended byte makes the STL 135 bytes instead of
  // 134, and the truncated PLY has 35 of the 36 bytes its three vertices need. In the row with the
  // huge face count the vertices use up all 36 bytes and leave nothing for the faces. The face
  // index 3 is one past the last of three nodes, and the OBJ index -7 counts back from the end to
  // before the first vertex.
  const std::vector<BadCase> cases = {
      // STL
      {"empty stl", model::LoadStlFromBytes, "", "Data does not appear to be a valid STL file."},
      {"binary, no triangles", model::LoadStlFromBytes, BinaryStlWithCount(0, 0), "STL mesh contains no triangles."},
      {"binary, count larger than the file", model::LoadStlFromBytes, BinaryStlWithCount(0xFFFFFFFFu, 1),
       "Data does not appear to be a valid STL file."},
      {"binary with a byte appended", model::LoadStlFromBytes, BinaryStlWithCount(1, 1) + "!",
       "Data does not appear to be a valid STL file."},
      {"solid and a letter", model::LoadStlFromBytes, "solidcube\n", "Data does not appear to be a valid STL file."},
      {"form feed before solid", model::LoadStlFromBytes, "\fsolid x\n", "Data does not appear to be a valid STL file."},
      {"solid alone", model::LoadStlFromBytes, "solid", "STL mesh contains no vertices."},
      {"upper-case vertex lines", model::LoadStlFromBytes, "solid\nVERTEX 0 0 0\nVertex 1 1 1\n",
       "STL mesh contains no vertices."},
      {"two numbers", model::LoadStlFromBytes, "solid\nvertex 0 0\n0\n", "Malformed vertex in ASCII STL."},
      {"nan text", model::LoadStlFromBytes, "solid\nvertex nan 0 0\n", "Malformed vertex in ASCII STL."},
      {"four vertices", model::LoadStlFromBytes, "solid\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nvertex 0 0 1\n",
       "ASCII STL vertex count is not a multiple of 3 (triangles)."},
      // OBJ
      {"empty obj", model::LoadObjFromBytes, "", "OBJ mesh contains no vertices."},
      {"no faces", model::LoadObjFromBytes, "v 0 0 0\nv 1 0 0\n", "OBJ mesh contains no faces."},
      {"index past the end", model::LoadObjFromBytes, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n",
       "OBJ face references an out-of-range vertex index."},
      {"relative index before the start", model::LoadObjFromBytes, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -7 1 2\n",
       "OBJ face references an out-of-range vertex index."},
      // OFF
      {"empty off", model::LoadOffFromBytes, "", "OFF data is empty."},
      {"comments only", model::LoadOffFromBytes, "# one\n\t  # two\n", "OFF data is empty."},
      {"a variant", model::LoadOffFromBytes, "COFF\n3 1 0\n", "Unsupported OFF variant (only plain OFF is supported)."},
      {"lower-case keyword", model::LoadOffFromBytes, "off\n3 1 0\n",
       "Unsupported OFF variant (only plain OFF is supported)."},
      {"a real count", model::LoadOffFromBytes, "8.0 6 0\n", "Unsupported OFF variant (only plain OFF is supported)."},
      {"short header", model::LoadOffFromBytes, "OFF\n3 1\n", "OFF header is malformed."},
      {"no faces", model::LoadOffFromBytes, "OFF\n3 0 0\n" + triangle, "OFF mesh has no vertices or no faces."},
      {"vertex count larger than the file", model::LoadOffFromBytes, "OFF\n2000000000 1 0\n" + triangle,
       "OFF vertex data is malformed."},
      {"comment after numbers", model::LoadOffFromBytes, "OFF\n3 1 0\n0 0 # oops\n0\n1 0 0\n0 1 0\n3 0 1 2\n",
       "OFF vertex data is malformed."},
      {"face size larger than the file", model::LoadOffFromBytes, "OFF\n3 1 0\n" + triangle + "2000000000 0 1 2\n",
       "OFF face index is malformed."},
      {"two-vertex face", model::LoadOffFromBytes, "OFF\n3 1 0\n" + triangle + "2 0 1\n",
       "OFF face has fewer than 3 vertices."},
      {"face count word", model::LoadOffFromBytes, "OFF\n3 1 0\n" + triangle + "x 0 1\n", "OFF face data is malformed."},
      {"bad index", model::LoadOffFromBytes, "OFF\n3 1 0\n" + triangle + "3 0 1 z\n", "OFF face index is malformed."},
      {"index out of range", model::LoadOffFromBytes, "OFF\n3 1 0\n" + triangle + "3 0 1 3\n",
       "OFF face references an out-of-range vertex index."},
      {"negative index", model::LoadOffFromBytes, "OFF\n3 1 0\n" + triangle + "3 0 -1 2\n",
       "OFF face references an out-of-range vertex index."},
      // PLY
      {"wrong magic", model::LoadPlyFromBytes, "plx\n" + PlyHeader("ascii", "3", "1").substr(4), kPly},
      {"no header end", model::LoadPlyFromBytes, PlyHeader("ascii", "3", "1").substr(0, 60), kPly},
      {"vertex count larger than the file", model::LoadPlyFromBytes,
       PlyHeader("binary_little_endian", "4000000000", "1") + std::string(48, '\0'), kPly},
      {"face count larger than the file", model::LoadPlyFromBytes,
       PlyHeader("binary_big_endian", "3", "18446744073709551615") + std::string(36, '\0'), kPly},
      {"list longer than the file", model::LoadPlyFromBytes,
       PlyHeader("ascii", "3", "1") + triangle + "255 0 1 2\n", kPly},
      {"truncated binary", model::LoadPlyFromBytes, PlyHeader("binary_little_endian", "3", "1") + std::string(35, '\0'),
       kPly},
      {"negative count", model::LoadPlyFromBytes, PlyHeader("ascii", "-3", "1"), kPly},
      {"no face element", model::LoadPlyFromBytes,
       "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nend_header\n" +
           triangle,
       kPly},
      {"unknown type", model::LoadPlyFromBytes, "ply\nformat ascii 1.0\nelement vertex 1\nproperty half x\nend_header\n",
       kPly},
      {"no vertices", model::LoadPlyFromBytes, PlyHeader("ascii", "0", "1") + "3 0 1 2\n",
       "PLY mesh contains no vertices."},
      {"no faces", model::LoadPlyFromBytes, PlyHeader("ascii", "3", "0") + triangle, "PLY mesh contains no faces."},
      {"two-vertex face", model::LoadPlyFromBytes, PlyHeader("ascii", "3", "1") + triangle + "2 0 1\n",
       "PLY face has fewer than 3 vertices."},
      {"index out of range", model::LoadPlyFromBytes, PlyHeader("ascii", "3", "1") + triangle + "3 0 1 3\n",
       "PLY face references an out-of-range vertex index."},
      {"negative index", model::LoadPlyFromBytes, PlyHeader("ascii", "3", "1") + triangle + "3 0 -1 2\n",
       "PLY face references an out-of-range vertex index."},
  };
  for (const BadCase& c : cases) {
    // Takes the log lines the failing readers write. It is created before the heap is measured, so
    // setting it up doesn't count against the reader.
    LogRecorder quiet;
    Error error;
    // Both calls must come right before the read, so that the peak starts from this baseline. The
    // limit is 64 bytes per input byte plus 64 KiB. The 134-byte STL that declares 4294967295
    // facets may use 74112 bytes, while a buffer sized from its count would need over 200 GB.
    const long long before = kelvo::test::HeapCurrentBytes();
    kelvo::test::ResetHeapPeak();
    const ModelData data = c.reader(Bytes(c.bytes), error);
    // The heap never grows much beyond the input: counts from the input never size an allocation by themselves.
    EXPECT_LE(kelvo::test::HeapPeakBytes() - before, 64 * (long long)c.bytes.size() + 65536) << c.what;
    EXPECT_STREQ(error.message, c.message) << c.what;
    // A failed reader returns an empty model, never the part it had read so far.
    EXPECT_EQ(data, ModelData{}) << c.what;
  }
}

TEST_F(MeshReaders, PlyFailuresAreLoggedWithTheParsersReason) {
  LogRecorder log;
  Error error;
  // The header is complete and well formed, so the only thing to complain about is that no face
  // element is declared.
  const std::string noFace =
      "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
  model::LoadPlyFromBytes(Bytes(noFace), error);
  // Must hold before lines[0] is read, so it is an assertion that ends the test.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].channel, LogChannel::WARNING);
  EXPECT_EQ(log.lines[0].text, "Failed to parse PLY data: PLY file has no 'face' element\n\n");
  // With the channel off the second read must add no line, yet still report the failure through
  // its Error: logging and error reporting are independent.
  EnableLogChannel(LogChannel::WARNING, false);
  Error quiet;
  model::LoadPlyFromBytes(Bytes(noFace), quiet);
  // The switch isn't tied to this test, so leaving it off would silence warnings for the tests
  // that run afterwards.
  EnableLogChannel(LogChannel::WARNING, true);
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_STREQ(quiet.message, "Failed to parse PLY data.");
}

TEST_F(MeshReaders, PathReadersReportMissingFilesAndFolders) {
  struct Case {
    PathReader reader;
    const char* missing;
    const char* folder;
  };
  const Case cases[] = {
      {model::LoadStlFromFile, "File not found", "Failed to open file for reading"},
      {model::LoadOffFromFile, "File not found", "Failed to open file for reading"},
      {model::LoadPlyFromFile, "File not found", "Failed to open file for reading"},
      {model::LoadObjFromFile, "File not found", "Failed to open file for reading"},
  };
  for (const Case& c : cases) {
    LogRecorder quiet;
    Error missing, folderError;
    c.reader(PathOf("missing.mesh"), missing);
    EXPECT_STREQ(missing.message, c.missing);
    if (!c.folder) continue;
    // folder is the fixture's scratch folder, which exists. The message must therefore say that it
    // can't be opened, not that it wasn't found.
    c.reader(folder.string(), folderError);
    EXPECT_STREQ(folderError.message, c.folder);
  }
  // A recorded failure stops a reader before it reads anything.
  Error earlier;
  // The path names no file either, so a reader that went on would run into "File not found". The
  // empty model and the unchanged message show that it stopped first.
  earlier.Set("earlier", "here", 1);
  EXPECT_EQ(model::LoadStlFromFile(PathOf("missing.stl"), earlier), ModelData{});
  EXPECT_STREQ(earlier.message, "earlier");
}

// Every prefix and random mutations of valid files of each format are read or refused, never crash.
TEST_F(MeshReaders, TruncatedAndMutatedFilesNeverCrash) {
  const Mesh cube = Cube(-1.25, 0.5);
  // The PLY rows vary the encoding and the widths of coordinates, counts and indices. The last one
  // stores coordinates as int16, which cuts -1.25 to -1 and 0.5 to 0; that is fine here, because
  // only the structure is checked and not the shape.
  const std::vector<std::pair<BytesReader, std::string>> inputs = {
      {model::LoadObjFromBytes, WriteObj(cube)},
      {model::LoadOffFromBytes, WriteOff(cube, true)},
      {model::LoadStlFromBytes, WriteStlAscii(cube, "\n")},
      {model::LoadStlFromBytes, WriteStlBinary(cube, "cube")},
      {model::LoadPlyFromBytes, WritePly(cube, Encoding::ASCII, PlyTypes()[6], PlyTypes()[1], PlyTypes()[4])},
      {model::LoadPlyFromBytes, WritePly(cube, Encoding::LITTLE, PlyTypes()[7], PlyTypes()[3], PlyTypes()[5])},
      {model::LoadPlyFromBytes, WritePly(cube, Encoding::BIG, PlyTypes()[2], PlyTypes()[5], PlyTypes()[0])},
  };
  LogRecorder quiet;
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937 random(11);
  for (const auto& [reader, bytes] : inputs) {
    // Goes from no bytes up to one short of the whole file. A prefix may still be valid, such as
    // an OBJ cut after a complete face line, so success is allowed here.
    for (size_t n = 0; n < bytes.size(); ++n) {
      Error error;
      const ModelData data = reader(Span<const char>(bytes.data(), n), error);
      if (!error.IsOK()) continue;
      // Whatever a reader accepts must be usable: each index has to name an existing node. The
      // cast turns a negative index into a huge number, so this single comparison refuses both
      // ends of the range.
      for (int32_t i : data.mesh->connectivity) ASSERT_LT(size_t(i), data.mesh->coordinates.size() / 3);
    }
    for (int trial = 0; trial < 500; ++trial) {
      std::string mutated = bytes;
      // Up to three bytes change, fewer when a position comes up twice or the new value equals the
      // old one. With 500 trials for each of the 7 inputs that makes 3500 files.
      for (int k = 0; k < 3; ++k) mutated[random() % mutated.size()] = static_cast<char>(random());
      Error error;
      const ModelData data = reader(Bytes(mutated), error);
      if (!error.IsOK()) continue;
      for (int32_t i : data.mesh->connectivity) ASSERT_LT(size_t(i), data.mesh->coordinates.size() / 3);
    }
  }
}

// Meshes that Debian packages ship, when one is installed here.
TEST_F(MeshReaders, InstalledSampleMeshesLoad) {
  // These paths depend on the machine, so the test takes whichever files are there. They are real
  // meshes, larger and less regular than the cube used above.
  const std::pair<const char*, PathReader> candidates[] = {
      {"/usr/share/doc/libtinyobjloader-dev/examples/viewer/cornell_box.obj", model::LoadObjFromFile},
      {"/usr/share/doc/libcgal-dev/examples/Polygon_mesh_processing/data/elephant.off", model::LoadOffFromFile},
      {"/usr/share/openscad/examples/Basics/logo.stl", model::LoadStlFromFile},
      {"/usr/share/meshlab/sample/bunny.ply", model::LoadPlyFromFile},
  };
  int found = 0;
  for (const auto& [path, reader] : candidates) {
    if (!std::filesystem::exists(path)) continue;
    ++found;
    Error error;
    const ModelData data = reader(path, error);
    // Ends the test at the first file that fails, because the next line reads the mesh, which a
    // failed read doesn't provide.
    ASSERT_TRUE(error.IsOK()) << path << ": " << error.message;
    EXPECT_FALSE(data.mesh->connectivity.empty()) << path;
  }
  // With none of the files present nothing was checked, so the test reports itself as skipped and
  // not as passed.
  if (found == 0) GTEST_SKIP() << "no Debian package installed here ships a sample mesh";
}

}  // namespace

}  // namespace test_mesh_readers
