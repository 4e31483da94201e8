#pragma once

#include <functional>
#include <string_view>

#include "kelvo/actor.h"
#include "kelvo/constraint.h"
#include "kelvo/constraint_records.h"
#include "kelvo/counted_record.h"
#include "kelvo/debug_draw.h"
#include "kelvo/handles.h"
#include "kelvo/scene_records.h"
#include "kelvo/actor_records.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

using StepCallback = std::function<void(const StepInfo&)>;

// A collection of actors and constraints that is stepped to advance the simulation. Scenes
// are created and destroyed by the context. A scene is a counted record (kelvo/counted_record.h):
// the context holds its first reference until it is destroyed, and the records of its actors and
// constraints and every CountedRef<Scene> hold one each. A destroyed scene stays as an inert
// tombstone while anything refers to it and is freed after (a raw Scene* without a reference is
// valid until the scene is destroyed): its handle and name still read back, its debug drawing
// is switched off and draws nothing, getters return neutral values, and every operation that
// reports through Error fails with "The scene has been destroyed.".
//
// A scene belongs to one thread at a time: while Step runs, every operation that reports
// through Error, called from another thread, fails (CheckAccess tells beforehand). Callbacks
// run by Step run on the stepping thread and may use the scene.
class Scene : public CountedRecord {
 public:
  ~Scene() override = default;

  virtual SceneHandle GetHandle() const = 0;
  // The UTF-8 name given at creation (never null).
  virtual const char* GetName() const = 0;

  // Fails when another thread is stepping this scene.
  virtual void CheckAccess(Error& error) const = 0;

  virtual Real3 GetGravity() const = 0;
  virtual void SetGravity(const Real3& gravity) = 0;
  virtual SolverParams GetSolverParams() const = 0;
  virtual void SetSolverParams(const SolverParams& params, Error& error) = 0;
  // Advances by `timeStepSec` seconds. Zero runs the callbacks and changes nothing else; a negative,
  // NaN or infinite time step is logged as an error and nothing happens. An exception thrown by a
  // callback ends the step and propagates.
  virtual void Step(double timeStepSec) = 0;
  virtual double GetLastTimeStep() const = 0;
  virtual double GetTotalSimulationTime() const = 0;
  virtual SolverStats GetSolverStats() const = 0;
  virtual PerformanceStats GetPerformanceStats() const = 0;
  virtual void SetForceSingleIsland(bool forceSingleIsland) = 0;
  virtual bool GetForceSingleIsland() const = 0;

  virtual StateHandle CaptureState(Error& error) = 0;
  virtual void RestoreState(StateHandle handle, bool releaseImmediately, Error& error) = 0;
  virtual void CaptureStateToBytes(DynamicArray<unsigned char>& outData, Error& error) = 0;
  virtual void RestoreStateFromBytes(Span<const unsigned char> data, Error& error) = 0;
  virtual void ReleaseState(StateHandle handle) = 0;
  virtual void ReleaseAllStates() = 0;
  virtual bool IsEqualState(StateHandle stateA, StateHandle stateB) = 0;
  virtual void CaptureStateToFile(std::string_view filePath, Error& error) = 0;

  virtual Actor* CreateRigidActor(const RigidActorParams& params, Error& error) = 0;
  virtual Actor* CreateSoftActor(const SoftActorParams& params, Error& error) = 0;
  virtual Actor* CreateArticulatedActor(const ArticulatedActorParams& params, Error& error) = 0;
  virtual Actor* CreateSoftSkinnedActor(const SoftSkinnedActorParams& params, Error& error) = 0;
  virtual void DestroyActor(ActorHandle actor) = 0;
  virtual Actor* GetActor(ActorHandle actor) = 0;
  virtual int GetNumActors() const = 0;
  virtual void ForEachActor(const std::function<void(Actor*)>& callback) = 0;

