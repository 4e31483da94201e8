// The contacts of articulated links carried to the joint coordinates: samples of a chain's links
// (spherical, revolute, prismatic joints) pressed into the ground and into the box of another link
// of the chain. A link moves with its own joint and its ancestors' only, so its Jacobian reaches
// those coordinates alone; the energy's gradient against central differences of its value, its
// Hessian symmetric and positive semi-definite, and zero in the rows and columns of the coordinates
// that move none of the links in contact. The same for the nodes of point-cloud links against the
// segment or triangle of a rod or shell (thickened by its radius), whose nodes move too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "base/avx_target.h"
#include "base/same_bits.h"
#include "bodies/articulated/articulated_contact.h"
#include "energies/contact.h"
#include "energies/soft_contact.h"
#include "energy_test_util.h"
#include "physics_test_util.h"

namespace test_articulated_link_contact {

namespace {

using namespace physics_test;
using kelvo::bodies::LinkFrame;
using kelvo::bodies::RigidPose;
using kelvo::energies::ArticulatedLinkContacts;
using kelvo::energies::ContactTerm;
using kelvo::energies::Contacts;
using kelvo::energies::SoftSurfaceContacts;
using kelvo::energies::SoftSurfaceContactTerm;
using kelvo::solver::Vec3;
using kelvo::solver::Vector;

// A sample of `link` at the world point `at` (at the start), against the ground or against the box
// of link `boxLink`.
struct SampleCase {
  int link;
  Vec3 at;
  int boxLink;  // -1: the ground
};

struct LinkContactCase {
  const char* what;
  std::vector<SampleCase> samples;
  std::vector<int> untouched;  // coordinates that move none of the links in contact
};

// The three-joint-kinds chain in a world of its own, with its links' frames (body null if it was refused).
struct Chain {
  explicit Chain(kelvo::ArticulatedJointType root) {
    const ArticulatedBodyId id = world.CreateArticulatedBody(ThreeJointKindsChain(root), error);
    if (!error.IsOK()) return;
    body = world.Bodies().FindArticulated(id, error);
    if (body != nullptr) body->Frames(frames);
  }
  PhysicsWorld world;
  kelvo::Error error;
  ArticulatedBody* body = nullptr;
  std::vector<LinkFrame> frames;
};

// The two assemblies hold the same entries in the same order, bit for bit.
void ExpectSameEntries(const kelvo::solver::Assembly& x, const kelvo::solver::Assembly& y, const std::string& what) {
  const auto a = x.Triplets(), b = y.Triplets();
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a[i].row() == b[i].row() && a[i].col() == b[i].col() &&
                std::memcmp(&a[i].value(), &b[i].value(), sizeof(double)) == 0)
        << what << " entry " << i;
  }
}

