// The force laws of the contact energy: the PolyReLU penalty of a penetration and the regularised
// Coulomb potential of a slip (shared by the energy and its exact derivatives).
#pragma once

#include <cmath>

#include "kelvo_core/records/core_enums.h"

namespace kelvo::energies {

struct PenaltyValue {
  double energy = 0.0, force = 0.0, stiffness = 0.0;
};

// PolyReLU of the penetration x past the threshold, per unit stiffness.
inline PenaltyValue PolyReLU(double x, double s) {
  PenaltyValue v;
  if (!(x > 0.0)) return v;
  if (s <= 0.0) {
    v.energy = 0.5 * x * x;
    v.force = x;
    v.stiffness = 1.0;
  } else if (x < 2.0 * s) {
    v.energy = x * x * x / (12.0 * s);
    v.force = x * x / (4.0 * s);
    v.stiffness = x / (2.0 * s);
  } else {
    v.energy = 2.0 * s * s / 3.0 + 0.5 * (x - s) * (x - s) - 0.5 * s * s;
    v.force = x - s;
    v.stiffness = 1.0;
  }
  return v;
}

struct FrictionValue {
  double energy = 0.0;
  double forceOverSlip = 0.0;  // f1(y) / y
  double slope = 0.0;          // f1'(y)
};

// Regularised Coulomb potential f0 of the slip y with regularisation length eps.
inline FrictionValue Coulomb(double y, double eps, CoulombFrictionModel model) {
  FrictionValue v;
  if (model == CoulombFrictionModel::CINF_REGULARIZED) {
    const double root = std::sqrt(y * y + eps * eps);
    v.energy = root - eps;
    v.forceOverSlip = 1.0 / root;
    v.slope = eps * eps / (root * root * root);
  } else if (y < eps) {
    v.energy = y * y / eps - y * y * y / (3.0 * eps * eps) + eps / 3.0;
    v.forceOverSlip = 2.0 / eps - y / (eps * eps);
    v.slope = 2.0 / eps - 2.0 * y / (eps * eps);
  } else {
    v.energy = y;
    v.forceOverSlip = 1.0 / y;
  }
  return v;
}

}  // namespace kelvo::energies
