// The lifetime of actor and constraint records: a destroyed rigid, soft, articulated or
// soft-skinned actor's (with its links and joint constraints) or scene constraint's record is freed
// once nothing refers to it, references (CountedRef) and holders of raw
// record pointers keep it readable meanwhile, and ForEachActor and ForEachConstraint survive
// callbacks that destroy and create. (Run under AddressSanitizer, a
// record freed too early is a reported use after free.)
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelvo/constraint.h"
#include "kelvo/constraint_records.h"
#include "kelvo/context.h"
#include "kelvo/scene.h"
#include "kelvo_core/utils/error.h"

namespace test_actor_lifetime {

namespace {

using kelvo::Actor;
using kelvo::ActorRef;
using kelvo::Constraint;
using kelvo::CountedRef;
using kelvo::Error;

struct LifetimeScene {
  LifetimeScene() {
    kelvo::InitGlobalContext(0);
    kelvo::Context* context = kelvo::GetContext();
    scene = context->CreateScene("lifetime");
    Error error;
    sphere = context->CreateSphereShape(kelvo::Real3{{0, 0, 0}}, 0.2, error);
    static const double kCube[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1};
    static const int kTets[] = {0, 1, 3, 7, 0, 5, 1, 7, 0, 2, 3, 7, 0, 6, 2, 7, 0, 4, 5, 7, 0, 6, 4, 7};
    cube = context->CreateTetMeshShape(kelvo::Span<const double>(kCube, 24), kelvo::Span<const int>(kTets, 24), error);
    double flesh[24];  // a cube of side 0.2 about the origin, inside a link sphere of radius 0.2
    for (int i = 0; i < 24; ++i) flesh[i] = 0.2 * kCube[i] - 0.1;
    fleshCube = context->CreateTetMeshShape(kelvo::Span<const double>(flesh, 24), kelvo::Span<const int>(kTets, 24), error);
    linkSphere = context->CreateSphereShape(kelvo::Real3{{0, 0, 0}}, 0.2, error);
    EXPECT_TRUE(error.IsOK()) << error.message;
  }
  ~LifetimeScene() { kelvo::ShutdownGlobalContext(); }

