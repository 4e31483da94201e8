// Shape data as the engine builds it from records: colliders and their poses, distance fields of
// closed meshes, surfaces, and what a model shape keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kelvo_core/records/data_records.h"
#include "api/shape_builder.h"

namespace test_shape_builder {

namespace {

using kelvo::engine::ShapeData;
using kelvo::engine::ShapeKind;

// Four nodes as x, y, z triples: the origin, then one node at distance 1 along each axis.
const std::vector<double> kTet = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
// The last triangle, 1 2 3, is the slanted face x + y + z = 1 that the distance test measures
// against.
const std::vector<int> kTetSurface = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};  // closed, outward

// The spans are built from the vectors' pointers, so both vectors must outlive the returned view.
// The callers here pass named vectors for that reason.
kelvo::MeshDataView View(int nodesPerElement, const std::vector<double>& coordinates, const std::vector<int>& indices) {
  kelvo::MeshDataView mesh;
  mesh.nodesPerElement = nodesPerElement;
  mesh.coordinates = kelvo::PySpan<const double>(coordinates.data(), coordinates.size());
  mesh.connectivity = kelvo::PySpan<const int32_t>(indices.data(), indices.size());
  return mesh;
}

TEST(ShapeBuilder, BoxesGetABoxColliderPlacedByTheirPose) {
  kelvo::Box box;
  box.center = kelvo::Real3{{1, 2, 3}};
  box.halfExtents = kelvo::Real3{{0.5, 1, 2}};
  box.rotation = kelvo::Quaternion{0, 0, 2, 0};  // not unit: normalized for the pose, kept as given
  kelvo::Error error;
  auto data = kelvo::engine::BuildBoxShape(box, error);
  ASSERT_TRUE(data) << error.message;
  EXPECT_EQ(data->kind, ShapeKind::eBox);
  ASSERT_TRUE(data->collider);
  EXPECT_EQ(data->collider->GetType(), kelvo::physics::ShapeType::eBox);
  EXPECT_EQ(data->collider->GetHalfExtents(), box.halfExtents);
  EXPECT_EQ(data->box, box);
  // The quaternion given has length 2, so dividing by it yields 0, 0, 1, 0. The stored box still
  // compares equal to the input with its 2.
  EXPECT_EQ(data->colliderPose.rotation, (kelvo::Quaternion{0, 0, 1, 0}));
  EXPECT_EQ(data->colliderPose.translation, box.center);
  // Full edges are twice the half extents: 1 * 2 * 4 = 8.
  EXPECT_DOUBLE_EQ(data->collider->GetUnitMassProperties().volume, 8.0);
}

TEST(ShapeBuilder, SpheresArePlacedAtTheirCentre) {
  kelvo::Error error;
  auto data = kelvo::engine::BuildSphereShape(kelvo::Real3{{1, 0, 0}}, 2.0, error);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->colliderPose.translation, (kelvo::Real3{{1, 0, 0}}));
  EXPECT_EQ(data->collider->GetRadius(), 2.0);
}

TEST(ShapeBuilder, ClosedMeshesAnswerWithTheirTrueDistance) {
  const std::vector<int> tet = {0, 1, 2, 3};
  // The same solid comes once as four surface triangles and once as a single volume element. Both
  // must give the same distances, so the element's boundary has to be found from its nodes.
  for (const auto& mesh : {View(3, kTet, kTetSurface), View(4, kTet, tet)}) {
    kelvo::Error error;
    auto data = kelvo::engine::BuildMeshShape(mesh, error);
    ASSERT_TRUE(data && data->collider) << error.message;
    kelvo::Real3 gradient;
    // The bounding-box stand-in would answer -0.1 here (0.1 inside the x = 0 face of the box);
    // the tetrahedron's slanted face is closer.
    const double inside = data->collider->SignedDistance(kelvo::Real3{{0.1, 0.4, 0.4}}, gradient);
    // The coordinates add up to 0.9, so the slanted face is (1 - 0.9) / sqrt(3), about 0.058,
    // away, and the sign is negative inside. The later point adds up to 1.5 and lies 0.5 /
    // sqrt(3), about 0.289, outside.
    EXPECT_NEAR(inside, -(1.0 - 0.9) / std::sqrt(3.0), 1e-12);
    // The gradient points out of the solid, along the unit normal of the nearest face.
    EXPECT_NEAR(gradient[0], 1.0 / std::sqrt(3.0), 1e-12);
    // Outside the slanted face, where the box would say inside.
    EXPECT_NEAR(data->collider->SignedDistance(kelvo::Real3{{0.5, 0.5, 0.5}}, gradient), 0.5 / std::sqrt(3.0), 1e-12);
  }
}

TEST(ShapeBuilder, OpenTriangleMeshesArePlainShapes) {
  const std::vector<int> one = {0, 1, 2};
  kelvo::Error error;
  auto data = kelvo::engine::BuildMeshShape(View(3, kTet, one), error);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, ShapeKind::eTriangleMesh);
  EXPECT_FALSE(data->collider);
  EXPECT_EQ(data->surfaceConnectivity, one);
  // Nine numbers are three nodes: the fourth node of kTet is not used by the triangle and is
  // dropped.
  EXPECT_EQ(data->surfaceCoordinates.size(), 9u);
}

TEST(ShapeBuilder, ModelsKeepEverythingButTheirMainMeshAsGiven) {
  kelvo::ModelData model;
  model.mesh.emplace();
  model.mesh->nodesPerElement = 2;
  // The first nine numbers are nodes 0 to 2, which the two segments below join into a line.
  model.mesh->coordinates.AppendRange(kTet.data(), kTet.data() + 9);
  const int segments[] = {0, 1, 1, 2};
  model.mesh->connectivity.AppendRange(segments, segments + 4);
  model.sphere = kelvo::Sphere{kelvo::Real3{{0, 0, 0}}, 1.0};
  model.constrainedNodes.emplace().PushBack(2);
  const double axes[] = {0, 0, 1, 0, 0, 1};
  model.elementFrameAxes.emplace().AppendRange(axes, axes + 6);
  kelvo::Error error;
  auto data = kelvo::engine::BuildModelShape(kelvo::MakeView(model), error);
  ASSERT_TRUE(data) << error.message;
  EXPECT_EQ(data->kind, ShapeKind::ePolyline);  // the mesh is the shape; the sphere is kept
  EXPECT_FALSE(data->collider);
  // The main mesh is held apart from the rest of the model, so the expected remainder is the input
  // without its mesh.
  kelvo::ModelData rest = model;
  rest.mesh.reset();
  EXPECT_EQ(data->model, rest);
  // MakeData turns the view back into a record, which allows a comparison by value with the input
  // mesh.
  EXPECT_EQ(kelvo::MakeData(kelvo::engine::MainMeshView(*data)), *model.mesh);
  // Line segments enclose no surface, so the view is empty and not an error.
  EXPECT_TRUE(kelvo::engine::SurfaceMeshView(*data).coordinates.empty());
}

}  // namespace

}  // namespace test_shape_builder
