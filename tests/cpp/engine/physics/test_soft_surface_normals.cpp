// A soft body's surface as the collider: without explicit normals its normal turns with its nodes
// within the step, the stage start's normal carried by the surface's frame (the triangle's edges and
// unit normal, or the element's edges) as a covector, n = D⁻ᵀ D0ᵀ n0 / |...|. The alignment with the
// sample's face that drops a sample and the friction plane along the collider's normal follow it (the gap
// and the friction's fade keep the start's normal); the contact energy's gradient over the surface nodes carries the normal's derivatives, and is the
// central difference of the energy for every kind of sample (a soft body's blended sample, a rigid
// body's face sample and sphere, a rod's node sphere), on a triangle and on an element. With explicit
// normals it stays the start's. The same holds for a point of a rod's segment or a shell's triangle that
// meets the surface (a point-cloud term: the friction plane turns, there being no face to align).

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "energies/point_cloud_contact.h"
#include "energies/rigid_coordinates.h"
#include "energies/soft_contact.h"
#include "solver/assembly.h"
#include "energy_test_util.h"

namespace test_soft_surface_normals {

namespace {

using kelvo::bodies::RigidPose;
using kelvo::energies::ContactCoefficients;
using kelvo::energies::SoftSurfaceContacts;
using kelvo::energies::SoftSurfaceContactTerm;
using kelvo::energies::SurfaceNormal;
using kelvo::solver::Assembly;
using kelvo::solver::Mat3d;
using kelvo::solver::Vec3;
using Vector = Eigen::VectorXd;

constexpr double kStep = 1.0 / 60.0;

enum class Sample { kSoft, kRigidFace, kRigidSphere, kNodeSphere };
// (kEdge: an edge of the surface with a face's third corner completing its frame, for the element terms)
enum class Surface { kTriangle, kElement, kEdge };

// The surface's nodes at the start: a 40 cm triangle in y = 0 (outward normal +y), and for the element a
// fourth node under it.
const Vec3 kSurfaceNodes[4] = {Vec3(-0.2, 0.0, -0.2), Vec3(-0.2, 0.0, 0.2), Vec3(0.2, 0.0, 0.0), Vec3(0.0, -0.3, 0.0)};
// The smoothed normal the collider gave at the start: tilted from the face's, as near an edge.
Vec3 StartNormal() { return Vec3(0.12, 1.0, -0.07).normalized(); }
// The sample's point at the start, 3 mm under the surface, and the face normal it has (pointing down,
// turned 30° from -y).
const Vec3 kSamplePoint(0.01, -0.003, 0.02);
Vec3 SampleFace() { return Vec3(std::sin(M_PI / 6.0), -std::cos(M_PI / 6.0), 0.0); }

// The poses: the sample's (pose 0, or its triangle's nodes 0..2 and the blended sample 3) and the
// surface's nodes (movable), with the term between them.
struct Scene {
  std::vector<RigidPose> poses;
  std::unique_ptr<SoftSurfaceContacts> energy;
  int numDofs = 0;
  int sample = 0;
  int firstSurface = 0;
  int count = 3;

  RigidPose Point(const Vec3& x) {
    RigidPose p;
    p.point = true;
    p.offset = numDofs;
    numDofs += 3;
    p.x0 = p.x = x;
    return p;
  }

