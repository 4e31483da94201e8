// State capture and restore, determinism, step validation and statistics of the rigid-body core.

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "kelvo_core/utils/task_scheduler.h"
#include "bodies/rod_shell/rod_shell_body.h"
#include "bodies/soft/soft_body.h"
#include "collision/boundary_samples.h"
#include "energies/constraint.h"
#include "energies/contact.h"
#include "physics_test_util.h"
#include "world/world_internal.h"

namespace test_physics_state {

namespace {

using namespace physics_test;
using kelvo::DynamicArray;
using kelvo::Error;

// A small scene with every kind of interaction: a pile of boxes and spheres on a plane, a spring,
// an external force and a destroyed body.
struct Scene {
  PhysicsWorld world;
  std::vector<BodyId> bodies;

  Scene() {
    AddGround(world);
    for (int i = 0; i < 6; ++i) {
      const double x = 0.3 * (i % 3) - 0.3, y = 0.6 + 0.7 * i;
      auto shape = (i % 2) ? Sphere(0.25) : Box(0.3, 0.2, 0.25);
      bodies.push_back(AddDynamic(world, shape, At(x, y, 0.05 * i, kelvo::RotationY(0.2 * i))));
    }
    const BodyId doomed = AddDynamic(world, Box(0.1, 0.1, 0.1), At(5, 5, 5));
    Error e;
    world.DestroyBody(doomed, e);
    SpringDesc s;
    s.bodyA = bodies[0];
    s.anchorB = Real3{{-0.3, 1.5, 0.0}};
    s.stiffness = 1e4;
    world.CreateSpring(s, e);
    world.SetExternalForce(bodies[1], Real3{{3.0, 0.0, 0.0}}, Real3{{0.0, 0.5, 0.0}}, e);
    EXPECT_TRUE(e.IsOK());
  }

