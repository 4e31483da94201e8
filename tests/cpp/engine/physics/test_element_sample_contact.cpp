// A rod's or shell's contact sample inside an element is a sphere about a point blended from the
// element's nodes (two of a segment, three of a triangle; a pose without coordinates of its own). Against
// a rigid collider its contact energy has the gradient of central differences over the nodes' and the
// collider's coordinates, a symmetric positive semi-definite Hessian, and, while the nodes move alike, the
// energy of a plain sphere sample at the same place with the gradient carried to the nodes by the weights.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bodies/node_stage.h"
#include "collision/shape.h"
#include "energies/contact.h"
#include "energies/rigid_coordinates.h"
#include "solver/assembly.h"
#include "energy_test_util.h"

namespace test_element_sample_contact {

namespace {

using kelvo::bodies::RigidPose;
using kelvo::energies::ContactCoefficients;
using kelvo::energies::Contacts;
using kelvo::energies::ContactTerm;
using kelvo::solver::Assembly;
using kelvo::solver::Vec3;
using Vector = Eigen::VectorXd;

constexpr double kStep = 1.0 / 60.0;
constexpr double kRadius = 0.01;

enum class Collider { kPlane, kBox, kSphere };

struct Case {
  const char* name;
  Collider collider;
  int count;  // nodes the sample blends: 2 (a segment's point) or 3 (a triangle's)
  double weights[3];
};
const Case kCases[] = {
    {"segment_middle_on_plane", Collider::kPlane, 2, {0.5, 0.5, 0.0}},
    {"segment_point_on_box", Collider::kBox, 2, {0.3, 0.7, 0.0}},
    {"segment_point_on_sphere", Collider::kSphere, 2, {0.8, 0.2, 0.0}},
    {"triangle_point_on_plane", Collider::kPlane, 3, {0.2, 0.5, 0.3}},
    {"triangle_point_on_box", Collider::kBox, 3, {0.6, 0.1, 0.3}},
    {"triangle_point_on_sphere", Collider::kSphere, 3, {0.25, 0.25, 0.5}},
};

// The element's nodes at the start: a 5 cm segment or triangle whose sample sits 8 mm over y = 0 (the
// colliders' tops), its sphere 2 mm into them.
std::vector<Vec3> StartNodes(int count) {
  std::vector<Vec3> nodes = {Vec3(-0.02, 0.008, -0.01), Vec3(0.03, 0.008, 0.005), Vec3(0.0, 0.008, 0.04)};
  nodes.resize(size_t(count));
  return nodes;
}

// The element's nodes (poses 0 .. count - 1, 3 coordinates each), then the sample: a blended pose over
// them (`blended`), or a plain point pose at its place with coordinates of its own; then the collider
// (static for the plane, movable with 6 coordinates for the box and the sphere).
struct Scene {
  std::shared_ptr<const kelvo::physics::Shape> shape;
  std::vector<RigidPose> poses;
  std::unique_ptr<Contacts> energy;
  int numDofs = 0;
  int samplePose = 0;