TEST(ArticulatedLinkContact, LinksCarryTheirContactsToTheirOwnAndTheirAncestorsJoints) {
  // Links 0, 1, 2 start at x = 0, 0.4, 0.8 (centres 0.05 above); the box of link 0 is 2 x 0.2 x 0.4
  // about its frame. Coordinates: 0-2 the spherical joint of link 0, 3 the revolute of link 1, 4
  // the prismatic of link 2. Each case also with a free root joint (coordinates 0-5, the others
  // three on): its links' Jacobians reach 6 to 8 coordinates, where the products that carry a
  // link's block to the joints take their other summation order.
  const LinkContactCase cases[] = {
      {"the root link on the ground", {{0, Vec3(0.1, -0.004, 0.02), -1}}, {3, 4}},
      {"the middle link on the ground", {{1, Vec3(0.5, -0.003, -0.01), -1}}, {4}},
      {"the last link on the ground", {{2, Vec3(0.9, -0.005, 0.03), -1}}, {}},
      {"the last link in the root's box", {{2, Vec3(0.9, 0.096, 0.0), 0}}, {}},
      {"the middle link in the root's box and the root on the ground",
       {{1, Vec3(0.6, 0.097, 0.05), 0}, {0, Vec3(-0.2, -0.002, 0.0), -1}},
       {4}},
  };
  constexpr double h = 0.01;
  const auto ground = Ground();
  const auto box = Box(1.0, 0.1, 0.2);
  const kelvo::ContactParams contact;  // (with Coulomb friction)
  // The body's coordinates first, or after `lead` coordinates of no term: its links' Hessian is then carried into
  // the assembly entry by entry, as for a body among others, rather than as one dense block.
  struct Layout {
    bool freeRoot;
    int lead;
  };
  for (const Layout layout : {Layout{false, 0}, Layout{true, 0}, Layout{true, 2}}) {
    const bool freeRoot = layout.freeRoot;
    ArticulatedLinkContacts::Storage carried;  // (what the last case's energy handed back)
    for (const LinkContactCase& c : cases) {
      // (shift: past the coordinates before the body's and the root's)
      const int numDofs = layout.lead + (freeRoot ? 8 : 5), shift = layout.lead + (freeRoot ? 3 : 0);
      const std::string what = std::string(c.what) + (freeRoot ? " (free root)" : "") +
                               (layout.lead > 0 ? " (after " + std::to_string(layout.lead) + " coordinates)" : "");
      Chain chain(freeRoot ? kelvo::ArticulatedJointType::FREE : kelvo::ArticulatedJointType::SPHERICAL);
      ASSERT_NE(chain.body, nullptr) << (chain.error.message ? chain.error.message : "");
      ArticulatedBody& body = *chain.body;
      const std::vector<LinkFrame>& frames = chain.frames;
      const kelvo::energies::ArticulatedTerm term =
          kelvo::energies::MakeArticulatedTerm(body, layout.lead, h, Vec3::Zero());
      // The ground is pose 0 (fixed); the links in the energy follow, in the order first used.
      std::vector<RigidPose> poses(1);
      poses[0].SetFixed();
      std::vector<ArticulatedLinkContacts::Link> links;
      auto index = [&](int link) {
        for (size_t k = 0; k < links.size(); ++k) {
          if (links[k].link == link) return int(poses.size() + k);
        }
        ArticulatedLinkContacts::Link l;
        l.term = &term;
        l.body = &body;
        l.link = link;
        links.push_back(l);
        return int(poses.size() + links.size() - 1);
      };
      std::vector<ContactTerm> outside, self;
      for (const SampleCase& s : c.samples) {
        ContactTerm t;
        t.colliding = index(s.link);
        const LinkFrame& f = frames[size_t(s.link)];
        t.r = f.R.transpose() * (s.at - f.com);  // (the link's shape frame is its own)
        if (s.boxLink < 0) {
          t.collider = 0;
          t.shape = ground.get();
        } else {
          t.collider = index(s.boxLink);
          t.shape = box.get();
          t.colliderCom = Vec3(0.2, 0.05, 0.0);  // the link's centre of mass in its box's frame
        }
        kelvo::energies::SetPairCoefficients(contact, contact, s.boxLink < 0, 0.01, t);
        (s.boxLink < 0 ? outside : self).push_back(t);
      }
      auto contacts = [&](std::vector<ContactTerm> with) {
        return std::make_unique<Contacts>(std::move(with), h, false, kelvo::CoulombFrictionModel::DEFAULT, true);
      };
      ArticulatedLinkContacts energy(links, contacts(outside), contacts(self), nullptr, poses.size(), numDofs);
      energy.Start(poses);

      std::mt19937 rng(11);
      std::uniform_real_distribution<double> uniform(-0.002, 0.002);
      Vector u(numDofs);
      for (int i = 0; i < numDofs; ++i) u[i] = uniform(rng);
      const kelvo::solver::Assembly a =
          kelvo::test::ExpectConsistentDerivatives(energy, poses, [&](const Vector&) { poses[0].SetFixed(); }, u, what);
      Eigen::MatrixXd H = Eigen::MatrixXd::Zero(numDofs, numDofs);
      for (const auto& t : a.Triplets()) H(t.row(), t.col()) += t.value();
      EXPECT_GT(H.cwiseAbs().maxCoeff(), 0.0) << what;
      for (const int untouched : c.untouched) {
        const int k = untouched + shift;
        EXPECT_EQ(a.gradient[k], 0.0) << what << " dof " << k;
        EXPECT_EQ(H.row(k).cwiseAbs().maxCoeff(), 0.0) << what << " dof " << k;
        EXPECT_EQ(H.col(k).cwiseAbs().maxCoeff(), 0.0) << what << " dof " << k;
      }
      // The Hessian summed into the dense piece of the body's own terms, when the assembly holds that
      // piece alone: each entry the piece's plus the Hessian's, bit for bit, at a second evaluation too
      // (nothing of the first left over).
      using kelvo::solver::Assembly;
      Assembly alone;
      alone.Reset(numDofs, Assembly::kHessian);
      energy.Add(u, poses, alone);
      Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(numDofs, numDofs);
      for (const auto& t : alone.Triplets()) expected(t.row(), t.col()) += t.value();
      Eigen::MatrixXd own(numDofs, numDofs);
      for (int i = 0; i < numDofs; ++i) {
        for (int j = 0; j < numDofs; ++j) own(i, j) = 1.0 / (1 + i + j);
      }
      expected += own;
      for (int evaluation = 0; evaluation < 2; ++evaluation) {
        Assembly piece;
        piece.Reset(numDofs, Assembly::kHessian);
        piece.AddDenseBlock(0, own);
        energy.Add(u, poses, piece);
        const kelvo::solver::DenseMatrixView view = piece.WholeDense(numDofs);
        ASSERT_NE(view.values, nullptr) << what;
        EXPECT_EQ(Eigen::Map<const Eigen::MatrixXd>(view.values, numDofs, numDofs), expected) << what;
      }
      // The same energy on the storage the last case's energy handed back (other links and sizes, its
      // kinematics kept at the same start and at other points): the same evaluation, bit for bit.
      ArticulatedLinkContacts reused(links, contacts(outside), contacts(self), nullptr, poses.size(), numDofs,
                                     std::move(carried));
      reused.Start(poses);
      for (const Vector& at : {Vector(Vector::Zero(numDofs)), u}) {
        const int want = Assembly::kGradient | Assembly::kHessian;
        Assembly first, second;
        first.Reset(numDofs, want);
        second.Reset(numDofs, want);
        energy.Add(at, poses, first);
        reused.Add(at, poses, second);
        EXPECT_EQ(std::memcmp(&first.energy, &second.energy, sizeof(double)), 0) << what;
        EXPECT_TRUE(kelvo::engine::SameBits(first.gradient, second.gradient)) << what;
        ExpectSameEntries(first, second, what);
      }
      carried = reused.TakeStorage();
      // Evaluated step by step, as a solve asks: the gradient alone, a step bound to 2u, the energy at 3u (its
      // kept point then u's), then the Hessian alone at u: each evaluation makes the links' A it reaches, at a
      // point made again; the same bits as the first energy's evaluations at u.
      ArticulatedLinkContacts stepwise(links, contacts(outside), contacts(self), nullptr, poses.size(), numDofs);
      stepwise.Start(poses);
      Assembly wholeGradient, whole, gradient, energyOnly, hessian;
      wholeGradient.Reset(numDofs, Assembly::kGradient);
      energy.Add(u, poses, wholeGradient);
      whole.Reset(numDofs, Assembly::kHessian);
      energy.Add(u, poses, whole);
      gradient.Reset(numDofs, Assembly::kGradient);
      stepwise.Add(u, poses, gradient);
      EXPECT_TRUE(kelvo::engine::SameBits(gradient.gradient, wholeGradient.gradient)) << what;
      EXPECT_GT(stepwise.MaxStepFraction(u, u, poses, poses), 0.0) << what;
      energyOnly.Reset(numDofs, Assembly::kEnergy);
      stepwise.Add(Vector(3.0 * u), poses, energyOnly);
      hessian.Reset(numDofs, Assembly::kHessian);
      stepwise.Add(u, poses, hessian);
      ExpectSameEntries(whole, hessian, what);
      // The same Hessian from the baseline copies, where the carriage's sums of four rows at a time go in
      // pairs rather than in one vector: the same bits.
      {
        const kelvo::BaselineCopiesOnly only;
        ArticulatedLinkContacts baseline(links, contacts(outside), contacts(self), nullptr, poses.size(), numDofs);
        baseline.Start(poses);
        Assembly plain;
        plain.Reset(numDofs, Assembly::kHessian);
        baseline.Add(u, poses, plain);
        ExpectSameEntries(whole, plain, what + " (baseline copies)");
      }
    }
  }
}

