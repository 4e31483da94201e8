#pragma once

// Differentiable simulation: the engine's functions behind the diffsim submodule. Every function
// reports failure through the kelvo::Error it takes last and then changes nothing.

#include "kelvo/diffsim_records.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::diffsim {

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