  Actor* Rigid() {
    kelvo::RigidActorParams params;
    params.shape = sphere;
    return Check(scene->CreateRigidActor(params, error));
  }
  Actor* Soft() {
    kelvo::SoftActorParams params;
    params.shape = cube;
    return Check(scene->CreateSoftActor(params, error));
  }
  // A two-link arm of revolute joints with limits (so it owns joint-limit constraints), links
  // named "upper" and "lower".
  kelvo::ArticulatedActorParams ArmParams() const {
    kelvo::ArticulatedActorParams params;
    for (int l = 0; l < 2; ++l) {
      kelvo::ArticulatedLinkParams link;
      link.name = kelvo::DynamicString(l == 0 ? "upper" : "lower");
      link.parentLink = l - 1;
      link.shape = linkSphere;
      link.mass = 1.0;
      link.momentOfInertia = kelvo::Real6{{1e-3, 0, 0, 1e-3, 0, 1e-3}};
      params.links.PushBack(link);
      kelvo::ArticulatedJointParams joint;
      joint.type = kelvo::ArticulatedJointType::REVOLUTE;
      joint.axis = kelvo::Real3{{0, 0, 1}};
      joint.minLimit = kelvo::Real3{{-1, 0, 0}};
      joint.maxLimit = kelvo::Real3{{1, 0, 0}};
      params.joints.PushBack(joint);
    }
    return params;
  }
  // The arm with a pose controller (whose springs are constraints of its own too).
  Actor* Articulated() {
    Actor* arm = Check(scene->CreateArticulatedActor(ArmParams(), error));
    arm->AddArticulatedPoseController(kelvo::PoseControllerParams{}, error);
    EXPECT_TRUE(error.IsOK()) << error.message;
    return arm;
  }
  // The arm holding a soft cube at its upper link.
  Actor* SoftSkinned() {
    kelvo::SoftSkinnedActorParams params;
    params.skeletonParams = ArmParams();
    kelvo::SoftActorParams soft;
    soft.shape = fleshCube;
    soft.hasGravity = false;
    params.softParams.PushBack(soft);
    params.softAttachLinks.PushBack(kelvo::DynamicString("upper"));
    params.hasGravity = params.hasInertia = params.hasStress = true;
    return Check(scene->CreateSoftSkinnedActor(params, error));
  }
  Actor* Check(Actor* actor) {
    EXPECT_NE(actor, nullptr) << error.message;
    return actor;
  }
  // Creates and destroys `count` actors made by `make`.
  void Churn(Actor* (LifetimeScene::*make)(), int count) {
    for (int i = 0; i < count; ++i) scene->DestroyActor((this->*make)()->GetHandle());
  }
  // A pivot constraint on the scene's anchor actor (made with the first one).
  Constraint* Pivot() {
    if (anchor == nullptr) anchor = Rigid();
    kelvo::RigidPivotPositionConstraintParams params;
    params.actor = anchor->GetHandle();
    Constraint* constraint = scene->CreateRigidPivotPositionConstraint(params, error);
    EXPECT_NE(constraint, nullptr) << error.message;
    return constraint;
  }
  void ChurnScenes(int count) {
    for (int i = 0; i < count; ++i) {
      kelvo::Scene* churned = kelvo::GetContext()->CreateScene("churned");
      kelvo::RigidActorParams rigid;
      rigid.shape = sphere;
      Check(churned->CreateRigidActor(rigid, error));
      kelvo::SoftActorParams soft;
      soft.shape = cube;
      Check(churned->CreateSoftActor(soft, error));
      kelvo::GetContext()->DestroyScene(churned);
    }
  }
  void ChurnConstraints(int count) {
    for (int i = 0; i < count; ++i) scene->DestroyConstraint(Pivot()->GetHandle());
  }

