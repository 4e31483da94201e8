/*
 * Adds the energy, gradient and Hessian of a body's drives to a stage's accumulator. MakeDriveTerm
 * comes first and freezes what must not vary with u: each transmission's start displacement and,
 * for joint-space inertia, M, the velocity products and h q'. AddDrives then evaluates the drives
 * at given deltas u, from the joint states, link frames and Jacobians of that same point, and
 * measures damping against the frozen start. MakeDriveTerm returns null for a body without drives,
 * so its result must be tested before it is dereferenced for AddDrives.
 */
#include "bodies/articulated/articulated_drive_energy.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "bodies/articulated/articulated_dynamics.h"

namespace kelvo::energies {

namespace {

using bodies::LinkFrame;
using bodies::MatX;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using solver::Mat3d;
using solver::Vec3;

// An actuator's potential at displacement d, its tension T = dE/dd and dT/dd (kept non-negative
// for the Hessian).
struct Tension {
  double energy = 0.0, tension = 0.0, stiffness = 0.0;
};

Tension ActuatorTension(const physics::Transmission::Actuator& actuator, double d, double d0, double h) {
  Tension out;
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, experimental::DisplacementControlActuatorParams>) {
          // Dividing by h lets the damper work on a displacement instead of a velocity: damping 2
          // with h = 0.01 gives c = 200.
          const double k = a.stiffness, c = a.damping / h;
          const double t = k * (d - a.targetDisplacement) + c * (d - d0);
          if (a.allowCompressiveForce) {
            out = {0.5 * k * (d - a.targetDisplacement) * (d - a.targetDisplacement) + 0.5 * c * (d - d0) * (d - d0),
                   t, k + c};
          } else if (t > 0.0 && k + c > 0.0) {
            // With k = 100, c = 200, d = 1.1, target 1.0 and d0 = 1.09, t = 10 + 2 = 12, the
            // energy is 144 / 600 = 0.24 and the stiffness 300. For t <= 0 all three stay 0, so a
            // slack cable neither pushes nor stiffens the Hessian.
            out = {0.5 * t * t / (k + c), t, k + c};
          }
        } else if constexpr (std::is_same_v<A, experimental::ForceControlActuatorParams>) {
          const double t = a.allowCompressiveForce ? a.force : std::max(a.force, 0.0);
          out = {t * d, t, 0.0};
        } else if constexpr (std::is_same_v<A, experimental::McKibbenActuatorParams>) {
          const double b = a.threadLength;
          const double kappa = std::max(a.pressure, a.minimumPressure) / (4.0 * std::numbers::pi * a.numberOfWraps *
                                                                           a.numberOfWraps);
          const double shortest = b / std::sqrt(3.0);  // the fully contracted length: no force below it
          // The tension 3 d² - b² vanishes at d = b/√3 and the energy is integrated from there, so
          // both stay continuous where the pressure term switches off.
          if (d > shortest && kappa > 0.0) {
            out.energy = kappa * ((d * d * d - b * b * d) - (shortest * shortest * shortest - b * b * shortest));
            out.tension = kappa * (3.0 * d * d - b * b);
            out.stiffness = 6.0 * kappa * d;
          }
          // The elastic part applies at every d, also below the contracted length, and turns
          // negative (pushing) when d is under the deflated length.
          const double stretch = d - a.deflatedEquilibriumLength;
          out.energy += 0.5 * a.deflatedStiffness * stretch * stretch;
          out.tension += a.deflatedStiffness * stretch;
          out.stiffness += a.deflatedStiffness;
        }
      },
      actuator);
  return out;
}

}  // namespace

std::shared_ptr<const DriveTerm> MakeDriveTerm(const physics::ArticulatedBody& body, double h,
                                               const std::vector<bodies::JointState>& start,
                                               const std::vector<LinkFrame>& startFrames, bool jointSpace) {
  const physics::ArticulatedDrives& drives = body.drives;
  if (drives.Empty()) return nullptr;
  auto term = std::make_shared<DriveTerm>();
  // Transmissions without an actuator get an entry too, because AddDrives indexes this list by
  // transmission.
  for (const physics::Transmission& t : drives.transmissions) {
    term->startDisplacements.push_back(
        physics::TransmissionDisplacement(t, body.model, start, startFrames, nullptr, nullptr));
  }
  if (drives.newtonEulerInertia && !jointSpace) {
    bodies::JointSpaceDynamics dynamics;
    // Evaluated from the body's own pose and velocities, which must still hold the start of the
    // stage at this call.
    bodies::ComputeJointSpaceDynamics(body, body.pose.data(), body.velocities.data(), Vec3::Zero(), dynamics);
    term->jointSpaceInertia = true;
    term->M = dynamics.M;
    term->velocityProducts = dynamics.velocityProducts;
    term->hVelocity = h * Eigen::Map<const VectorXd>(body.velocities.data(), body.NumDofs());
  }
  return term;
}