  Scene(Sample kind, Surface surface, bool explicitNormals, const ContactCoefficients& law) {
    SoftSurfaceContactTerm t;
    static_cast<ContactCoefficients&>(t) = law;
    if (kind == Sample::kSoft) {
      // A 6 cm triangle around the sample point whose normal is SampleFace().
      const Vec3 face = SampleFace();
      const Vec3 a = face.cross(Vec3::UnitZ()).normalized(), b = face.cross(a);
      const double weights[3] = {0.2, 0.5, 0.3};
      const Vec3 d0 = -0.03 * a - 0.02 * b, d1 = 0.03 * a - 0.03 * b;
      const Vec3 corners[3] = {kSamplePoint + d0, kSamplePoint + d1,
                               kSamplePoint - (weights[0] * d0 + weights[1] * d1) / weights[2]};
      Vec3 ordered[3] = {corners[0], corners[1], corners[2]};
      double w[3] = {weights[0], weights[1], weights[2]};
      if ((corners[1] - corners[0]).cross(corners[2] - corners[0]).dot(face) < 0.0) {
        std::swap(ordered[1], ordered[2]);
        std::swap(w[1], w[2]);
      }
      RigidPose blended;
      blended.point = true;
      blended.blendCount = 3;
      for (int i = 0; i < 3; ++i) {
        poses.push_back(Point(ordered[i]));
        blended.blendOffsets[i] = poses.back().offset;
        blended.blendWeights[i] = w[i];
        blended.blendNodes0[i] = blended.blendNodes[i] = ordered[i];
        blended.x0 += w[i] * ordered[i];
      }
      blended.offset = 0;
      blended.x = blended.x0;
      sample = 3;
      poses.push_back(blended);
      t.hasNormal = true;
      t.sampleNormal = (ordered[1] - ordered[0]).cross(ordered[2] - ordered[0]).normalized();
    } else if (kind == Sample::kNodeSphere) {
      poses.push_back(Point(kSamplePoint + Vec3(0.0, 0.01, 0.0)));  // (a sphere of 1 cm)
      t.radius = 0.01;
    } else {
      RigidPose body;
      body.offset = numDofs;
      numDofs += 6;
      body.x0 = Vec3(0.03, 0.05, -0.01);
      body.R0 = kelvo::bodies::ExpRotation(Vec3(0.3, -0.2, 0.5));
      body.SetFixed();
      poses.push_back(body);
      if (kind == Sample::kRigidFace) {
        t.offset = body.R0.transpose() * (kSamplePoint - body.x0);
        t.hasNormal = true;
        t.sampleNormal = body.R0.transpose() * SampleFace();
      } else {
        t.radius = 0.01;
        t.offset = body.R0.transpose() * (kSamplePoint + Vec3(0.0, 0.01, 0.0) - body.x0);
      }
    }
    t.node = sample;
    firstSurface = int(poses.size());
    count = surface == Surface::kTriangle ? 3 : 4;
    for (int k = 0; k < count; ++k) poses.push_back(Point(kSurfaceNodes[k]));
    t.count = count;
    // The surface point (0.01, 0, 0.02) over the sample, or (0.01, -0.003, 0.02) inside the element.
    const double weights[2][4] = {{0.1875, 0.2875, 0.525, 0.0}, {0.185, 0.285, 0.52, 0.01}};
    for (int k = 0; k < count; ++k) {
      t.surface[k] = firstSurface + k;
      t.weights[k] = weights[count == 4][k];
    }
    t.normal = StartNormal();
    t.surfaceNormalTurns = true;
    energy = std::make_unique<SoftSurfaceContacts>(std::vector<SoftSurfaceContactTerm>{t}, kStep, explicitNormals,
                                                   false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
    SetPoses(Vector::Zero(numDofs));
    energy->Start(poses);
  }
  void SetPoses(const Vector& u) { kelvo::test::SetPosesAt(poses, u); }
  Assembly Evaluate(const Vector& u, int want) { return kelvo::test::AssembleAt(*energy, poses, numDofs, u, want); }
  // The move over the step: the surface tilts (its nodes rise and sink by up to 1.2 cm over 40 cm) and
  // slides; the sample slides along x and z and sinks a little, a rigid body turning.
  Vector Move() const {
    Vector u = Vector::Zero(numDofs);
    const Vec3 surfaceMove[4] = {Vec3(0.004, 0.012, -0.002), Vec3(-0.002, 0.010, 0.003), Vec3(0.003, -0.012, 0.001),
                                 Vec3(0.001, 0.004, -0.002)};
    for (int k = 0; k < count; ++k) u.segment<3>(poses[size_t(firstSurface + k)].offset) = surfaceMove[k];
    const Vec3 slide(0.02, -0.0015, 0.012);
    if (poses[size_t(sample)].blendCount > 0) {
      const Vec3 spread[3] = {Vec3::Zero(), Vec3(0.001, 0.0, -0.002), Vec3(-0.002, 0.001, 0.0)};
      for (int i = 0; i < 3; ++i) u.segment<3>(3 * i) = slide + spread[i];
    } else if (poses[size_t(sample)].point) {
      u.segment<3>(0) = slide;
    } else {
      u.segment<6>(0) << slide, 0.04, -0.03, 0.06;
    }
    return u;
  }
};

// A smoothed penalty, Coulomb and viscous friction and normal damping; the friction fades with the
// alignment of the face and surface normals.
ContactCoefficients Law(bool colliderNormalForFriction) {
  return kelvo::test::FadingContactLaw(colliderNormalForFriction);
}

struct Case {
  const char* name;
  Sample sample;
  Surface surface;
};
const Case kCases[] = {
    {"soft_sample_on_triangle", Sample::kSoft, Surface::kTriangle},
    {"soft_sample_on_element", Sample::kSoft, Surface::kElement},
    {"rigid_face_on_triangle", Sample::kRigidFace, Surface::kTriangle},
    {"rigid_face_on_element", Sample::kRigidFace, Surface::kElement},
    {"rigid_sphere_on_triangle", Sample::kRigidSphere, Surface::kTriangle},
    {"node_sphere_on_triangle", Sample::kNodeSphere, Surface::kTriangle},
    {"node_sphere_on_element", Sample::kNodeSphere, Surface::kElement},
};

class SoftSurfaceNormals : public testing::TestWithParam<Case> {};

// The gradient over every coordinate (the sample's and the surface nodes') against central differences
// of the energy, to 1e-6 of the gradient's norm, for both normal settings and both friction planes; the
// Hessian (Gauss-Newton through the turning slip) symmetric positive semi-definite.
TEST_P(SoftSurfaceNormals, GradientIsTheEnergysCentralDifference) {
  const Case& c = GetParam();
  for (const bool explicitNormals : {false, true}) {
    for (const bool colliderNormal : {true, false}) {
      SCOPED_TRACE(std::string(explicitNormals ? "explicit" : "implicit") +
                   (colliderNormal ? ", collider plane" : ", face plane"));
      Scene s(c.sample, c.surface, explicitNormals, Law(colliderNormal));
      const Vector u = s.Move();
      const Assembly at = s.Evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
      ASSERT_GT(at.energy, 0.0);
      kelvo::test::ExpectGradientByDifferencesAndPsdHessian(
          [&](const Vector& x, int want) { return s.Evaluate(x, want); }, u, at);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, SoftSurfaceNormals, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Coulomb friction alone along the collider's normal, on a node sphere (which has no face): the surface
// turns rigidly by 10° about an axis through the sphere's contact point and slides 1 cm within the step.
// The friction force on the sphere (minus the friction part's gradient by the sphere's coordinates: the
// energy's less that of the same contact without friction) lies in the turned surface's plane, normal to
// R n0, without explicit normals, and in the start's plane, normal to n0, with them: to 1e-12 of its
// size. (The gap, and so the penalty, is along n0 in both.)
TEST(SoftSurfaceNormals, FrictionLiesInTheTurnedSurfacesPlane) {
  for (const Surface surface : {Surface::kTriangle, Surface::kElement}) {
    for (const bool explicitNormals : {false, true}) {
      SCOPED_TRACE(std::string(surface == Surface::kTriangle ? "triangle" : "element") +
                   (explicitNormals ? ", explicit" : ", implicit"));
      ContactCoefficients law = Law(true);
      law.viscousFriction = law.normalDamping = 0.0;
      Scene s(Sample::kNodeSphere, surface, explicitNormals, law);
      law.friction = 0.0;
      Scene bare(Sample::kNodeSphere, surface, explicitNormals, law);
      const Mat3d R = kelvo::bodies::ExpRotation(Vec3(0.3, 0.2, -0.5).normalized() * (M_PI / 18.0));
      Vector u = Vector::Zero(s.numDofs);
      for (int k = 0; k < s.count; ++k) {
        const RigidPose& p = s.poses[size_t(s.firstSurface + k)];
        u.segment<3>(p.offset) = R * (p.x0 - kSamplePoint) + kSamplePoint - p.x0 + Vec3(0.01, 0.0, -0.004);
      }
      const int want = Assembly::kEnergy | Assembly::kGradient;
      const Vec3 friction = -(s.Evaluate(u, want).gradient - bare.Evaluate(u, want).gradient).segment<3>(0);
      ASSERT_GT(friction.norm(), 0.0);
      const Vec3 turned = R * StartNormal();
      const Vec3& plane = explicitNormals ? StartNormal() : turned;
      const Vec3& other = explicitNormals ? turned : StartNormal();
      EXPECT_LE(std::abs(friction.dot(plane)), 1e-12 * friction.norm());
      EXPECT_GE(std::abs(friction.dot(other)), 0.05 * friction.norm());  // (the planes are told apart)
    }
  }
}

// The alignment that drops a sample: a rigid face sample holds still 3 mm into the surface
// while the surface turns by 15° about z through it, its alignment with the face going from -0.80 (the
// start's) to -0.62, across a maximal alignment of -0.7. Without explicit normals the turned surface drops
// the sample (no penalty), with them the start's keeps it.
TEST(SoftSurfaceNormals, TheTurnedSurfaceDropsASampleItsAlignmentExceeds) {
  const Mat3d R = kelvo::bodies::ExpRotation(Vec3(0.0, 0.0, -M_PI / 12.0));
  ASSERT_LE(SampleFace().dot(StartNormal()), -0.75);
  ASSERT_GE(SampleFace().dot(R * StartNormal()), -0.65);
  for (const bool explicitNormals : {false, true}) {
    ContactCoefficients law = Law(true);
    law.friction = law.viscousFriction = law.normalDamping = 0.0;
    law.maxAlignment = -0.7;
    Scene s(Sample::kRigidFace, Surface::kTriangle, explicitNormals, law);
    Vector u = Vector::Zero(s.numDofs);
    for (int k = 0; k < s.count; ++k) {
      const RigidPose& p = s.poses[size_t(s.firstSurface + k)];
      u.segment<3>(p.offset) = R * (p.x0 - kSamplePoint) + kSamplePoint - p.x0;
    }
    const double energy = s.Evaluate(u, Assembly::kEnergy).energy;
    if (explicitNormals) {
      EXPECT_GT(energy, 0.0);
    } else {
      EXPECT_EQ(energy, 0.0);
    }
  }
}

// The carried normal: the start's at the start, R n0 after a rigid turn of the nodes (to 1e-14), and its
// derivatives by the nodes against central differences of a sheared frame (to 1e-8 relative); a
// degenerate frame has none.
TEST(SoftSurfaceNormals, CarriedNormalAndItsDerivatives) {
  for (const int count : {3, 4}) {
    SCOPED_TRACE(count);
    const Vec3 n0 = StartNormal();
    Vec3 inFrame;
    ASSERT_TRUE(kelvo::energies::SurfaceNormalFrame(kSurfaceNodes, count, n0, inFrame));
    EXPECT_LE((kelvo::energies::SurfaceNormalOf(kSurfaceNodes, count, inFrame, false).n - n0).norm(), 1e-14);
    const Mat3d R = kelvo::bodies::ExpRotation(Vec3(0.4, -0.7, 0.2));
    Vec3 turned[4];
    for (int k = 0; k < count; ++k) turned[k] = R * kSurfaceNodes[k] + Vec3(0.1, 0.2, 0.3);
    EXPECT_LE((kelvo::energies::SurfaceNormalOf(turned, count, inFrame, false).n - R * n0).norm(), 1e-14);
    Vec3 sheared[4];
    const Vec3 shear[4] = {Vec3(0.01, 0.03, 0.0), Vec3(-0.02, 0.0, 0.01), Vec3(0.0, -0.04, 0.02),
                           Vec3(0.03, 0.01, -0.01)};
    for (int k = 0; k < count; ++k) sheared[k] = kSurfaceNodes[k] + shear[k];
    const SurfaceNormal at = kelvo::energies::SurfaceNormalOf(sheared, count, inFrame, true);
    ASSERT_TRUE(at.valid);
    const double eps = 1e-6;
    for (int k = 0; k < count; ++k) {
      for (int c = 0; c < 3; ++c) {
        Vec3 plus[4], minus[4];
        for (int j = 0; j < count; ++j) plus[j] = minus[j] = sheared[j];
        plus[k][c] += eps;
        minus[k][c] -= eps;
        const Vec3 difference = (kelvo::energies::SurfaceNormalOf(plus, count, inFrame, false).n -
                                 kelvo::energies::SurfaceNormalOf(minus, count, inFrame, false).n) /
                                (2 * eps);
        EXPECT_LE((at.by[k].col(c) - difference).norm(), 1e-8 * at.by[k].norm()) << "node " << k << " axis " << c;
      }
    }
    Vec3 flat[4];
    for (int k = 0; k < count; ++k) flat[k] = kSurfaceNodes[k];
    flat[count - 1] = flat[0];  // (two corners in one)
    EXPECT_FALSE(kelvo::energies::SurfaceNormalOf(flat, count, inFrame, true).valid);
  }
}

// ---- a point of a rod's segment or a shell's triangle on the surface ------------------------------------------

using kelvo::energies::PointCloudContacts;
using kelvo::energies::PointCloudContactTerm;

enum class Element { kSegment, kTriangle };

// A term between the point of a rod's segment (its two nodes, weights 0.4 and 0.6) or of a shell's triangle
// (weights 0.2, 0.5, 0.3), a sphere of 1 cm whose bottom is 3 mm under the surface at the start, and the surface
// point under it (the triangle's or the element's nodes, as for the samples above, or the midpoint of a 40 cm
// edge through (0.01, 0, 0.02) along x, with the corner (0, -0.1, -0.3) of a face on it as a point of weight 0):
// point poses, the element's nodes first.
struct ElementScene {
  std::vector<RigidPose> poses;
  std::unique_ptr<PointCloudContacts> energy;
  int numDofs = 0;
  int sampleCount = 2;
  int count = 3;  // the surface's nodes

  ElementScene(Element element, Surface surface, bool explicitNormals, const ContactCoefficients& law) {
    PointCloudContactTerm t;
    const Vec3 centre = kSamplePoint + Vec3(0.0, 0.01, 0.0);
    const Vec3 d0(0.03, 0.004, 0.01), d1(-0.01, 0.002, 0.03);
    const double segment[2] = {0.4, 0.6}, triangle[3] = {0.2, 0.5, 0.3};
    sampleCount = element == Element::kSegment ? 2 : 3;
    const double* w = element == Element::kSegment ? segment : triangle;
    // (nodes about the centre, their weighted sum the centre)
    const Vec3 offsets[3] = {d0, element == Element::kSegment ? Vec3(-d0 * w[0] / w[1]) : d1,
                             -(w[0] * d0 + w[1] * d1) / w[2]};
    count = surface == Surface::kElement ? 4 : 3;
    const double weights[3][4] = {{0.1875, 0.2875, 0.525, 0.0}, {0.185, 0.285, 0.52, 0.01}, {0.5, 0.5, 0.0, 0.0}};
    const Vec3 edge[3] = {Vec3(-0.19, 0.0, 0.02), Vec3(0.21, 0.0, 0.02), Vec3(0.0, -0.1, -0.3)};
    const Vec3* surfaceNodes = surface == Surface::kEdge ? edge : kSurfaceNodes;
    Vec3 start[4];
    for (int i = 0; i < sampleCount + count; ++i) {
      const bool own = i < sampleCount;
      RigidPose p;
      p.point = true;
      p.offset = numDofs;
      numDofs += 3;
      p.x0 = p.x = own ? Vec3(centre + offsets[i]) : surfaceNodes[i - sampleCount];
      if (!own) start[i - sampleCount] = p.x0;
      t.poses[i] = int(poses.size());
      t.weights[i] = own ? w[i] : -weights[int(surface)][i - sampleCount];
      poses.push_back(p);
    }
    t.sampleCount = sampleCount;
    t.count = sampleCount + count;
    t.frameCorner = surface == Surface::kEdge;
    t.normal = StartNormal();
    t.radius = t.sampleRadius = 0.01;
    t.area = 1.0;
    kelvo::test::TakeLaw(law, t);
    const double gap = kelvo::energies::PointCloudGap(t, PointCloudContacts::StartRelativePoint(t, poses));
    t.lambda = kelvo::energies::PointCloudNormalForce(t, gap);
    EXPECT_TRUE(kelvo::energies::TurnFrictionNormalWithSoftSurface(t, start));
    energy = std::make_unique<PointCloudContacts>(std::vector<PointCloudContactTerm>{t}, kStep, explicitNormals, false,
                                                  kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
  }
  Assembly Evaluate(const Vector& u, int want) {
    for (RigidPose& p : poses) p.Evaluate(u.data() + p.offset);
    Assembly out;
    out.Reset(numDofs, want);
    energy->Add(u, poses, out);
    return out;
  }
  // The move over the step: the surface tilts and slides as above; the element slides along x and z and sinks
  // a little, its nodes spreading.
  Vector Move() const {
    Vector u = Vector::Zero(numDofs);
    const Vec3 surfaceMove[4] = {Vec3(0.004, 0.012, -0.002), Vec3(-0.002, 0.010, 0.003), Vec3(0.003, -0.012, 0.001),
                                 Vec3(0.001, 0.004, -0.002)};
    const Vec3 spread[3] = {Vec3::Zero(), Vec3(0.001, 0.0, -0.002), Vec3(-0.002, 0.001, 0.0)};
    for (int i = 0; i < sampleCount; ++i) u.segment<3>(3 * i) = Vec3(0.02, -0.0015, 0.012) + spread[i];
    for (int k = 0; k < count; ++k) u.segment<3>(3 * (sampleCount + k)) = surfaceMove[k];
    return u;
  }
  // The surface's nodes turned by R about `pivot` and slid by `slide`; the element held.
  Vector TurnSurface(const Mat3d& R, const Vec3& pivot, const Vec3& slide) const {
    Vector u = Vector::Zero(numDofs);
    for (int k = 0; k < count; ++k) {
      const Vec3& x0 = poses[size_t(sampleCount + k)].x0;
      u.segment<3>(3 * (sampleCount + k)) = R * (x0 - pivot) + pivot - x0 + slide;
    }
    return u;
  }
};

struct ElementCase {
  const char* name;
  Element element;
  Surface surface;
};
const ElementCase kElementCases[] = {
    {"rod_segment_on_triangle", Element::kSegment, Surface::kTriangle},
    {"rod_segment_on_element", Element::kSegment, Surface::kElement},
    {"shell_triangle_on_triangle", Element::kTriangle, Surface::kTriangle},
    {"shell_triangle_on_element", Element::kTriangle, Surface::kElement},
    {"rod_segment_on_edge", Element::kSegment, Surface::kEdge},
};

class ElementOnSoftSurface : public testing::TestWithParam<ElementCase> {};

// The gradient over every coordinate (the element's nodes and the surface's) against central differences of
// the energy, to 1e-6 of the gradient's norm, with and without explicit normals; the Hessian (Gauss-Newton
// through the turning slip) symmetric positive semi-definite.
TEST_P(ElementOnSoftSurface, GradientIsTheEnergysCentralDifference) {
  const ElementCase& c = GetParam();
  for (const bool explicitNormals : {false, true}) {
    SCOPED_TRACE(explicitNormals ? "explicit" : "implicit");
    ElementScene s(c.element, c.surface, explicitNormals, Law(true));
    const Vector u = s.Move();
    const Assembly at = s.Evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
    ASSERT_GT(at.energy, 0.0);
    kelvo::test::ExpectGradientByDifferencesAndPsdHessian([&](const Vector& x, int want) { return s.Evaluate(x, want); },
                                                          u, at);
  }
}

// Coulomb friction alone: the surface turns rigidly by 10° about an axis through the element's point and slides
// 1 cm within the step, the element held. The friction force on the element's point (the sum over its nodes of
// minus the friction part's gradient: the energy's less that of the same term without friction) lies in the
// turned surface's plane, normal to R n0, without explicit normals, and in the start's, normal to n0, with
// them: to 1e-12 of its size. The reported force on the point is the same.
TEST_P(ElementOnSoftSurface, FrictionLiesInTheTurnedSurfacesPlane) {
  const ElementCase& c = GetParam();
  const Mat3d R = kelvo::bodies::ExpRotation(Vec3(0.3, 0.2, -0.5).normalized() * (M_PI / 18.0));
  for (const bool explicitNormals : {false, true}) {
    SCOPED_TRACE(explicitNormals ? "explicit" : "implicit");
    ContactCoefficients law = Law(true);
    law.viscousFriction = law.normalDamping = 0.0;
    ElementScene s(c.element, c.surface, explicitNormals, law);
    law.friction = 0.0;
    ElementScene bare(c.element, c.surface, explicitNormals, law);
    const Vector u = s.TurnSurface(R, kSamplePoint, Vec3(0.01, 0.0, -0.004));
    const int want = Assembly::kEnergy | Assembly::kGradient;
    const Vector difference = s.Evaluate(u, want).gradient - bare.Evaluate(u, want).gradient;
    Vec3 friction = Vec3::Zero();
    for (int i = 0; i < s.sampleCount; ++i) friction -= difference.segment<3>(3 * i);
    ASSERT_GT(friction.norm(), 0.0);
    const Vec3 turned = R * StartNormal();
    const Vec3& plane = explicitNormals ? StartNormal() : turned;
    const Vec3& other = explicitNormals ? turned : StartNormal();
    EXPECT_LE(std::abs(friction.dot(plane)), 1e-12 * friction.norm());
    EXPECT_GE(std::abs(friction.dot(other)), 0.05 * friction.norm());  // (the planes are told apart)
    // (the penalty's force, along n0, is the same in both scenes)
    Vec3 reported = Vec3::Zero(), bareReported = Vec3::Zero();
    s.energy->Report(s.poses, [&](const PointCloudContactTerm&, const kelvo::energies::ContactPair&,
                                  const Vec3& force) { reported += force; });
    bare.energy->Report(bare.poses, [&](const PointCloudContactTerm&, const kelvo::energies::ContactPair&,
                                        const Vec3& force) { bareReported += force; });
    EXPECT_LE((reported - bareReported - friction).norm(), 1e-12 * friction.norm());
  }
}

INSTANTIATE_TEST_SUITE_P(Elements, ElementOnSoftSurface, testing::ValuesIn(kElementCases),
                         [](const testing::TestParamInfo<ElementCase>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace test_soft_surface_normals
