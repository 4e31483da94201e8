// Conversions of rigid-state gradients between the solver's local rotation increment and the
// rotation-vector or quaternion forms (formulas in kelvo_core/math/rotation_gradients.h).
#include <cmath>

#include "kelvo/diffsim.h"
#include "kelvo_core/math/rotation_gradients.h"

namespace kelvo::diffsim {

namespace {

namespace rg = rotation_gradients;

// The state's unit rotation, or false (with `error` set) when it has no direction.
bool StateRotation(const TransformRT& state, Quaternion& q, Error& error) {
  const Quaternion& r = state.rotation;
  // The translation is tested too, although just the rotation is used here: a NaN anywhere in the
  // state is reported rather than converted.
  const bool finite = std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.w) &&
                      std::isfinite(state.translation[0]) && std::isfinite(state.translation[1]) &&
                      std::isfinite(state.translation[2]);
  if (!finite) {
    KELVO_SET_ERROR(error, "The state transform must be finite.");
    return false;
  }
  // Four exact zeros have no direction, and dividing by their length would give NaN. A quaternion
  // such as (0, 0, 0, 2) passes and becomes (0, 0, 0, 1).
  if (r.x == 0.0 && r.y == 0.0 && r.z == 0.0 && r.w == 0.0) {
    KELVO_SET_ERROR(error, "The rotation of the state transform must not be zero.");
    return false;
  }
  q = Normalize(r);
  return true;
}

// Reports a mismatch and returns false, so callers can chain the checks with || and stop at the
// first message.
bool CheckSize(size_t size, size_t expected, const char* message, Error& error) {
  if (size == expected) return true;
  KELVO_SET_ERROR(error, message);
  return false;
}

// Copies three consecutive values; the caller must have checked the size, since nothing here does.
Real3 Part(const double* g) { return Real3{{g[0], g[1], g[2]}}; }
void Store(double* out, const Real3& v) {
  out[0] = v[0];
  out[1] = v[1];
  out[2] = v[2];
}

}  // namespace

// Works in place: entries 0 to 2, the translation, stay as they are because both forms share them,
// and entries 3 to 5 are replaced.
void ConvertRigidGradientLieToRotationVector(const TransformRT& state, Span<double> outGrad, Error& error) {
  if (!error.IsOK()) return;
  Quaternion q;
  if (!CheckSize(outGrad.size, 6, "outGrad must have size 6 (3 translation + 3 rotation DoFs).", error) ||
      !StateRotation(state, q, error)) {
    return;
  }
  // Part copies the old values before Store writes over them, so old and new entries do not mix.
  Store(outGrad.data + 3, rg::LieToRotationVector(ToRotationVector(q), Part(outGrad.data + 3)));
}

void ConvertRigidGradientLieToQuaternion(const TransformRT& state, Span<const double> inGrad, Span<double> outGrad,
                                         Error& error) {
  if (!error.IsOK()) return;
  Quaternion q;
  if (!CheckSize(inGrad.size, 6, "inGrad must have size 6 (3 translation + 3 rotation DoFs).", error) ||
      !CheckSize(outGrad.size, 7, "outGrad must have size 7 (3 translation + 4 rotation DoFs).", error) ||
      !StateRotation(state, q, error)) {
    return;
  }
  // Read everything before writing: the two arrays may overlap.
  const Real3 translation = Part(inGrad.data);
  // g holds four partial derivatives in a Quaternion, not a rotation, so it must not be
  // normalised.
  const Quaternion g = rg::LieToQuaternion(q, Part(inGrad.data + 3));
  Store(outGrad.data, translation);
  outGrad[3] = g.x;
  outGrad[4] = g.y;
  outGrad[5] = g.z;
  outGrad[6] = g.w;
}

void ConvertRigidGradientQuaternionToLie(const TransformRT& state, Span<const double> inGrad, Span<double> outGrad,
                                         Error& error) {
  if (!error.IsOK()) return;
  Quaternion q;
  if (!CheckSize(inGrad.size, 7, "inGrad must have size 7 (3 translation + 4 rotation DoFs).", error) ||
      !CheckSize(outGrad.size, 6, "outGrad must have size 6 (3 translation + 3 rotation DoFs).", error) ||
      !StateRotation(state, q, error)) {
    return;
  }
  const Real3 translation = Part(inGrad.data);
  // Both parts are taken before the first write, so inGrad and outGrad may share storage here as
  // well.
  const Real3 g =
      rg::QuaternionToLie(q, Quaternion{inGrad[3], inGrad[4], inGrad[5], inGrad[6]});
  Store(outGrad.data, translation);
  Store(outGrad.data + 3, g);
}

}  // namespace kelvo::diffsim
