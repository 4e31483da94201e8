#pragma once

// The engine's experimental functions behind the experimental submodule. Every function reports
// failure through the kelvo::Error it takes last and then returns a neutral value.

#include <cstdint>

#include "kelvo/experimental_records.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/data_records.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::experimental {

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

}  // namespace kelvo::experimental