  kelvo::Scene* scene = nullptr;
  kelvo::ShapeHandle sphere, cube, fleshCube, linkSphere;
  Actor* anchor = nullptr;
  Error error;
};

// A destroyed actor still answers as a tombstone.
void ExpectTombstone(const Actor& actor, kelvo::ActorHandle handle) {
  EXPECT_EQ(actor.GetHandle(), handle);
  Error error;
  actor.GetMass(error);
  EXPECT_STREQ(error.message, "The actor has been destroyed.");
}
void ExpectTombstone(Constraint& constraint, kelvo::ConstraintHandle handle) {
  EXPECT_EQ(constraint.GetHandle(), handle);
  Error error;
  constraint.SetTargetDof(1.0, error);
  EXPECT_STREQ(error.message, "The constraint has been destroyed.");
}

struct Kind {
  const char* name;
  Actor* (LifetimeScene::*make)();
};
const Kind kKinds[] = {{"rigid", &LifetimeScene::Rigid},
                       {"soft", &LifetimeScene::Soft},
                       {"articulated", &LifetimeScene::Articulated},
                       {"soft-skinned", &LifetimeScene::SoftSkinned}};

// Create/destroy pairs of one kind of record, beside one record of that kind that stays.
struct PairKind {
  const char* name;
  std::function<void(LifetimeScene&)> keepOne;
  std::function<void(LifetimeScene&, int)> churn;
  std::function<int(LifetimeScene&)> numLive;
  double bytesPerPair = 1.0;  // the heap a pair may keep
};
// Up to 35 destroyed arms (the live actors are the kept arm and its two links) wait in the scene's
// lists for the next drop, each about 2 kB with its links and constraints: the heap swings by some
// 75 kB over that cycle (measured -2.1 to +1.7 bytes per pair over 20000 pairs, as the window ends),
// and nothing grows with the pairs. Their world slots are taken again and keep nothing.
constexpr double kArticulatedRecords = 5.0;
const PairKind kPairKinds[] = {
    {"rigid", [](LifetimeScene& s) { s.Rigid(); }, [](LifetimeScene& s, int n) { s.Churn(&LifetimeScene::Rigid, n); },
     [](LifetimeScene& s) { return s.scene->GetNumActors(); }},
    {"soft", [](LifetimeScene& s) { s.Soft(); }, [](LifetimeScene& s, int n) { s.Churn(&LifetimeScene::Soft, n); },
     [](LifetimeScene& s) { return s.scene->GetNumActors(); }},
    {"constraint", [](LifetimeScene& s) { s.Pivot(); }, [](LifetimeScene& s, int n) { s.ChurnConstraints(n); },
     [](LifetimeScene& s) { return s.scene->GetNumConstraints(); }},
    // Actors counted with their link actors (two) and nested soft actor (one).
    {"articulated", [](LifetimeScene& s) { s.Articulated(); },
     [](LifetimeScene& s, int n) { s.Churn(&LifetimeScene::Articulated, n); },
     [](LifetimeScene& s) { return s.scene->GetNumActors() - 2; }, kArticulatedRecords},
    {"soft-skinned", [](LifetimeScene& s) { s.SoftSkinned(); },
     [](LifetimeScene& s, int n) { s.Churn(&LifetimeScene::SoftSkinned, n); },
     [](LifetimeScene& s) { return s.scene->GetNumActors() - 3; }, kArticulatedRecords},
    // Scenes, each with a rigid and a soft actor, beside the fixture's: a destroyed scene nothing refers
    // to is freed with its world and its actors' records.
    {"scene", [](LifetimeScene&) {}, [](LifetimeScene& s, int n) { s.ChurnScenes(n); },
     [](LifetimeScene&) { return kelvo::GetContext()->GetNumScenes(); }},
};

TEST(ActorLifetime, CreateDestroyPairsKeepNoHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  for (const PairKind& kind : kPairKinds) {
    SCOPED_TRACE(kind.name);
    LifetimeScene s;
    kind.keepOne(s);      // one neighbour that stays
    kind.churn(s, 2000);  // warm-up: the lists and the world reach their working size
    const size_t before = mallinfo2().uordblks;
    constexpr int kPairs = 20000;
    kind.churn(s, kPairs);
    const double perPair = (double(mallinfo2().uordblks) - double(before)) / kPairs;
    // Up to 33 destroyed records wait for the next drop: a bounded amount, nothing per pair but
    // what the kind's bound admits.
    EXPECT_LT(perPair, kind.bytesPerPair);
    EXPECT_EQ(kind.numLive(s), 1);
  }
}

TEST(ActorLifetime, ReferencesKeepDestroyedRecordsReadable) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    LifetimeScene s;
    Actor* actor = (s.*kind.make)();
    const kelvo::ActorHandle handle = actor->GetHandle();
    ActorRef<Actor> ref(actor);
    s.scene->DestroyActor(handle);
    s.Churn(kind.make, 500);  // the scene drops its destroyed entries meanwhile
    ExpectTombstone(*ref, handle);
    ActorRef<Actor> copy = ref;
    ref = ActorRef<Actor>();
    ExpectTombstone(*copy, handle);
  }
}

TEST(ActorLifetime, RawPointerHoldersKeepRecordsUntilTheyGo) {
  LifetimeScene s;
  Actor* actor = s.Rigid();
  const kelvo::ActorHandle handle = actor->GetHandle();
  kelvo::HoldRecordPointers();
  {
    ActorRef<Actor> ref(actor);
    s.scene->DestroyActor(handle);
    s.Churn(&LifetimeScene::Rigid, 500);
  }  // the last reference went while the raw pointer is held
  ExpectTombstone(*actor, handle);
  { ActorRef<Actor> again(actor); }  // read back into a reference, which goes again
  ExpectTombstone(*actor, handle);
  kelvo::ReleaseRecordPointers();  // frees it
  s.Churn(&LifetimeScene::Rigid, 100);
  EXPECT_EQ(s.scene->GetNumActors(), 0);
}

