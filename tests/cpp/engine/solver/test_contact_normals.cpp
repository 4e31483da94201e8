// Explicit and implicit normals of the contact energy: whether the alignment that drops a sample is
// the stage start's or the current one.

#include <gtest/gtest.h>

#include <cmath>

#include "energies/contact.h"
#include "physics/shape.h"

namespace {

using kelvo::energies::Contacts;
using kelvo::energies::ContactTerm;
using kelvo::solver::Assembly;
using kelvo::solver::Vec3;
using kelvo::solver::Vector;

TEST(ContactNormals, ExplicitNormalsKeepTheStageStartAlignment) {
  // A box face sample (outward normal -y) 0.1 m inside the ground plane y = 0. Over the step the box
  // turns a quarter about z, so that its face normal lies in the plane (alignment 0), and moves down
  // so that the sample stays 0.1 m deep. Samples whose alignment exceeds -0.5 are dropped: the
  // implicit alignment drops it, the explicit one (-1 at the start) keeps it, with the penalty
  // energy ½ k x² of the hard ReLU.
  kelvo::Error error;
  const auto ground = kelvo::physics::Shape::CreatePlane(kelvo::Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  ASSERT_TRUE(error.IsOK());
  const double k = 1000.0, depth = 0.1;
  struct Case {
    bool explicitNormals;
    double energy;
  };
  for (const Case c : {Case{true, 0.5 * k * depth * depth}, Case{false, 0.0}}) {
    ContactTerm t;
    t.colliding = 0;
    t.collider = 1;
    t.r = Vec3(0.0, -0.5, 0.0);
    t.hasNormal = true;
    t.sampleNormal = Vec3(0.0, -1.0, 0.0);
    t.shape = ground.get();
    t.colliderCom = Vec3::Zero();
    t.stiffness = k;
    t.maxAlignment = -0.5;
    t.explicitNormals = c.explicitNormals;
    std::vector<kelvo::actors::RigidPose> poses(2);
    poses[0].offset = 0;
    poses[0].x0 = Vec3(0.0, 0.5 - depth, 0.0);
    poses[1].offset = -1;
    Vector u = Vector::Zero(6);
    poses[0].Evaluate(u.data());
    poses[1].SetFixed();
    Contacts contacts({t}, 1.0 / 60, false, kelvo::CoulombFrictionModel::DEFAULT, true);
    contacts.Start(poses);
    EXPECT_EQ(contacts.CountActive(poses), 1);

    u << 0.5, -0.5, 0.0, 0.0, 0.0, M_PI / 2;  // the sample ends at (0, -0.1, 0) again, turned
    poses[0].Evaluate(u.data());
    ASSERT_NEAR(poses[0].Point(t.r).y(), -depth, 1e-12);
    Assembly out;
    out.Reset(6, Assembly::kEnergy | Assembly::kGradient);
    contacts.Add(u, poses, out);
    EXPECT_NEAR(out.energy, c.energy, 1e-9) << "explicit normals " << c.explicitNormals;
    EXPECT_EQ(contacts.CountActive(poses), c.explicitNormals ? 1 : 0);
  }
}

}  // namespace
