#pragma once

// The engine's experimental functions behind the experimental submodule. Every function reports
// failure through the kelvo::Error it takes last and then returns a neutral value.

#include <cstdint>

#include "kelvo/actor.h"
#include "kelvo/actor_records.h"
#include "kelvo/experimental_records.h"
#include "kelvo/handles.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/data_records.h"
#include "kelvo_core/records/material_params.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {
class Constraint;
class Context;
class Scene;
}

namespace kelvo::experimental {

// Restores into `sceneTo` the state captured under `handleFrom` in `sceneFrom` (the same scene
// or another one built alike). The whole state is checked against `sceneTo` first: a state from
// a scene with other actors, bodies or constraints is refused with Error and changes nothing.
void RestoreStateFromScene(Scene* sceneTo, const Scene* sceneFrom, StateHandle handleFrom, Error& error);

// Solver settings that trade time for robustness: at least kImprovedMaxIterations Newton
// iterations and kImprovedLineSearchMaxIterations backtracking steps, PSD projection always,
// gradient-descent fallback, explosion control, and the direct LDLT linear solver (exact Newton
// steps). Integration method and tolerances are kept.
constexpr int32_t kImprovedMaxIterations = 50;
constexpr int32_t kImprovedLineSearchMaxIterations = 16;
void ApplyImprovedConvergenceSettings(Scene* scene, Error& error);

// The magnitude [N] of the total world-frame contact force that the rigid actors of `colliders`
// exert on the rigid actors of `actors` at the end of the last step (contacts within one list
// count for both sides). Both lists must hold live rigid actors of one scene; empty lists give 0.
double GetContactForceWorldBatch(Span<const Actor* const> actors, Span<const Actor* const> colliders, Error& error);

// The debug statistics of the scene's last step: the largest relative error of the residual's
// finite-difference consistency check over its stages and Newton iterations (0 unless
// ExperimentalEvalParams.consistency_res_norm is on).
DebugStats GetDebugStats(const Scene* scene, Error& error);

// A soft actor in `scene` from `params`, with the extra settings of `experimental`:
//   colliderType    how other actors meet this one: MESH through its surface mesh, SDF through a
//                   grid of its rest shape (`sdf`) carried by its elements, AUTO the shape's grid when
//                   it carries one, else MESH; NONE (the default): nothing meets it, while its own
//                   surface samples still meet the others. Other types are refused with Error.
//   sdf             the grid settings of the SDF collider type (read for SDF only).
//   flow            must be the invalid handle: flow shapes are refused with Error.
//   useRecentering  the actor's initial recentering switch (Actor.set_recentering_params changes
//                   it later); its epsilons start at zero.
Actor* CreateSoftActor(Scene* scene, const SoftActorParams& params, const ExperimentalSoftActorParams& experimental,
                       Error& error);

// Per-element material fields of a soft actor. Get returns element `elementIndex`'s material: the
// record last set for it, else the actor's material with the shape's per-element values of the
// same material type filled in. Set gives one element its own material (any material type); it
// must keep the actor's density and damping coefficients, which are the whole body's, and is
// checked like Actor.set_soft_material_params. Setting the actor's whole material
// (Actor.set_soft_material_params) replaces every per-element field. The actor must be a
// live soft actor and the index one of its elements.
void SetSoftMaterialParamsField(Actor* actor, const SoftMaterialParams& params, int32_t elementIndex, Error& error);
SoftMaterialParams GetSoftMaterialParamsField(const Actor* actor, int32_t elementIndex, Error& error);

// A rod actor (discrete elastic rod) in `scene` along the polyline shape of `params`: its nodes
// (3 coordinates each) and one twist coordinate per element join the scene's implicit solve, with
// the stretching, bending and twisting energies of the rod material (bending about each element's
// frame axis with flexural_stiffness[0], about the other cross-section axis with [1]), lumped
// masses, gravity and Rayleigh damping. The nodes touch the rigid colliders as spheres of the
// point-cloud collider's radius; with visual-mesh contact, samples on the shape's visual triangles
// (embedded in the elements by the visual mesh's skinning) touch them instead. The collider type must
// be NONE or POINT_CLOUD.
Actor* CreateRodActor(Scene* scene, const RodActorParams& params, Error& error);
// A shell actor (discrete shell: membrane and mid-edge bending energies of the shell material,
// energy densities as for ShellMaterialParamsFrom3dIsotropic) on the triangle-mesh shape of
// `params`. With collider type POINT_CLOUD its nodes touch the rigid colliders as spheres of the
// point-cloud radius; with NONE it has no contact.
Actor* CreateShellActor(Scene* scene, const ShellActorParams& params, Error& error);

// A closed tube of radius `radius` around a rod centerline (`nodes`), for a rod actor's shape:
//   mesh              the centerline as a polyline (2 nodes per element; a closed loop adds the
//                     element from the last node back to the first)
//   elementFrameAxes  each element's given axis made perpendicular to the element and unit
//   visualMesh        the tube's surface: `numCrossSectionSegments` vertices per centerline node
//                     on a circle in the plane normal to the node's mean tangent, starting at the
//                     node's mean frame axis; an open rod gets a fan-triangulated cap at both
//                     ends. Triangles wind counter-clockwise seen from outside (outward normals).
//                     Its skinning embeds every vertex (1 weight) in the rod element that starts
//                     at its circle's node (the last element for the last node of an open rod).
// Refused like a polyline model: fewer than 2 nodes (3 for a closed loop), an axis count other
// than the element count, elements shorter than 1e-6 or turning back by 180 degrees, axes that
// are not finite or lie along their element, a radius that is not positive and finite, fewer
// than 3 segments, or more vertices than 32-bit indices address.
ModelData GenerateTubularRodModelData(Span<const Real3> nodes, Span<const Real3> elementFrameAxes, double radius,
                                      int32_t numCrossSectionSegments, bool isClosedLoop, Error& error);

// Shell coefficients from a 3D isotropic material (E, ν, ρ) and the shell thickness h. With the
// plane-stress Lamé constants λ̄ = E ν / (1 − ν²) and μ = E / (2 (1 + ν)), the shell's energy per
// unit rest area is
//   membrane  ½ membraneLambda tr(ε)² + membraneMu ε:ε              (ε: membrane strain)
//   bending   ½ bendingAlpha tr(κ)² + bendingBeta κ:κ                (κ: change of curvature)
// with membraneLambda = λ̄ h, membraneMu = μ h, bendingAlpha = λ̄ h³/12, bendingBeta = μ h³/12 and
// density = ρ h (mass per unit area), so that pure bending gives the Kirchhoff plate stiffness
// D = E h³ / (12 (1 − ν²)). Damping coefficients are left at zero. E, ρ and h must be finite,
// E, ρ and h positive, and −1 < ν < ½.
ShellMaterialParams ShellMaterialParamsFrom3dIsotropic(double youngsModulus3d, double poissonsRatio3d,
                                                       double density3d, double thickness, Error& error);

// The normal viscous damping coefficient c [s/m] whose contact approximates the coefficient of
// restitution `cor` at the impact velocity v [m/s]: α = c v solves
//   α = (1 − e)(1 + a e) / (e (1 + b e)),  a = 9/2, b = 8/3.
// `cor` in (0, 1], v finite and positive.
double CalibrateNormalViscousDampingCoefficient(double cor, double impactVelocity, Error& error);
// The exact inverse: with α = c v, A = a + b α and B = α + 1 − a, e = (−B + √(B² + 4A)) / (2A).
// c finite and non-negative, v finite and positive.
double EffectiveCoefficientOfRestitution(double normalViscousDampingCoefficient, double impactVelocity,
                                         Error& error);

// ---- Articulated actors: Newton-Euler inertia, mixed control, transmissions and actuators ----

// Switches the inertia of the articulated actor `actor` between the links' inertia seen through
// forward kinematics (the default: the step keeps the links' momenta) and the Newton-Euler
// inertia: the joint-space mass matrix M and the velocity products C of the actor's Newton-Euler
// terms (NewtonEulerTerms), taken at the start of each step, so that a step solves
//   M (q'_1 - q'_0) / h + C = tau(q_1)
// with the forces tau of gravity, joints, controller, drives and contacts at the step's end (the
// velocity products explicit, the rest implicit as always). A configuration, not captured state.
void EnableNewtonEulerInertia(Actor* actor, bool enable, Error& error);
bool IsNewtonEulerInertiaEnabled(const Actor* actor, Error& error);

// Per-DoF and per-link control of an articulated actor, one channel per entry of `controlTypes`,
// each reading its values from `target` in order:
//   SINGLE_DOF  1 value: the pose controller's target of a single-DoF joint's DoF (the DoF index)
//   LINK_POS    3 values: the world position [m] of the link frame's origin (the link index)
//   LINK_ROT    3 values: the world rotation of the link frame as a rotation vector [rad] (the link
//               index)
//   FORCE       1 value: a force [N] or torque [N m] on a single-DoF joint's DoF (the DoF index)
// The three target modes need a pose controller and act through its springs and dampers with its
// gains for that link (a link target through the link's position or rotation tracking, at rest);
// a direct link target replaces the link's target taken from the target pose. A force-controlled
// DoF gets its force every step and no joint spring of the controller. A call sets the whole
// channel set: DoFs and links it does not name are neither force-controlled nor directly targeted
// afterwards (SINGLE_DOF values stay in the controller's target pose). Refused, with nothing
// changed: an actor that is not articulated, sizes that do not match, an invalid control type,
// indices out of range or repeated within their group (SINGLE_DOF and FORCE share the DoFs),
// SINGLE_DOF or FORCE on a DoF that is not a single-DoF joint's, a link together with its joint's
// DoF under SINGLE_DOF, target modes without a pose controller, and values that are not finite.
void SetArticulatedForceAndTargetPose(Actor* actor, Span<const double> target, Span<const ControlType> controlTypes,
                                      Span<const int> dofOrLinkIndices, Error& error);

// Transmissions of an articulated actor; each returns the transmission's index (0, 1, ... in the
// order added). A transmission's displacement d(q):
//   linear  sum_k jointCoefficients[k] * q of joint jointIndices[k] (single-DoF joints; at least
//           one term, both arrays of one size, finite coefficients)
//   tendon  the path length through the routing elements in order: adjacent WAYPOINTs (a point in
//           a link's frame) are joined by straight segments, and a LINEAR_JOINT element adds
//           coefficient * q of its single-DoF joint and breaks the path
int32_t AddLinearTransmission(Actor* actor, const LinearTransmissionParams& params, Error& error);
int32_t AddSpatialTendon(Actor* actor, const SpatialTendonParams& params, Error& error);

// One actuator per transmission (attaching another replaces it), pulling on the displacement with
// a tension T (positive T shortens it), in the step's implicit solve:
//   displacement control  T = stiffness (d - targetDisplacement) + damping d' (stiffness and damping
//                         finite, non-negative)
//   force control         T = force
//   McKibben muscle       T = P (3 d² - b²) / (4 π n²) for d > b/√3, else 0, with P the pressure (at
//                         least minimumPressure), b the thread length and n the number of wraps (both
//                         positive), plus deflatedStiffness (d - deflatedEquilibriumLength)
// Without allowCompressiveForce a tension below zero is cut to zero (a cable goes slack). Each
// actuator has one state variable: the target displacement, the force, the pressure.
void AttachDisplacementControlActuator(Actor* actor, int32_t transmissionIndex,
                                       const DisplacementControlActuatorParams& params, Error& error);
void AttachForceControlActuator(Actor* actor, int32_t transmissionIndex, const ForceControlActuatorParams& params,
                                Error& error);
void AttachMcKibbenActuator(Actor* actor, int32_t transmissionIndex, const McKibbenActuatorParams& params,
                            Error& error);
// The state variables of the transmission's actuator (GetNumTransmissionActuatorStateVariables of
// them: 1 with an actuator, 0 without); the arrays must have exactly that size.
void SetTransmissionActuatorStateVariables(Actor* actor, int32_t transmissionIndex, Span<const double> stateVariables,
                                           Error& error);
void GetTransmissionActuatorStateVariables(const Actor* actor, int32_t transmissionIndex,
                                           Span<double> outStateVariables, Error& error);
int32_t GetNumTransmissionActuatorStateVariables(const Actor* actor, int32_t transmissionIndex, Error& error);
// The displacement at the actor's current pose, and its derivative with respect to each DoF in the
// step's delta convention (3D rotations: a rotation vector applied on the right); the Jacobian
// array must hold Actor.get_num_dofs values.
double GetTransmissionDisplacement(const Actor* actor, int32_t transmissionIndex, Error& error);
void GetTransmissionDisplacementJacobian(const Actor* actor, int32_t transmissionIndex, Span<double> outJacobian,
                                         Error& error);

// ---- Inverse kinematics -----------------------------------------------------------------------

// A quasistatic solver over the articulated actors of the scene it owns: it moves their joints to
// a minimum of the weighted target energy
//   sum over position targets   w/2 |p(q) - p_target|²       p: a point fixed in a link
//   sum over rotation targets   w/2 |log(R_targetᵀ R(q))|²   R: a frame fixed in a link
// plus the actors' joint-limit and cycle-joint springs, by damped Gauss-Newton iterations (the
// Levenberg damping scales with the residual, so the iteration ends quadratically) with a
// backtracking line search, under the limits and tolerances of IKSolverParams (see there). Targets
// name the articulated actor and act on its last link (the end effector). A target is a Constraint
// owned by the solver: its stiffness is the weight, its saturation caps the target's pull, its
// deviation is the world-frame error, and set_target_position / set_target_rotation move it
// between solves. A replaced or cleared target, like the solver after DestroyIKSolver, stays an
// inert object whose operations report Error. SolveIK starts from the actors' current poses,
// leaves them at the result (joint velocities zero) and returns whether every target is within
// the error thresholds.
class IKSolver {
 public:
  virtual ~IKSolver() = default;
  virtual void SetSolverParams(const IKSolverParams& params) = 0;
  virtual IKSolverParams GetSolverParams() const = 0;
  virtual Constraint* CreatePositionTarget(ActorHandle actor, const Real3& localPosition, const Real3& targetPosition,
                                           double weight, Error& error) = 0;
  virtual void ClearPositionTarget(ActorHandle actor, Error& error) = 0;
  virtual Constraint* CreateRotationTarget(ActorHandle actor, const Real3& localRotation, const Real3& targetRotation,
                                           double weight, Error& error) = 0;
  virtual void ClearRotationTarget(ActorHandle actor, Error& error) = 0;
  virtual bool SolveIK(Error& error) = 0;
};

// A solver that takes over `scene`, which must hold only articulated and rigid actors and belong
// to no other solver; owned by `context` until DestroyIKSolver or the context's end. The scene is
// set up for inverse kinematics: gravity zero, one simulation island, no contact friction of its
// rigid actors, no joint friction or joint inertia of its articulated actors.
IKSolver* CreateIKSolver(Scene* scene, Context* context, Error& error);
// Destroys the solver and its scene; null, or solvers this context does not know, are ignored.
void DestroyIKSolver(IKSolver* solver, Context* context, Error& error);
// Whether `solver` is a live solver of `context` (never dereferences it).
bool IsValidIKSolver(const IKSolver* solver, Context* context, Error& error);

// The joint-space dynamics of one articulated actor with n DoFs and L links, for the joint
// coordinates q and the joint velocities dq (n values each, the actor's pose and velocity layout):
//   M q'' + C = tau
// where tau are the generalized joint forces. Compute writes
//   outM    n x n, row-major: the mass matrix, sum over links of J_lin^T m J_lin + J_ang^T I J_ang
//           (I the link's inertia about its centre of mass in world axes) plus each joint's
//           armature on its DoFs; symmetric, positive definite for links of positive inertia
//   outC    n: the bias, the velocity-product terms (Coriolis, centrifugal, gyroscopic) minus the
//           generalized gravity force outJtF
//   outJ    6L x n, row-major: link l's Jacobian in rows 6l..6l+5, the world velocity of its centre
//           of mass (rows 0-2) and its world angular velocity (rows 3-5) per joint velocity
//   outJtF  n: J^T F for the links' gravity forces F = m g (links with gravity only)
// Joint friction, limits, cycle joints, contacts and the pose controller are not part of the
// terms. dt [s] is the step the terms are taken for; they are instantaneous, so it only has to
// be finite and positive. Every size is checked; a wrong one is an Error and writes nothing.
class NewtonEulerTerms {
 public:
  virtual ~NewtonEulerTerms() = default;
  virtual void Compute(double dt, PySpan<const double> q, PySpan<const double> dq, PySpan<double> outM,
                       PySpan<double> outC, PySpan<double> outJ, PySpan<double> outJtF, Error& error) = 0;
};

// Terms of the live articulated actor `robot`, owned by `context` until DestroyNewtonEulerTerms or
// the context's end. The actor's scene must stay alive for Compute to succeed.
NewtonEulerTerms* CreateNewtonEulerTerms(Actor* robot, Context* context, Error& error);
// Destroys the terms; null, or terms this context does not know, are ignored.
void DestroyNewtonEulerTerms(NewtonEulerTerms* terms, Context* context, Error& error);
// Whether `terms` are live terms of `context` (never dereferences them).
bool IsValidNewtonEulerTerms(const NewtonEulerTerms* terms, Context* context, Error& error);

}  // namespace kelvo::experimental
