// A soft body's contact sample lies in one of its surface triangles. Without explicit normals its face
// normal is that triangle's at the current nodes, n = (x1 - x0) × (x2 - x0) / |...|, and it turns
// within the step as the nodes move: the alignment with the collider normal (the fade of the friction)
// and, without friction along the collider's normal, the friction plane follow it. The contact energy's
// gradient over the nodes' coordinates then carries the normal's derivatives: it is the central
// difference of the energy, against a plane, a box, a sphere and another soft body's surface. With
// explicit normals they stay those of the stage start.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "collision/shape.h"
#include "energies/contact.h"
#include "energies/rigid_coordinates.h"
#include "energies/soft_contact.h"
#include "solver/assembly.h"
#include "energy_test_util.h"

namespace test_soft_sample_normals {

namespace {

using kelvo::bodies::RigidPose;
using kelvo::energies::BlendFace;
using kelvo::energies::ContactCoefficients;
using kelvo::energies::Contacts;
using kelvo::energies::ContactTerm;
using kelvo::energies::SoftSurfaceContacts;
using kelvo::energies::SoftSurfaceContactTerm;
using kelvo::solver::Assembly;
using kelvo::solver::Mat3d;
using kelvo::solver::Vec3;
using Vector = Eigen::VectorXd;

constexpr double kStep = 1.0 / 60.0;
const double kWeights[3] = {0.2, 0.5, 0.3};

// The sample's triangle at the start: a 10 cm triangle whose outward normal points down, turned 30°
// about z, the sample 3 mm below y = 0 (the colliders' tops).
std::vector<Vec3> StartTriangle() {
  const Mat3d turn = kelvo::bodies::ExpRotation(Vec3(0.0, 0.0, M_PI / 6.0));
  const Vec3 corners[3] = {Vec3(0.0, 0.0, 0.0), Vec3(0.1, 0.0, 0.0), Vec3(0.0, 0.0, 0.1)};
  std::vector<Vec3> nodes;
  for (const Vec3& c : corners) nodes.push_back(turn * c + Vec3(-0.03, -0.028, 0.02));
  return nodes;
}

enum class Collider { kPlane, kBox, kSphere, kSoftSurface };

// The sample's three nodes (poses 0..2, 9 coordinates), the blended sample (pose 3) and, against a rigid
// collider, the collider's pose (4: static for the plane, movable with 6 coordinates for the box and the
// sphere); against a soft surface, its triangle's nodes (poses 4..6, held).
struct Scene {
  std::shared_ptr<const kelvo::physics::Shape> shape;
  std::vector<RigidPose> poses;
  std::unique_ptr<kelvo::energies::Energy> energy;
  int numDofs = 9;

