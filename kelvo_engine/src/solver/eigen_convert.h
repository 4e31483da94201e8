#pragma once

// Conversions between the rigid-body core's value types and the solver's Eigen types.

#include <Eigen/Core>

#include "solver/physics_math.h"

namespace kelvo::physics {

inline Eigen::Vector3d ToEigen(const Real3& v) { return Eigen::Vector3d(v[0], v[1], v[2]); }
inline Real3 FromEigen(const Eigen::Vector3d& v) { return Real3{{v.x(), v.y(), v.z()}}; }
inline Eigen::Matrix3d ToEigen(const Mat3& m) {
  Eigen::Matrix3d r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
  }
  return r;
}
inline Mat3 FromEigenMatrix(const Eigen::Matrix3d& m) {
  Mat3 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
  }
  return r;
}

}  // namespace kelvo::physics
