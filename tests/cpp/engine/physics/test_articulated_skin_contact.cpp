// The contacts of an articulated body's skin: the contact samples of a skin bound to three links
// (spherical, revolute, prismatic joints) with blended weights, pressed into the ground with
// friction. Each sample is the blend of its triangle's corners; the energy's gradient in the joint
// coordinates against central differences of its value (the samples' point Jacobians are the links'
// blended by the weights), its Hessian symmetric and positive semi-definite; and the force each
// sample takes reaches its links in the proportion of its weights.

#include <gtest/gtest.h>

#include <cstring>

#include <random>

#include <Eigen/Geometry>

#include "bodies/articulated/articulated_contact.h"
#include "energies/contact.h"
#include "energy_test_util.h"
#include "physics_test_util.h"

namespace test_articulated_skin_contact {

namespace {

using namespace physics_test;
using kelvo::bodies::RigidPose;
using kelvo::energies::ArticulatedLinkContacts;
using kelvo::energies::ContactTerm;
using kelvo::energies::Contacts;
using kelvo::solver::Vec3;
using kelvo::solver::Vector;

TEST(ArticulatedSkinContact, NodesCarryTheirContactToTheJointsThroughTheBlendedLinkJacobians) {
  PhysicsWorld world;
  ArticulatedBodyDesc d = ThreeJointKindsChain();
  d.worldFromRoot = At(0.0, 0.02, 0.0);
  d.pose = {0.02, -0.03, 0.01, 0.05, 0.01};
  // Four nodes just below the ground (y = 0) along the chain, each on two links.
  ArticulatedSkinDesc& skin = d.skin.emplace();
  skin.positions = {0.1, -0.03, 0.05, 0.45, -0.04, -0.05, 0.8, -0.035, 0.05, 1.1, -0.03, -0.02};
  skin.triangles = {0, 1, 2, 0, 2, 3};
  skin.influences = 2;
  skin.links = {0, 1, 1, 2, 0, 2, 2, 1};
  skin.weights = {0.7, 0.3, 0.4, 1.2, 1.0, 1.0, 0.9, 0.1};  // (normalised per node)
  kelvo::Error e;
  const ArticulatedBodyId id = world.CreateArticulatedBody(d, e);
  ASSERT_TRUE(e.IsOK()) << (e.message ? e.message : "");
  ArticulatedBody& body = *world.Bodies().FindArticulated(id, e);
  ASSERT_TRUE(body.skin);
  const ArticulatedSkin& bound = *body.skin;
  ASSERT_EQ(bound.nodes.Size(), 4u);
  // The contact samples: the default element's contact rule in each triangle, each the blend of its
  // corners by its barycentric coordinates, whatever the link frames.
  std::vector<kelvo::Real3> corners;
  for (size_t n = 0; n < 4; ++n) corners.push_back(kelvo::Real3{{skin.positions[3 * n], skin.positions[3 * n + 1], skin.positions[3 * n + 2]}});
  const auto rule = kelvo::physics::MakeSurfaceSamples(
      kelvo::Span<const kelvo::Real3>(corners.data(), corners.size()),
      kelvo::Span<const int32_t>(skin.triangles.data(), skin.triangles.size()), kelvo::ActorBoundaryElementType::DEFAULT,
      1.0, kelvo::BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
  ASSERT_EQ(rule->Size(), 2 * kelvo::physics::TriangleContactRule(kelvo::ActorBoundaryElementType::DEFAULT).size());
  ASSERT_EQ(bound.samples.Size(), rule->Size());
  {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> any(-1.0, 1.0);
    std::vector<kelvo::bodies::LinkFrame> frames(3);
    for (auto& f : frames) {
      f.R = Eigen::AngleAxisd(3.0 * any(rng), Vec3(any(rng), any(rng), any(rng)).normalized()).toRotationMatrix();
      f.com = Vec3(any(rng), any(rng), any(rng));
    }
    double area = 0.0;
    for (size_t i = 0; i < rule->Size(); ++i) {
      const int* tri = &skin.triangles[3 * size_t(rule->elements[i])];
      Vec3 blend = Vec3::Zero();
      for (int c = 0; c < 3; ++c) blend += rule->parametric[i][size_t(c)] * bound.nodes.Position(size_t(tri[c]), frames);
      EXPECT_LT((bound.samples.Position(i, frames) - blend).norm(), 1e-12) << "sample " << i;
      area += bound.area[i];
    }
    const auto node = [&](int n) { return Vec3(&skin.positions[3 * size_t(n)]); };
    double expected = 0.0;
    for (size_t t = 0; t < skin.triangles.size(); t += 3) {
      expected += 0.5 * (node(skin.triangles[t + 1]) - node(skin.triangles[t])).cross(node(skin.triangles[t + 2]) - node(skin.triangles[t])).norm();
    }
    EXPECT_NEAR(area, expected, 1e-12);  // the samples share the skin's area
  }

  // The ground is pose 0 (fixed); the body's 5 DoFs come first among the coordinates.
  constexpr int kNumDofs = 5;
  constexpr double h = 0.01;
  const auto ground = Ground();
  const kelvo::energies::ArticulatedTerm term = kelvo::energies::MakeArticulatedTerm(body, 0, h, Vec3::Zero());
  std::vector<RigidPose> poses(1);
  poses[0].SetFixed();
  std::vector<ArticulatedLinkContacts::Link> links;
  std::vector<ContactTerm> terms;
  const kelvo::ContactParams contact;  // (with Coulomb friction)
  const int numSamples = int(bound.samples.Size());
  for (int n = 0; n < numSamples; ++n) {
    ArticulatedLinkContacts::Link link;
    link.term = &term;
    link.body = &body;
    link.skinSample = n;
    links.push_back(link);
    ContactTerm t;
    t.colliding = 1 + n;
    t.collider = 0;
    t.sample = uint32_t(n);
    t.shape = ground.get();
    kelvo::energies::SetPairCoefficients(contact, contact, true, bound.area[size_t(n)], t);
    terms.push_back(t);
  }
  auto contacts = [&](std::vector<ContactTerm> with) {
    return std::make_unique<Contacts>(std::move(with), h, false, kelvo::CoulombFrictionModel::DEFAULT, true);
  };
  ArticulatedLinkContacts energy(links, contacts(terms), contacts({}), nullptr, poses.size(), kNumDofs);
  energy.Start(poses);

  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(-0.01, 0.01);
  Vector u(kNumDofs);
  for (int i = 0; i < kNumDofs; ++i) u[i] = uniform(rng);
  kelvo::test::ExpectConsistentDerivatives(energy, poses, [&](const Vector&) { poses[0].SetFixed(); }, u,
                                           "skin contacts");

  // Each node's force, split over its links by its weights: per link, the forces add up to the
  // weighted sum of its nodes' forces, and all of them to the nodes' total.
  std::vector<kelvo::energies::LinkForce> forces;
  energy.AddLinkForces(u, poses, forces);
  Vec3 total = Vec3::Zero(), perLink[3] = {Vec3::Zero(), Vec3::Zero(), Vec3::Zero()};
  for (const auto& f : forces) {
    ASSERT_EQ(f.body, body.slot);
    total += f.force;
    perLink[f.link] += f.force;
  }
  Vec3 reported = Vec3::Zero(), expected[3] = {Vec3::Zero(), Vec3::Zero(), Vec3::Zero()};
  energy.Report(u, poses, [&](const ArticulatedLinkContacts::Side& colliding, const ArticulatedLinkContacts::Side&,
                              const Contacts::Acting& acting) {
    EXPECT_EQ(colliding.body, &body);
    reported += acting.force;
    const size_t n = acting.term->sample;
    for (int i = bound.samples.first[n]; i < bound.samples.first[n + 1]; ++i) {
      expected[bound.samples.link[size_t(i)]] += bound.samples.weight[size_t(i)] * acting.force;
    }
  });
  EXPECT_GT(reported.y(), 0.0);  // the ground pushes the skin up
  EXPECT_LT((total - reported).norm(), 1e-9 * reported.norm());
  for (int l = 0; l < 3; ++l) EXPECT_LT((perLink[l] - expected[l]).norm(), 1e-9 * reported.norm()) << "link " << l;

  // The forces at u that an evaluation with a gradient there kept are those the contacts give at u when
  // evaluated again, bit for bit, and a lag of the normal forces since (implicit ones: at another point)
  // is not missed: against an energy that never kept them.
  Vector elsewhere = u;
  elsewhere[1] += 0.004;
  for (const bool implicit : {false, true}) {
    auto make = [&] {
      auto e = std::make_unique<ArticulatedLinkContacts>(
          links, std::make_unique<Contacts>(terms, h, implicit, kelvo::CoulombFrictionModel::DEFAULT, true),
          contacts({}), nullptr, poses.size(), kNumDofs);
      e->Start(poses);
      return e;
    };
    const auto kept = make(), fresh = make();
    kelvo::solver::Assembly out;
    out.Reset(kNumDofs, kelvo::solver::Assembly::kEnergy | kelvo::solver::Assembly::kGradient);
    kept->Add(u, poses, out);  // (keeps the forces at u)
    for (ArticulatedLinkContacts* e : {kept.get(), fresh.get()}) {
      out.Reset(kNumDofs, kelvo::solver::Assembly::kEnergy);
      e->Add(elsewhere, poses, out);
      e->Lag(poses);  // (at the links' poses of `elsewhere`)
    }
    std::vector<kelvo::energies::LinkForce> fromKept, fromFresh;
    kept->AddLinkForces(u, poses, fromKept);
    fresh->AddLinkForces(u, poses, fromFresh);
    ASSERT_EQ(fromKept.size(), fromFresh.size());
    for (size_t i = 0; i < fromKept.size(); ++i) {
      EXPECT_EQ(fromKept[i].link, fromFresh[i].link);
      EXPECT_EQ(std::memcmp(fromKept[i].force.data(), fromFresh[i].force.data(), sizeof(double) * 3), 0)
          << (implicit ? "implicit" : "explicit") << " normal forces, force " << i;
    }
  }
}

}  // namespace

}  // namespace test_articulated_skin_contact
