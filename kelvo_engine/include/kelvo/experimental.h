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
//   colliderType    how other actors meet this one. NONE (the default) keeps the soft actor's own
//                   contact (its surface nodes against the rigid colliders, its surface against
//                   other soft actors); any other type is refused with Error.
//   sdf             read only for the SDF collider type, so it has no effect here.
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
// point-cloud collider's radius. The collider type must be NONE or POINT_CLOUD; visual-mesh
// contact is refused.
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
// E and h positive, ρ non-negative, and −1 < ν < ½.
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