  DynamicArray<uint8_t> Capture() const {
    DynamicArray<uint8_t> bytes;
    Error e;
    world.CaptureState(bytes, e);
    EXPECT_TRUE(e.IsOK());
    return bytes;
  }
};

bool SameBytes(const DynamicArray<uint8_t>& a, const DynamicArray<uint8_t>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

TEST(State, RestoredWorldStepsToIdenticalBits) {
  Scene scene;
  StepN(scene.world, 30, 1.0 / 60);
  const DynamicArray<uint8_t> checkpoint = scene.Capture();
  StepN(scene.world, 45, 1.0 / 60);
  const DynamicArray<uint8_t> after = scene.Capture();
  const double lastStep = scene.world.GetLastTimeStep();

  StepN(scene.world, 7, 0.013);  // wander off, with another time step
  Error e;
  scene.world.RestoreState(checkpoint.AsSpan(), e);
  ASSERT_TRUE(e.IsOK()) << e.message;
  EXPECT_TRUE(SameBytes(scene.Capture(), checkpoint));
  EXPECT_EQ(scene.world.GetLastTimeStep(), lastStep);
  StepN(scene.world, 45, 1.0 / 60);
  EXPECT_TRUE(SameBytes(scene.Capture(), after));

  // A second world built the same way accepts the bytes and continues identically.
  Scene other;
  other.world.RestoreState(checkpoint.AsSpan(), e);
  ASSERT_TRUE(e.IsOK());
  StepN(other.world, 45, 1.0 / 60);
  EXPECT_TRUE(SameBytes(other.Capture(), after));
}

TEST(State, CaptureAppendsToTheArray) {
  Scene scene;
  DynamicArray<uint8_t> bytes;
  bytes.PushBack(7);
  Error e;
  scene.world.CaptureState(bytes, e);
  const size_t one = bytes.size() - 1;
  scene.world.CaptureState(bytes, e);
  ASSERT_TRUE(e.IsOK());
  EXPECT_EQ(bytes.size(), 1 + 2 * one);
  EXPECT_EQ(bytes[0], 7);
  EXPECT_EQ(std::memcmp(bytes.data() + 1, bytes.data() + 1 + one, one), 0);
}

// The bytes of contact samples' fields, one sample after the other.
DynamicArray<uint8_t> SampleBytes(const std::vector<kelvo::physics::ContactSample>& samples) {
  DynamicArray<uint8_t> bytes;
  auto append = [&bytes](const auto& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.AppendRange(p, p + sizeof(value));
  };
  for (const kelvo::physics::ContactSample& s : samples) {
    for (uint32_t v : {s.colliding, s.collider, s.sample, uint32_t(s.element)}) append(v);
    for (double v : {s.area, s.distance}) append(v);
    for (const Real3& v : {s.parametric, s.position, s.normal, s.force, s.velocityColliding, s.velocityCollider}) {
      append(v);
    }
  }
  return bytes;
}

// A world built by `build`, stepped `steps` times by dt and changed by `change`, steps on as a world
// built the same way, changed alike and restored to the state the first one had after its change:
// the same bits for three steps, and the same contact samples and pressed count after each (a step may
// keep the last one's report where its terms say what they said there).
template <typename Build, typename Change>
void ExpectStepsLikeAFreshWorld(const std::string& name, int steps, double dt, Build&& build, Change&& change) {
  PhysicsWorld world;
  const auto parts = build(world);
  StepN(world, steps, dt);
  change(world, parts);
  DynamicArray<uint8_t> state;
  Error e;
  world.CaptureState(state, e);
  PhysicsWorld fresh;
  change(fresh, build(fresh));
  fresh.RestoreState(state.AsSpan(), e);
  ASSERT_TRUE(e.IsOK()) << name;
  for (int step = 0; step < 3; ++step) {
    StepN(world, 1, dt);
    StepN(fresh, 1, dt);
    DynamicArray<uint8_t> a, b;
    world.CaptureState(a, e);
    fresh.CaptureState(b, e);
    EXPECT_TRUE(SameBytes(a, b)) << name << ", step " << step;
    EXPECT_EQ(world.GetStatistics().numContacts, fresh.GetStatistics().numContacts) << name << ", step " << step;
    EXPECT_TRUE(SameBytes(SampleBytes(world.GetContactSamples()), SampleBytes(fresh.GetContactSamples())))
        << name << ", step " << step;
  }
  // (rigid pairs count among the candidates, links' pressed samples among the reported ones)
  EXPECT_GT(world.GetStatistics().numContacts + int(world.GetContactSamples().size()), 0) << name;
}

TEST(Determinism, StepAfterAChangeIsAFreshWorldsStep) {
  // A world keeps from a step what the next step's contact search and contact start may take where
  // nothing they read changed (the samples found per pair of bodies, the terms' start). A stack of boxes
  // at rest, changed between two steps: the steps after must give the bits of a world that never stepped,
  // restored to the same state. (The change comes at four steps in a row: a resting stack's steps
  // alternate between one that ends where it started and one that moves.)
  struct Case {
    const char* name;
    std::function<void(PhysicsWorld&, const std::vector<BodyId>&)> change;
  };
  auto moved = [](const kelvo::TransformRT& t, double dx, double angle) {
    return At(t.translation[0] + dx, t.translation[1], t.translation[2], t.rotation * kelvo::RotationY(angle));
  };
  const Case cases[] = {
      {"nothing", [](PhysicsWorld&, const std::vector<BodyId>&) {}},
      {"a box set 1 um aside",
       [&](PhysicsWorld& w, const std::vector<BodyId>& b) {
         Error e;
         w.SetRootTransform(b[1], moved(w.GetRootTransform(b[1], e), 1e-6, 0.0), e);
       }},
      {"a box turned",
       [&](PhysicsWorld& w, const std::vector<BodyId>& b) {
         Error e;
         w.SetRootTransform(b[2], moved(w.GetRootTransform(b[2], e), 0.0, 1e-7), e);
       }},
      {"a box stopped",
       [](PhysicsWorld& w, const std::vector<BodyId>& b) {
         Error e;
         w.SetVelocity(b[0], Real3{{0.0, 0.0, 0.0}}, Real3{{0.0, 0.0, 0.0}}, e);
       }},
      {"a box's friction", [](PhysicsWorld& w, const std::vector<BodyId>& b) {
         Error e;
         w.SetFriction(b[1], 0.3, e);
       }},
      {"a box's contact threshold",
       [](PhysicsWorld& w, const std::vector<BodyId>& b) {
         Error e;
         kelvo::ContactParams c = w.GetContactParams(b[0], e);
         c.penaltyThresholdDefault *= 1.5;
         w.SetContactParams(b[0], c, e);
       }},
      {"a box's centre of mass",
       [](PhysicsWorld& w, const std::vector<BodyId>& b) {
         Error e;
         const Real3 com = w.GetCenterOfMassLocal(b[1], e);
         w.SetInertiaProperties(b[1], w.GetMass(b[1], e), Real3{{com[0] + 0.05, com[1], com[2]}},
                                w.GetMomentOfInertiaLocal(b[1], e), e);
       }},
      {"the top box gone",
       [](PhysicsWorld& w, const std::vector<BodyId>& b) {
         Error e;
         w.DestroyBody(b.back(), e);
       }},
      // (the same pairs of bodies, one direction of a pair no longer searched)
      {"the middle box's samples on the lowest box switched off",
       [](PhysicsWorld& w, const std::vector<BodyId>& b) {
         Error e;
         w.EnableBodyContact(b[1], b[0], false, false, e);
       }},
      {"the middle box made anew, of another friction",
       [](PhysicsWorld& w, const std::vector<BodyId>& b) {
         Error e;
         const kelvo::TransformRT at = w.GetRootTransform(b[1], e);
         w.DestroyBody(b[1], e);
         RigidBodyDesc d;
         d.shape = Box(0.5, 0.5, 0.5);
         d.worldFromLocal = at;
         d.contact.coulombFrictionCoefficient = 0.3;
         w.CreateBody(d, e);  // (in the freed slot)
       }},
      // (a step that fails takes its stage's terms with it: the next stage's are new storage)
      {"a step that failed",
       [](PhysicsWorld& w, const std::vector<BodyId>&) {
         Error e;
         w.Step(1e300, e);
       }},
  };
  auto stack = [](PhysicsWorld& world) {
    AddGround(world);
    std::vector<BodyId> boxes;
    for (int i = 0; i < 3; ++i) boxes.push_back(AddDynamic(world, Box(0.5, 0.5, 0.5), At(0.0, 0.501 + 1.001 * i, 0.0)));
    return boxes;
  };
  for (const Case& c : cases) {
    for (int extra = 0; extra < 4; ++extra) {
      ExpectStepsLikeAFreshWorld(std::string(c.name) + ", after " + std::to_string(60 + extra) + " steps", 60 + extra,
                                 1.0 / 60, stack, c.change);
    }
  }
  // A setting that defines the terms, changed: the stack stepped with explicit normals, then without (a fresh world
  // defines its terms without them).
  auto explicitNormals = [](PhysicsWorld& w, bool on) {
    Error e;
    WorldSettings s = w.GetSettings();
    s.experimentalEval.explicitNormals = on;
    w.SetSettings(s, e);
  };
  for (int extra = 0; extra < 2; ++extra) {
    ExpectStepsLikeAFreshWorld(
        "explicit normals switched off, after " + std::to_string(60 + extra) + " steps", 60 + extra, 1.0 / 60,
        [&](PhysicsWorld& w) {
          explicitNormals(w, true);
          return stack(w);
        },
        [&](PhysicsWorld& w, const std::vector<BodyId>&) { explicitNormals(w, false); });
  }
}

TEST(Determinism, RigidSearchAfterASmallTurnDecidesTheFaceRuleAgain) {
  // The rigid bodies' search keeps a pair's samples for a later step whose placements moved by less than
  // its band leaves room for, and decides again the samples its face rule may turn away: the distances
  // alone do not settle those. A box on its edge, tilted within 5e-5 rad of the angle at which the face
  // rule hands the edge's samples from one face to the other, is turned about that edge across that
  // angle between two steps (its distances to the ground move by far less than the band): the steps
  // after must give the bits of a world that never stepped, restored to the same state.
  const double flip = 0.25 * M_PI + std::asin(kelvo::energies::kSharedSampleMargin / std::sqrt(2.0));
  // (the edge x = y = -0.5 of the box's axes 0.5 mm above the ground, at rest)
  auto placed = [](double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    return At(0.5 * c - 0.5 * s, 5e-4 + 0.5 * s + 0.5 * c, 0.0, kelvo::RotationZ(angle));
  };
  struct Case {
    const char* name;
    double from, to;
  };
  const Case cases[] = {{"turned past the angle", flip - 5e-5, flip + 5e-5},
                        {"turned back across it", flip + 5e-5, flip - 5e-5}};
  for (const Case& c : cases) {
    auto build = [&](PhysicsWorld& world) {
      AddGround(world);
      return std::vector<BodyId>{AddDynamic(world, Box(0.5, 0.5, 0.5), placed(c.from))};
    };
    auto change = [&](PhysicsWorld& world, const std::vector<BodyId>& boxes) {
      Error e;
      world.SetRootTransform(boxes[0], placed(c.to), e);
      world.SetVelocity(boxes[0], Real3{{0.0, 0.0, 0.0}}, Real3{{0.0, 0.0, 0.0}}, e);
    };
    ExpectStepsLikeAFreshWorld(c.name, 1, 1.0 / 60, build, change);
  }
}

TEST(Determinism, LinksStepAfterAChangeAsAFreshWorld) {
  // The links' contact search keeps, per pair of sides, the samples it found, for later steps where the
  // sides moved less than its margins leave room for. Two one-link bodies at rest, the upper box
  // overhanging the lower one by a third of its length (its samples past the edge out of reach), changed
  // between two steps so that its far corners come within reach: the steps after must give the bits
  // of a world that never stepped, restored to the same state.
  struct Case {
    const char* name;
    std::function<void(PhysicsWorld&, const std::vector<ArticulatedBody*>&)> change;
  };
  const Case cases[] = {
      {"nothing", [](PhysicsWorld&, const std::vector<ArticulatedBody*>&) {}},
      {"the upper link set 25 cm back over the lower",
       [](PhysicsWorld&, const std::vector<ArticulatedBody*>& b) { b[1]->pose[0] -= 0.25; }},
      {"the lower link's collider widened",
       [](PhysicsWorld&, const std::vector<ArticulatedBody*>& b) { b[0]->colliders[0] = Box(0.6, 0.1, 0.2); }},
      {"the lower link's contact threshold",
       [](PhysicsWorld&, const std::vector<ArticulatedBody*>& b) {
         kelvo::ContactParams c = b[0]->contact[0];
         c.penaltyThresholdDefault = 0.25;
         b[0]->SetLinkContactParams(0, c);
       }},
  };
  auto boxes = [](PhysicsWorld& world) {
    AddGround(world);
    std::vector<ArticulatedBody*> links;
    for (int i = 0; i < 2; ++i) {
      ArticulatedBodyDesc d;
      ArticulatedLinkDesc l;
      l.mass = 2.0;
      l.inertia = kelvo::Real6{{0.03, 0.0, 0.0, 0.08, 0.0, 0.06}};
      l.shape = Box(0.3, 0.1, 0.2);
      d.links.push_back(l);
      d.joints.push_back(Joint(kelvo::ArticulatedJointType::FREE, -1, Real3{{0.0, 0.0, 0.0}}));
      d.worldFromRoot = At(0.2 * i, 0.1 + 0.201 * i, 0.0);
      Error e;
      const ArticulatedBodyId id = world.CreateArticulatedBody(d, e);
      links.push_back(world.Bodies().FindArticulated(id, e));
      EXPECT_TRUE(e.IsOK() && links.back() != nullptr) << e.message;
    }
    return links;
  };
  for (const Case& c : cases) {
    for (int extra = 0; extra < 2; ++extra) {
      ExpectStepsLikeAFreshWorld(std::string(c.name) + ", after " + std::to_string(40 + extra) + " steps", 40 + extra,
                                 0.01, boxes, c.change);
    }
  }
}

TEST(Determinism, ControlledChainStepsAfterATargetChangeAsAFreshWorld) {
  // A body keeps, from one step to the next, its pose controller's target as joint states and the
  // deltas from the previous target to it, and at each stage its kinematics at the start. A chain (free
  // root lying on the ground, spherical and revolute joints) held by its controller towards a bent pose,
  // its target changed between two steps: the steps after must give the bits of a world that never
  // stepped, restored to the same state.
  struct Case {
    const char* name;
    std::function<void(ArticulatedBody&)> change;
  };
  const Case cases[] = {
      {"nothing", [](ArticulatedBody&) {}},
      {"the spherical joint's target turned", [](ArticulatedBody& b) { b.controller->target[7] += 0.2; }},
      {"the revolute joint's target moved", [](ArticulatedBody& b) { b.controller->target[9] -= 0.3; }},
      {"the target's last bit",
       [](ArticulatedBody& b) { b.controller->target[6] = std::nextafter(b.controller->target[6], 1.0); }},
      {"the previous target moved (the target's velocity)", [](ArticulatedBody& b) { b.controller->previousTarget[9] += 0.1; }},
  };
  auto chain = [](PhysicsWorld& world) {
    AddGround(world);
    ArticulatedBodyDesc d;
    const kelvo::ArticulatedJointType types[] = {kelvo::ArticulatedJointType::FREE, kelvo::ArticulatedJointType::SPHERICAL,
                                                 kelvo::ArticulatedJointType::REVOLUTE};
    for (int i = 0; i < 3; ++i) {
      ArticulatedLinkDesc l;
      l.mass = 1.0;
      l.inertia = kelvo::Real6{{0.01, 0.0, 0.0, 0.02, 0.0, 0.02}};
      l.shape = Box(0.2, 0.05, 0.05);
      l.comLocal = Real3{{0.2, 0.0, 0.0}};
      l.linkFromShape = At(0.2, 0.0, 0.0);
      d.links.push_back(l);
      d.joints.push_back(Joint(types[i], i - 1, Real3{{i == 0 ? 0.0 : 0.4, 0.0, 0.0}}));
    }
    d.worldFromRoot = At(0.0, 0.051, 0.0);
    Error e;
    const ArticulatedBodyId id = world.CreateArticulatedBody(d, e);
    ArticulatedBody* body = world.Bodies().FindArticulated(id, e);
    EXPECT_TRUE(e.IsOK() && body != nullptr) << e.message;
    kelvo::physics::ArticulatedController c;
    c.joint.assign(3, kelvo::physics::TrackingGains{50.0, 2.0, -1.0});
    c.joint[0] = kelvo::physics::TrackingGains{};
    c.linkPos.assign(3, kelvo::physics::TrackingGains{});
    c.linkRot.assign(3, kelvo::physics::TrackingGains{});
    c.target = body->pose;
    c.target[7] = 0.4;  // (the spherical joint's turn about the vertical, the revolute joint's bend)
    c.target[9] = 0.6;
    c.previousTarget = c.target;
    c.targetVelocity.assign(body->pose.size(), 0.0);
    body->controller = c;
    return std::vector<ArticulatedBody*>{body};
  };
  for (const Case& c : cases) {
    ExpectStepsLikeAFreshWorld(c.name, 30, 0.01, chain,
                               [&](PhysicsWorld&, const std::vector<ArticulatedBody*>& b) { c.change(*b[0]); });
  }
}

TEST(Determinism, SameStateAndInputsGiveSameBits) {
  Scene a, b;
  for (int i = 0; i < 120; ++i) {
    const double dt = i % 3 ? 1.0 / 60 : 1.0 / 90;
    StepN(a.world, 1, dt);
    StepN(b.world, 1, dt);
  }
  EXPECT_TRUE(SameBytes(a.Capture(), b.Capture()));
  Error e;
  for (BodyId id : a.bodies) {
    EXPECT_EQ(a.world.GetRootTransform(id, e), b.world.GetRootTransform(id, e));
    EXPECT_EQ(a.world.GetAngularVelocity(id, e), b.world.GetAngularVelocity(id, e));
  }
  EXPECT_GT(a.world.GetStatistics().numContacts, 0);
}

TEST(Determinism, AnyNumberOfWorkersGivesTheSameBits) {
  // Scenes stepped with no scheduler and with schedulers of several sizes. The heap has well over
  // one chunk of contact terms; the crowd has several chunks of bodies, bounds, pairs and terms, with
  // boxes pressing on each other (coupled blocks) and spheres rolling across boxes, also under a
  // multi-stage method (whose per-body stage combinations run in parallel too).
  struct Case {
    const char* name;
    int bodies;
    int steps;
    int minCandidates;
    std::function<void(PhysicsWorld&, int)> add;
    kelvo::IntegrationMethod method = kelvo::IntegrationMethod::BACKWARD_EULER;
  };
  auto crowd = [](PhysicsWorld& w, int i) {
    const double x = 0.5 * (i % 20), z = 0.5 * ((i / 20) % 15), y = 0.15 + 0.4 * (i / 300);
    if (i % 3 == 0) {
      AddDynamic(w, Sphere(0.12), At(x + 0.05, y + 0.05, z));
    } else {
      AddDynamic(w, Box(0.15, 0.1, 0.15), At(x, y, z, kelvo::RotationY(0.1 * i)));
    }
  };
  const Case cases[] = {
      {"heap of 64 boxes", 64, 90, 512,
       [](PhysicsWorld& w, int i) {
         AddDynamic(w, Box(0.2, 0.15, 0.25),
                    At(0.3 * (i % 4), 0.2 + 0.45 * (i / 4), 0.3 * ((i / 2) % 3), kelvo::RotationY(0.3 * i)));
       }},
      {"crowd of 600 boxes and spheres", 600, 24, 1500, crowd},
      {"crowd of 300 under DIRK22", 300, 6, 500, crowd, kelvo::IntegrationMethod::DIRK22},
      // (more bounds than one chunk of the sweep's sort: its chunks are merged)
      {"field of 2500 boxes and spheres", 2500, 3, 5000,
       [](PhysicsWorld& w, int i) {
         const double x = 0.5 * (i % 50), z = 0.5 * (i / 50);
         if (i % 3 == 0) {
           AddDynamic(w, Sphere(0.12), At(x, 0.125, z));
         } else {
           AddDynamic(w, Box(0.15, 0.1, 0.15), At(x, 0.105, z, kelvo::RotationY(0.1 * i)));
         }
       }},
  };
  for (const Case& c : cases) {
    auto run = [&c](int workers) {
      PhysicsWorld world;
      WorldSettings settings = world.GetSettings();
      settings.integrationMethod = c.method;
      Error e;
      world.SetSettings(settings, e);
      AddGround(world);
      for (int i = 0; i < c.bodies; ++i) c.add(world, i);
      std::unique_ptr<kelvo::TaskScheduler> scheduler;
      if (workers > 0) scheduler = std::make_unique<kelvo::TaskScheduler>(workers);
      kelvo::ScopedTaskScheduler scope(scheduler.get());
      StepN(world, c.steps, 1.0 / 60);
      EXPECT_GT(world.GetStatistics().numContactCandidates, c.minCandidates) << c.name;
      DynamicArray<uint8_t> bytes;
      world.CaptureState(bytes, e);
      EXPECT_TRUE(e.IsOK()) << c.name;
      // The reported contact samples (gathered per chunk of terms) follow the state.
      EXPECT_GT(world.GetContactSamples().size(), 0u) << c.name;
      auto append = [&bytes](const auto& value) {
        const auto* p = reinterpret_cast<const uint8_t*>(&value);
        bytes.AppendRange(p, p + sizeof(value));
      };
      for (const kelvo::physics::ContactSample& sample : world.GetContactSamples()) {
        append(sample.colliding);
        append(sample.collider);
        append(sample.sample);
        for (double v : {sample.area, sample.distance}) append(v);
        for (const kelvo::Real3& v : {sample.position, sample.normal, sample.force, sample.velocityColliding,
                                      sample.velocityCollider}) {
          append(v);
        }
      }
      return bytes;
    };
    const DynamicArray<uint8_t> serial = run(0);
    for (int workers : {1, 3, 8}) EXPECT_TRUE(SameBytes(run(workers), serial)) << c.name << ", " << workers;
  }
}

TEST(ContactReport, SamplesReadLaterAreThoseTheStepEndedWith) {
  // The contact samples of a step between rigid bodies are made when first read. Whatever happens
  // between the step and the read (a body's velocity set, an earlier state restored, a body destroyed,
  // its slot taken by a new body), the samples read must be those read at once after the step, bit for
  // bit (less those naming a slot a new body took); and their sides' velocities are those of the
  // bodies' points as the step left them. Tilted boxes landing and sliding, so that every velocity is
  // non-zero.
  using kelvo::physics::ContactSample;
  auto landing = [](PhysicsWorld& world) {
    AddGround(world);
    std::vector<BodyId> boxes;
    for (int i = 0; i < 3; ++i) {
      boxes.push_back(AddDynamic(world, Box(0.25, 0.2, 0.3), At(1.0 * i, 0.3, 0.0, kelvo::RotationY(0.3 * i))));
      Error e;
      world.SetVelocity(boxes.back(), Real3{{1.5 - 0.5 * i, -0.5, 0.3}}, Real3{{0.2, 1.0 + i, -0.3}}, e);
    }
    return boxes;
  };
  struct Case {
    const char* name;
    // between the step and the read; the slot a new body took (or none)
    std::function<void(PhysicsWorld&, const std::vector<BodyId>&, const DynamicArray<uint8_t>& earlier)> between;
    bool slotTaken;  // (by a new body: boxes[0]'s)
  };
  const Case cases[] = {
      {"nothing", [](PhysicsWorld&, const std::vector<BodyId>&, const DynamicArray<uint8_t>&) {}, false},
      {"a box stopped",
       [](PhysicsWorld& w, const std::vector<BodyId>& b, const DynamicArray<uint8_t>&) {
         Error e;
         w.SetVelocity(b[1], Real3{{0.0, 0.0, 0.0}}, Real3{{0.0, 0.0, 0.0}}, e);
       },
       false},
      {"an earlier state restored",
       [](PhysicsWorld& w, const std::vector<BodyId>&, const DynamicArray<uint8_t>& earlier) {
         Error e;
         w.RestoreState(earlier.AsSpan(), e);
         EXPECT_TRUE(e.IsOK());
       },
       false},
      {"a box destroyed",
       [](PhysicsWorld& w, const std::vector<BodyId>& b, const DynamicArray<uint8_t>&) {
         Error e;
         w.DestroyBody(b[0], e);
       },
       false},
      {"a box destroyed, its slot taken",
       [](PhysicsWorld& w, const std::vector<BodyId>& b, const DynamicArray<uint8_t>&) {
         Error e;
         w.DestroyBody(b[0], e);
         EXPECT_EQ(AddDynamic(w, Box(0.1, 0.1, 0.1), At(5.0, 5.0, 5.0)), b[0]);
       },
       true},
  };
  for (const Case& c : cases) {
    for (const int steps : {20, 21}) {
      const std::string name = std::string(c.name) + ", after " + std::to_string(steps) + " steps";
      PhysicsWorld atOnce, later;
      const std::vector<BodyId> boxes = landing(atOnce);
      landing(later);
      StepN(atOnce, steps - 10, 1.0 / 60);
      StepN(later, steps - 10, 1.0 / 60);
      DynamicArray<uint8_t> earlier;
      Error e;
      later.CaptureState(earlier, e);
      for (int k = 0; k < 10; ++k) {
        StepN(atOnce, 1, 1.0 / 60);
        atOnce.GetContactSamples();
        StepN(later, 1, 1.0 / 60);
      }
      std::vector<ContactSample> expected = atOnce.GetContactSamples();
      ASSERT_GT(expected.size(), 4u) << name;
      // The sides' velocities: the bodies' points' (the ground's are zero).
      for (const ContactSample& s : expected) {
        for (const bool collider : {false, true}) {
          const BodyId id = collider ? s.collider : s.colliding;
          const Real3 p = collider ? s.position - s.normal * s.distance : s.position;
          const Real3 expectedVelocity =
              atOnce.IsStatic(id, e) ? Real3{{0.0, 0.0, 0.0}}
                                     : atOnce.GetLinearVelocity(id, e) +
                                           kelvo::Cross(atOnce.GetAngularVelocity(id, e),
                                                        p - atOnce.GetBodyFrame(id, e).translation);
          const Real3 v = collider ? s.velocityCollider : s.velocityColliding;
          EXPECT_LT(kelvo::Length(v - expectedVelocity), 1e-12 * (1.0 + kelvo::Length(expectedVelocity))) << name;
        }
      }
      c.between(later, boxes, earlier);
      if (c.slotTaken) {
        std::erase_if(expected, [&](const ContactSample& s) { return s.colliding == boxes[0] || s.collider == boxes[0]; });
      }
      EXPECT_TRUE(SameBytes(SampleBytes(later.GetContactSamples()), SampleBytes(expected))) << name;
      EXPECT_TRUE(e.IsOK()) << name;
    }
  }
}

TEST(Determinism, StagesProbedBetweenStepsLeaveTheStepsAsTheyWere) {
  // A step reuses the storage the last stage left (poses, coordinates, inertia and contact terms,
  // start states); a probe's stage takes it and gives part of it back. A world probed now and then
  // must step to the same bits as its twin that never was, under each kind of method.
  const kelvo::IntegrationMethod methods[] = {kelvo::IntegrationMethod::BACKWARD_EULER,
                                               kelvo::IntegrationMethod::DIRK22, kelvo::IntegrationMethod::BDF2};
  for (kelvo::IntegrationMethod method : methods) {
    Scene plain, probed;
    Error e;
    for (Scene* scene : {&plain, &probed}) {
      WorldSettings settings = scene->world.GetSettings();
      settings.integrationMethod = method;
      scene->world.SetSettings(settings, e);
    }
    const size_t numDofs = 6 * plain.bodies.size();
    for (int i = 0; i < 120; ++i) {
      StepN(plain.world, 1, 1.0 / 60);
      StepN(probed.world, 1, 1.0 / 60);
      if (i % 3 != 1) continue;
      PhysicsWorld::StageProbe probe;
      probe.solution.assign(numDofs, 1e-3 * (i % 5));
      probe.wantDerivatives = i % 2 == 0;
      ASSERT_TRUE(probed.world.ProbeImplicitStage(1.0 / 60, probe, e)) << e.message;
      ASSERT_EQ(probe.next.size(), probed.world.GetNumBodySlots());
    }
    EXPECT_GT(plain.world.GetStatistics().numContacts, 0);
    EXPECT_TRUE(SameBytes(plain.Capture(), probed.Capture())) << int(method);
  }
}

// ---------------------------------------------------------------------------------------------
// Bad buffers are refused and change nothing.
// ---------------------------------------------------------------------------------------------

constexpr size_t kHeader = 52;  // eleven words and the last time step
constexpr size_t kBody = 8 + 19 * 8 + 8 + 26 * 8;  // flags, state, history

struct BadStateCase {
  const char* name;
  std::function<void(DynamicArray<uint8_t>&)> corrupt;
};

class BadState : public ::testing::TestWithParam<BadStateCase> {};

void PutDouble(DynamicArray<uint8_t>& bytes, size_t offset, double v) { std::memcpy(bytes.data() + offset, &v, 8); }

TEST_P(BadState, IsRefusedBeforeAnythingChanges) {
  Scene scene;
  StepN(scene.world, 20, 1.0 / 60);
  DynamicArray<uint8_t> bytes = scene.Capture();
  StepN(scene.world, 20, 1.0 / 60);
  const DynamicArray<uint8_t> before = scene.Capture();
  GetParam().corrupt(bytes);
  Error e;
  scene.world.RestoreState(bytes.AsSpan(), e);
  EXPECT_FALSE(e.IsOK());
  EXPECT_TRUE(SameBytes(scene.Capture(), before));
}

// Body slot 1 is the first dynamic body (a box), slot 0 the static ground.
const size_t kFirstDynamic = kHeader + kBody + 8;

INSTANTIATE_TEST_SUITE_P(
    State, BadState,
    ::testing::Values(
        BadStateCase{"Empty", [](DynamicArray<uint8_t>& b) { b.Resize(0); }},
        BadStateCase{"HeaderOnly", [](DynamicArray<uint8_t>& b) { b.Resize(kHeader); }},
        BadStateCase{"Truncated", [](DynamicArray<uint8_t>& b) { b.Resize(b.size() - 1); }},
        BadStateCase{"TrailingByte", [](DynamicArray<uint8_t>& b) { b.PushBack(0); }},
        BadStateCase{"Magic", [](DynamicArray<uint8_t>& b) { b[0] ^= 1; }},
        BadStateCase{"Version", [](DynamicArray<uint8_t>& b) { b[4] += 1; }},
        BadStateCase{"BodyCount", [](DynamicArray<uint8_t>& b) { b[8] += 1; }},
        BadStateCase{"HugeCacheCount", [](DynamicArray<uint8_t>& b) { std::memset(b.data() + 16, 0xff, 4); }},
        BadStateCase{"ArticulatedCount", [](DynamicArray<uint8_t>& b) { b[20] += 1; }},
        BadStateCase{"RodShellCount", [](DynamicArray<uint8_t>& b) { b[24] += 1; }},
        BadStateCase{"HeaderReservedWord", [](DynamicArray<uint8_t>& b) { b[28] = 1; }},
        BadStateCase{"SoftReuseCount", [](DynamicArray<uint8_t>& b) { b[32] += 1; }},
        BadStateCase{"NaNTimeStep", [](DynamicArray<uint8_t>& b) { PutDouble(b, kHeader - 8, std::nan("")); }},
        BadStateCase{"StaticFlag", [](DynamicArray<uint8_t>& b) { b[kHeader + kBody] ^= 2; }},
        BadStateCase{"ShapeType", [](DynamicArray<uint8_t>& b) { b[kHeader + kBody + 4] += 1; }},
        BadStateCase{"NaNPosition", [](DynamicArray<uint8_t>& b) { PutDouble(b, kFirstDynamic, std::nan("")); }},
        BadStateCase{"InfiniteVelocity",
                     [](DynamicArray<uint8_t>& b) { PutDouble(b, kFirstDynamic + 7 * 8, INFINITY); }},
        BadStateCase{"NotAUnitQuaternion", [](DynamicArray<uint8_t>& b) { PutDouble(b, kFirstDynamic + 6 * 8, 2.0); }},
        BadStateCase{"StaticBodyVelocity", [](DynamicArray<uint8_t>& b) { PutDouble(b, kHeader + 8 + 7 * 8, 1.0); }},
        BadStateCase{"ReservedHeaderWord", [](DynamicArray<uint8_t>& b) { b[20] = 1; }},
        BadStateCase{"HistoryCount", [](DynamicArray<uint8_t>& b) { b[kFirstDynamic + 19 * 8] = 3; }},
        BadStateCase{"HistoryReservedWord", [](DynamicArray<uint8_t>& b) { b[kFirstDynamic + 19 * 8 + 4] = 1; }},
        BadStateCase{"NaNHistory", [](DynamicArray<uint8_t>& b) { PutDouble(b, kFirstDynamic + 20 * 8, std::nan("")); }},
        // The first past state's rotation (after its position) is not a unit quaternion.
        BadStateCase{"HistoryRotation", [](DynamicArray<uint8_t>& b) { PutDouble(b, kFirstDynamic + 23 * 8, 3.0); }},
        // Slot 0 is the static ground: its history is never written.
        BadStateCase{"StaticBodyHistory", [](DynamicArray<uint8_t>& b) { PutDouble(b, kHeader + 8 + 20 * 8, 1.0); }},
        // Slot 7 is the destroyed body: capture writes zeros there, and nothing else is taken.
        BadStateCase{"DestroyedSlotPosition", [](DynamicArray<uint8_t>& b) { PutDouble(b, kHeader + 7 * kBody + 8, 1.0); }},
        BadStateCase{"DestroyedSlotNegativeZero",
                     [](DynamicArray<uint8_t>& b) { PutDouble(b, kHeader + 7 * kBody + 8 + 3 * 8, -0.0); }},
        BadStateCase{"DestroyedSlotHistory",
                     [](DynamicArray<uint8_t>& b) { PutDouble(b, kHeader + 8 * kBody - 8, 1.0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The rigid bodies' slots follow the header, one per slot in slot order, each with its flags, shape
// type, centre of mass, rotation, velocities, external force and torque, then its history's count and
// a reserved word (a destroyed slot all zeros); the springs follow them. States stored by earlier
// builds restore only while these bytes stay where they are.
TEST(State, RigidSlotsFollowTheHeaderInTheirLayout) {
  Scene scene;  // slot 0 the ground, 1-6 boxes (odd bodies spheres), 7 destroyed; spring 0 on slot 1
  StepN(scene.world, 10, 1.0 / 60);
  const DynamicArray<uint8_t> bytes = scene.Capture();
  auto word = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto real = [&](size_t at) {
    double v;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
  };
  auto real3 = [&](size_t at) { return Real3{{real(at), real(at + 8), real(at + 16)}}; };
  const size_t slots = scene.world.GetNumBodySlots();
  ASSERT_EQ(slots, 8u);
  ASSERT_EQ(word(8), slots);
  const ShapeType types[] = {ShapeType::ePlane, ShapeType::eBox,    ShapeType::eSphere, ShapeType::eBox,
                             ShapeType::eSphere, ShapeType::eBox, ShapeType::eSphere};
  for (size_t i = 0; i < slots; ++i) {
    SCOPED_TRACE(i);
    const size_t at = kHeader + i * kBody;
    const BodyId id = BodyId(i);
    Error e;
    if (!scene.world.IsAlive(id)) {
      size_t nonZero = 0;
      for (size_t b = at; b < at + kBody; ++b) nonZero += bytes[b] != 0 ? 1 : 0;
      EXPECT_EQ(nonZero, 0u);
      continue;
    }
    const bool isStatic = scene.world.IsStatic(id, e);
    EXPECT_EQ(word(at), 1u | (isStatic ? 2u : 0u));
    EXPECT_EQ(word(at + 4), uint32_t(types[i]));
    if (!isStatic) {
      const kelvo::TransformRT com = scene.world.GetCenterOfMassTransform(id, e);
      EXPECT_EQ(real3(at + 8), com.translation);
      EXPECT_EQ(real3(at + 32), (Real3{{com.rotation.x, com.rotation.y, com.rotation.z}}));
      EXPECT_EQ(real(at + 56), com.rotation.w);
    }
    EXPECT_EQ(real3(at + 64), scene.world.GetLinearVelocity(id, e));
    EXPECT_EQ(real3(at + 88), scene.world.GetAngularVelocity(id, e));
    EXPECT_EQ(real3(at + 112), scene.world.GetExternalForce(id, e));
    EXPECT_EQ(real3(at + 136), scene.world.GetExternalTorque(id, e));
    EXPECT_LE(word(at + 160), 2u);
    EXPECT_EQ(word(at + 164), 0u);
    EXPECT_TRUE(e.IsOK()) << e.message;
  }
  EXPECT_NE(real3(kHeader + 2 * kBody + 112), kZero3);  // the external force on bodies[1] is there
  const size_t spring = kHeader + slots * kBody;
  EXPECT_EQ(word(spring), 1u);
  EXPECT_EQ(word(spring + 4), scene.bodies[0]);
  EXPECT_EQ(word(spring + 8), kWorldBody);
  EXPECT_EQ(word(spring + 12), 0u);
}

TEST(State, BuffersOfAnotherCompositionAreRefused) {
  Scene scene;
  const DynamicArray<uint8_t> bytes = scene.Capture();
  Error e;
  Scene destroyed;
  destroyed.world.DestroyBody(destroyed.bodies[2], e);
  destroyed.world.RestoreState(bytes.AsSpan(), e);
  EXPECT_FALSE(e.IsOK());
  Scene grown;
  e = Error{};
  AddDynamic(grown.world, Sphere(1.0), At(0, 9, 0));
  grown.world.RestoreState(bytes.AsSpan(), e);
  EXPECT_FALSE(e.IsOK());
  Scene spring;
  e = Error{};
  SpringDesc s;
  s.bodyA = spring.bodies[3];
  spring.world.CreateSpring(s, e);
  spring.world.RestoreState(bytes.AsSpan(), e);
  EXPECT_FALSE(e.IsOK());
  PhysicsWorld empty;
  e = Error{};
  empty.RestoreState(kelvo::Span<const uint8_t>(nullptr, 0), e);
  EXPECT_FALSE(e.IsOK());
}

// A new body takes the slot of the body destroyed last. The spring that named the old body lets go,
// and a state captured before the destruction is refused (the slot count is the same, the reuse count
// is not); one captured after it restores.
TEST(State, ANewBodyTakesTheLastDestroyedSlot) {
  Scene scene;  // slot 7 is destroyed; the spring (0) holds bodies[0]
  StepN(scene.world, 5, 1.0 / 60);
  const DynamicArray<uint8_t> before = scene.Capture();
  const size_t slots = scene.world.GetNumBodySlots();
  Error e;
  scene.world.DestroyBody(scene.bodies[0], e);
  EXPECT_TRUE(scene.world.IsConstraintAlive(0));  // inert until its slot is taken
  const BodyId taken = AddDynamic(scene.world, Sphere(0.25), At(4, 1, 0));
  EXPECT_EQ(taken, scene.bodies[0]);
  EXPECT_FALSE(scene.world.IsConstraintAlive(0));
  EXPECT_EQ(AddDynamic(scene.world, Sphere(0.25), At(-4, 1, 0)), BodyId(7));
  EXPECT_EQ(AddDynamic(scene.world, Sphere(0.25), At(-4, 3, 0)), BodyId(slots));
  EXPECT_EQ(scene.world.GetNumSlotReuses(PhysicsWorld::SlotKind::kRigid), 2u);
  const DynamicArray<uint8_t> moved = scene.Capture();
  scene.world.RestoreState(before.AsSpan(), e);
  EXPECT_FALSE(e.IsOK());
  EXPECT_TRUE(SameBytes(scene.Capture(), moved));
  StepN(scene.world, 5, 1.0 / 60);
  scene.world.RestoreState(moved.AsSpan(), e = Error{});
  EXPECT_TRUE(e.IsOK()) << e.message;
  EXPECT_TRUE(SameBytes(scene.Capture(), moved));
}

// Articulated bodies and rods keep their slots as rigid and soft bodies do: a new body takes the one
// destroyed last, a constraint on the old body's joint or element lets go then (its id is the next
// constraint's), the slot count and the captured state stay as they were over any number of create/destroy
// pairs, and a state from before a reuse is refused while one from after it restores.
struct SlotReuseCase {
  const char* name;
  PhysicsWorld::SlotKind kind;
  std::function<uint32_t(PhysicsWorld&)> create;
  std::function<void(PhysicsWorld&, uint32_t, Error&)> destroy;
  // A constraint on the body's joint 1 (a revolute one's coordinate) or its element 1 (its frame).
  std::function<std::shared_ptr<kelvo::energies::ConstraintModel>()> model;
  kelvo::energies::ConstraintEnd::Kind endKind;
  std::function<size_t(const PhysicsWorld&)> slots;
};

uint32_t MustArticulated(PhysicsWorld& world) {
  Error e;
  const uint32_t id = world.CreateArticulatedBody(ThreeJointKindsChain(), e);
  EXPECT_TRUE(e.IsOK()) << e.message;
  return id;
}

uint32_t MustRod(PhysicsWorld& world) {
  RodShellBodyDesc d;
  d.positions = {0.0, 2.0, 0.0, 0.3, 2.05, 0.0, 0.55, 2.1, 0.12};
  d.elements = {0, 1, 1, 2};
  d.frameAxes = {0.0, 0.2, 1.0, 0.3, 0.0, 1.0};
  d.rod.axialStiffness = 1.0;
  Error e;
  const uint32_t id = world.CreateRodShellBody(d, e);
  EXPECT_TRUE(e.IsOK()) << e.message;
  return id;
}

const SlotReuseCase kSlotReuseCases[] = {
    {"articulated", PhysicsWorld::SlotKind::kArticulated, MustArticulated,
     [](PhysicsWorld& w, uint32_t id, Error& e) { w.DestroyArticulatedBody(id, e); },
     [] { return std::make_shared<kelvo::energies::CoordinateModel>(); }, kelvo::energies::ConstraintEnd::Kind::kJoint,
     [](const PhysicsWorld& w) { return w.GetNumArticulatedSlots(); }},
    {"rod", PhysicsWorld::SlotKind::kRodShell, MustRod,
     [](PhysicsWorld& w, uint32_t id, Error& e) { w.DestroyRodShellBody(id, e); },
     [] { return std::make_shared<kelvo::energies::RotationPairModel>(); },
     kelvo::energies::ConstraintEnd::Kind::kRodElement, [](const PhysicsWorld& w) { return w.GetNumRodShellSlots(); }},
};

TEST(State, ArticulatedBodiesAndRodsTakeTheLastDestroyedSlot) {
  for (const SlotReuseCase& c : kSlotReuseCases) {
    SCOPED_TRACE(c.name);
    PhysicsWorld world;
    AddGround(world);
    const uint32_t a = c.create(world);
    const uint32_t b = c.create(world);
    auto constrain = [&](uint32_t body) {
      const std::shared_ptr<kelvo::energies::ConstraintModel> model = c.model();
      model->ends[0].kind = c.endKind;
      model->ends[0].body = body;
      model->ends[0].node = 1;
      model->ends[0].dof = c.endKind == kelvo::energies::ConstraintEnd::Kind::kJoint ? 0 : -1;
      Error error;
      const ConstraintId id = world.AddConstraint(model, error);
      EXPECT_TRUE(error.IsOK()) << error.message;
      return id;
    };
    const ConstraintId held = constrain(a);
    Error e;
    StepN(world, 3, 1.0 / 60);
    auto capture = [&world] { return CaptureOrFail(world); };
    const DynamicArray<uint8_t> before = capture();

    c.destroy(world, a, e);
    EXPECT_EQ(c.create(world), a);
    EXPECT_EQ(world.GetNumSlotReuses(c.kind), 1u);
    const DynamicArray<uint8_t> moved = capture();
    EXPECT_EQ(moved.size(), before.size());
    EXPECT_EQ(constrain(b), held);  // (after the capture: the constraints are not part of it)
    world.RestoreState(before.AsSpan(), e);
    EXPECT_FALSE(e.IsOK());
    EXPECT_TRUE(SameBytes(capture(), moved));

    for (int i = 0; i < 100; ++i) {
      c.destroy(world, b, e = Error{});
      EXPECT_EQ(c.create(world), b);
    }
    EXPECT_EQ(c.slots(world), 2u);
    EXPECT_EQ(world.GetNumSlotReuses(c.kind), 101u);
    EXPECT_EQ(c.create(world), 2u);  // no freed slot left: appended
    const DynamicArray<uint8_t> after = capture();
    StepN(world, 3, 1.0 / 60);
    world.RestoreState(after.AsSpan(), e = Error{});
    EXPECT_TRUE(e.IsOK()) << e.message;
    EXPECT_TRUE(SameBytes(capture(), after));
  }
}

// A state of an older version restores into a world whose slots it can describe, and into no other.
// Version 7 had no articulated and rod/shell reuse counts (the two header words before the time
// step), versions 5 and 6 no soft body reuse count either (the word before them); version 5 wrote 0
// for the body reuses too, versions 6 and 7 their count.
DynamicArray<uint8_t> AsOlderVersion(const DynamicArray<uint8_t>& bytes, uint32_t version, uint32_t reuses) {
  const size_t kept = version == 7 ? 36 : 32;  // up to the first reuse count the version lacks
  DynamicArray<uint8_t> old;
  old.AppendRange(bytes.data(), bytes.data() + kept);
  old.AppendRange(bytes.data() + 44, bytes.data() + bytes.size());
  std::memcpy(old.data() + 4, &version, 4);
  std::memcpy(old.data() + 28, &reuses, 4);
  return old;
}

TEST(State, OlderVersionStatesFitWorldsThatReusedNoSlot) {
  for (uint32_t version : {5u, 6u, 7u}) {
    SCOPED_TRACE(version);
    Scene fresh;
    StepN(fresh.world, 5, 1.0 / 60);
    const DynamicArray<uint8_t> current = fresh.Capture();
    StepN(fresh.world, 5, 1.0 / 60);
    Error e;
    fresh.world.RestoreState(AsOlderVersion(current, version, 0).AsSpan(), e);
    EXPECT_TRUE(e.IsOK()) << e.message;
    EXPECT_TRUE(SameBytes(fresh.Capture(), current));

    Scene reused;
    reused.world.DestroyBody(reused.bodies[2], e);
    AddDynamic(reused.world, Box(0.3, 0.2, 0.25), At(0, 3, 0));
    const DynamicArray<uint8_t> after = reused.Capture();
    for (uint32_t reuses : {0u, 1u}) {
      reused.world.RestoreState(AsOlderVersion(after, version, reuses).AsSpan(), e = Error{});
      // Versions 6 and 7 knew the rigid reuse count: its own count fits.
      EXPECT_EQ(e.IsOK(), version >= 6 && reuses == 1) << reuses;
    }
    reused.world.RestoreState(after.AsSpan(), e = Error{});
    EXPECT_TRUE(e.IsOK()) << e.message;
  }
}

// A node record that does not fit its body (a number that is not finite, a held flag other than 0
// or 1) is refused with its kind's message, the first fault of a soft body's nodes deciding it, and
// nothing changes: neither the rigid bodies, whose slots come first, nor the others.
struct BadNodeCase {
  const char* name;
  // Corrupts the captured bytes, given where the soft body's and the rod's node records begin.
  std::function<void(DynamicArray<uint8_t>&, size_t softNodes, size_t rodNodes)> corrupt;
  const char* message;
};

void PutWord(DynamicArray<uint8_t>& bytes, size_t offset, uint32_t v) { std::memcpy(bytes.data() + offset, &v, 4); }

constexpr size_t kNodeRecord = 6 * 8 + 4;  // position, velocity, held flag
constexpr const char* kNotFinite = "The state holds a number that is not finite.";
constexpr const char* kBadFlag = "The state holds an invalid node flag.";
constexpr const char* kBadRod = "The state holds invalid rod or shell values.";

const BadNodeCase kBadNodeCases[] = {
    {"soft velocity NaN", [](auto& b, size_t soft, size_t) { PutDouble(b, soft + 3 * 8, std::nan("")); }, kNotFinite},
    {"soft held flag", [](auto& b, size_t soft, size_t) { PutWord(b, soft + 48, 2); }, kBadFlag},
    {"soft flag before a later NaN",
     [](auto& b, size_t soft, size_t) {
       PutWord(b, soft + 48, 2);
       PutDouble(b, soft + kNodeRecord, std::nan(""));
     },
     kBadFlag},
    {"soft NaN and flag of one node",
     [](auto& b, size_t soft, size_t) {
       PutDouble(b, soft + 2 * kNodeRecord, INFINITY);
       PutWord(b, soft + 2 * kNodeRecord + 48, 7);
     },
     kNotFinite},
    {"rod held flag", [](auto& b, size_t, size_t rod) { PutWord(b, rod + kNodeRecord + 48, 2); }, kBadRod},
    {"rod position infinite", [](auto& b, size_t, size_t rod) { PutDouble(b, rod + 2 * kNodeRecord, -INFINITY); },
     kBadRod},
};

TEST(State, BadNodeRecordsAreRefusedWithTheirKindsMessage) {
  PhysicsWorld world;
  AddGround(world);
  AddDynamic(world, Box(0.1, 0.1, 0.1), At(1, 0.5, 0));
  AddDynamic(world, Sphere(0.1), At(-1, 0.8, 0));
  SoftBodyDesc soft;  // one cube cell
  for (int c = 0; c < 8; ++c) {
    soft.positions.insert(soft.positions.end(), {0.2 * (c & 1), 1.0 + 0.2 * ((c >> 1) & 1), 2.0 + 0.2 * (c >> 2)});
  }
  soft.tets = BoxTetrahedra();
  soft.material.type = kelvo::SoftMaterialType::NEO_HOOKEAN;
  soft.material.neoHookean.youngsModulus = 1e5;
  Error e;
  world.CreateSoftBody(soft, e);
  ASSERT_TRUE(e.IsOK()) << e.message;
  MustRod(world);  // 3 nodes, 2 elements
  auto capture = [&world] { return CaptureOrFail(world); };
  StepN(world, 10, 1.0 / 60);
  const DynamicArray<uint8_t> state = capture();
  StepN(world, 10, 1.0 / 60);
  const DynamicArray<uint8_t> before = capture();
  // The state closes with the soft body's slot (2 words, 8 nodes), then the rod's (4 words, 3 nodes,
  // per element 4 f64).
  const size_t rodSlot = state.size() - (16 + 3 * kNodeRecord + 2 * 32);
  const size_t softSlot = rodSlot - (8 + 8 * kNodeRecord);
  for (const BadNodeCase& c : kBadNodeCases) {
    SCOPED_TRACE(c.name);
    DynamicArray<uint8_t> bad = state;
    c.corrupt(bad, softSlot + 8, rodSlot + 16);
    world.RestoreState(bad.AsSpan(), e = Error{});
    ASSERT_FALSE(e.IsOK());
    EXPECT_STREQ(e.message, c.message);
    EXPECT_TRUE(SameBytes(capture(), before));
  }
  world.RestoreState(state.AsSpan(), e = Error{});
  EXPECT_TRUE(e.IsOK()) << e.message;
  EXPECT_TRUE(SameBytes(capture(), state));
}

// ---------------------------------------------------------------------------------------------
// Time steps, stale bodies and statistics.
// ---------------------------------------------------------------------------------------------

TEST(Stepping, InvalidTimeStepsChangeNothing) {
  Scene scene;
  StepN(scene.world, 5, 1.0 / 60);
  const DynamicArray<uint8_t> before = scene.Capture();
  const double time = scene.world.GetTotalTime();
  for (double dt : std::vector<double>{0.0, -0.01, -0.0, std::nan(""), INFINITY, -INFINITY}) {
    Error e;
    scene.world.Step(dt, e);
    EXPECT_FALSE(e.IsOK()) << dt;
  }
  EXPECT_TRUE(SameBytes(scene.Capture(), before));
  EXPECT_EQ(scene.world.GetTotalTime(), time);
  EXPECT_EQ(scene.world.GetLastTimeStep(), 1.0 / 60);
}

TEST(Stepping, AStepEndingInNonFiniteNumbersIsUndone) {
  Scene scene;
  StepN(scene.world, 5, 1.0 / 60);
  const DynamicArray<uint8_t> before = scene.Capture();
  for (double dt : std::vector<double>{1e300, 5e-324}) {
    Error e;
    scene.world.Step(dt, e);
    EXPECT_FALSE(e.IsOK()) << dt;
    EXPECT_TRUE(SameBytes(scene.Capture(), before)) << dt;
  }
  Error e;
  scene.world.SetExternalForce(scene.bodies[2], Real3{{1e308, 0, 0}}, Real3{{0, 0, 0}}, e);
  EXPECT_FALSE(e.IsOK());  // beyond what a step can keep finite
  e = Error{};
  scene.world.SetExternalForce(scene.bodies[2], Real3{{1e150, 0, 0}}, Real3{{0, 0, 0}}, e);
  ASSERT_TRUE(e.IsOK());
  scene.world.AddExternalForce(scene.bodies[2], Real3{{1e150, 0, 0}}, Real3{{0, 0, 0}}, e);
  EXPECT_FALSE(e.IsOK());  // the sum passes the bound
  e = Error{};
  scene.world.SetInertiaProperties(scene.bodies[2], 1e-300, Real3{{0, 0, 0}}, kelvo::Real6{{1, 0, 0, 1, 0, 1}}, e);
  ASSERT_TRUE(e.IsOK());
  const DynamicArray<uint8_t> loaded = scene.Capture();
  scene.world.Step(1.0 / 60, e);  // 1e150 N on 1e-300 kg
  EXPECT_FALSE(e.IsOK());
  EXPECT_TRUE(SameBytes(scene.Capture(), loaded));
  scene.world.ClearExternalForces(scene.bodies[2], e);
  e = Error{};
  StepN(scene.world, 3, 1.0 / 60);
}

TEST(Stepping, DestroyedAndUnknownBodiesReportErrors) {
  PhysicsWorld world;
  const BodyId id = AddDynamic(world, Box(1, 1, 1), At(0, 0, 0));
  Error e;
  world.DestroyBody(id, e);
  ASSERT_TRUE(e.IsOK());
  EXPECT_FALSE(world.IsAlive(id));
  const std::vector<std::function<void(Error&)>> calls = {
      [&](Error& e) { world.GetRootTransform(id, e); },
      [&](Error& e) { world.SetVelocity(id, Real3{{0, 0, 0}}, Real3{{0, 0, 0}}, e); },
      [&](Error& e) { world.GetMass(id, e); },
      [&](Error& e) { world.DestroyBody(id, e); },
      [&](Error& e) { world.GetLinearVelocity(12345, e); },
      [&](Error& e) { world.SetRootTransform(kWorldBody, kelvo::TransformRT{}, e); },
  };
  for (const auto& call : calls) {
    Error err;
    call(err);
    EXPECT_FALSE(err.IsOK());
  }
  Error err;
  world.GetRootTransform(id, err);
  EXPECT_STREQ(err.message, "The body has been destroyed.");
  // A new body takes the destroyed one's slot (the actors above the world tell stale handles apart);
  // the one after it gets a new slot.
  const BodyId next = AddDynamic(world, Box(1, 1, 1), At(0, 0, 0));
  EXPECT_EQ(next, id);
  EXPECT_TRUE(world.IsAlive(id));
  EXPECT_NE(AddDynamic(world, Box(1, 1, 1), At(0, 3, 0)), id);
  EXPECT_EQ(world.GetNumBodySlots(), 2u);
  EXPECT_EQ(world.GetNumLiveBodies(), 2u);
  StepN(world, 3, 0.01);
}

TEST(Stepping, SettersRefuseNonFiniteValues) {
  PhysicsWorld world;
  const BodyId id = AddDynamic(world, Box(1, 1, 1), At(0, 0, 0));
  const double nan = std::nan("");
  const std::vector<std::function<void(Error&)>> calls = {
      [&](Error& e) { world.SetVelocity(id, Real3{{nan, 0, 0}}, Real3{{0, 0, 0}}, e); },
      [&](Error& e) { world.SetRootTransform(id, kelvo::TransformRT{kelvo::Quaternion{0, 0, 0, 0}, {}}, e); },
      [&](Error& e) { world.SetCenterOfMassTransform(id, At(nan, 0, 0), e); },
      [&](Error& e) { world.SetDensity(id, 0.0, e); },
      [&](Error& e) { world.SetInertiaProperties(id, -1.0, Real3{{0, 0, 0}}, kelvo::Real6{{1, 0, 0, 1, 0, 1}}, e); },
      [&](Error& e) { world.SetInertiaProperties(id, 1.0, Real3{{0, 0, 0}}, kelvo::Real6{{1, 0, 0, 1, nan, 1}}, e); },
      [&](Error& e) { world.AddExternalForce(id, Real3{{INFINITY, 0, 0}}, Real3{{0, 0, 0}}, e); },
      [&](Error& e) { world.SetFriction(id, nan, e); },
      [&](Error& e) { world.SetGravity(Real3{{0, nan, 0}}, e); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    Error e;
    calls[i](e);
    EXPECT_FALSE(e.IsOK()) << i;
  }
  Error e;
  EXPECT_EQ(world.GetRootTransform(id, e), kelvo::TransformRT{});
  EXPECT_EQ(world.GetMass(id, e), 8000.0);
  EXPECT_EQ(world.GetSettings().gravity, (Real3{{0.0, -9.8, 0.0}}));

  WorldSettings bad = world.GetSettings();
  bad.nonLinearSolver.maxIter = 0;
  world.SetSettings(bad, e);
  EXPECT_FALSE(e.IsOK());
  EXPECT_EQ(world.GetSettings().nonLinearSolver.maxIter, kelvo::NonLinearSolverParams{}.maxIter);
}

TEST(Stepping, EachDynamicBodyMovesOnItsOwnCoordinates) {
  // Free spheres far apart, over several chunks of bodies, with static bodies and destroyed slots among them
  // (each chunk's dynamic bodies take their coordinates after those of the chunks before): after a step each
  // sphere has moved as the same sphere alone in a world of its own, with and without workers. Then bodies come
  // and go (new ones take the slots freed last, so some chunks gain dynamic bodies, and one chunk loses its own):
  // the next step's layout cannot place its bodies by the last one's counts, and each sphere again moves as alone.
  struct Case {
    const char* name;
    std::function<char(int)> slot;  // 'd' dynamic, 's' static, 'x' destroyed
  };
  const Case cases[] = {
      {"static and destroyed slots scattered", [](int i) { return i % 7 == 3 ? 's' : i % 11 == 5 ? 'x' : 'd'; }},
      {"a first chunk without dynamic bodies", [](int i) { return i < 256 ? (i % 2 ? 's' : 'x') : 'd'; }},
      {"dynamic bodies only around the chunks' ends",
       [](int i) { return i % 256 < 2 || i % 256 > 253 ? 'd' : i % 3 ? 's' : 'x'; }},
  };
  constexpr int kSlots = 700;
  constexpr double kDt = 1.0 / 60;
  auto velocity = [](int i) { return Real3{{0.1 * (i % 5), 0.3 - 0.2 * (i % 3), -0.05 * (i % 4)}}; };
  auto add = [&velocity](PhysicsWorld& w, int i, bool isStatic) {
    RigidBodyDesc d;
    d.shape = Sphere(0.1);
    d.isStatic = isStatic;
    d.worldFromLocal = At(2.0 * (i % 30), 2.0 * (i / 30), 0.0);
    if (!isStatic) d.linearVelocity = velocity(i);
    return MustBody(w, d);
  };
  // One sphere alone: its move in a first and in a second step from each of the velocities above (60 slots repeat
  // them all).
  std::vector<Real3> alone(60), second(60);
  for (int i = 0; i < 60; ++i) {
    PhysicsWorld w;
    const BodyId id = add(w, i, false);
    const Real3 from = Position(w, id);
    StepN(w, 1, kDt);
    alone[size_t(i)] = Position(w, id) - from;
    const Real3 after = Position(w, id);
    StepN(w, 1, kDt);
    second[size_t(i)] = Position(w, id) - after;
  }
  auto expectMoves = [](PhysicsWorld& w, const std::vector<BodyId>& ids, const std::vector<int>& slotOf,
                        const std::vector<const Real3*>& expected, double dt) {
    std::vector<Real3> from;
    for (BodyId id : ids) from.push_back(Position(w, id));
    StepN(w, 1, dt);
    for (size_t k = 0; k < ids.size(); ++k) {
      const Real3 moved = Position(w, ids[k]) - from[k];
      for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(moved[a], (*expected[k])[a], 1e-12) << "body " << slotOf[k] << ", axis " << a;
      }
    }
  };
  for (const Case& c : cases) {
    for (int workers : {0, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " workers");
      PhysicsWorld world;
      std::vector<BodyId> dynamic;
      std::vector<int> slotOf;
      for (int i = 0; i < kSlots; ++i) {
        const char kind = c.slot(i);
        const BodyId id = add(world, i, kind == 's');
        Error e;
        if (kind == 'x') world.DestroyBody(id, e);
        EXPECT_TRUE(e.IsOK());
        if (kind == 'd') dynamic.push_back(id), slotOf.push_back(i);
      }
      std::unique_ptr<kelvo::TaskScheduler> scheduler;
      if (workers > 0) scheduler = std::make_unique<kelvo::TaskScheduler>(workers);
      kelvo::ScopedTaskScheduler scope(scheduler.get());
      std::vector<const Real3*> expected;
      for (int i : slotOf) expected.push_back(&alone[size_t(i % 60)]);
      expectMoves(world, dynamic, slotOf, expected, kDt);
      // (the new spheres' places in rows of their own, past the others)
      std::vector<BodyId> next;
      std::vector<int> nextOf;
      expected.clear();
      for (int i = kSlots; i < kSlots + 12; ++i) {
        next.push_back(add(world, i, false)), nextOf.push_back(i), expected.push_back(&alone[size_t(i % 60)]);
      }
      for (size_t k = 0; k < dynamic.size(); ++k) {
        Error e;
        if (slotOf[k] >= 300 && slotOf[k] < 340) {
          world.DestroyBody(dynamic[k], e);
          EXPECT_TRUE(e.IsOK());
        } else {
          next.push_back(dynamic[k]), nextOf.push_back(slotOf[k]), expected.push_back(&second[size_t(slotOf[k] % 60)]);
        }
      }
      expectMoves(world, next, nextOf, expected, kDt);
    }
  }
}

TEST(Stepping, StatisticsDescribeTheLastStep) {
  PhysicsWorld world;
  AddGround(world);
  AddDynamic(world, Box(0.5, 0.5, 0.5), At(0, 0.5, 0));
  AddDynamic(world, Box(0.5, 0.5, 0.5), At(3, 0.5, 0));
  StepN(world, 60, 1.0 / 60);
  const StepStatistics& s = world.GetStatistics();
  // Every sample of the bottom faces presses, none of the side walls' (not their bottom corners
  // either): per box the face's 4 corners (its two triangles share the two on their diagonal) and its
  // triangles' 3 inner points each.
  EXPECT_EQ(s.numContacts, 2 * (4 + 2 * 3));
  EXPECT_EQ(s.numBodyPairs, 2);
  EXPECT_LE(s.iterations, world.GetSettings().nonLinearSolver.maxIter);
  EXPECT_TRUE(s.converged);
  EXPECT_EQ(s.status, kelvo::ConvergenceStatus::CONVERGED);
  EXPECT_LE(s.residual, s.initialResidual);
  EXPECT_GE(s.numContactCandidates, s.numContacts);
  EXPECT_GE(s.stepSeconds, 0.0);
  EXPECT_NEAR(world.GetTotalTime(), 1.0, 1e-12);
}

// The samples a step considers are exactly those whose distance to the other body at the start of the
// step is within the contact reach (bodies at rest, no gravity: nothing widens it), whatever the shortcuts
// that spare measuring the far ones, and whose face takes them (a corner's face turned towards the other
// body at least about as much as the other faces there): a box against a box (and against a box mesh),
// both ways round, at turned poses and at heights around the reach.
TEST(ContactCandidates, AreTheSamplesWithinReachBothWays) {
  const kelvo::ContactParams contact;
  const double reach = contact.GetPenaltyThresholdDist(false) + 2.0 * contact.penaltySmoothingHalfDistance;
  const Real3 lowerHalf{{0.5, 0.3, 0.4}}, upperHalf{{0.3, 0.2, 0.25}};
  struct Collider {
    const char* name;
    std::shared_ptr<const Shape> shape;
  };
  const Collider colliders[] = {
      {"box", Box(lowerHalf[0], lowerHalf[1], lowerHalf[2])},
      {"box mesh", BoxMesh(Real3{{-lowerHalf[0], -lowerHalf[1], -lowerHalf[2]}}, lowerHalf, false)},
  };
  const auto upperShape = Box(upperHalf[0], upperHalf[1], upperHalf[2]);
  const Real3 turns[] = {{{0.0, 0.0, 0.0}}, {{0.0, 0.7, 0.0}}, {{0.2, 0.0, 0.1}}, {{0.5, -0.3, 0.8}}, {{-1.1, 0.4, 0.2}}};
  int total = 0;
  for (const Collider& collider : colliders) {
    for (const Real3& turn : turns) {
      for (const double above : {-0.004, 0.005, 0.0105, 0.02}) {
        const kelvo::Quaternion lowerRotation = kelvo::FromRotationVector(Real3{{0.05, 0.1, -0.04}});
        const kelvo::Quaternion upperRotation = kelvo::FromRotationVector(turn);
        // The upper box's lowest point `above` the lower box's top face (the lower box barely turned).
        const kelvo::physics::Mat3 r = kelvo::physics::RotationMatrix(upperRotation);
        const double extent = std::fabs(r(1, 0)) * upperHalf[0] + std::fabs(r(1, 1)) * upperHalf[1] +
                              std::fabs(r(1, 2)) * upperHalf[2];
        const Real3 lowerAt{{0.0, 0.0, 0.0}}, upperAt{{0.1, lowerHalf[1] + extent + above, -0.05}};
        PhysicsWorld world;
        WorldSettings settings = world.GetSettings();
        settings.gravity = Real3{{0.0, 0.0, 0.0}};
        Error e;
        world.SetSettings(settings, e);
        RigidBodyDesc lower;
        lower.shape = collider.shape;
        lower.isStatic = true;
        lower.worldFromLocal = At(lowerAt[0], lowerAt[1], lowerAt[2], lowerRotation);
        MustBody(world, lower);
        AddDynamic(world, upperShape, At(upperAt[0], upperAt[1], upperAt[2], upperRotation));
        StepN(world, 1, 1.0 / 60);
        // Every sample of each body measured against the other's shape, in the other's frame.
        auto within = [&](const Shape& sampled, const kelvo::Quaternion& q, const Real3& x, const Shape& other,
                          const kelvo::Quaternion& otherQ, const Real3& otherX) {
          const auto samples = kelvo::physics::MakeBoundarySamples(
              sampled, kelvo::ActorBoundaryElementType::DEFAULT, 1.0,
              kelvo::BoundarySubsamplingStrategy::UNIFORM_PROBABILITY);
          const kelvo::physics::Mat3 toWorld = kelvo::physics::RotationMatrix(q), toOther = kelvo::physics::RotationMatrix(otherQ).Transposed();
          int count = 0;
          for (size_t k = 0; k < samples->Size(); ++k) {
            Real3 gradient;
            const Real3 local = toOther * (toWorld * samples->points[k] + x - otherX);
            if (!(other.SignedDistance(local, gradient) - samples->radius < reach)) continue;
            const Real3 normal = toWorld.Transposed() * (toOther.Transposed() * gradient);  // sampled body's axes
            bool takes = true;
            for (const Real3& n : samples->NeighbourNormals(k)) {
              takes = takes && kelvo::Dot(samples->normals[k], normal) <=
                                   kelvo::Dot(n, normal) + kelvo::energies::kSharedSampleMargin;
            }
            count += takes;
          }
          return count;
        };
        const int expected = within(*upperShape, upperRotation, upperAt, *collider.shape, lowerRotation, lowerAt) +
                             within(*collider.shape, lowerRotation, lowerAt, *upperShape, upperRotation, upperAt);
        EXPECT_EQ(world.GetStatistics().numContactCandidates, expected)
            << collider.name << ", turned " << turn[0] << " " << turn[1] << " " << turn[2] << ", " << above
            << " m above";
        total += expected;
      }
    }
  }
  EXPECT_GT(total, 0);
}

}  // namespace

// A destroyed slot keeps only its static flag, which a captured state checks: a state restores into
// a world whose slot was destroyed alike, and is refused where the destroyed body was of the other kind.
TEST(State, DestroyedSlotsKeepTheirStaticFlag) {
  auto build = [](bool doomedIsStatic) {
    auto world = std::make_unique<PhysicsWorld>();
    AddGround(*world);
    RigidBodyDesc d;
    d.shape = Box(0.2, 0.2, 0.2);
    d.isStatic = doomedIsStatic;
    d.worldFromLocal = At(3, 1, 0);
    const BodyId doomed = MustBody(*world, d);
    AddDynamic(*world, Sphere(0.25), At(0, 1, 0));
    Error e;
    world->DestroyBody(doomed, e);
    EXPECT_TRUE(e.IsOK());
    EXPECT_FALSE(world->IsAlive(doomed));
    return world;
  };
  for (bool isStatic : {false, true}) {
    SCOPED_TRACE(isStatic ? "static" : "dynamic");
    auto captured = build(isStatic);
    StepN(*captured, 3, 1.0 / 60);
    DynamicArray<uint8_t> bytes;
    Error e;
    captured->CaptureState(bytes, e);
    ASSERT_TRUE(e.IsOK());
    auto alike = build(isStatic);
    alike->RestoreState(bytes.AsSpan(), e);
    EXPECT_TRUE(e.IsOK()) << e.message;
    auto other = build(!isStatic);
    other->RestoreState(bytes.AsSpan(), e = Error{});
    EXPECT_FALSE(e.IsOK());
  }
}

}  // namespace test_physics_state
