#pragma once
// EngineRodShellActor: a rod or shell actor, one rod/shell body of its scene's world
// (bodies/rod_shell/rod_shell_body.h). Like a soft actor its local frame stays where it was created; node
// arrays are world positions inside the world and local ones at the actor boundary.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/actor_capabilities.h"
#include "api/contact_results.h"
#include "api/dof_actor.h"
#include "api/engine_actor_operations.h"
#include "api/engine_layered_body_actor.h"
#include "kelvo/actor.h"
#include "kelvo_core/utils/memory_holds.h"
#include "world/world.h"
#include "api/shape_registry.h"

namespace kelvo::physics {
enum class RodShellKind : uint32_t;
}

namespace kelvo::engine {

class EngineScene;

// What tells a rod actor from a shell actor: the one place where the two kinds differ at the actor
// (engine_rod_actor.cpp holds the two descriptions; the actor's code asks its own).
struct RodShellKindInfo {
  ActorType type;
  const char* name;            // as recordings name the actor's type
  bool nodeContactForces;      // has node contact forces and node positions as queries
  bool constrainedNodes;       // holds its mesh's constrained nodes at rest
  physics::RodShellKind body;  // the kind of body it is made with
};
extern const RodShellKindInfo kRodActorKind;
extern const RodShellKindInfo kShellActorKind;

class EngineRodShellActor final
    : public LayeredBodyActor<EngineRodShellActor, DofActor<EngineRodShellActor>>, public ActorCapabilities {
 public:
  struct Setup {
    ActorHandle handle;
    std::string name;
    const RodShellKindInfo* kind = &kRodActorKind;
    ColliderType colliderType = ColliderType::NONE;
    physics::RodShellBodyId body = 0;
    TransformRT worldFromLocal;
    std::vector<double> restLocal;  // 3 per node, the shape's coordinates
    std::shared_ptr<const ShapeData> shape;
  };
  EngineRodShellActor(EngineScene& scene, Setup setup);

  KELVO_ENGINE_ACTOR_OPERATIONS
  ActorType GetType() const override { return _setup.kind->type; }
  const RodShellKindInfo& Kind() const { return *_setup.kind; }
  void Accept(ActorKindVisitor& visitor) const override { visitor.RodShellActor(*this); }
  bool HasAdjointUnit() const override { return true; }
  bool IsContactSide() const override { return true; }
  // Its slot in the rod and shell contact ids (false: beyond them).
  bool FilterContactId(uint32_t& id) const override;
  bool GetContactSide(ContactSide& side) const override;
  void Record(ActorRecorder& recorder) override;
  bool IsStatic() const override { return false; }
  ColliderType GetColliderType() const override { return _setup.colliderType; }
  bool HasRootTransform() const override { return !IsDestroyed(); }
  // The contact queries of their node samples (as the colliding or the collider side): contact
  // points, SDF distances and the total contact force; a shell also has node contact forces and
  // node positions. No contact torque (they are not rigid).
  void CancelQuery(QueryHandle handle) override {
    if (_queries) _queries->registry.Cancel(handle);
  }
  bool IsQuerySupported(QueryType type) const override;
  SdfDistances GetSdfDistances(Error& error) const override;
  // Refreshes the results of the registered queries after a step.
  void UpdateQueries();
  // Whole nodes of a rod or shell as DoF boundary conditions (a rod's node n: DoFs 4 n + 0..2).
  void AddBoundaryConditionNodesWorldPermanent(PySpan<const int> nodeIndices, PySpan<const double> nodePositionsWorld,
                                               Error& error) override;
  // A shell's "constrained nodes" (of its mesh) held at their rest positions; rods refuse.
  void AddBoundaryConditionConstrainedNodesAtRest(Error& error) override { AddConstrainedNodesAtRest(false, error); }
  void AddBoundaryConditionConstrainedNodesAtRestPermanent(Error& error) override {
    AddConstrainedNodesAtRest(true, error);
  }

  bool IsDestroyed() const override;
  bool ReleaseFromScene(EngineScene& scene) override;
  // Marks the actor destroyed and frees its node arrays and shape (the rest of its record stays).
  void MarkDestroyed();
  physics::RodShellBodyId GetBody() const { return _setup.body; }
  // The body when the actor and its scene are alive, else null.
  const physics::RodShellNodeBody* GetNodeBody() const {
    Error error;
    return Body(error);
  }
  const ShapeData& GetShapeData() const { return *_setup.shape; }

 private:
  friend class LayeredBodyActor<EngineRodShellActor, DofActor<EngineRodShellActor>>;
  friend class DofActor<EngineRodShellActor>;
  const std::shared_ptr<const ShapeData>& ReferenceShape() const { return _setup.shape; }
  physics::DofAccess* Dofs(Error& error) const;
  bool InDifferentiableScene() const;
  physics::RodShellNodeBody* Body(Error& error) const;
  // Sets `error` (after the liveness check) for an operation this kind of actor does not have.
  void Unsupported(const char* message, Error& error) const;
  void UpdateLocalPositions(const physics::RodShellNodeBody& body);
  void AddConstrainedNodesAtRest(bool permanent, Error& error);

  EngineScene& _scene;
  const CountedRef<Scene> _sceneRef;  // keeps the scene's record while this one lives
  Setup _setup;
  std::atomic<bool> _destroyed{false};
  // Arrays handed out as spans: sized once, so their addresses never change while the actor lives;
  // views keep them readable after it is destroyed (kelvo_core/utils/memory_holds.h).
  ViewVector<double> _positionsLocal;
  ViewVector<double> _displacements;
  // The registered queries and the contact results of the last step; freed with the actor's arrays.
  struct Queries {
    QueryRegistry registry;
    ContactResults contacts;
  };
  std::unique_ptr<Queries> _queries = std::make_unique<Queries>();
};

}  // namespace kelvo::engine