// A node of a link (a point of a point cloud, at the world point `at` at the start) against an item of
// a rod or shell: a segment (2 nodes) or a triangle (3) at `item` (offsets from `at`), one of its nodes
// held when `held` >= 0.
struct NodeOnItemCase {
  const char* what;
  int link;
  Vec3 at;
  std::vector<Vec3> item;
  int held;
  std::vector<int> untouched;  // chain coordinates that move no link in contact
};

TEST(ArticulatedLinkContact, PointCloudLinkNodesOnRodAndShellItemsReachTheJointsAndTheItemNodes) {
  const NodeOnItemCase cases[] = {
      {"the root's node on a segment", 0, Vec3(0.1, -0.004, 0.02), {Vec3(-0.05, -0.009, 0.01), Vec3(0.06, -0.011, -0.02)}, -1,
       {3, 4}},
      {"the middle link's node on a segment, one end held", 1, Vec3(0.5, -0.003, -0.01),
       {Vec3(-0.04, -0.0105, 0.02), Vec3(0.05, -0.0105, -0.025)}, 0, {4}},
      {"the last link's node on a triangle", 2, Vec3(0.9, -0.005, 0.03),
       {Vec3(-0.05, -0.01, -0.04), Vec3(0.06, -0.012, -0.03), Vec3(0.0, -0.009, 0.06)}, -1, {}},
      {"the last link's node on a triangle, a corner held", 2, Vec3(0.85, 0.002, -0.02),
       {Vec3(-0.05, -0.01, -0.04), Vec3(0.06, -0.012, -0.03), Vec3(0.0, -0.009, 0.06)}, 2, {}},
  };
  constexpr int kChainDofs = 5;
  constexpr double h = 0.01;
  constexpr double radius = 0.01;  // the item's
  const kelvo::ContactParams contact;  // (with Coulomb friction)
  kelvo::ExperimentalEvalParams eval;
  for (const NodeOnItemCase& c : cases) {
    Chain chain(kelvo::ArticulatedJointType::SPHERICAL);
    ASSERT_NE(chain.body, nullptr) << (chain.error.message ? chain.error.message : "");
    ArticulatedBody& body = *chain.body;
    const std::vector<LinkFrame>& frames = chain.frames;
    const kelvo::energies::ArticulatedTerm term = kelvo::energies::MakeArticulatedTerm(body, 0, h, Vec3::Zero());
    // The item's nodes are point poses after the chain's coordinates; the link's pose follows them.
    const int count = int(c.item.size());
    std::vector<RigidPose> poses(static_cast<size_t>(count));
    int numDofs = kChainDofs;
    for (int k = 0; k < count; ++k) {
      RigidPose& p = poses[size_t(k)];
      p.point = true;
      p.x0 = c.at + c.item[size_t(k)];
      p.offset = k == c.held ? -1 : numDofs;
      if (p.offset >= 0) numDofs += 3;
      p.SetFixed();
    }
    ArticulatedLinkContacts::Link l;
    l.term = &term;
    l.body = &body;
    l.link = c.link;
    SoftSurfaceContactTerm t;
    t.node = int(poses.size());
    const LinkFrame& f = frames[size_t(c.link)];
    t.offset = f.R.transpose() * (c.at - f.com);  // (the link's shape frame is its own)
    t.count = count;
    Vec3 q = Vec3::Zero();
    if (count == 2) {
      const Vec3 a = poses[0].x0, b = poses[1].x0;
      const double s = std::clamp((c.at - a).dot(b - a) / (b - a).squaredNorm(), 0.0, 1.0);
      t.weights[0] = 1.0 - s;
      t.weights[1] = s;
    } else {
      const Vec3 w = kelvo::energies::ClosestTrianglePoint(c.at, poses[0].x0, poses[1].x0, poses[2].x0);
      for (int k = 0; k < 3; ++k) t.weights[k] = w[k];
    }
    for (int k = 0; k < count; ++k) {
      t.surface[k] = k;
      t.surfaceNodes[k] = k;
      q += t.weights[k] * poses[size_t(k)].x0;
    }
    t.normal = (c.at - q).normalized();
    t.radius = t.colliderRadius = radius;
    kelvo::energies::SetPairCoefficients(contact, contact, false, 0.01, t);
    t.threshold = contact.GetPenaltyThresholdDist(true);
    ASSERT_LT(t.normal.dot(c.at - q) - radius, t.threshold) << c.what;  // (in contact at the start)
    auto none = [&] {
      return std::make_unique<Contacts>(std::vector<ContactTerm>{}, h, false, kelvo::CoulombFrictionModel::DEFAULT, true);
    };
    ArticulatedLinkContacts energy({l}, none(), none(),
                                   std::make_unique<SoftSurfaceContacts>(std::vector<SoftSurfaceContactTerm>{t}, h, eval),
                                   poses.size(), numDofs);
    energy.Start(poses);
    auto setPoses = [&](const Vector& at) {
      for (RigidPose& p : poses) {
        if (p.offset >= 0) p.Evaluate(at.data() + p.offset);
      }
    };

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(-0.002, 0.002);
    Vector u(numDofs);
    for (int i = 0; i < numDofs; ++i) u[i] = uniform(rng);
    const kelvo::solver::Assembly a = kelvo::test::ExpectConsistentDerivatives(energy, poses, setPoses, u, c.what);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(numDofs, numDofs);
    for (const auto& tr : a.Triplets()) H(tr.row(), tr.col()) += tr.value();
    for (int k : c.untouched) {
      EXPECT_EQ(a.gradient[k], 0.0) << c.what << " dof " << k;
      EXPECT_EQ(H.row(k).cwiseAbs().maxCoeff(), 0.0) << c.what << " dof " << k;
    }
    // The item's free nodes take the reaction: their gradient is not zero.
    for (int i = kChainDofs; i < numDofs; i += 3) EXPECT_GT(a.gradient.segment<3>(i).norm(), 0.0) << c.what;
  }
}

}  // namespace

}  // namespace test_articulated_link_contact
