// A rod's contact samples on its visual mesh are skinned points: each visual vertex is embedded in the rod
// elements its skinning names by its rest offset in their rest frames, and follows their nodes and
// material axes (turned by the twist coordinates). At rest a vertex sample is where its vertex is; the
// sample's Jacobian over the node and twist coordinates is the central difference of its place; and
// the contact energy of the samples against a plane has the gradient of the energy's central differences,
// with a symmetric positive semi-definite (Gauss-Newton) Hessian; so does their point-cloud contact energy
// against a segment of another rod whose nodes move too.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "bodies/rod_shell/rod_shell_body.h"
#include "bodies/rod_shell/rod_shell_stage.h"
#include "collision/shape.h"
#include "energies/contact.h"
#include "energies/point_cloud_contact.h"
#include "energy_test_util.h"
#include "energies/rigid_coordinates.h"
#include "solver/assembly.h"

namespace test_rod_visual_contact {

namespace {

using kelvo::ActorBoundaryElementType;
using kelvo::bodies::RigidPose;
using kelvo::bodies::RodSkinPoint;
using kelvo::energies::ContactCoefficients;
using kelvo::energies::Contacts;
using kelvo::energies::ContactTerm;
using kelvo::energies::PointCloudContacts;
using kelvo::energies::PointCloudContactTerm;
using kelvo::physics::RodShellBody;
using kelvo::physics::RodShellBodyDesc;
using kelvo::solver::Assembly;
using kelvo::solver::Vec3;
using Vector = Eigen::VectorXd;

constexpr double kRadius = 0.02;  // of the visual triangle around each node
constexpr double kStep = 1.0 / 60.0;

// A bent rod of 3 elements in the plane z = 0 and its visual mesh: a triangle of vertices around each node
// (in the plane normal to the node's mean tangent) and two triangles per side between consecutive nodes.
// A vertex at node i is embedded in the element starting there (weight 0.7) and in the one ending there
// (0.3; the same element at the ends).
RodShellBodyDesc BentRod(ActorBoundaryElementType type) {
  const std::vector<Vec3> nodes = {Vec3(0.0, 0.0, 0.0), Vec3(0.1, 0.01, 0.0), Vec3(0.2, 0.0, 0.0),
                                   Vec3(0.29, -0.03, 0.0)};
  RodShellBodyDesc d;
  d.kind = kelvo::physics::RodShellKind::kRod;
  for (const Vec3& p : nodes) d.positions.insert(d.positions.end(), {p.x(), p.y(), p.z()});
  for (int32_t e = 0; e < 3; ++e) {
    d.elements.insert(d.elements.end(), {e, e + 1});
    d.frameAxes.insert(d.frameAxes.end(), {0.0, 0.3, 1.0});
  }
  d.skinWeightsPerVertex = 2;
  for (int32_t i = 0; i < 4; ++i) {
    const Vec3 tangent = (nodes[size_t(std::min(i + 1, 3))] - nodes[size_t(std::max(i - 1, 0))]).normalized();
    const Vec3 a = tangent.cross(Vec3::UnitZ()).normalized(), b = tangent.cross(a);
    for (int k = 0; k < 3; ++k) {
      const double angle = 2.0 * M_PI * k / 3.0;
      const Vec3 v = nodes[size_t(i)] + kRadius * (std::cos(angle) * a + std::sin(angle) * b);
      d.visualPositions.insert(d.visualPositions.end(), {v.x(), v.y(), v.z()});
      d.skinElements.insert(d.skinElements.end(), {std::min(i, 2), std::max(i - 1, 0)});
      d.skinWeights.insert(d.skinWeights.end(), {0.7, 0.3});
    }
  }
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t k = 0; k < 3; ++k) {
      const int32_t a = 3 * i + k, b = 3 * i + (k + 1) % 3, c = a + 3, e = b + 3;
      d.visualTriangles.insert(d.visualTriangles.end(), {a, b, c, b, e, c});
    }
  }
  d.visualContactType = type;
  return d;
}