  Scene(Collider collider, bool explicitNormals, const ContactCoefficients& law) {
    const std::vector<Vec3> nodes = StartTriangle();
    for (int i = 0; i < 3; ++i) {
      RigidPose p;
      p.point = true;
      p.offset = 3 * i;
      p.x0 = p.x = nodes[size_t(i)];
      poses.push_back(p);
    }
    RigidPose sample;
    sample.point = true;
    sample.blendCount = 3;
    sample.offset = 0;
    for (int i = 0; i < 3; ++i) {
      sample.blendOffsets[i] = 3 * i;
      sample.blendWeights[i] = kWeights[i];
      sample.blendNodes0[i] = sample.blendNodes[i] = nodes[size_t(i)];
      sample.x0 += kWeights[i] * nodes[size_t(i)];
    }
    sample.x = sample.x0;
    poses.push_back(sample);
    const Vec3 faceNormal = (nodes[1] - nodes[0]).cross(nodes[2] - nodes[0]).normalized();

    if (collider == Collider::kSoftSurface) {
      for (const Vec3& x : {Vec3(-1.0, 0.0, -1.0), Vec3(-1.0, 0.0, 1.0), Vec3(1.0, 0.0, 0.0)}) {
        RigidPose p;
        p.point = true;
        p.x0 = p.x = x;
        poses.push_back(p);
      }
      SoftSurfaceContactTerm t;
      static_cast<ContactCoefficients&>(t) = law;
      t.node = 3;
      t.count = 3;
      for (int k = 0; k < 3; ++k) t.surface[k] = 4 + k;
      const Vec3 bary = kelvo::energies::ClosestTrianglePoint(sample.x0, poses[4].x0, poses[5].x0, poses[6].x0);
      for (int k = 0; k < 3; ++k) t.weights[k] = bary[k];
      t.normal = Vec3::UnitY();
      t.hasNormal = true;
      t.sampleNormal = faceNormal;
      energy = std::make_unique<SoftSurfaceContacts>(std::vector<SoftSurfaceContactTerm>{t}, kStep, explicitNormals,
                                                     false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
      SetPoses(Vector::Zero(numDofs));
      static_cast<SoftSurfaceContacts&>(*energy).Start(poses);
      return;
    }
    kelvo::Error error;
    RigidPose body;
    if (collider == Collider::kPlane) {
      shape = kelvo::physics::Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
    } else if (collider == Collider::kBox) {
      shape = kelvo::physics::Shape::CreateBox(kelvo::Real3{{1.0, 0.5, 1.0}}, error);
      body.x0 = Vec3(0.0, -0.5, 0.0);
      body.R0 = kelvo::bodies::ExpRotation(Vec3(0.0, 0.3, 0.0));  // (turned about its top's normal)
    } else {
      shape = kelvo::physics::Shape::CreateSphere(1.0, error);
      body.x0 = Vec3(0.01, -1.0, 0.045);  // (its top under the sample)
    }
    EXPECT_TRUE(error.IsOK());
    if (collider != Collider::kPlane) {
      body.offset = numDofs;
      numDofs += 6;
    }
    poses.push_back(body);
    ContactTerm t;
    static_cast<ContactCoefficients&>(t) = law;
    t.colliding = 3;
    t.collider = 4;
    t.shape = shape.get();
    t.hasNormal = true;
    t.sampleNormal = faceNormal;
    t.explicitNormals = explicitNormals;
    energy = std::make_unique<Contacts>(std::vector<ContactTerm>{t}, kStep, false,
                                        kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
    SetPoses(Vector::Zero(numDofs));
    static_cast<Contacts&>(*energy).Start(poses);
  }
  void SetPoses(const Vector& u) { kelvo::test::SetPosesAt(poses, u); }
  Assembly Evaluate(const Vector& u, int want) { return kelvo::test::AssembleAt(*energy, poses, numDofs, u, want); }
};

// The law of the tests: a smoothed penalty, Coulomb and viscous friction, normal damping; the friction
// fades with the alignment of the face and collider normals (the start's, -cos 30°, gives about 0.89).
ContactCoefficients Law(bool colliderNormalForFriction) {
  return kelvo::test::FadingContactLaw(colliderNormalForFriction);
}

// The nodes' move over the step: the triangle slides along x and z and sinks, its third node rising so
// that the face turns (by about 15°) and is sheared; a movable collider turns a little.
Vector Move(int numDofs) {
  Vector u = Vector::Zero(numDofs);
  u.segment<3>(0) = Vec3(0.030, -0.0060, 0.010);
  u.segment<3>(3) = Vec3(0.036, -0.0080, 0.012);
  u.segment<3>(6) = Vec3(0.026, 0.0250, 0.004);
  if (numDofs > 9) u.segment<6>(9) << 0.001, -0.0005, 0.002, 0.01, -0.02, 0.015;
  return u;
}

struct Case {
  const char* name;
  Collider collider;
};
const Case kColliders[] = {
    {"plane", Collider::kPlane},
    {"box", Collider::kBox},
    {"sphere", Collider::kSphere},
    {"soft_surface", Collider::kSoftSurface},
};

class SoftSampleNormals : public testing::TestWithParam<Case> {};

// The gradient over every coordinate (nodes and collider) against central differences of the energy, to
// 1e-6 of the gradient's norm, for both normal settings and both friction planes; the Hessian (Gauss-Newton
// through the turning slip) symmetric positive semi-definite.
TEST_P(SoftSampleNormals, GradientIsTheEnergysCentralDifference) {
  const Case& c = GetParam();
  for (const bool explicitNormals : {false, true}) {
    for (const bool colliderNormal : {true, false}) {
      SCOPED_TRACE(std::string(explicitNormals ? "explicit" : "implicit") +
                   (colliderNormal ? ", collider plane" : ", face plane"));
      Scene s(c.collider, explicitNormals, Law(colliderNormal));
      const Vector u = Move(s.numDofs);
      const Assembly at = s.Evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
      ASSERT_GT(at.energy, 0.0);
      kelvo::test::ExpectGradientByDifferencesAndPsdHessian(
          [&](const Vector& x, int want) { return s.Evaluate(x, want); }, u, at);
    }
  }
}

// Coulomb friction alone, along the collider's (fixed) normal, in the sliding regime: the friction part
// is φ μ λ f0(|s|) with λ lagged from the start and the slip s the same for both settings, so it scales
// by the fade φ = (max - alignment) / (max + 1) of the face normal the setting takes: the current
// triangle's (implicit) or the start's (explicit).
// (Against the flat colliders, whose normal is +y.)
TEST(SoftSampleNormals, FrictionFadesByTheCurrentTrianglesAlignment) {
  for (const Case& c : {kColliders[0], kColliders[3]}) {
    SCOPED_TRACE(c.name);
    double friction[2];
    double fade[2];
    for (const bool explicitNormals : {false, true}) {
      ContactCoefficients law = Law(true);
      law.viscousFriction = 0.0;
      law.normalDamping = 0.0;
      Scene s(c.collider, explicitNormals, law);
      law.friction = 0.0;
      Scene bare(c.collider, explicitNormals, law);  // (its energy: the penalty alone)
      const Vector u = Move(s.numDofs);
      friction[explicitNormals] = s.Evaluate(u, Assembly::kEnergy).energy - bare.Evaluate(u, Assembly::kEnergy).energy;
      // The fade of the triangle's normal, now or at the start, computed here from the nodes.
      s.SetPoses(explicitNormals ? Vector::Zero(s.numDofs) : u);
      const Vec3* x = s.poses[3].blendNodes;
      const Vec3 normal = (x[1] - x[0]).cross(x[2] - x[0]).normalized();
      fade[explicitNormals] = (0.2 - normal.y()) / 1.2;
    }
    ASSERT_GT(friction[1], 0.0);
    EXPECT_GT(std::abs(fade[0] - fade[1]), 0.01);  // (the triangle turns enough to tell them apart)
    EXPECT_NEAR(friction[0] / friction[1], fade[0] / fade[1], 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(Colliders, SoftSampleNormals, testing::ValuesIn(kColliders),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The triangle's normal and its derivatives by the nodes against central differences, and a degenerate
// triangle, which has none.
TEST(SoftSampleNormals, TriangleNormalDerivatives) {
  RigidPose p;
  p.point = true;
  p.blendCount = 3;
  const std::vector<Vec3> nodes = {Vec3(0.1, 0.2, -0.1), Vec3(0.4, 0.25, 0.0), Vec3(0.05, 0.1, 0.3)};
  for (int i = 0; i < 3; ++i) p.blendNodes[i] = nodes[size_t(i)];
  const BlendFace face = kelvo::energies::FaceOfBlend(p, true);
  ASSERT_TRUE(face.valid);
  EXPECT_NEAR(face.n.norm(), 1.0, 1e-14);
  EXPECT_NEAR(face.n.dot(nodes[1] - nodes[0]), 0.0, 1e-14);
  EXPECT_NEAR(face.n.dot(nodes[2] - nodes[0]), 0.0, 1e-14);
  const double eps = 1e-6;
  for (int k = 0; k < 3; ++k) {
    for (int c = 0; c < 3; ++c) {
      RigidPose plus = p, minus = p;
      plus.blendNodes[k][c] += eps;
      minus.blendNodes[k][c] -= eps;
      const Vec3 difference =
          (kelvo::energies::FaceOfBlend(plus, false).n - kelvo::energies::FaceOfBlend(minus, false).n) / (2 * eps);
      EXPECT_LE((face.by[k].col(c) - difference).norm(), 1e-8 * face.by[k].norm()) << "node " << k << " axis " << c;
    }
  }
  RigidPose flat = p;
  flat.blendNodes[2] = nodes[1];  // (two corners in one)
  EXPECT_FALSE(kelvo::energies::FaceOfBlend(flat, true).valid);
}

}  // namespace

}  // namespace test_soft_sample_normals