void AddDrives(const DriveTerm& term, const physics::ArticulatedBody& body, const double* u, double h,
               const std::vector<bodies::JointState>& states, const std::vector<LinkFrame>& frames,
               const std::vector<LinkFrame>& startFrames, const std::vector<MatX>& J, bool controllerOnly,
               ResidualAccumulator& acc) {
  const physics::ArticulatedDrives& drives = body.drives;
  const int n = body.NumDofs();
  const Eigen::Map<const VectorXd> du(u, n);

  // Link targets of the pose controller.
  if (body.controller) {
    const physics::ArticulatedController& c = *body.controller;
    for (int l = 0; l < body.NumLinks(); ++l) {
      const LinkFrame& f = frames[size_t(l)];
      const MatX& Jl = J[size_t(l)];
      MatrixXd A;
      if (drives.HasLinkPosition(l)) {
        const physics::TrackingGains& gains = c.linkPos[size_t(l)];
        physics::LinkPoint(f, Vec3::Zero(), Jl, &A);
        acc.Spring(gains.stiffness, gains.saturation, f.p - drives.linkPositions[size_t(l)], A);
        // The damper sees the motion since the start of the stage, not the distance to the target,
        // so it brakes the link towards rest.
        acc.Quadratic(gains.damping / h, f.p - startFrames[size_t(l)].p, A);
      }
      if (drives.HasLinkRotation(l)) {
        const physics::TrackingGains& gains = c.linkRot[size_t(l)];
        const Vec3 e = physics::LinkRotationError(f, Mat3d::Identity(), drives.linkRotations[size_t(l)], Jl, &A);
        acc.Spring(gains.stiffness, gains.saturation, e, A);
        // Overwrites A with the Jacobian relative to the start rotation, so the target spring
        // above has to be added first.
        const Vec3 dtheta = physics::LinkRotationError(f, Mat3d::Identity(), startFrames[size_t(l)].R, Jl, &A);
        acc.Quadratic(gains.damping / h, dtheta, A);
      }
    }
  }
  if (controllerOnly) return;

  // Actuators on the transmissions.
  Eigen::RowVectorXd A;
  for (size_t i = 0; i < drives.transmissions.size(); ++i) {
    const physics::Transmission& t = drives.transmissions[i];
    if (std::holds_alternative<std::monostate>(t.actuator)) continue;
    const double d = physics::TransmissionDisplacement(t, body.model, states, frames,
                                                       acc.WantsDerivatives() ? &J : nullptr, &A);
    const Tension tension = ActuatorTension(t.actuator, d, term.startDisplacements[i], h);
    // The displacement is a scalar, so tension and stiffness go in as 1 x 1 blocks, with the row A
    // = dd/du relating them to the DoFs.
    acc.Add(tension.energy, VectorXd::Constant(1, tension.tension), MatrixXd::Constant(1, 1, tension.stiffness), A);
  }

  // Force-controlled DoFs.
  for (size_t k = 0; k < drives.forceControlled.size(); ++k) {
    if (drives.forceControlled[k] == 0) continue;
    // A constant force has a linear potential and no Hessian part: a force of 5 at u = 0.1 lowers
    // the energy by 0.5 and the gradient by 5.
    acc.energy -= drives.jointForces[k] * u[k];
    if (acc.g != nullptr) (*acc.g)[Eigen::Index(k)] -= drives.jointForces[k];
  }

  // Joint-space inertia.
  if (term.jointSpaceInertia) {
    // One DoF with M = 2, h = 0.1, q' = 3 and u = 0.35 gives r = 0.05 and a gradient of 200 * 0.05
    // = 10, which equals M (3.5 - 3) / h, before the velocity products are added.
    const VectorXd r = du - term.hVelocity;
    const MatrixXd Mh = term.M / (h * h);
    acc.Add(0.5 * r.dot(Mh * r) + du.dot(term.velocityProducts), Mh * r + term.velocityProducts, Mh,
            MatrixXd::Identity(n, n));
  }
}

}  // namespace kelvo::energies
