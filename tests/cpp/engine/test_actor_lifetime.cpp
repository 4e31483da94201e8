// The lifetime of actor records: a destroyed rigid or soft actor's record is freed once nothing refers
// to it, references (ActorRef) and holders of raw actor pointers keep it readable meanwhile, and
// ForEachActor survives callbacks that destroy and create actors. (Run under AddressSanitizer, a
// record freed too early is a reported use after free.)
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kelvo/context.h"
#include "kelvo/scene.h"
#include "kelvo_core/utils/error.h"

namespace {

using kelvo::Actor;
using kelvo::ActorRef;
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

  kelvo::Scene* scene = nullptr;
  kelvo::ShapeHandle sphere, cube;
  Error error;
};

// A destroyed actor still answers as a tombstone.
void ExpectTombstone(const Actor& actor, kelvo::ActorHandle handle) {
  EXPECT_EQ(actor.GetHandle(), handle);
  Error error;
  actor.GetMass(error);
  EXPECT_STREQ(error.message, "The actor has been destroyed.");
}

struct Kind {
  const char* name;
  Actor* (LifetimeScene::*make)();
};
const Kind kKinds[] = {{"rigid", &LifetimeScene::Rigid}, {"soft", &LifetimeScene::Soft}};

TEST(ActorLifetime, CreateDestroyPairsKeepNoHeap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    LifetimeScene s;
    Actor* live = (s.*kind.make)();  // one neighbour that stays
    s.Churn(kind.make, 2000);        // warm-up: the lists and the world reach their working size
    const size_t before = mallinfo2().uordblks;
    constexpr int kPairs = 20000;
    s.Churn(kind.make, kPairs);
    const double perPair = (double(mallinfo2().uordblks) - double(before)) / kPairs;
    // Up to 33 destroyed records wait for the next drop: a bounded amount, nothing per pair.
    EXPECT_LT(perPair, 1.0);
    EXPECT_EQ(s.scene->GetNumActors(), 1);
    EXPECT_EQ(s.scene->GetActor(live->GetHandle()), live);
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
  kelvo::HoldActorPointers();
  {
    ActorRef<Actor> ref(actor);
    s.scene->DestroyActor(handle);
    s.Churn(&LifetimeScene::Rigid, 500);
  }  // the last reference went while the raw pointer is held
  ExpectTombstone(*actor, handle);
  { ActorRef<Actor> again(actor); }  // read back into a reference, which goes again
  ExpectTombstone(*actor, handle);
  kelvo::ReleaseActorPointers();  // frees it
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

}  // namespace