  Scene(const Case& c, bool blended, const ContactCoefficients& law) {
    const std::vector<Vec3> nodes = StartNodes(c.count);
    Vec3 sample = Vec3::Zero();
    for (int i = 0; i < c.count; ++i) sample += c.weights[i] * nodes[size_t(i)];
    if (blended) {
      std::vector<int> offsets;
      std::vector<double> positions;
      std::vector<int32_t> indices;
      for (int i = 0; i < c.count; ++i) {
        RigidPose p;
        p.point = true;
        p.offset = numDofs;
        offsets.push_back(numDofs);
        numDofs += 3;
        p.x0 = p.x = nodes[size_t(i)];
        poses.push_back(p);
        positions.insert(positions.end(), nodes[size_t(i)].data(), nodes[size_t(i)].data() + 3);
        indices.push_back(i);
      }
      poses.push_back(kelvo::bodies::node_stage::BlendedPose(c.count, indices.data(), c.weights, offsets, positions));
    } else {
      RigidPose p;
      p.point = true;
      p.offset = 0;
      numDofs = 3;
      p.x0 = p.x = sample;
      poses.push_back(p);
    }
    samplePose = int(poses.size()) - 1;
    kelvo::Error error;
    RigidPose body;
    if (c.collider == Collider::kPlane) {
      shape = kelvo::physics::Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
    } else if (c.collider == Collider::kBox) {
      shape = kelvo::physics::Shape::CreateBox(kelvo::Real3{{1.0, 0.5, 1.0}}, error);
      body.x0 = Vec3(0.0, -0.5, 0.0);
      body.R0 = kelvo::bodies::ExpRotation(Vec3(0.0, 0.3, 0.0));
    } else {
      shape = kelvo::physics::Shape::CreateSphere(0.05, error);
      body.x0 = sample + Vec3(0.01, -0.06, -0.005);  // (the sample over its top, off its centre)
    }
    EXPECT_TRUE(error.IsOK());
    body.x = body.x0;
    body.R = body.R0;
    if (c.collider != Collider::kPlane) {
      body.offset = numDofs;
      numDofs += 6;
    }
    poses.push_back(body);
    ContactTerm t;
    static_cast<ContactCoefficients&>(t) = law;
    t.colliding = samplePose;
    t.collider = samplePose + 1;
    t.shape = shape.get();
    t.sample = 7;
    t.radius = kRadius;
    t.sphereSample = true;
    t.area = 1.0;
    energy = std::make_unique<Contacts>(std::vector<ContactTerm>{t}, kStep, false,
                                        kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
    SetPoses(Vector::Zero(numDofs));
    energy->Start(poses);
  }
  void SetPoses(const Vector& u) { kelvo::test::SetPosesAt(poses, u); }
  Assembly Evaluate(const Vector& u, int want) { return kelvo::test::AssembleAt(*energy, poses, numDofs, u, want); }
};

// A smoothed penalty, Coulomb and viscous friction and normal damping, friction in the collider's plane.
ContactCoefficients Law() { return kelvo::test::SmoothedContactLaw(); }

// The nodes slide and sink unevenly (the element turns); a movable collider moves and turns a little.
Vector Move(const Scene& s, int count) {
  Vector u = Vector::Zero(s.numDofs);
  const Vec3 moves[3] = {Vec3(0.020, -0.003, 0.008), Vec3(0.024, -0.005, 0.011), Vec3(0.017, 0.002, 0.004)};
  for (int i = 0; i < count; ++i) u.segment<3>(3 * i) = moves[i];
  if (s.numDofs > 3 * count) u.tail<6>() << 0.001, -0.0005, 0.002, 0.01, -0.02, 0.015;
  return u;
}

class ElementSampleContact : public testing::TestWithParam<Case> {};

// The gradient over every coordinate against central differences of the energy (1e-6 of its norm); the
// Hessian symmetric and positive semi-definite (1e-9 of its largest entry).
TEST_P(ElementSampleContact, GradientIsTheEnergysCentralDifference) {
  const Case& c = GetParam();
  Scene s(c, true, Law());
  const Vector u = Move(s, c.count);
  const Assembly at = s.Evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
  ASSERT_GT(at.energy, 0.0);
  kelvo::test::ExpectGradientByDifferencesAndPsdHessian(
      [&](const Vector& x, int want) { return s.Evaluate(x, want); }, u, at);
}

// Every node moving alike moves the sample by the same amount: the energy is the plain sphere sample's
// (1e-12 relative), node i takes w_i times its gradient (and the collider the same gradient).
TEST_P(ElementSampleContact, NodesTakeThePlainSamplesGradientByTheirWeights) {
  const Case& c = GetParam();
  Scene blended(c, true, Law()), plain(c, false, Law());
  const Vec3 move(0.02, -0.004, 0.009);
  Vector u = Vector::Zero(blended.numDofs), v = Vector::Zero(plain.numDofs);
  for (int i = 0; i < c.count; ++i) u.segment<3>(3 * i) = move;
  v.head<3>() = move;
  if (plain.numDofs > 3) {
    Eigen::Matrix<double, 6, 1> q;
    q << 0.001, -0.0005, 0.002, 0.01, -0.02, 0.015;
    u.tail<6>() = q;
    v.tail<6>() = q;
  }
  const int want = Assembly::kEnergy | Assembly::kGradient;
  const Assembly a = blended.Evaluate(u, want), b = plain.Evaluate(v, want);
  ASSERT_GT(b.energy, 0.0);
  EXPECT_NEAR(a.energy, b.energy, 1e-12 * std::abs(b.energy));
  const double scale = 1e-12 * (1.0 + b.gradient.norm());
  for (int i = 0; i < c.count; ++i) {
    EXPECT_LT((a.gradient.segment<3>(3 * i) - c.weights[i] * b.gradient.head<3>()).norm(), scale) << i;
  }
  if (plain.numDofs > 3) {
    EXPECT_LT((a.gradient.tail<6>() - b.gradient.tail<6>()).norm(), scale);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ElementSampleContact, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_element_sample_contact