// The rod moved away from its rest shape at the start of the step: its nodes displaced, its material axes
// turned about its new tangents.
void MoveStart(RodShellBody& body) {
  const double moves[4][3] = {{0.0, 0.0, 0.0}, {0.004, -0.006, 0.01}, {-0.003, 0.008, -0.005}, {0.01, 0.0, 0.02}};
  for (size_t n = 0; n < 4; ++n) {
    for (size_t c = 0; c < 3; ++c) body.positions[3 * n + c] += moves[n][c];
  }
  for (int32_t e = 0; e < body.NumElements(); ++e) {
    const Vec3 t = (body.Node(body.positions, e + 1) - body.Node(body.positions, e)).normalized();
    Vec3 m(&body.frames[3 * size_t(e)]);
    m = kelvo::bodies::ExpRotation(0.3 * (e + 1) * t) * (m - m.dot(t) * t).normalized();
    m = (m - m.dot(t) * t).normalized();
    for (int c = 0; c < 3; ++c) body.frames[3 * size_t(e) + size_t(c)] = m[c];
  }
}

// The body, its coordinates (node 0 held, the twist of element 1 held) and its samples' skins.
struct SkinnedRod {
  RodShellBody body;
  std::vector<int> offsets, twistOffsets;
  std::vector<RodSkinPoint> skins;
  int numDofs = 0;

  explicit SkinnedRod(ActorBoundaryElementType type, bool moved = true) {
    kelvo::Error error;
    EXPECT_TRUE(kelvo::physics::MakeRodShellBody(BentRod(type), body, error));
    if (moved) MoveStart(body);
    offsets = {-1, 0, 3, 6};
    numDofs = 9;
    twistOffsets = {numDofs, -1, numDofs + 1};
    numDofs += 2;
    skins.reserve(body.visualSamples.size());
    for (const auto& sample : body.visualSamples) skins.emplace_back(body, sample, offsets, twistOffsets);
  }
  // Sample k at u with its Jacobian over the coordinates (3 x numDofs, the columns of a coordinate summed).
  Vec3 Place(size_t k, const Vector& u, Eigen::MatrixXd* jacobian = nullptr) const {
    const RodSkinPoint& skin = skins[k];
    std::vector<double> columns(3 * skin.Coordinates().size());
    const Vec3 x = skin.Evaluate(u.data(), columns.data());
    if (jacobian != nullptr) {
      jacobian->setZero(3, numDofs);
      for (size_t j = 0; j < skin.Coordinates().size(); ++j) {
        if (skin.Coordinates()[j] >= 0) jacobian->col(skin.Coordinates()[j]) += Vec3(&columns[3 * j]);
      }
    }
    return x;
  }
};

// The rod's visual samples as skinned point poses at the step's start (u = 0), each at its first movable
// coordinate; `jacobians` keeps their Jacobians, one per pose.
std::vector<RigidPose> SkinnedPoses(const SkinnedRod& rod, std::vector<std::vector<double>>& jacobians) {
  std::vector<RigidPose> poses;
  for (const RodSkinPoint& skin : rod.skins) {
    RigidPose p;
    p.point = true;
    p.skin = &skin;
    for (int c : skin.Coordinates()) {
      if (c >= 0 && p.offset < 0) p.offset = c;
    }
    jacobians.emplace_back(3 * skin.Coordinates().size());
    p.x0 = p.x = skin.Evaluate(nullptr, jacobians.back().data());
    poses.push_back(p);
  }
  return poses;
}

// The step's move: the free nodes by some millimetres, the free twists by 0.2 and -0.15 rad.
Vector Move(int numDofs) {
  Vector u(numDofs);
  u << 0.003, -0.004, 0.002, -0.002, -0.005, 0.004, 0.006, -0.003, -0.002, 0.2, -0.15;
  return u;
}

TEST(RodVisualContact, AtRestAVertexSampleIsItsVertex) {
  const RodShellBodyDesc desc = BentRod(ActorBoundaryElementType::P1Q3);
  const SkinnedRod rod(ActorBoundaryElementType::P1Q3, false);
  // (P1Q3: one sample per vertex, in vertex order)
  ASSERT_EQ(rod.body.visualSamples.size(), desc.visualPositions.size() / 3);
  for (size_t k = 0; k < rod.skins.size(); ++k) {
    const Vec3 vertex(&desc.visualPositions[3 * k]);
    EXPECT_LE((rod.Place(k, Vector::Zero(rod.numDofs)) - vertex).norm(), 1e-15) << "sample " << k;
  }
}

