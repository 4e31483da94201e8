#pragma once

// Differentiable simulation: the engine's functions behind the diffsim submodule. Every function
// reports failure through the kelvo::Error it takes last and then changes nothing.

#include "kelvo/diffsim_records.h"
#include "kelvo/handles.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {
class Scene;
class Actor;
}  // namespace kelvo

namespace kelvo::diffsim {

// Back-propagation through the steps of a scene (rigid actors, backward-Euler steps). The use:
// make the scene differentiable; step it, capturing a state right before and right after each
// step; reset; then for each step from the last: prepare with the two states, feed the gradients of
// the step's outputs in (the output functions, *Backward of a getter), back-propagate, read the
// gradients of the step's inputs out (*Backward of a setter; the caller sums them over steps).
// Rigid gradients are taken in the solver's local form (translation, then a body-axis rotation
// increment in the actor's axes) unless the name says quaternion.
void MakeSceneDifferentiable(Scene* scene, Error& error);
BackPropagationSolverParams GetBackPropagationSolverParams(const Scene* scene, Error& error);
void SetBackPropagationSolverParams(Scene* scene, const BackPropagationSolverParams& params, Error& error);
BackPropagationSceneStats GetBackPropagationSceneStats(const Scene* scene, Error& error);
void ResetBackPropagation(Scene* scene, Error& error);
void PrepareBackPropagate(Scene* scene, StateHandle stateNew, StateHandle stateOld, Error& error);
void BackPropagate(Scene* scene, Error& error);
// Column-major |q| x |q| Jacobians of the pose after a step (6 per dynamic body, in actor order)
// with respect to the two poses before it; the velocity the step starts from is taken as the
// derived step between those two poses.
void GetStepJacobian(Scene* scene, StateHandle stateNew, StateHandle stateCurr, StateHandle stateOld,
                     Span<double> outJacCurr, Span<double> outJacOld, Error& error);

// Output gradients, accumulated into the prepared step's adjoint.
void GetCenterOfMassTransformBackward(Actor* actor, Span<const double> gradOutput, Error& error);
void GetRootTransformBackward(Actor* actor, Span<const double> gradOutput, Error& error);
void GetContactForceWorldBackward(Actor* actor, Span<const double> gradOutput, Error& error);
void GetContactForceFromActorWorldBackward(Actor* actor, const Actor* other, Span<const double> gradOutput,
                                           Error& error);
void GetArticulatedPoseBackward(Actor* actor, Span<const double> gradOutput, Error& error);

// Input gradients of the last propagated step, written into the caller's arrays.
void SetArticulatedTargetPoseBackward(const Actor* actor, Span<double> outGradTargetPose, Error& error);
void SetArticulatedPoseFromJointsBackward(const Actor* actor, Span<double> outGradPose, Error& error);
void SetArticulatedTargetVelocityBackward(const Actor* actor, Span<double> outGradTargetVelocity, Error& error);
void SetArticulatedJointVelocitiesBackward(const Actor* actor, Span<double> outGradVelocities, Error& error);
// A standalone rigid actor's DoFs here are the external force (0-2) and torque (3-5), world frame.
void SetExternalForcesOnDofsBackward(const Actor* actor, Span<const int> dofIndices, Span<double> outGradForceValues,
                                     Error& error);
void SetVelocityBackward(const Actor* actor, Span<double> outGradLinearVel, Span<double> outGradAngularVel,
                         Error& error);
void SetCenterOfMassTransformBackward(const Actor* actor, Span<double> outGradTransform, Error& error);

// Articulated-pose conversions: the articulated actors' joint layout is needed.
void ConvertArticulatedGradientLieToRotationVector(const Actor* actor, Span<const double> pose, Span<double> outGrad,
                                                   Error& error);
void ConvertArticulatedGradientRotationVectorToLie(const Actor* actor, Span<const double> pose, Span<double> outGrad,
                                                   Error& error);

// Conversions of the gradient with respect to a rigid actor's state (translation of the centre of
// mass in world axes, then rotation) between the solver's local parameterization (R' = R exp(δ))
// and the rotation-vector or quaternion (x, y, z, w) forms; `state` is the actor's state
// transform. Sizes: 6 for the local and rotation-vector forms, 7 for the quaternion form. The
// translation part passes unchanged. See kelvo_core/math/rotation_gradients.h for the formulas.
void ConvertRigidGradientLieToRotationVector(const TransformRT& state, Span<double> outGrad, Error& error);
void ConvertRigidGradientLieToQuaternion(const TransformRT& state, Span<const double> inGrad, Span<double> outGrad,
                                         Error& error);
void ConvertRigidGradientQuaternionToLie(const TransformRT& state, Span<const double> inGrad, Span<double> outGrad,
                                         Error& error);

}  // namespace kelvo::diffsim
