// Cost of one implicit step of a 30-link humanoid-like articulated tree (free pelvis; spherical
// hips, shoulders, wrists, ankles and spine; revolute knees, elbows, fingers and toes) standing on
// a plane under a pose controller that holds its initial pose (joint springs of 1e4 and dampers of
// 1e2 on every joint, the free pelvis included). Steps per second as items per second; default
// solver settings, 1/100 s.
//
// When CMake finds MuJoCo (Debian's libmujoco-dev), the same tree runs in it beside ours at the same
// time step (BM_MuJoCoHumanoidOnPlane): the same links, masses and box inertias, the controller as
// joint stiffness and damping towards the initial pose, the same joint friction as joint damping
// (y up here, z up in MuJoCo). Its counters tell whether it stayed standing ("height" of the pelvis
// and "unstable", MuJoCo's count of non-finite accelerations).

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bodies/articulated/articulated_body.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "world/body_store.h"
#include "world/world.h"

#ifdef KELVO_HAVE_MUJOCO
#include <iomanip>
#include <sstream>
#include <string>

#include "mujoco_scene.h"
#endif

namespace {

using namespace kelvo::physics;
using kelvo::ArticulatedJointType;
using kelvo::Real3;

constexpr double kDt = 0.01;
constexpr double kStiffness = 1e4, kDamping = 1e2, kFriction = 0.5;
constexpr double kPelvisHeight = 0.92;
constexpr int kSettleSteps = 20;

// One link of the tree: its box (half extents, centre in the link frame), joined to `parent` at
// `at` (parent frame, no rotation) by a joint of `type` about `axis`.
struct LinkSpec {
  int parent;
  ArticulatedJointType type;
  Real3 at, half, com, axis;
  double Mass() const { return 8000.0 * half[0] * half[1] * half[2]; }
};

struct Tree {
  std::vector<LinkSpec> links;
  int Add(int parent, ArticulatedJointType type, const Real3& at, const Real3& half, const Real3& com,
          const Real3& axis = Real3{{0.0, 0.0, 1.0}}) {
    links.push_back(LinkSpec{parent, type, at, half, com, axis});
    return int(links.size()) - 1;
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

Tree Humanoid() {
  Tree t;
  const int pelvis = t.Add(-1, ArticulatedJointType::FREE, Real3{{0, 0, 0}}, Real3{{0.15, 0.08, 0.1}}, Real3{{0, 0, 0}});
  t.Limb(pelvis, Real3{{0.0, 0.08, 0.0}}, 0.5, 0.1, 3, 1.0);  // spine: links 1-3
  t.Limb(3, Real3{{0.0, 0.5 / 3, 0.0}}, 0.25, 0.06, 2, 1.0);  // neck and head: 4-5
  for (double side : {-1.0, 1.0}) {
    t.Limb(3, Real3{{0.2 * side, 0.1, 0.0}}, 0.7, 0.04, 6, -1.0);   // arm, hand and fingers: 6 links
    t.Limb(pelvis, Real3{{0.1 * side, -0.08, 0.0}}, 0.8, 0.06, 6, -1.0);  // leg, foot and toes: 6 links
  }
  return t;
}

// range(0) worker threads beside the calling thread.
void BM_StepHumanoidOnPlane(benchmark::State& state) {
  kelvo::TaskScheduler scheduler(int(state.range(0)));
  kelvo::ScopedTaskScheduler scope(&scheduler);
  PhysicsWorld world;
  kelvo::Error error;
  RigidBodyDesc ground;
  ground.shape = Shape::CreatePlane(Real3{{0.0, 1.0, 0.0}}, 0.0, error);
  ground.isStatic = true;
  world.CreateBody(ground, error);
  const Tree tree = Humanoid();
  ArticulatedBodyDesc desc;
  desc.worldFromRoot.translation = Real3{{0.0, kPelvisHeight, 0.0}};
  for (const LinkSpec& s : tree.links) {
    ArticulatedLinkDesc link;
    link.mass = s.Mass();
    link.comLocal = s.com;
    const double a = s.half[0] * s.half[0], b = s.half[1] * s.half[1], c = s.half[2] * s.half[2];
    link.inertia = kelvo::Real6{{link.mass * (b + c) / 3, 0.0, 0.0, link.mass * (a + c) / 3, 0.0, link.mass * (a + b) / 3}};
    link.shape = Shape::CreateBox(s.half, error);
    link.linkFromShape.translation = s.com;
    ArticulatedJointDesc joint;
    joint.type = s.type;
    joint.parent = s.parent;
    joint.parentLinkFromJoint.translation = s.at;
    joint.axis = s.axis;
    joint.friction.viscous = kFriction;
    desc.links.push_back(link);
    desc.joints.push_back(joint);
  }
  if (desc.links.size() != 30 || !error.IsOK()) state.SkipWithError("the tree is not 30 links");
  const ArticulatedBodyId id = world.CreateArticulatedBody(desc, error);
  ArticulatedBody* body = world.Bodies().FindArticulated(id, error);
  if (body == nullptr) {
    state.SkipWithError(error.message);
    return;
  }
  ArticulatedController c;
  c.joint.assign(30, TrackingGains{kStiffness, kDamping, -1.0});
  c.linkPos.assign(30, TrackingGains{});
  c.linkRot.assign(30, TrackingGains{});
  c.target = c.previousTarget = body->pose;
  c.targetVelocity.assign(body->pose.size(), 0.0);
  body->controller = c;
  for (int i = 0; i < kSettleSteps; ++i) world.Step(kDt, error);  // settle onto the feet
  if (!error.IsOK()) state.SkipWithError(error.message);
  for (auto _ : state) {
    world.Step(kDt, error);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dofs"] = body->NumDofs();
  state.counters["height"] = kPelvisHeight + body->pose[1];
  state.counters["converged"] = world.GetStatistics().converged;
  state.counters["contacts"] = double(world.GetContactSamples().size());  // pressed samples, links included
  state.counters["iterations"] = world.GetStatistics().iterations;
}

BENCHMARK(BM_StepHumanoidOnPlane)
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->ArgName("workers")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

#ifdef KELVO_HAVE_MUJOCO

// (x, y, z) with y up, as MuJoCo's z-up coordinates.
std::string ZUp(const Real3& v) {
  std::ostringstream s;
  s << std::setprecision(17) << v[0] << ' ' << -v[2] << ' ' << v[1];
  return s.str();
}

std::string MjcfHumanoid(const Tree& tree) {
  std::ostringstream xml;
  xml << std::setprecision(17) << "<mujoco><option timestep=\"" << kDt << "\" gravity=\"0 0 -9.8\" "
      << "jacobian=\"sparse\"/><size nconmax=\"500\" njmax=\"3000\"/><worldbody><geom type=\"plane\" size=\"0 0 1\"/>";
  // Bodies nest: each link's children follow it, in the order the tree lists them.
  std::vector<std::vector<int>> children(tree.links.size());
  for (size_t i = 1; i < tree.links.size(); ++i) children[size_t(tree.links[i].parent)].push_back(int(i));
  auto write = [&](auto& self, int i) -> void {
    const LinkSpec& s = tree.links[size_t(i)];
    const Real3 at = i == 0 ? Real3{{0.0, kPelvisHeight, 0.0}} : s.at;
    xml << "<body pos=\"" << ZUp(at) << "\">";
    switch (s.type) {
      case ArticulatedJointType::FREE:
        xml << "<joint type=\"free\" stiffness=\"" << kStiffness << "\" damping=\"" << kDamping << "\"/>";
        break;
      case ArticulatedJointType::SPHERICAL:
        xml << "<joint type=\"ball\" stiffness=\"" << kStiffness << "\" damping=\"" << kDamping + kFriction << "\"/>";
        break;
      default:
        xml << "<joint type=\"hinge\" axis=\"" << ZUp(s.axis) << "\" stiffness=\"" << kStiffness << "\" damping=\""
            << kDamping + kFriction << "\"/>";
        break;
    }
    xml << "<geom type=\"box\" size=\"" << s.half[0] << ' ' << s.half[2] << ' ' << s.half[1] << "\" pos=\""
        << ZUp(s.com) << "\" mass=\"" << s.Mass() << "\"/>";
    for (int c : children[size_t(i)]) self(self, c);
    xml << "</body>";
  };
  write(write, 0);
  xml << "</worldbody></mujoco>";
  return xml.str();
}

void BM_MuJoCoHumanoidOnPlane(benchmark::State& state) {
  MuJoCoScene scene(MjcfHumanoid(Humanoid()));
  if (!scene.error.empty()) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  for (int i = 0; i < kSettleSteps; ++i) mj_step(scene.model, scene.data);
  for (auto _ : state) {
    mj_step(scene.model, scene.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dofs"] = scene.model->nv;
  state.counters["height"] = scene.data->qpos[2];
  state.counters["contacts"] = scene.data->ncon;
  state.counters["unstable"] = scene.data->warning[mjWARN_BADQACC].number;
}

BENCHMARK(BM_MuJoCoHumanoidOnPlane)->Unit(benchmark::kMicrosecond);

#endif  // KELVO_HAVE_MUJOCO

}  // namespace
