// The terms the drives of an articulated body (bodies/articulated/articulated_drives.h) add to its part of the
// incremental potential over a backward-Euler stage of length h, in its joint deltas u:
//   actuators        per transmission with displacement d(u), a potential whose derivative is the
//                    actuator's tension T(d) (positive T shortens d):
//                    displacement control  T = k (d - d_target) + c (d - d_0)/h, the damper being a
//                                          dissipation potential over the stage (d_0 at its start);
//                                          without compressive force T is cut at 0, the potential
//                                          max(T, 0)²/(2(k + c/h))
//                    force control         T = F (cut at 0 without compressive force), potential T d
//                    McKibben muscle       T = P (3 d² - b²)/(4 π n²) for d above b/√3 (0 below; P the
//                                          pressure, at least the minimum pressure, b the thread length,
//                                          n the number of wraps) plus k_deflated (d - d_deflated)
//                    Gauss-Newton Hessian dT/dd AᵀA (A = dd/du; the path's curvature left out)
//   joint forces     -F_k u_k on each force-controlled DoF
//   link targets     the pose controller's link springs and dampers (its gains for that link) on
//                    the link frame's origin and rotation towards direct targets (at rest)
//   joint-space      with Newton-Euler inertia: ½ (u - h q')ᵀ M (u - h q')/h² + uᵀ C, M and the
//   inertia          velocity products C taken at the start of the stage, in place of the links'
//                    inertia through forward kinematics: its stationarity is M (q'_1 - q'_0)/h + C
//                    = forces, the Newton-Euler terms' dynamics
#pragma once

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "bodies/articulated/articulated_body.h"
#include "energies/residual_accumulator.h"

namespace kelvo::energies {

// A body's drive data for one stage, computed at its start.
struct DriveTerm {
  std::vector<double> startDisplacements;  // per transmission
  // Newton-Euler inertia (when enabled): M at the start, the velocity products, h q'.
  bool jointSpaceInertia = false;
  Eigen::MatrixXd M;
  Eigen::VectorXd velocityProducts, hVelocity;
};

// The stage data of `body` from its start (joint states and link frames); null when the body has
// no drives. `jointSpace`: the stage takes the body's whole inertia in joint space already (its
// Newton-Euler inertia is left out).
std::shared_ptr<const DriveTerm> MakeDriveTerm(const physics::ArticulatedBody& body, double h,
                                               const std::vector<bodies::JointState>& start,
                                               const std::vector<bodies::LinkFrame>& startFrames, bool jointSpace);

// Adds the drives' terms at deltas u: the joint states, link frames and link Jacobians (chained to
// u; zero when no derivatives are wanted) of that point. `controllerOnly` adds only the link-target
// springs (the pose controller's part).
void AddDrives(const DriveTerm& term, const physics::ArticulatedBody& body, const double* u, double h,
               const std::vector<bodies::JointState>& states, const std::vector<bodies::LinkFrame>& frames,
               const std::vector<bodies::LinkFrame>& startFrames, const std::vector<bodies::MatX>& J,
               bool controllerOnly, ResidualAccumulator& acc);

}  // namespace kelvo::energies