  // Constraints. Each factory validates its record (gains, actors of the right kinds in this scene,
  // indices, axes, ranges) and fails without creating anything. Constraints on articulated joints and
  // rod elements need actors of those kinds.
  virtual Constraint* CreateArticulatedSingleDofRangeConstraint(const ArticulatedSingleDofRangeConstraintParams& params,
                                                                Error& error) = 0;
  virtual Constraint* CreateArticulated3dRotationRangeConstraint(
      const Articulated3dRotationRangeConstraintParams& params, Error& error) = 0;
  virtual Constraint* CreateArticulatedSingleDofTargetConstraint(
      const ArticulatedSingleDofTargetConstraintParams& params, Error& error) = 0;
  virtual Constraint* CreateArticulated3dRotationTargetConstraint(
      const Articulated3dRotationTargetConstraintParams& params, Error& error) = 0;
  virtual Constraint* CreateJointRotationRangeConstraint(const JointRotationRangeConstraintParams& params,
                                                         Error& error) = 0;
  virtual Constraint* CreateJointRotationTrackingConstraint(const JointRotationTrackingConstraintParams& params,
                                                            Error& error) = 0;
  virtual Constraint* CreateRodElementRotationToRigidConstraint(const RodElementRotationToRigidConstraintParams& params,
                                                                Error& error) = 0;
  virtual Constraint* CreateRigidPivotPositionConstraint(const RigidPivotPositionConstraintParams& params,
                                                         Error& error) = 0;
  virtual Constraint* CreateRigidPivotToRigidTargetConstraint(const RigidPivotToRigidTargetConstraintParams& params,
                                                              Error& error) = 0;
  virtual Constraint* CreateRigidPivotRotationConstraint(const RigidPivotRotationConstraintParams& params,
                                                         Error& error) = 0;
  virtual Constraint* CreateRigidPrismaticJointConstraint(const RigidPrismaticJointConstraintParams& params,
                                                          Error& error) = 0;
  virtual Constraint* CreateRigidSphericalJointConstraint(const RigidSphericalJointConstraintParams& params,
                                                          Error& error) = 0;
  virtual Constraint* CreateDeformableNodePositionConstraint(const DeformableNodePositionConstraintParams& params,
                                                             Error& error) = 0;
  virtual Constraint* CreateDeformableNodeToDeformableNodeConstraint(
      const DeformableNodeToDeformableNodeConstraintParams& params, Error& error) = 0;
  virtual Constraint* CreateDeformableNodeToRigidConstraint(const DeformableNodeToRigidConstraintParams& params,
                                                            Error& error) = 0;
  // Null when the handle names no live constraint of this scene.
  virtual Constraint* GetConstraint(ConstraintHandle constraint) = 0;
  // An invalid or stale handle, a null pointer and a constraint of another scene do nothing.
  virtual void DestroyConstraint(ConstraintHandle constraint) = 0;
  virtual void DestroyConstraint(Constraint* constraint) = 0;
  virtual int GetNumConstraints() const = 0;
  virtual void ForEachConstraint(const std::function<void(Constraint*)>& callback) = 0;

  virtual DebugDraw& GetDebugDraw() = 0;
  // Lets the debugger handle requests that read or write scene state; on the owning thread.
  virtual void UpdateDebugger() = 0;

  // Recording: every later step appends what the parameters select to an HDF5 file (layout:
  // docs/RECORDING.md), flushed after each step. Starting replaces an active recording; a write
  // failure during a step stops the recording, leaving the file with the complete steps before it,
  // and TakeRecordingFailure then reports it (once).
  virtual bool IsRecording() const = 0;
  virtual void StartRecording(std::string_view filePath, const RecordingParams& params, Error& error) = 0;
  virtual void StopRecording() = 0;
  virtual void TakeRecordingFailure(Error& error) = 0;

  virtual CallbackHandle RegisterPreStepCallback(std::string_view debugName, StepCallback callback,
                                                 int priority) = 0;
  virtual CallbackHandle RegisterPostStepCallback(std::string_view debugName, StepCallback callback,
                                                  int priority) = 0;
  virtual void CancelCallback(CallbackHandle handle) = 0;

  // Contact filtering. Contact happens only where both the layer filter (ordered pairs of layer
  // names: colliding actor's layer, collider actor's layer) and the actor filter (ordered pairs of
  // actors: colliding, collider) allow it; every pair starts enabled. A name given here that the
  // scene does not know yet becomes a new contact layer.
  virtual void EnableLayerContactAsymmetric(std::string_view layerA, std::string_view layerB, bool enable,
                                            Error& error) = 0;
  virtual void EnableLayerContactSymmetric(std::string_view layerA, std::string_view layerB, bool enable,
                                           Error& error) = 0;
  virtual bool IsLayerContactEnabled(std::string_view layerA, std::string_view layerB) const = 0;
  virtual int GetNumContactLayers() const = 0;
  virtual void EnumerateContactLayerNames(const std::function<void(std::string_view)>& callback) = 0;
  virtual void EnableActorContactAsymmetric(ActorHandle colliding, ActorHandle collider, bool enable,
                                            IncludeNestedActors includeNestedActors, Error& error) = 0;
  virtual void EnableActorContactSymmetric(ActorHandle actorA, ActorHandle actorB, bool enable,
                                           IncludeNestedActors includeNestedActors, Error& error) = 0;
};

}  // namespace kelvo
