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
//
// When CMake finds DART (Debian's libdart-dev), the same tree runs in it too (BM_DartHumanoidOnPlane):
// the same links, masses, centres of mass and box inertias, box collision shapes on the links, y up,
// gravity 9.8, contacts between links that are not parent and child (as ours and MuJoCo's), the
// controller as each joint's spring of 1e4 and damper of 1e2 towards the initial pose (DART takes
// both implicitly in its step, as we do), the joint friction as joint damping. What differs is
// DART's own: the ground is a 20 m box with its top at y = 0 (its default detector, FCL, would stand
// a thin mesh in for a plane), the collision detector is FCL (dartDetector:0, its default) or its own
// box detector (dartDetector:1), and the contacts are hard (its boxed LCP, its default) where ours and
// MuJoCo's are soft; its friction coefficient is ours (0.5).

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

#ifdef KELVO_HAVE_DART
#include <string>

#include <dart/collision/CollisionResult.hpp>
#include <dart/collision/dart/DARTCollisionDetector.hpp>
#include <dart/constraint/ConstraintSolver.hpp>
#include <dart/dynamics/BallJoint.hpp>
#include <dart/dynamics/BodyNode.hpp>
#include <dart/dynamics/BoxShape.hpp>
#include <dart/dynamics/FreeJoint.hpp>
#include <dart/dynamics/RevoluteJoint.hpp>
#include <dart/dynamics/ShapeNode.hpp>
#include <dart/dynamics/Skeleton.hpp>
#include <dart/dynamics/WeldJoint.hpp>
#include <dart/simulation/World.hpp>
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

#ifdef KELVO_HAVE_DART

constexpr double kContactFriction = 0.5;  // (our contacts' default Coulomb coefficient)

Eigen::Vector3d Vec(const Real3& v) { return Eigen::Vector3d(v[0], v[1], v[2]); }

// The tree as a DART skeleton: joint i at `at` in its parent's frame, the link's frame at its joint.
dart::dynamics::SkeletonPtr DartHumanoid(const Tree& tree) {
  using namespace dart::dynamics;
  SkeletonPtr skeleton = Skeleton::create("humanoid");
  std::vector<BodyNode*> nodes;
  for (const LinkSpec& s : tree.links) {
    BodyNode* parent = s.parent < 0 ? nullptr : nodes[size_t(s.parent)];
    const std::string name = "link" + std::to_string(nodes.size());  // (DART warns of repeated names)
    const BodyNode::AspectProperties nodeName(name);
    Eigen::Isometry3d at = Eigen::Isometry3d::Identity();
    at.translation() = s.parent < 0 ? Eigen::Vector3d(0.0, kPelvisHeight, 0.0) : Vec(s.at);
    std::pair<Joint*, BodyNode*> made;
    if (s.type == ArticulatedJointType::FREE) {
      FreeJoint::Properties p;
      p.mT_ParentBodyToJoint = at;
      p.mName = name;
      made = skeleton->createJointAndBodyNodePair<FreeJoint>(parent, p, nodeName);
    } else if (s.type == ArticulatedJointType::SPHERICAL) {
      BallJoint::Properties p;
      p.mT_ParentBodyToJoint = at;
      p.mName = name;
      made = skeleton->createJointAndBodyNodePair<BallJoint>(parent, p, nodeName);
    } else {
      RevoluteJoint::Properties p;
      p.mT_ParentBodyToJoint = at;
      p.mAxis = Vec(s.axis);
      p.mName = name;
      made = skeleton->createJointAndBodyNodePair<RevoluteJoint>(parent, p, nodeName);
    }
    Joint* joint = made.first;
    BodyNode* node = made.second;
    // (the free joint's rest position is where it starts: the pelvis held in place, as ours and MuJoCo's)
    const double damping = s.type == ArticulatedJointType::FREE ? kDamping : kDamping + kFriction;
    for (size_t d = 0; d < joint->getNumDofs(); ++d) {
      joint->setSpringStiffness(d, kStiffness);
      joint->setRestPosition(d, joint->getPosition(d));
      joint->setDampingCoefficient(d, damping);
    }
    const double m = s.Mass();
    const double a = s.half[0] * s.half[0], b = s.half[1] * s.half[1], c = s.half[2] * s.half[2];
    node->setInertia(Inertia(m, Vec(s.com), Eigen::Vector3d(m * (b + c) / 3, m * (a + c) / 3, m * (a + b) / 3).asDiagonal()));
    ShapeNode* shape = node->createShapeNodeWith<CollisionAspect, DynamicsAspect>(
        std::make_shared<BoxShape>(2.0 * Vec(s.half)));
    shape->setRelativeTranslation(Vec(s.com));
    shape->getDynamicsAspect()->setFrictionCoeff(kContactFriction);
    nodes.push_back(node);
  }
  skeleton->setSelfCollisionCheck(true);
  skeleton->setAdjacentBodyCheck(false);
  return skeleton;
}

void BM_DartHumanoidOnPlane(benchmark::State& state) {
  using namespace dart::dynamics;
  dart::simulation::WorldPtr world = dart::simulation::World::create();
  world->setTimeStep(kDt);
  world->setGravity(Eigen::Vector3d(0.0, -9.8, 0.0));
  if (state.range(0) == 1) {
    world->getConstraintSolver()->setCollisionDetector(dart::collision::DARTCollisionDetector::create());
  }
  // The ground: a box 20 m wide with its top at y = 0 (FCL would stand a mesh in for a plane).
  SkeletonPtr ground = Skeleton::create("ground");
  BodyNode* plane = ground->createJointAndBodyNodePair<WeldJoint>().second;
  ShapeNode* top = plane->createShapeNodeWith<CollisionAspect, DynamicsAspect>(
      std::make_shared<BoxShape>(Eigen::Vector3d(20.0, 1.0, 20.0)));
  top->setRelativeTranslation(Eigen::Vector3d(0.0, -0.5, 0.0));
  top->getDynamicsAspect()->setFrictionCoeff(kContactFriction);
  world->addSkeleton(ground);
  SkeletonPtr humanoid = DartHumanoid(Humanoid());
  world->addSkeleton(humanoid);
  for (int i = 0; i < kSettleSteps; ++i) world->step();
  for (auto _ : state) {
    world->step();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dofs"] = double(humanoid->getNumDofs());
  state.counters["height"] = humanoid->getBodyNode(0)->getWorldTransform().translation().y();
  state.counters["contacts"] = double(world->getConstraintSolver()->getLastCollisionResult().getNumContacts());
}

BENCHMARK(BM_DartHumanoidOnPlane)->Arg(0)->Arg(1)->ArgName("dartDetector")->Unit(benchmark::kMicrosecond);

#endif  // KELVO_HAVE_DART

}  // namespace
