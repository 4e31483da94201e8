// Cost of one implicit step of a 30-link humanoid-like articulated tree (free pelvis; spherical
// hips, shoulders, wrists, ankles and spine; revolute knees, elbows, fingers and toes) standing on
// a plane under a pose controller that holds its initial pose. Steps per second as items per
// second; default solver settings, 1/100 s.

#include <benchmark/benchmark.h>

#include <memory>

#include "actors/articulated_body.h"
#include "physics/world.h"

namespace {

using namespace kelvo::physics;
using kelvo::ArticulatedJointType;
using kelvo::Real3;

struct Builder {
  ArticulatedBodyDesc desc;
  kelvo::Error error;
  // Adds a box link of half extents `half` whose centre sits at `com` in its frame, joined to
  // `parent` at `at` (parent frame); returns its index.
  int Add(int parent, ArticulatedJointType type, const Real3& at, const Real3& half, const Real3& com,
          const Real3& axis = Real3{{0.0, 0.0, 1.0}}) {
    ArticulatedLinkDesc link;
    link.mass = 8000.0 * half[0] * half[1] * half[2];
    link.comLocal = com;
    const double a = half[0] * half[0], b = half[1] * half[1], c = half[2] * half[2];
    link.inertia = kelvo::Real6{{link.mass * (b + c) / 3, 0.0, 0.0, link.mass * (a + c) / 3, 0.0, link.mass * (a + b) / 3}};
    link.shape = Shape::CreateBox(half, error);
    link.linkFromShape.translation = com;
    ArticulatedJointDesc joint;
    joint.type = type;
    joint.parent = parent;
    joint.parentLinkFromJoint.translation = at;
    joint.axis = axis;
    joint.friction.viscous = 0.5;
    desc.links.push_back(link);
    desc.joints.push_back(joint);
    return int(desc.links.size()) - 1;
  }
  // A limb of `n` links hanging along -y (or rising along +y) from `parent`.
  void Limb(int parent, const Real3& at, double length, double width, int n, double direction) {
    int p = parent;
    Real3 where = at;
    for (int i = 0; i < n; ++i) {
      const double l = length / n;
      const ArticulatedJointType type = i % 2 == 0 ? ArticulatedJointType::SPHERICAL : ArticulatedJointType::REVOLUTE;
      p = Add(p, type, where, Real3{{width, l / 2, width}}, Real3{{0.0, direction * l / 2, 0.0}},
              Real3{{1.0, 0.0, 0.0}});
      where = Real3{{0.0, direction * l, 0.0}};
    }
  }
};

void BM_StepHumanoidOnPlane(benchmark::State& state) {
  PhysicsWorld world;
  kelvo::Error error;
  RigidBodyDesc ground;
  ground.shape = Shape::CreatePlane(Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  ground.isStatic = true;
  world.CreateBody(ground, error);
  Builder b;
  b.desc.worldFromRoot.translation = Real3{{0.0, 0.92, 0.0}};
  const int pelvis = b.Add(-1, ArticulatedJointType::FREE, Real3{{0, 0, 0}}, Real3{{0.15, 0.08, 0.1}}, Real3{{0, 0, 0}});
  b.Limb(pelvis, Real3{{0.0, 0.08, 0.0}}, 0.5, 0.1, 3, 1.0);  // spine: links 1-3
  b.Limb(3, Real3{{0.0, 0.5 / 3, 0.0}}, 0.25, 0.06, 2, 1.0);  // neck and head: 4-5
  for (double side : {-1.0, 1.0}) {
    b.Limb(3, Real3{{0.2 * side, 0.1, 0.0}}, 0.7, 0.04, 6, -1.0);   // arm, hand and fingers: 6 links
    b.Limb(pelvis, Real3{{0.1 * side, -0.08, 0.0}}, 0.8, 0.06, 6, -1.0);  // leg, foot and toes: 6 links
  }
  if (b.desc.links.size() != 30 || !b.error.IsOK()) state.SkipWithError("the tree is not 30 links");
  const ArticulatedBodyId id = world.CreateArticulatedBody(b.desc, error);
  ArticulatedBody* body = world.FindArticulated(id, error);
  if (body == nullptr) {
    state.SkipWithError(error.message);
    return;
  }
  ArticulatedController c;
  c.joint.assign(30, TrackingGains{1e4, 1e2, -1.0});
  c.linkPos.assign(30, TrackingGains{});
  c.linkRot.assign(30, TrackingGains{});
  c.target = c.previousTarget = body->pose;
  c.targetVelocity.assign(body->pose.size(), 0.0);
  body->controller = c;
  const double dt = 0.01;
  for (int i = 0; i < 20; ++i) world.Step(dt, error);  // settle onto the feet
  if (!error.IsOK()) state.SkipWithError(error.message);
  for (auto _ : state) {
    world.Step(dt, error);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dofs"] = body->NumDofs();
  state.counters["height"] = body->pose[1];
  state.counters["converged"] = world.GetStatistics().converged;
  state.counters["contacts"] = world.GetStatistics().numContacts;
  state.counters["iterations"] = world.GetStatistics().iterations;
}

BENCHMARK(BM_StepHumanoidOnPlane)->Unit(benchmark::kMicrosecond);

}  // namespace
