// The experimental and diffsim records (JSON through their field tables) and the closed forms of
// the experimental module: restitution calibration, shell material, tubular rod models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../record_test_support.h"
#include "kelvo/diffsim.h"
#include "kelvo/experimental.h"
#include "api/shape_builder.h"

namespace test_experimental_diffsim {

namespace {

namespace ex = kelvo::experimental;

// ---- Records ------------------------------------------------------------------------------------

using record_test::PerturbRecord;
using record_test::RecordName;

template <typename T>
class RecordJson : public ::testing::Test {};

template <typename... L>
struct Concat;
template <template <typename...> class A, typename... X, template <typename...> class B, typename... Y>
struct Concat<A<X...>, B<Y...>> {
  using type = ::testing::Types<X..., Y...>;
};
using RecordTypes = Concat<ex::ExperimentalRecords, kelvo::diffsim::DiffsimRecords>::type;

TYPED_TEST_SUITE(RecordJson, RecordTypes, RecordName);

// Every member survives writing and reading back, and the description lists the table's fields
// in order under their JSON names.
TYPED_TEST(RecordJson, RoundTripsEveryField) {
  using T = TypeParam;
  T changed{};
  PerturbRecord(changed, 0);
  ASSERT_FALSE(changed == T{});
  // Read into a default record: the changed one differs from it in every member (empty optionals
  // are left out of the JSON text, so they could not overwrite engaged ones).
  for (const T& original : {T{}, changed}) record_test::ExpectJsonRoundTrip(original, T{}, SReflect::ReportUnknownFields);
  record_test::ExpectDescriptionFollowsTable<T>();
}

TEST(ExperimentalRecords, ControlTypeNamesAndCount) {
  auto force = ex::ControlType::FORCE;
  EXPECT_EQ(SReflect::ToJsonString(force, false), R"("Force")");
  auto count = ex::ControlType::COUNT;
  EXPECT_EQ(SReflect::ToJsonString(count, false), "4");
  kelvo::DynamicArray<ex::ControlType> channels{ex::ControlType::SINGLE_DOF, ex::ControlType::LINK_ROT};
  EXPECT_EQ(SReflect::ToJsonString(channels, false), R"(["SingleDof","LinkRot"])");
}

// ---- Restitution --------------------------------------------------------------------------------

double Calibrate(double e, double v, kelvo::Error& error) {
  return ex::CalibrateNormalViscousDampingCoefficient(e, v, error);
}
double Effective(double c, double v, kelvo::Error& error) { return ex::EffectiveCoefficientOfRestitution(c, v, error); }

// Each formula undoes the other, over the whole range of e (the root is taken without
// cancellation for small and large damping alike).
TEST(Restitution, FormulasInvertEachOther) {
  for (double v : {1e-3, 0.7, 2.0, 50.0}) {
    for (double e : {1.0, 0.999999, 0.9, 0.5, 0.25, 0.1, 1e-3, 1e-6, 1e-9}) {
      kelvo::Error error;
      const double c = Calibrate(e, v, error);
      const double back = Effective(c, v, error);
      ASSERT_TRUE(error.IsOK());
      EXPECT_NEAR(back / e, 1.0, 1e-12) << "e=" << e << " v=" << v;
      // The calibrated α satisfies the defining relation.
      const double alpha = c * v;
      EXPECT_NEAR(alpha * e * (1 + 8.0 / 3.0 * e), (1 - e) * (1 + 4.5 * e), 1e-12 * (1 + alpha));
    }
    for (double c : {0.0, 1e-4, 0.3, 3.0, 1e3, 1e12}) {
      kelvo::Error error;
      const double e = Effective(c, v, error);
      ASSERT_TRUE(error.IsOK());
      EXPECT_GT(e, 0.0);
      EXPECT_LE(e, 1.0);
      EXPECT_NEAR(Calibrate(e, v, error), c, 1e-10 * (1 + c));
    }
  }
  kelvo::Error error;
  EXPECT_EQ(Effective(0.0, 3.0, error), 1.0);
  EXPECT_EQ(Calibrate(1.0, 3.0, error), 0.0);
  EXPECT_TRUE(error.IsOK());
}

TEST(Restitution, RefusesArgumentsOutsideTheirRanges) {
  const double nan = std::nan(""), inf = INFINITY;
  for (auto [e, v] : std::vector<std::pair<double, double>>{
           {0.0, 1.0}, {-0.1, 1.0}, {1.0000001, 1.0}, {nan, 1.0}, {0.5, 0.0}, {0.5, -1.0}, {0.5, inf}, {0.5, nan},
           {1e-310, 1e-300}}) {
    kelvo::Error error;
    EXPECT_EQ(Calibrate(e, v, error), 0.0);
    EXPECT_FALSE(error.IsOK()) << e << " " << v;
  }
  for (auto [c, v] : std::vector<std::pair<double, double>>{{-1e-9, 1.0}, {inf, 1.0}, {nan, 1.0}, {0.5, 0.0}}) {
    kelvo::Error error;
    EXPECT_EQ(Effective(c, v, error), 0.0);
    EXPECT_FALSE(error.IsOK()) << c << " " << v;
  }
  kelvo::Error earlier;
  KELVO_SET_ERROR(earlier, "earlier");
  EXPECT_EQ(Calibrate(0.5, 1.0, earlier), 0.0);
  EXPECT_STREQ(earlier.message, "earlier");
}

// ---- Shell material -------------------------------------------------------------------------------

// The documented closed form, and its meaning: pure bending κ = diag(k, 0) stores ½ D k² with the
// Kirchhoff plate stiffness D = E h³ / (12 (1 − ν²)); uniaxial membrane stretch with free lateral
// contraction (plane stress) stores ½ E h ε².
TEST(ShellMaterial, MatchesThePlaneStressClosedForm) {
  for (auto [E, nu, rho, h] : std::vector<std::array<double, 4>>{
           {1e6, 0.3, 1000.0, 0.001}, {2e11, 0.0, 7800.0, 0.01}, {5e4, 0.49, 0.5, 0.2}, {1e3, -0.5, 10.0, 1.0}}) {
    kelvo::Error error;
    const ex::ShellMaterialParams p = ex::ShellMaterialParamsFrom3dIsotropic(E, nu, rho, h, error);
    ASSERT_TRUE(error.IsOK());
    const double lambdaBar = E * nu / (1 - nu * nu), mu = E / (2 * (1 + nu));
    EXPECT_DOUBLE_EQ(p.membraneLambda, lambdaBar * h);
    EXPECT_DOUBLE_EQ(p.membraneMu, mu * h);
    EXPECT_DOUBLE_EQ(p.bendingAlpha, lambdaBar * h * h * h / 12);
    EXPECT_DOUBLE_EQ(p.bendingBeta, mu * h * h * h / 12);
    EXPECT_DOUBLE_EQ(p.density, rho * h);
    EXPECT_EQ(p.massDampingCoefficient, 0.0);
    EXPECT_EQ(p.stiffnessDampingCoefficient, 0.0);

    const double k = 0.37;  // pure bending
    const double bendingEnergy = 0.5 * p.bendingAlpha * k * k + p.bendingBeta * k * k;
    EXPECT_NEAR(bendingEnergy, 0.5 * E * h * h * h / (12 * (1 - nu * nu)) * k * k, 1e-12 * bendingEnergy);
    const double eps = 1e-3;  // uniaxial stress: lateral strain −ν ε
    const double e2 = -nu * eps;
    const double membraneEnergy =
        0.5 * p.membraneLambda * (eps + e2) * (eps + e2) + p.membraneMu * (eps * eps + e2 * e2);
    EXPECT_NEAR(membraneEnergy, 0.5 * E * h * eps * eps, 1e-12 * membraneEnergy);
  }
}

TEST(ShellMaterial, RefusesMaterialsThatAreNone) {
  const double nan = std::nan(""), inf = INFINITY;
  for (auto [E, nu, rho, h] : std::vector<std::array<double, 4>>{{0, 0.3, 1, 1},
                                                                 {-1, 0.3, 1, 1},
                                                                 {inf, 0.3, 1, 1},
                                                                 {1, 0.5, 1, 1},
                                                                 {1, -1, 1, 1},
                                                                 {1, nan, 1, 1},
                                                                 {1, 0.3, -1, 1},
                                                                 {1, 0.3, 0, 1},
                                                                 {1, 0.3, nan, 1},
                                                                 {1, 0.3, 1, 0},
                                                                 {1, 0.3, 1, inf},
                                                                 {1e300, 0.3, 1, 1e10}}) {
    kelvo::Error error;
    const ex::ShellMaterialParams p = ex::ShellMaterialParamsFrom3dIsotropic(E, nu, rho, h, error);
    EXPECT_FALSE(error.IsOK()) << E << " " << nu << " " << rho << " " << h;
    EXPECT_TRUE(p == ex::ShellMaterialParams{});
  }
}

// ---- Tubular rod model ----------------------------------------------------------------------------

struct Rod {
  std::vector<kelvo::Real3> nodes;
  std::vector<kelvo::Real3> axes;
  bool closed;
};

kelvo::ModelData Generate(const Rod& rod, double radius, int segments, kelvo::Error& error) {
  return ex::GenerateTubularRodModelData(kelvo::Span<const kelvo::Real3>(rod.nodes.data(), rod.nodes.size()),
                                         kelvo::Span<const kelvo::Real3>(rod.axes.data(), rod.axes.size()), radius,
                                         segments, rod.closed, error);
}

kelvo::Real3 Vertex(const kelvo::MeshData& mesh, int i) {
  const double* c = mesh.coordinates.data() + 3 * i;
  return kelvo::Real3{{c[0], c[1], c[2]}};
}

// Every directed edge once and its reverse once (closed, consistently wound), and the enclosed
// volume by the divergence theorem (positive: outward normals).
double CheckClosedAndVolume(const kelvo::MeshData& mesh) {
  std::map<std::pair<int, int>, int> edges;
  double volume = 0.0;
  for (size_t t = 0; t + 2 < mesh.connectivity.size(); t += 3) {
    const int a = mesh.connectivity[t], b = mesh.connectivity[t + 1], c = mesh.connectivity[t + 2];
    ++edges[{a, b}];
    ++edges[{b, c}];
    ++edges[{c, a}];
    volume += kelvo::Dot(Vertex(mesh, a), kelvo::Cross(Vertex(mesh, b), Vertex(mesh, c))) / 6.0;
  }
  for (const auto& [edge, count] : edges) {
    EXPECT_EQ(count, 1) << edge.first << "->" << edge.second;
    auto reverse = edges.find({edge.second, edge.first});
    EXPECT_TRUE(reverse != edges.end() && reverse->second == 1) << edge.first << "->" << edge.second;
  }
  return volume;
}

std::vector<Rod> Rods() {
  using kelvo::Real3;
  std::vector<Rod> rods;
  rods.push_back({{Real3{{0, 0, 0}}, Real3{{0, 0, 2}}}, {Real3{{1, 0, 0}}}, false});  // one straight element
  Rod bent;  // a quarter circle in the xy plane, axes given off-perpendicular
  for (int i = 0; i <= 12; ++i) {
    const double a = std::numbers::pi / 2 * i / 12;
    bent.nodes.push_back(Real3{{std::cos(a), std::sin(a), 0.0}});
    if (i < 12) bent.axes.push_back(Real3{{0.3, 0.2, 1.0}});
  }
  bent.closed = false;
  rods.push_back(bent);
  Rod ring;  // a closed circle
  for (int i = 0; i < 24; ++i) {
    const double a = 2 * std::numbers::pi * i / 24;
    ring.nodes.push_back(Real3{{2 * std::cos(a), 0.0, 2 * std::sin(a)}});
    ring.axes.push_back(Real3{{0, 1, 0}});
  }
  ring.closed = true;
  rods.push_back(ring);
  return rods;
}

TEST(TubularRodModel, SurfaceIsClosedOutwardAndEnclosesTheTube) {
  const double radius = 0.05;
  for (const Rod& rod : Rods()) {
    for (int segments : {3, 8, 32}) {
      kelvo::Error error;
      const kelvo::ModelData model = Generate(rod, radius, segments, error);
      ASSERT_TRUE(error.IsOK()) << error.message;
      const size_t n = rod.nodes.size(), elements = rod.axes.size();
      ASSERT_TRUE(model.mesh && model.visualMesh && model.elementFrameAxes);
      EXPECT_EQ(model.mesh->nodesPerElement, 2);
      EXPECT_EQ(model.mesh->GetNumNodes(), int(n));
      EXPECT_EQ(model.mesh->GetNumElements(), int(elements));
      EXPECT_EQ(model.elementFrameAxes->size(), 3 * elements);
      const kelvo::MeshData& tube = *model.visualMesh;
      EXPECT_EQ(tube.nodesPerElement, 3);
      EXPECT_EQ(tube.GetNumNodes(), int(n * segments + (rod.closed ? 0 : 2)));

      // Polygonal cross-section area times the centerline length (exact for a straight tube;
      // within the curvature correction r/R for the bent ones).
      double length = 0.0;
      for (size_t e = 0; e < elements; ++e) length += kelvo::Length(rod.nodes[(e + 1) % n] - rod.nodes[e]);
      const double section = 0.5 * segments * radius * radius * std::sin(2 * std::numbers::pi / segments);
      const double volume = CheckClosedAndVolume(tube);
      EXPECT_NEAR(volume / (section * length), 1.0, rod.nodes.size() == 2 ? 1e-12 : 0.01);

      // Every vertex lies at the radius from its circle's node and is embedded in the element
      // that starts there (the last one for the end of an open rod).
      ASSERT_TRUE(tube.skinning);
      EXPECT_EQ(tube.skinning->weightsPerNode, 1);
      EXPECT_EQ(tube.skinning->indices.size(), size_t(tube.GetNumNodes()));
      for (int v = 0; v < tube.GetNumNodes(); ++v) {
        const int node = v < int(n * segments) ? v / segments : (v == int(n * segments) ? 0 : int(n) - 1);
        EXPECT_EQ(tube.skinning->indices[v], std::min(node, int(elements) - 1));
        EXPECT_EQ(tube.skinning->weights[v], 1.0);
        EXPECT_NEAR(kelvo::Length(Vertex(tube, v) - rod.nodes[node]), v < int(n * segments) ? radius : 0.0, 1e-12);
      }
      // The stored axes are unit and perpendicular to their elements.
      for (size_t e = 0; e < elements; ++e) {
        const kelvo::Real3 axis{{(*model.elementFrameAxes)[3 * e], (*model.elementFrameAxes)[3 * e + 1],
                                 (*model.elementFrameAxes)[3 * e + 2]}};
        EXPECT_NEAR(kelvo::Length(axis), 1.0, 1e-14);
        EXPECT_NEAR(kelvo::Dot(axis, rod.nodes[(e + 1) % n] - rod.nodes[e]), 0.0, 1e-14);
      }

      // The engine builds a rod shape from it.
      const kelvo::ModelDataView view = kelvo::MakeView(model);
      kelvo::Error buildError;
      EXPECT_NE(kelvo::engine::BuildModelShape(view, buildError), nullptr);
      EXPECT_TRUE(buildError.IsOK()) << buildError.message;
    }
  }
}

// The first vertex of each circle lies along the element's axis made perpendicular to the rod.
TEST(TubularRodModel, CirclesStartAtTheFrameAxis) {
  using kelvo::Real3;
  const Rod rod{{Real3{{0, 0, 0}}, Real3{{0, 0, 1}}, Real3{{0, 0, 3}}}, {Real3{{2, 0, 5}}, Real3{{1, 0, -1}}}, false};
  kelvo::Error error;
  const kelvo::ModelData model = Generate(rod, 0.5, 4, error);
  ASSERT_TRUE(error.IsOK());
  for (int node = 0; node < 3; ++node) {
    const Real3 first = Vertex(*model.visualMesh, 4 * node) - rod.nodes[node];
    EXPECT_NEAR(first[0], 0.5, 1e-12);
    EXPECT_NEAR(first[1], 0.0, 1e-12);
    EXPECT_NEAR(first[2], 0.0, 1e-12);
    const Real3 second = Vertex(*model.visualMesh, 4 * node + 1) - rod.nodes[node];  // a quarter turn about +z
    EXPECT_NEAR(second[1], 0.5, 1e-12);
  }
}

TEST(TubularRodModel, RefusesBadInput) {
  using kelvo::Real3;
  const Real3 o{{0, 0, 0}}, z{{0, 0, 1}}, x{{1, 0, 0}}, y{{0, 1, 0}};
  const double nan = std::nan("");
  struct Case {
    Rod rod;
    double radius;
    int segments;
  };
  const std::vector<Case> cases = {
      {{{o}, {}, false}, 0.1, 8},                        // one node
      {{{o, z}, {x, x}, false}, 0.1, 8},                 // an axis too many
      {{{o, z, x}, {x, y}, true}, 0.1, 8},               // closed loop: one axis per node
      {{{o, z}, {}, false}, 0.1, 8},                     // no axis
      {{{o, z}, {x}, false}, 0.0, 8},                    // radius
      {{{o, z}, {x}, false}, nan, 8},                    //
      {{{o, z}, {x}, false}, 0.1, 2},                    // segments
      {{{o, o}, {x}, false}, 0.1, 8},                    // zero-length element
      {{{o, Real3{{0, 0, 1e-7}}}, {x}, false}, 0.1, 8},  // shorter than a polyline model allows
      {{{o, z, o}, {x, x}, false}, 0.1, 8},              // turning back
      {{{o, z, Real3{{0, 0, 0.5}}}, {x, x, x}, true}, 0.1, 8},  // a closed loop folded onto itself
      {{{o, z}, {z}, false}, 0.1, 8},                    // axis along the element
      {{{o, z}, {o}, false}, 0.1, 8},                    // zero axis
      {{{o, Real3{{nan, 0, 1}}}, {x}, false}, 0.1, 8},   // non-finite node
      {{{o, z}, {Real3{{INFINITY, 0, 0}}}, false}, 0.1, 8},
      {{{o, z}, {x}, false}, 0.1, 1 << 30},              // beyond 32-bit indices
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    kelvo::Error error;
    const kelvo::ModelData model = Generate(cases[i].rod, cases[i].radius, cases[i].segments, error);
    EXPECT_FALSE(error.IsOK()) << "case " << i;
    EXPECT_TRUE(model == kelvo::ModelData{}) << "case " << i;
  }
}

}  // namespace

}  // namespace test_experimental_diffsim
