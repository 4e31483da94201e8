/*
 * Checks what the triangle and tetrahedron meshes derive from node positions and connectivity:
 * adjacency, edges, boundaries, measures, normals and the numbering of used nodes. Most expected
 * values are written out for tiny meshes, and larger ones are checked by counting or by brute
 * force. Bad input is followed along two paths, since constructors report through the assert
 * callback while the Create function fills an Error and returns null. AssertRecorder catches the
 * first kind and has to exist before the mesh it watches is built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelvo_core/geometry/tetrahedral_mesh.h"
#include "kelvo_core/geometry/triangular_mesh.h"
#include "kelvo_core/utils/debug.h"
#include "mesh_fixtures.h"

namespace test_meshes {

using namespace kelvo;

namespace {

// Collects assertion reports for the scope's lifetime.
struct AssertRecorder {
  std::vector<std::string> messages;
  AssertRecorder() {
    // The callback holds this, so the recorder must stay where it was built for as long as it is
    // installed.
    SetAssertCallback([this](const char*, const char* message, const char*, int) {
      messages.emplace_back(message);
      return false;
    });
  }
  // This clears the callback and does not restore an earlier one, so two recorders must not
  // overlap.
  ~AssertRecorder() { SetAssertCallback(nullptr); }
  int Count(const std::string& m) const { return static_cast<int>(std::count(messages.begin(), messages.end(), m)); }
};

// The span only refers to the vector. A temporary vector lives until the end of the full
// expression, so it suits a call that is finished with the data when it returns.
template <typename T>
Span<const T> S(const std::vector<T>& v) {
  return Span<const T>(v.data(), v.size());
}

// Coordinate x equals the node index, which keeps all nodes distinct. Node 3, for example, is (3,
// 2, 0), as 9 % 7 is 2.
std::vector<Real3> Points(int n) {
  std::vector<Real3> x;
  for (int i = 0; i < n; ++i) x.push_back({{double(i), double(i * i % 7), double(i % 3)}});
  return x;
}

}  // namespace

TEST(TriangularMesh, TwoTrianglesEdgesAdjacencyAndMeasures) {
  const std::vector<Real3> x = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{1, 1, 0}}};
  const std::vector<Int3> t = {{{0, 1, 2}}, {{2, 1, 3}}};
  TriangularMesh m(S(x), S(t));
  // One array holds both parts: five offsets (nodes + 1) into the array itself, then the element
  // lists. Node 1 has offsets 6 and 8, and entries 6 and 7 name triangles 0 and 1.
  EXPECT_EQ(m.GetNodeToElements(), (std::vector<int>{5, 6, 8, 10, 11, 0, 0, 1, 0, 1, 1}));
  EXPECT_EQ(m.GetEdges(), (std::vector<IntPair>{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}));
  // Edge (1, 2) is used by both triangles and so is missing here.
  EXPECT_EQ(m.GetBoundaryEdges(), (std::vector<IntPair>{{0, 1}, {0, 2}, {1, 3}, {2, 3}}));
  EXPECT_EQ(m.GetBoundaryNodes(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(m.GetNumFaces(), 2);
  EXPECT_EQ(m.GetNodesPerFace(), 3);
  EXPECT_DOUBLE_EQ(m.GetTotalMeasure(), 1.0);
  EXPECT_EQ(m.GetTriangleNormals()[0], (Real3{{0, 0, 1}}));
  EXPECT_EQ(m.GetTriangleNormals()[1], (Real3{{0, 0, 1}}));
  EXPECT_DOUBLE_EQ(m.GetCentroid()[0], 0.5);
  EXPECT_DOUBLE_EQ(m.GetCentroid()[1], 0.5);
  EXPECT_EQ(m.GetAabb().max[0], 1.0);
}

TEST(TriangularMesh, ClosedSurfaceHasNoBoundary) {
  const auto s = fixtures::Icosphere(2);
  TriangularMesh m(s.X(), s.T());
  EXPECT_TRUE(m.GetBoundaryEdges().empty());
  EXPECT_TRUE(m.GetBoundaryNodes().empty());
  // On a closed surface each edge belongs to two triangles, so three edges per triangle count
  // every edge twice.
  EXPECT_EQ(m.GetEdges().size(), s.t.size() * 3 / 2);
  EXPECT_NEAR(m.GetTotalMeasure(), 4.0 * M_PI, 0.3);
}

TEST(TriangularMesh, DegenerateAndNonManifoldTriangles) {
  const std::vector<Real3> x = Points(8);
  // (4, 4, 7) repeats a node; edge (0, 1) is shared by three triangles.
  const std::vector<Int3> t = {{{4, 4, 7}}, {{0, 1, 2}}, {{1, 0, 3}}, {{0, 1, 5}}};
  TriangularMesh m(S(x), S(t));
  EXPECT_EQ(m.GetElementMeasures()[0], 0.0);
  // A triangle without area gets a zero normal, since dividing by its zero length would give NaN.
  EXPECT_EQ(m.GetTriangleNormals()[0], (Real3{{0, 0, 0}}));
  auto isBoundary = [&](IntPair e) {
    return std::find(m.GetBoundaryEdges().begin(), m.GetBoundaryEdges().end(), e) != m.GetBoundaryEdges().end();
  };
  // An edge is on the boundary when it is used exactly once. Triangle (4, 4, 7) uses (4, 4) once
  // but (4, 7) twice, and (0, 1) is used three times.
  EXPECT_TRUE(isBoundary({4, 4}));
  EXPECT_FALSE(isBoundary({4, 7}));
  EXPECT_FALSE(isBoundary({0, 1}));
  // The node list of an element that repeats a node names it once.
  const auto& adj = m.GetNodeToElements();
  EXPECT_EQ(adj[5] - adj[4], 1);
  for (const Real3& n : m.GetTriangleNormals()) EXPECT_TRUE(std::isfinite(n[0]) && std::isfinite(n[1]));
}

TEST(SimplicialMesh, ActiveNodesEmptyMeshAndCopies) {
  const std::vector<Real3> x = Points(10);
  const std::vector<Int3> t = {{{9, 2, 5}}};
  TriangularMesh m(S(x), S(t));
  EXPECT_EQ(m.GetActiveNodes(), (std::vector<int>{2, 5, 9}));
  // Active nodes are numbered by ascending index, so 2, 5, 9 become 0, 1, 2 and the triangle (9,
  // 2, 5) reads (2, 0, 1).
  EXPECT_EQ(m.GetConnectivityActiveNodes(), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(m.GetNodeToActiveNode().at(9), 2);
  EXPECT_EQ(m.GetEdgesActiveNodes(), (std::vector<IntPair>{{0, 1}, {0, 2}, {1, 2}}));
  EXPECT_EQ(m.GetAabb().max[0], 9.0);  // inactive nodes count for the box
  const TriangularMesh copy(m);
  EXPECT_EQ(copy.GetNodeToActiveNode(), m.GetNodeToActiveNode());
  EXPECT_EQ(copy.GetEdges(), m.GetEdges());

  // With parentheses in place of the braces this line would declare a function.
  TriangularMesh empty{Span<const Real3>(), Span<const Int3>()};
  // With no nodes there is still one offset, and it points just past itself.
  EXPECT_EQ(empty.GetNodeToElements(), std::vector<int>{1});
  EXPECT_EQ(empty.GetAabb(), Aabb());
  EXPECT_EQ(empty.GetCentroid(), (Real3{{0, 0, 0}}));
  EXPECT_EQ(empty.GetNumFaces(), 0);
}

TEST(SimplicialMesh, OutOfRangeConnectivityIsRefused) {
  const std::vector<Real3> x = Points(3);
  const std::vector<Int3> t = {{{0, 1, 3}}};
  {
    AssertRecorder rec;
    TriangularMesh m(S(x), S(t));
    // The constructor reports a single assertion for node 3 of a three-node mesh and leaves a mesh
    // without faces, not a partly built one.
    EXPECT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(m.GetNumFaces(), 0);
    EXPECT_TRUE(m.GetEdges().empty());
  }
  Error error;
  EXPECT_EQ(CreateTriangularMesh(S(x), S(t), error), nullptr);
  EXPECT_STREQ(error.message, "Mesh connectivity refers to a node index that is out of range.");
  std::vector<Real3> bad = Points(3);
  bad[1][2] = NAN;
  // A new Error is used so that the message of the previous call cannot be mistaken for this one.
  Error error2;
  EXPECT_EQ(CreateTriangularMesh(S(bad), S(std::vector<Int3>{{{0, 1, 2}}}), error2), nullptr);
  EXPECT_STREQ(error2.message, "Mesh coordinates must be finite.");
  Error ok;
  EXPECT_NE(CreateTriangularMesh(S(x), S(std::vector<Int3>{{{0, 1, 2}}}), ok), nullptr);
  EXPECT_TRUE(ok.IsOK());
}

// A unit-corner tetrahedron, given right side out and inverted.
TEST(TetrahedralMesh, SingleTetrahedronAndReorientation) {
  const std::vector<Real3> x = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}};
  // Exchanging the first two nodes turns the volume negative. The mesh must put the order right
  // without a report, so both inputs end in the same connectivity and the same outward faces.
  for (const Int4 tet : {Int4{{0, 1, 2, 3}}, Int4{{1, 0, 2, 3}}}) {
    AssertRecorder rec;
    TetrahedralMesh m(S(x), S(std::vector<Int4>{tet}));
    EXPECT_TRUE(rec.messages.empty());
    EXPECT_EQ(m.GetConnectivity(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_DOUBLE_EQ(m.GetElementMeasures()[0], 1.0 / 6.0);
    EXPECT_EQ(m.GetNumFaces(), 4);
    EXPECT_EQ(m.GetNumCells(), 1);
    // A set leaves the order of the faces open, but the node order within each face must match
    // exactly because it decides the direction of the normal.
    std::set<std::pair<std::vector<int>, std::pair<int, int>>> faces;
    for (size_t f = 0; f < m.GetBoundaryFaces().size(); ++f) {
      const Int3& c = m.GetBoundaryFacesConnectivity()[f];
      faces.insert({{c[0], c[1], c[2]}, {m.GetBoundaryFaces()[f].element, m.GetBoundaryFaces()[f].localFace}});
    }
    const std::set<std::pair<std::vector<int>, std::pair<int, int>>> expected = {
        {{0, 2, 1}, {0, 0}}, {{0, 1, 3}, {0, 1}}, {{0, 3, 2}, {0, 2}}, {{1, 2, 3}, {0, 3}}};
    EXPECT_EQ(faces, expected);
    EXPECT_EQ(m.GetEdges().size(), 6u);
    EXPECT_EQ(m.GetBoundaryEdges().size(), 6u);
    EXPECT_EQ(m.GetBoundaryNodes(), (std::vector<int>{0, 1, 2, 3}));
    // Five offsets are followed by three neighbours for each of the four nodes, which gives the
    // last offset 5 + 12 = 17.
    EXPECT_EQ(m.GetNodeToNodes(), (std::vector<int>{5, 8, 11, 14, 17, 1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2}));
    EXPECT_EQ(m.GetBoundaryMesh()->GetNumFaces(), 4);
  }
}

TEST(TetrahedralMesh, BoundaryOfABlockOfTetrahedra) {
  // A 3 x 3 x 3 block of cubes, each split into six tetrahedra (all positive), plus one unused
  // interior node: the boundary is the block's closed surface and its inner nodes are absent.
  const int n = 3;
  std::vector<Real3> x;
  // Neighbouring cubes share nodes through this numbering; (1, 1, 1) is (1 * 4 + 1) * 4 + 1 = 21.
  auto id = [&](int i, int j, int k) { return (i * (n + 1) + j) * (n + 1) + k; };
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j)
      for (int k = 0; k <= n; ++k) x.push_back({{double(i), double(j), double(k)}});
  std::vector<Int4> tets;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) {
        const int v[8] = {id(i, j, k),         id(i + 1, j, k),     id(i, j + 1, k),     id(i + 1, j + 1, k),
                          id(i, j, k + 1),     id(i + 1, j, k + 1), id(i, j + 1, k + 1), id(i + 1, j + 1, k + 1)};
        // All six tetrahedra contain the cube's diagonal from corner 0 to corner 7. Opposite cube
        // sides are then cut along matching diagonals, so faces between neighbouring cubes
        // coincide and cancel out; other splits could leave inner faces on the boundary.
        const int split[6][4] = {{0, 1, 3, 7}, {0, 3, 2, 7}, {0, 2, 6, 7}, {0, 6, 4, 7}, {0, 4, 5, 7}, {0, 5, 1, 7}};
        for (const auto& s : split) tets.push_back({{v[s[0]], v[s[1]], v[s[2]], v[s[3]]}});
      }
  AssertRecorder rec;
  TetrahedralMesh m(S(x), S(tets));
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_NEAR(m.GetTotalMeasure(), 27.0, 1e-12);
  // Six sides of nine squares, each cut into two triangles, make 108 faces.
  EXPECT_EQ(m.GetNumBoundaryFaces(), 6u * 9u * 2u);
  EXPECT_NEAR(m.GetCentroid()[0], 1.5, 1e-12);
  const TriangularMesh boundary = m.CreateBoundaryMesh();
  // Six sides of 16 nodes count edge nodes twice. Subtracting twelve edges of 4 removes the
  // corners completely, so 8 are added back: 96 - 48 + 8.
  EXPECT_EQ(boundary.GetNumNodes(), 6 * 16 - 12 * 4 + 8 - 0);  // 56 surface nodes of a 4^3 lattice
  EXPECT_TRUE(boundary.GetBoundaryEdges().empty());             // closed
  EXPECT_NEAR(boundary.GetTotalMeasure(), 54.0, 1e-12);
  EXPECT_EQ(std::find(m.GetBoundaryNodes().begin(), m.GetBoundaryNodes().end(), id(1, 1, 1)),
            m.GetBoundaryNodes().end());
  const auto& nbf = m.GetNodeToBoundaryFaces();
  // Equal neighbouring offsets mean an empty list, as expected for an inner node.
  EXPECT_EQ(nbf[size_t(id(1, 1, 1))], nbf[size_t(id(1, 1, 1)) + 1]);
  // Every boundary triangle faces away from the block's centre.
  for (size_t f = 0; f < boundary.GetTriangleNormals().size(); ++f) {
    const Real3 c = boundary.GetElementBarycenters()[f];
    const Real3 nrm = boundary.GetTriangleNormals()[f];
    EXPECT_GT((c[0] - 1.5) * nrm[0] + (c[1] - 1.5) * nrm[1] + (c[2] - 1.5) * nrm[2], 0.0);
  }
  // Edges agree with a brute-force set.
  std::set<IntPair> edges;
  for (const Int4& t : tets)
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b) edges.insert({std::min(t[a], t[b]), std::max(t[a], t[b])});
  // The set is sorted, so this also fixes the order in which the mesh lists its edges.
  EXPECT_EQ(m.GetEdges(), std::vector<IntPair>(edges.begin(), edges.end()));
}

TEST(TetrahedralMesh, SharedFaceFlatTetAndSuppliedBoundary) {
  const std::vector<Real3> x = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}, {{1, 1, 1}}};
  TetrahedralMesh two(S(x), S(std::vector<Int4>{{{0, 1, 2, 3}}, {{1, 2, 3, 4}}}));
  // Two tetrahedra have eight faces, but they share (1, 2, 3), which leaves seven in all and six
  // on the boundary.
  EXPECT_EQ(two.GetNumFaces(), 7);
  EXPECT_EQ(two.GetNumBoundaryFaces(), 6u);

  const std::vector<Real3> flat = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{1, 1, 0}}};
  {
    AssertRecorder rec;
    TetrahedralMesh m(S(flat), S(std::vector<Int4>{{{0, 1, 2, 3}}}));
    // All four nodes lie in one plane, so reordering them cannot make the volume positive. Each
    // face is reported once, and the mesh still keeps its four faces.
    EXPECT_EQ(rec.Count("Tet face normal points inward"), 4);
    EXPECT_EQ(m.GetNumBoundaryFaces(), 4u);
  }
  const std::vector<BoundaryFace> faces = {{0, 3}};
  const std::vector<Int3> conn = {{{1, 2, 3}}};
  TetrahedralMesh supplied(S(x), S(std::vector<Int4>{{{0, 1, 2, 3}}}), &faces, &conn);
  // A supplied boundary is taken as given and not completed, so only its single face is counted.
  EXPECT_EQ(supplied.GetNumFaces(), 1);
  EXPECT_EQ(supplied.GetBoundaryFacesConnectivity(), conn);
  {
    AssertRecorder rec;
    TetrahedralMesh one(S(x), S(std::vector<Int4>{{{0, 1, 2, 3}}}), &faces, nullptr);
    EXPECT_FALSE(rec.messages.empty());
    // Faces without their connectivity are reported, and the boundary is worked out from the
    // tetrahedron as usual.
    EXPECT_EQ(one.GetNumBoundaryFaces(), 4u);
  }
  TetrahedralMesh none(S(x), Span<const Int4>());
  EXPECT_EQ(none.GetNumCells(), 0);
  EXPECT_EQ(none.GetNumFaces(), 0);
  EXPECT_EQ(none.GetCentroid(), (Real3{{0, 0, 0}}));
  // This boundary mesh keeps all five nodes although no face uses them, unlike CreateBoundaryMesh,
  // which renumbers and drops unused nodes.
  EXPECT_EQ(none.GetBoundaryMesh()->GetNumNodes(), 5);
}

TEST(TetrahedralMesh, CreateBoundaryMeshRenumbersInFirstAppearanceOrder) {
  // Nodes 5..8 only; supplied faces (5, 7, 6) and (5, 6, 8).
  std::vector<Real3> x = Points(9);
  x[5] = {{0, 0, 0}};
  x[6] = {{1, 0, 0}};
  x[7] = {{0, 1, 0}};
  x[8] = {{0, 0, 1}};
  const std::vector<BoundaryFace> faces = {{0, 0}, {0, 1}};
  const std::vector<Int3> conn = {{{5, 7, 6}}, {{5, 6, 8}}};
  TetrahedralMesh m(S(x), S(std::vector<Int4>{{{5, 6, 7, 8}}}), &faces, &conn);
  const TriangularMesh b = m.CreateBoundaryMesh();
  EXPECT_EQ(b.GetCoordinates(), (std::vector<Real3>{x[5], x[7], x[6], x[8]}));
  // Reading the faces in order numbers 5, 7, 6, 8 as 0, 1, 2, 3, so the second face (5, 6, 8)
  // becomes (0, 2, 3).
  EXPECT_EQ(b.GetConnectivity(), (std::vector<int>{0, 1, 2, 0, 2, 3}));
}

}  // namespace test_meshes
