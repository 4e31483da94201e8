// The lifetime of actor and constraint records: a destroyed rigid or soft actor's or scene
// constraint's record is freed once nothing refers to it, references (CountedRef) and holders of raw
// record pointers keep it readable meanwhile, and ForEachActor and ForEachConstraint survive
// callbacks that destroy and create. (Run under AddressSanitizer, a
// record freed too early is a reported use after free.)
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelvo/constraint.h"
#include "kelvo/constraint_records.h"
#include "kelvo/context.h"
#include "kelvo/scene.h"
#include "kelvo_core/utils/error.h"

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
  void ChurnConstraints(int count) {
    for (int i = 0; i < count; ++i) scene->DestroyConstraint(Pivot()->GetHandle());
  }

  kelvo::Scene* scene = nullptr;
  kelvo::ShapeHandle sphere, cube;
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
const Kind kKinds[] = {{"rigid", &LifetimeScene::Rigid}, {"soft", &LifetimeScene::Soft}};

// Create/destroy pairs of one kind of record, beside one record of that kind that stays.
struct PairKind {
  const char* name;
  std::function<void(LifetimeScene&)> keepOne;
  std::function<void(LifetimeScene&, int)> churn;
  std::function<int(LifetimeScene&)> numLive;
};
const PairKind kPairKinds[] = {
    {"rigid", [](LifetimeScene& s) { s.Rigid(); }, [](LifetimeScene& s, int n) { s.Churn(&LifetimeScene::Rigid, n); },
     [](LifetimeScene& s) { return s.scene->GetNumActors(); }},
    {"soft", [](LifetimeScene& s) { s.Soft(); }, [](LifetimeScene& s, int n) { s.Churn(&LifetimeScene::Soft, n); },
     [](LifetimeScene& s) { return s.scene->GetNumActors(); }},
    {"constraint", [](LifetimeScene& s) { s.Pivot(); }, [](LifetimeScene& s, int n) { s.ChurnConstraints(n); },
     [](LifetimeScene& s) { return s.scene->GetNumConstraints(); }},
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
    // Up to 33 destroyed records wait for the next drop: a bounded amount, nothing per pair.
    EXPECT_LT(perPair, 1.0);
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