TEST(RodVisualContact, SampleJacobianIsTheCentralDifference) {
  // (P1Q6: vertex samples and samples inside the triangles, over two elements each)
  const SkinnedRod rod(ActorBoundaryElementType::P1Q6);
  ASSERT_GT(rod.skins.size(), 12u);
  const Vector u = Move(rod.numDofs);
  const double eps = 1e-6;
  double worst = 0.0, largest = 0.0;
  for (size_t k = 0; k < rod.skins.size(); ++k) {
    Eigen::MatrixXd jacobian;
    rod.Place(k, u, &jacobian);
    for (int i = 0; i < rod.numDofs; ++i) {
      Vector plus = u, minus = u;
      plus[i] += eps;
      minus[i] -= eps;
      const Vec3 difference = (rod.Place(k, plus) - rod.Place(k, minus)) / (2.0 * eps);
      worst = std::max(worst, (jacobian.col(i) - difference).cwiseAbs().maxCoeff());
      largest = std::max(largest, jacobian.col(i).cwiseAbs().maxCoeff());
    }
  }
  EXPECT_GT(largest, 0.5);
  EXPECT_LE(worst, 1e-8);
}

// Every visual sample (P1Q6) against a static plane tilted about the rod (its normal (0, 1, 0.6), 12 mm
// below the first node), by a law with a smoothed penalty, Coulomb and viscous friction and normal damping:
// the rod's underside presses into it over the step, which pushes across the rod and so twists it.
TEST(RodVisualContact, ContactGradientIsTheEnergysCentralDifference) {
  const SkinnedRod rod(ActorBoundaryElementType::P1Q6);
  kelvo::Error error;
  const std::shared_ptr<const kelvo::physics::Shape> plane =
      kelvo::physics::Shape::CreatePlane(kelvo::Real3{{0.0, 1.0 / std::sqrt(1.36), 0.6 / std::sqrt(1.36)}},
                                         -0.012, error);
  ASSERT_TRUE(error.IsOK());
  std::vector<std::vector<double>> jacobians;  // (the skinned poses' Jacobians, one per pose)
  std::vector<RigidPose> poses = SkinnedPoses(rod, jacobians);
  const int collider = int(poses.size());
  poses.emplace_back();  // (the plane's pose: fixed)
  const ContactCoefficients law = kelvo::test::SmoothedContactLaw();
  std::vector<ContactTerm> terms;
  for (int k = 0; k < collider; ++k) {
    ContactTerm t;
    static_cast<ContactCoefficients&>(t) = law;
    t.colliding = k;
    t.collider = collider;
    t.shape = plane.get();
    t.area = rod.body.visualSamples[size_t(k)].area;
    t.stiffness *= t.area;
    terms.push_back(t);
  }
  Contacts energy(std::move(terms), kStep, false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
  auto setPoses = [&](const Vector& u) {
    for (size_t k = 0; k < poses.size(); ++k) {
      RigidPose& p = poses[k];
      if (p.skin != nullptr) {
        p.EvaluateSkin(u.data(), jacobians[k].data());
      } else {
        p.SetFixed();
      }
    }
  };
  auto evaluate = [&](const Vector& u, int want) {
    setPoses(u);
    Assembly out;
    out.Reset(rod.numDofs, want);
    energy.Add(u, poses, out);
    return out;
  };
  setPoses(Vector::Zero(rod.numDofs));
  energy.Start(poses);
  const Vector u = Move(rod.numDofs);
  const Assembly at = evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
  ASSERT_GT(at.energy, 0.0);
  const double eps = 1e-7;
  // (the twists' entries, torques on a 2 cm lever, apart: checked against their own size)
  double worst = 0.0, worstTwist = 0.0;
  for (int i = 0; i < rod.numDofs; ++i) {
    Vector plus = u, minus = u;
    plus[i] += eps;
    minus[i] -= eps;
    const double difference =
        (evaluate(plus, Assembly::kEnergy).energy - evaluate(minus, Assembly::kEnergy).energy) / (2 * eps);
    (i >= 9 ? worstTwist : worst) = std::max(i >= 9 ? worstTwist : worst, std::abs(at.gradient[i] - difference));
  }
  const double twist = at.gradient.tail<2>().norm();
  EXPECT_GT(twist, 1e-3 * at.gradient.norm());  // (the plane pushes across the rod: its twists are pushed)
  EXPECT_LE(worst, 1e-6 * at.gradient.norm());
  EXPECT_LE(worstTwist, 1e-5 * twist);
  kelvo::solver::SparseMatrix H;
  at.ToMatrix(rod.numDofs, H);
  const Eigen::MatrixXd dense(H);
  EXPECT_LE((dense - dense.transpose()).cwiseAbs().maxCoeff(), 1e-9 * dense.cwiseAbs().maxCoeff());
  EXPECT_GE(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(dense).eigenvalues().minCoeff(),
            -1e-9 * dense.cwiseAbs().maxCoeff());
}

// Every visual sample (P1Q6) within 20 mm of a segment of another rod (radius 10 mm, both of its nodes free)
// that crosses under the bent rod near its second node, against that segment: the term between the sample's skinned point and the
// segment's point under it (weights and normal from the start of the step), by the fading contact law. The
// energy's gradient over both rods' coordinates (the rod's nodes and twists through the skin Jacobian, the
// segment's nodes through its weights) is its central difference, and its Hessian is symmetric positive
// semi-definite.
TEST(RodVisualContact, SampleAgainstSegmentGradientIsTheEnergysCentralDifference) {
  const SkinnedRod rod(ActorBoundaryElementType::P1Q6);
  std::vector<std::vector<double>> jacobians;  // (the skinned poses' Jacobians, one per pose)
  std::vector<RigidPose> poses = SkinnedPoses(rod, jacobians);
  const int numDofs = rod.numDofs + 6;
  const Vec3 ends[2] = {Vec3(0.115, -0.022, -0.1), Vec3(0.095, -0.02, 0.1)};
  const int first = int(poses.size());
  for (int j = 0; j < 2; ++j) {
    RigidPose p;
    p.point = true;
    p.offset = rod.numDofs + 3 * j;
    p.x0 = p.x = ends[j];
    poses.push_back(p);
  }
  const double radius = 0.01;
  const kelvo::energies::ContactCoefficients law = kelvo::test::FadingContactLaw(false);
  std::vector<PointCloudContactTerm> terms;
  for (int k = 0; k < first; ++k) {
    const Vec3 x = poses[size_t(k)].x0;
    const Vec3 d = ends[1] - ends[0];
    const double s = std::clamp((x - ends[0]).dot(d) / d.squaredNorm(), 0.0, 1.0);
    const Vec3 offset = x - (ends[0] + s * d);
    if (offset.norm() - radius > 0.02) continue;
    PointCloudContactTerm t;
    t.count = 3;
    t.sampleCount = 1;
    t.poses[0] = k;
    t.weights[0] = 1.0;
    t.poses[1] = first;
    t.weights[1] = -(1.0 - s);
    t.poses[2] = first + 1;
    t.weights[2] = -s;
    t.normal = offset.normalized();
    t.radius = radius;
    t.area = rod.body.visualSamples[size_t(k)].area;
    kelvo::test::TakeLaw(law, t);
    t.lambda = kelvo::energies::PointCloudNormalForce(t, kelvo::energies::PointCloudGap(t, offset));
    terms.push_back(t);
  }
  ASSERT_GE(terms.size(), 4u);
  const PointCloudContacts energy(std::move(terms), kStep, false, false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
  auto evaluate = [&](const Vector& u, int want) {
    for (size_t k = 0; k < poses.size(); ++k) {
      RigidPose& p = poses[k];
      if (p.skin != nullptr) {
        p.EvaluateSkin(u.data(), jacobians[k].data());
      } else {
        p.Evaluate(u.data() + p.offset);
      }
    }
    Assembly out;
    out.Reset(numDofs, want);
    energy.Add(u, poses, out);
    return out;
  };
  Vector u(numDofs);
  u << Move(rod.numDofs), 0.002, 0.004, -0.003, -0.001, 0.006, 0.002;
  const Assembly at = evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
  ASSERT_GT(at.energy, 0.0);
  // (both sides are pushed: the segment's nodes, and the rod's twists through the samples' levers)
  EXPECT_GT(at.gradient.tail<6>().norm(), 0.1 * at.gradient.norm());
  EXPECT_GT(at.gradient.segment<2>(9).norm(), 1e-4 * at.gradient.norm());
  kelvo::test::ExpectGradientByDifferencesAndPsdHessian(evaluate, u, at);
}

}  // namespace

}  // namespace test_rod_visual_contact
