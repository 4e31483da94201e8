// A soft body's contact sample is a point blended from its triangle's nodes (a pose without coordinates
// of its own): the contact energy of such a sample has the gradient and Hessian of central differences
// over the nodes' coordinates, and they are those of a plain point sample at the same place carried to
// the nodes by the weights (J = [w0 I, w1 I, w2 I]); a held node takes no share.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "energies/contact_laws.h"
#include "energies/rigid_coordinates.h"
#include "energies/soft_contact.h"
#include "energy_test_util.h"
#include "solver/assembly.h"

namespace test_blended_sample_contact {

namespace {

using kelvo::bodies::RigidPose;
using kelvo::energies::SoftSurfaceContacts;
using kelvo::energies::SoftSurfaceContactTerm;
using kelvo::solver::Assembly;
using kelvo::solver::Vec3;

constexpr double kStep = 0.01;
const double kWeights[3] = {0.2, 0.5, 0.3};
// The sample's triangle (poses 0..2) and the surface's (poses 3..5) at the start.
const Vec3 kStart[6] = {Vec3(0.2, 0.001, 0.1), Vec3(0.5, 0.002, 0.2), Vec3(0.3, 0.0, 0.6),
                        Vec3(0, -0.002, 0),    Vec3(1, -0.002, 0),    Vec3(0, -0.002, 1)};

// The surface triangle's nodes (poses 3..5) and the sample: a blended pose (6) over poses 0..2, or
// (`blended` false) a plain point pose at its place (pose 0, its coordinates the sample's own).
struct Fixture {
  std::vector<RigidPose> poses;
  std::unique_ptr<SoftSurfaceContacts> energy;
  int numDofs = 0;
  bool blended;
  // `triangle`: the blended nodes span their triangle (its normal is the sample's face without explicit
  // normals); else they start at one place, which gives no normal of its own while they move alike.
  Fixture(SoftSurfaceContactTerm t, bool blended, bool holdFirst, bool explicitNormals, bool triangle = true)
      : blended(blended) {
    Vec3 sample = Vec3::Zero();
    for (int i = 0; i < 3; ++i) sample += kWeights[i] * kStart[i];
    const int numNodes = blended ? 6 : 4;
    for (int i = 0; i < numNodes; ++i) {
      RigidPose p;
      p.point = true;
      p.x0 = blended ? kStart[i] : (i == 0 ? sample : kStart[i + 2]);
      p.x = p.x0;
      if (!(blended && holdFirst && i == 0)) {
        p.offset = numDofs;
        numDofs += 3;
      }
      poses.push_back(p);
    }
    if (blended) {
      RigidPose p;
      p.point = true;
      p.blendCount = 3;
      for (int i = 0; i < 3; ++i) {
        p.blendOffsets[i] = poses[size_t(i)].offset;
        p.blendWeights[i] = kWeights[i];
        p.blendNodes0[i] = p.blendNodes[i] = triangle ? kStart[i] : sample;
        if (p.offset < 0 && p.blendOffsets[i] >= 0) p.offset = p.blendOffsets[i];
      }
      p.x0 = sample;
      p.x = sample;
      poses.push_back(p);
    }
    const int first = blended ? 3 : 1;
    t.node = blended ? 6 : 0;
    for (int k = 0; k < 3; ++k) t.surface[k] = first + k;
    energy = std::make_unique<SoftSurfaceContacts>(std::vector<SoftSurfaceContactTerm>{t}, kStep, explicitNormals,
                                                   false, kelvo::CoulombFrictionModel::C1_REGULARIZED, false);
    energy->Start(poses);
  }
  Assembly Evaluate(const Eigen::VectorXd& u, int want) {
    kelvo::test::SetPosesAt(poses, u);
    Assembly out;
    out.Reset(numDofs, want);
    energy->Add(u, poses, out);
    return out;
  }
  Eigen::MatrixXd Hessian(const Eigen::VectorXd& u) {
    const Assembly a = Evaluate(u, Assembly::kEnergy | Assembly::kGradient | Assembly::kHessian);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(numDofs, numDofs);
    for (const auto& e : a.Triplets()) H(e.row(), e.col()) += e.value();
    return H;
  }
};

SoftSurfaceContactTerm MakeTerm(double maxAlignment, bool colliderNormalForFriction) {
  SoftSurfaceContactTerm t;
  t.count = 3;
  t.weights[0] = 0.5;
  t.weights[1] = 0.3;
  t.weights[2] = 0.2;
  t.normal = Vec3(0, 1, 0.1).normalized();
  t.stiffness = 1e4;
  t.threshold = 0.01;
  t.smoothing = 0.002;
  t.friction = 0.5;
  t.falloff = 0.1;
  t.viscousFriction = 0.3;
  t.normalDamping = 0.4;
  t.maxAlignment = maxAlignment;
  t.colliderNormalForFriction = colliderNormalForFriction;
  // The sample's face normal: turned from the surface's by about 35°, so that it touches and its friction fades.
  t.hasNormal = true;
  t.sampleNormal = Vec3(0.3, -0.8, 0.2).normalized();
  return t;
}

struct Case {
  const char* name;
  double maxAlignment;
  bool colliderNormal, explicitNormals;
  double push, slide;
};
const Case kCases[] = {
    {"apart", 0.0, true, true, -0.02, 0.0005},
    {"cubic penalty", 0.0, true, true, 0.0125, 0.0002},
    {"sliding, collider plane", 0.0, true, false, 0.02, 0.02},
    {"sliding, face plane, faded", 0.5, false, false, 0.006, 0.003},
    {"sticking, face plane", 0.5, false, true, 0.02, 0.0001},
};

class BlendedSampleContact : public testing::TestWithParam<Case> {};

// The gradient and Hessian over the nodes' coordinates against central differences (exact: the
// sample's map is linear), the forces summing to zero, the Hessian symmetric.
TEST_P(BlendedSampleContact, DerivativesMatchCentralDifferences) {
  const Case& c = GetParam();
  for (const bool holdFirst : {false, true}) {
    const std::string name = std::string(c.name) + (holdFirst ? " (first node held)" : "");
    Fixture f(MakeTerm(c.maxAlignment, c.colliderNormal), true, holdFirst, c.explicitNormals);
    Eigen::VectorXd u = Eigen::VectorXd::Zero(f.numDofs);
    for (int i = 0; i < 3; ++i) {
      const int o = f.poses[size_t(i)].offset;
      if (o < 0) continue;
      u[o + 1] = -c.push * (1.0 + 0.2 * i);
      u[o] = c.slide * (1.0 - 0.3 * i);
      u[o + 2] = 0.5 * c.slide;
    }
    u[f.poses[3].offset + 2] = -0.3 * c.slide;
    const Assembly at = f.Evaluate(u, Assembly::kEnergy | Assembly::kGradient);
    const Eigen::MatrixXd H = f.Hessian(u);
    EXPECT_LT((H - H.transpose()).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + H.cwiseAbs().maxCoeff())) << name;
    const double step = 1e-7;
    Eigen::MatrixXd fd(f.numDofs, f.numDofs);
    for (int i = 0; i < f.numDofs; ++i) {
      Eigen::VectorXd up = u, down = u;
      up[i] += step;
      down[i] -= step;
      const Assembly a = f.Evaluate(up, Assembly::kEnergy | Assembly::kGradient);
      const Assembly b = f.Evaluate(down, Assembly::kEnergy | Assembly::kGradient);
      EXPECT_NEAR((a.energy - b.energy) / (2 * step), at.gradient[i], 1e-5 * (1.0 + at.gradient.norm())) << name << i;
      fd.col(i) = (a.gradient - b.gradient) / (2 * step);
    }
    EXPECT_LT((H - fd).cwiseAbs().maxCoeff(), 1e-6 * (1.0 + H.cwiseAbs().maxCoeff())) << name;
    if (!holdFirst) {
      Vec3 sum = Vec3::Zero();
      for (int i = 0; i < f.numDofs; i += 3) sum += at.gradient.segment<3>(i);
      EXPECT_LT(sum.norm(), 1e-9 * (1.0 + at.gradient.norm())) << name;
    }
  }
}

// The blended sample acts as a plain point sample at its place, its gradient g and Hessian H carried to
// node i as w_i g and to the node pair (i, j) as w_i w_j H.
TEST_P(BlendedSampleContact, NodesTakeThePointSamplesForcesByTheirWeights) {
  const Case& c = GetParam();
  // (nodes that span no triangle: the sample keeps the start's face normal, as the plain point does)
  Fixture blended(MakeTerm(c.maxAlignment, c.colliderNormal), true, false, c.explicitNormals, false);
  Fixture plain(MakeTerm(c.maxAlignment, c.colliderNormal), false, false, c.explicitNormals);
  Eigen::VectorXd u = Eigen::VectorXd::Zero(blended.numDofs), v = Eigen::VectorXd::Zero(plain.numDofs);
  const Vec3 move(c.slide, -c.push, 0.5 * c.slide);
  for (int i = 0; i < 3; ++i) u.segment<3>(3 * i) = move;  // every node moves alike: the sample moves by `move`
  v.segment<3>(0) = move;
  u[9 + 2] = v[3 + 2] = -0.3 * c.slide;
  const int want = Assembly::kEnergy | Assembly::kGradient;
  const Assembly a = blended.Evaluate(u, want), b = plain.Evaluate(v, want);
  EXPECT_NEAR(a.energy, b.energy, 1e-12 * (1.0 + std::abs(b.energy))) << c.name;
  const Eigen::MatrixXd Ha = blended.Hessian(u), Hb = plain.Hessian(v);
  const double scale = 1.0 + Hb.cwiseAbs().maxCoeff();
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT((a.gradient.segment<3>(3 * i) - kWeights[i] * b.gradient.segment<3>(0)).norm(), 1e-12 * (1.0 + b.gradient.norm()))
        << c.name;
    for (int j = 0; j < 3; ++j) {
      EXPECT_LT((Ha.block<3, 3>(3 * i, 3 * j) - kWeights[i] * kWeights[j] * Hb.block<3, 3>(0, 0)).cwiseAbs().maxCoeff(),
                1e-9 * scale)
          << c.name;
    }
    // (the surface's rows as before)
    EXPECT_LT((a.gradient.segment<3>(9 + 3 * i) - b.gradient.segment<3>(3 + 3 * i)).norm(), 1e-12 * (1.0 + b.gradient.norm()))
        << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Laws, BlendedSampleContact, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace

}  // namespace test_blended_sample_contact
