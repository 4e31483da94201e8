#pragma once
// EngineConstraint: the Constraint interface over one constraint model of its scene's world
// (energies/constraint.h). The scene's factories (engine_constraint.cpp) resolve the record's actors
// and build the model.

#include <any>
#include <atomic>
#include <memory>
#include <vector>

#include "energies/constraint.h"
#include "api/engine_constraint_operations.h"
#include "kelvo/constraint.h"
#include "kelvo_core/utils/memory_holds.h"
#include "world/world.h"
#include "api/query_registry.h"

namespace kelvo::engine {

class EngineScene;

class EngineConstraint final : public Constraint {
 public:
  // What a constraint acts on: per actor, the model end it is (or -1 when the actor only anchors the
  // constraint, like the static side of a joint) and its degrees of freedom.
  struct ActorEntry {
    Actor* actor = nullptr;
    int end = 0;
    ViewVector<int> dofs;  // handed out as a view
  };
  // How targets reach the model.
  enum class TargetKind { kNone, kPoint, kRigidTarget, kRotation, kRelativeRotation, kDof };
  struct Setup {
    ConstraintHandle handle;
    ConstraintType type = ConstraintType::NONE;
    std::shared_ptr<energies::ConstraintModel> model;
    physics::ConstraintId id = 0;
    std::vector<ActorEntry> actors;
    TargetKind target = TargetKind::kNone;
    TransformRT rigidTarget;       // kRigidTarget: the target centre-of-mass transform
    Real3 pivotInCom{{0.0, 0.0, 0.0}};  // kRigidTarget: the pivot in centre-of-mass coordinates
    ViewVector<double> limitMin, limitMax;  // range kinds; handed out as views
    std::any creation;  // the record the constraint was created from (kept for export)
  };
  EngineConstraint(EngineScene& scene, Setup setup);

  ConstraintType GetType() const override { return _setup.type; }
  ConstraintHandle GetHandle() const override { return _setup.handle; }
  int GetNumActors() const override;
  KELVO_ENGINE_CONSTRAINT_OPERATIONS
  void CancelQuery(QueryHandle handle) override;
  bool IsQuerySupported(QueryType type) const override;

  bool IsDestroyed() const;
  // Marks the constraint destroyed and frees what it owns (model, actor entries, limits, creation
  // record, queries, force array); the rest of its record stays as the tombstone while referred to.
  void MarkDestroyed();
  physics::ConstraintId GetWorldId() const { return _setup.id; }
  const std::any& GetCreationParams() const { return _setup.creation; }
  // The model and targets as they are now (gains and targets the setters changed): read by export.
  const Setup& GetSetup() const { return _setup; }
  // Whether the constraint acts on the actor with this handle.
  bool Involves(ActorHandle actor) const;
  // Takes the forces of the world's last step for the registered queries.
  void UpdateQueries();
  // Captured state: the targets (the model's and, for a rigid target, its transform).
  size_t NumStateValues() const;
  void SaveState(double* out) const;
  void LoadState(const double* in);

 private:
  // The world when the constraint and its scene are alive; else null with `error` set.
  physics::PhysicsWorld* World(Error& error) const;
  // Checks that the constraint takes targets of `kind`.
  bool Accepts(TargetKind kind, Error& error) const;

  EngineScene& _scene;
  const CountedRef<Scene> _sceneRef;  // keeps the scene's record while this one lives
  Setup _setup;
  std::atomic<bool> _destroyed{false};
  QueryRegistry _queries;
  // Sized once: its address holds while the constraint lives; views keep it readable after it is
  // destroyed (kelvo_core/utils/memory_holds.h).
  ViewVector<double> _force;
};

// A new constraint handle value (never reused), also for constraints that are not the scene's own.
uint64_t NewConstraintHandleValue();

// Validation of a constraint's gains, shared by the factories and the setters.
bool CheckStiffness(double value, Error& error);
bool CheckDamping(double value, Error& error);
bool CheckSaturation(double value, Error& error);

}  // namespace kelvo::engine