// A record that counts its destructions and may hold a reference to another (an actor its scene's).
struct ChainedRecord : kelvo::CountedRecord {
  explicit ChainedRecord(std::vector<int>& destroyed, int id) : destroyed(destroyed), id(id) {}
  ~ChainedRecord() override { ++destroyed[size_t(id)]; }
  std::vector<int>& destroyed;
  int id;
  kelvo::CountedRef<ChainedRecord> next;
};

// While raw pointers are held, record B's last reference goes, then B is read back into a reference that
// record A keeps; then A's last reference goes. When the last holder goes, freeing A lets go of B: B must
// be freed once, after A, whichever of the two lies first in memory.
TEST(ActorLifetime, FreeingAKeptRecordThatLetsGoOfAnotherFreesEachOnce) {
  constexpr int kPairs = 64;
  std::vector<int> destroyed(2 * kPairs, 0);
  kelvo::HoldRecordPointers();
  for (int p = 0; p < kPairs; ++p) {
    auto* a = new ChainedRecord(destroyed, 2 * p);
    auto* b = new ChainedRecord(destroyed, 2 * p + 1);
    b->Release();                                     // kept: pointers are held
    a->next = kelvo::CountedRef<ChainedRecord>(b);    // read back into a reference
    a->Release();                                     // kept too, still holding b
  }
  EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), 0), 2 * kPairs);
  kelvo::ReleaseRecordPointers();
  for (int id = 0; id < 2 * kPairs; ++id) EXPECT_EQ(destroyed[size_t(id)], 1) << "record " << id;
}

TEST(ActorLifetime, ForEachActorSurvivesCallbacksThatDestroyAndCreate) {
  LifetimeScene s;
  for (int i = 0; i < 40; ++i) (i % 2 ? s.Rigid() : s.Soft());
  int visited = 0;
  s.scene->ForEachActor([&](Actor* actor) {
    ++visited;
    s.scene->DestroyActor(actor->GetHandle());
    s.Churn(&LifetimeScene::Rigid, 100);  // enough destroyed entries for a drop, which waits
    ExpectTombstone(*actor, actor->GetHandle());
  });
  EXPECT_EQ(visited, 40);
  EXPECT_EQ(s.scene->GetNumActors(), 0);
  s.Churn(&LifetimeScene::Soft, 100);  // the waiting drop happens now
  s.scene->Step(0.01);
  EXPECT_EQ(s.scene->GetNumActors(), 0);
}

TEST(ActorLifetime, ReferencesKeepDestroyedConstraintsReadable) {
  LifetimeScene s;
  Constraint* constraint = s.Pivot();
  const kelvo::ConstraintHandle handle = constraint->GetHandle();
  CountedRef<Constraint> ref(constraint);
  s.scene->DestroyConstraint(handle);
  s.ChurnConstraints(500);  // the scene drops its destroyed entries meanwhile
  ExpectTombstone(*ref, handle);
  EXPECT_EQ(s.scene->GetConstraint(handle), nullptr);
  kelvo::HoldRecordPointers();
  ref = CountedRef<Constraint>();  // the last reference goes while a raw pointer is held
  s.ChurnConstraints(100);
  ExpectTombstone(*constraint, handle);
  kelvo::ReleaseRecordPointers();  // frees it
  EXPECT_EQ(s.scene->GetNumConstraints(), 0);
}

TEST(ActorLifetime, ForEachConstraintSurvivesCallbacksThatDestroyAndCreate) {
  LifetimeScene s;
  for (int i = 0; i < 40; ++i) s.Pivot();
  int visited = 0;
  s.scene->ForEachConstraint([&](Constraint* constraint) {
    ++visited;
    s.scene->DestroyConstraint(constraint->GetHandle());
    s.ChurnConstraints(100);  // enough destroyed entries for a drop, which waits
    ExpectTombstone(*constraint, constraint->GetHandle());
  });
  EXPECT_EQ(visited, 40);
  EXPECT_EQ(s.scene->GetNumConstraints(), 0);
  s.ChurnConstraints(100);  // the waiting drop happens now
  s.scene->Step(0.01);
  EXPECT_EQ(s.scene->GetNumConstraints(), 0);
}

