// A soft body's contact sample is a point blended from its triangle's nodes (a pose without coordinates
// of its own): the contact energy of such a sample has the gradient and Hessian of central differences
// over the nodes' coordinates, and they are those of a plain point sample at the same place carried to
// the nodes by the weights (J = [w0 I, w1 I, w2 I]); a held node takes no share.

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cstdint>
#include <limits>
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

// A block between two poses, one of them or both blended, lands on each pair of the coordinates they
// blend scaled by the product of the weights, and only in the rows and columns the poses have (3 for
// a point, 6 for a body): a -0 or +0 product adds no entry, a NaN is added where it falls, a held node
// and a zero weight take nothing. A finite block gives J_aᵀ block J_b over the nodes' coordinates.
TEST(BlendedPoseBlock, LandsOnTheBlendedCoordinatesByTheWeights) {
  using kelvo::solver::Mat6;
  constexpr int kDofs = 15;  // nodes at 0, 3 and 6 (points), a body at 9
  struct Part {
    int offset;
    double weight;
  };
  // The poses: their coordinates' parts (offset -1: a held node) and whether they are points.
  struct Pose {
    const char* name;
    bool point;
    std::vector<Part> parts;  // blended when more than one
  };
  const Pose X{"blend", true, {{0, 0.2}, {3, 0.5}, {6, 0.3}}};
  const Pose Y{"blend, held node and zero weight", true, {{-1, 0.6}, {6, 0.0}, {0, 0.4}}};
  const Pose N{"node", true, {{3, 1.0}}};
  const Pose B{"body", false, {{9, 1.0}}};
  auto make = [](const Pose& p) {
    RigidPose r;
    r.point = p.point;
    if (p.parts.size() == 1) {
      r.offset = p.parts[0].offset;
      return r;
    }
    r.blendCount = int(p.parts.size());
    for (size_t k = 0; k < p.parts.size(); ++k) {
      r.blendOffsets[k] = p.parts[k].offset;
      r.blendWeights[k] = p.parts[k].weight;
      if (r.offset < 0 && p.parts[k].offset >= 0) r.offset = p.parts[k].offset;
    }
    return r;
  };
  struct Case {
    const Pose *a, *b;
  };
  const Case cases[] = {{&X, &X}, {&X, &Y}, {&Y, &X}, {&X, &N}, {&N, &X}, {&X, &B}, {&B, &X}};
  // A finite block, and one with signed zeros and NaNs inside and outside a point's 3x3 corner.
  Mat6 finite = Mat6::Random();
  finite(0, 2) = 0.0;
  Mat6 special = Mat6::Random();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  special(0, 1) = -0.0;
  special(2, 0) = 0.0;
  special(1, 2) = nan;
  special(4, 1) = nan;
  special(1, 4) = nan;
  special(5, 5) = -0.0;
  for (const Case& c : cases) {
    const std::string name = std::string(c.a->name) + ", " + c.b->name;
    const RigidPose a = make(*c.a), b = make(*c.b);
    const int rows = c.a->point ? 3 : 6, cols = c.b->point ? 3 : 6;
    for (const Mat6* block : {&finite, &special}) {
      Assembly out;
      out.Reset(kDofs, Assembly::kHessian);
      kelvo::bodies::AddPoseBlock(out, a, b, *block);
      const auto triplets = out.Triplets();
      // The entries expected, in the order of the coordinate pairs, row by row in each.
      size_t next = 0;
      Eigen::MatrixXd Ja = Eigen::MatrixXd::Zero(rows, kDofs), Jb = Eigen::MatrixXd::Zero(cols, kDofs);
      for (const Part& pa : c.a->parts) {
        for (int r = 0; r < rows && pa.offset >= 0; ++r) Ja(r, pa.offset + r) += pa.weight;
      }
      for (const Part& pb : c.b->parts) {
        for (int s = 0; s < cols && pb.offset >= 0; ++s) Jb(s, pb.offset + s) += pb.weight;
      }
      for (const Part& pa : c.a->parts) {
        for (const Part& pb : c.b->parts) {
          if (pa.offset < 0 || pb.offset < 0 || pa.weight * pb.weight == 0.0) continue;
          for (int r = 0; r < rows; ++r) {
            for (int s = 0; s < cols; ++s) {
              const double value = pa.weight * pb.weight * (*block)(r, s);
              if (value == 0.0) continue;
              ASSERT_LT(next, triplets.size()) << name;
              const auto& e = triplets[next++];
              EXPECT_EQ(e.row(), pa.offset + r) << name;
              EXPECT_EQ(e.col(), pb.offset + s) << name;
              EXPECT_EQ(std::bit_cast<uint64_t>(e.value()), std::bit_cast<uint64_t>(value)) << name << " " << r << s;
            }
          }
        }
      }
      EXPECT_EQ(next, triplets.size()) << name;
      if (block == &finite) {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(kDofs, kDofs);
        for (const auto& e : triplets) H(e.row(), e.col()) += e.value();
        const Eigen::MatrixXd expected = Ja.transpose() * block->topLeftCorner(rows, cols) * Jb;
        EXPECT_LT((H - expected).cwiseAbs().maxCoeff(), 1e-15) << name;
      }
    }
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