// The links and joint constraints an articulated actor hands out: held, they outlive their owner's
// destruction as tombstones (never aliasing the links of new actors); let go, they are freed.
TEST(ActorLifetime, HeldLinksAndJointConstraintsOfADestroyedArticulatedActorAreTombstones) {
  for (const Kind& kind : {kKinds[2], kKinds[3]}) {
    SCOPED_TRACE(kind.name);
    LifetimeScene s;
    Actor* arm = (s.*kind.make)();
    Error error;
    const kelvo::Span<const kelvo::ActorHandle> linkHandles = arm->GetNestedLinkActors(error);
    ASSERT_EQ(linkHandles.size, 2u);
    const kelvo::ActorHandle linkHandle = linkHandles[1];
    ActorRef<Actor> link(s.scene->GetActor(linkHandle));
    ASSERT_TRUE(link);
    const std::string linkName = link->GetName();
    const kelvo::Span<Constraint* const> limits = arm->GetArticulatedJointLimitConstraints(error);
    ASSERT_EQ(limits.size, 2u);
    CountedRef<Constraint> limit(limits[0]);
    const kelvo::ConstraintHandle limitHandle = limit->GetHandle();
    std::vector<CountedRef<Constraint>> pose;
    if (kind.make == &LifetimeScene::Articulated) {
      const kelvo::Span<const kelvo::PoseConstraintInfo> infos = arm->GetArticulatedPoseConstraints(error);
      ASSERT_TRUE(error.IsOK()) << error.message;
      ASSERT_GT(infos.size, 0u);
      pose.emplace_back(s.scene->GetConstraint(infos[0].handle));
      ASSERT_TRUE(pose.back());
    }
    ActorRef<Actor> held(arm);
    s.scene->DestroyActor(arm->GetHandle());
    s.Churn(kind.make, 100);  // new arms, in the freed memory; the scene drops its destroyed entries
    EXPECT_EQ(s.scene->GetActor(linkHandle), nullptr);
    EXPECT_EQ(s.scene->GetConstraint(limitHandle), nullptr);
    ExpectTombstone(*held, held->GetHandle());
    ExpectTombstone(*link, linkHandle);
    EXPECT_EQ(link->GetName(), linkName);
    EXPECT_EQ(link->GetScene(), s.scene);
    link->GetArticulatedActor(error);
    EXPECT_STREQ(error.message, "The actor has been destroyed.");
    ExpectTombstone(*limit, limitHandle);
    EXPECT_EQ(limit->GetActor(0), nullptr);
    for (CountedRef<Constraint>& c : pose) ExpectTombstone(*c, c->GetHandle());
    held = ActorRef<Actor>();  // the owner's record stays while its link and constraints are held
    ExpectTombstone(*link, linkHandle);
    ExpectTombstone(*limit, limitHandle);
    link = ActorRef<Actor>();
    limit = CountedRef<Constraint>();
    pose.clear();  // all freed (under the sanitizer, a use after free would show here)
    s.Churn(kind.make, 50);
    EXPECT_EQ(s.scene->GetNumActors(), 0);
  }
}

// A captured state restores only into the constraints it was captured from, also after the scene
// dropped destroyed entries so that the live constraints' slots look the same again.
TEST(ActorLifetime, CapturedStateRefusesOtherConstraintsInTheSameSlots) {
  LifetimeScene s;
  Constraint* first = s.Pivot();
  Error error;
  const kelvo::StateHandle state = s.scene->CaptureState(error);
  ASSERT_TRUE(error.IsOK()) << error.message;
  s.scene->RestoreState(state, false, error);
  EXPECT_TRUE(error.IsOK()) << error.message;
  s.scene->DestroyConstraint(first->GetHandle());
  s.ChurnConstraints(100);  // drops every destroyed entry
  s.Pivot();                // one live constraint again, in the first slot
  s.scene->RestoreState(state, true, error);
  EXPECT_STREQ(error.message, "The state was captured from a scene with a different set of constraints.");
}

}  // namespace

}  // namespace test_actor_lifetime
