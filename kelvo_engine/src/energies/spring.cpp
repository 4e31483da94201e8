/*
 * Adds point-to-point spring-dampers to the solver's energy, each a quadratic in the separation of
 * two anchors. Evaluate turns a term and the current poses into energy, gradient and Hessian, and
 * the three public passes share it, so assembled terms, reported forces and pose derivatives
 * follow one law.
 */
#include "energies/spring.h"

#include "energies/pose_derivatives.h"

namespace kelvo::energies {

double Springs::Evaluate(const SpringTerm& s, const std::vector<RigidPose>& poses, solver::Vec3& g,
                         solver::Mat3d& H) const {
  const RigidPose& a = poses[s.bodyA];
  const RigidPose& b = poses[s.bodyB];
  const solver::Vec3 d = a.Point(s.ra) - b.Point(s.rb);
  const solver::Vec3 moved = d - (a.StartPoint(s.ra) - b.StartPoint(s.rb));
  const double c = s.damping / _h;
  // The damper pulls against the change of separation since the step's start. Along one axis with
  // stiffness 100, damping 2 and _h 0.01, c is 200; a separation grown from 0.08 to 0.1 gives g =
  // 10 + 4 = 14.
  g = s.stiffness * d + c * moved;
  H = solver::Mat3d::Identity() * (s.stiffness + c);
  return 0.5 * s.stiffness * d.squaredNorm() + 0.5 * c * moved.squaredNorm();
}

void Springs::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  for (const SpringTerm& s : _springs) {
    solver::Vec3 g;
    solver::Mat3d H;
    out.energy += Evaluate(s, poses, g, H);
    bodies::AddPointPairTerm(out, poses[s.bodyA], s.ra, poses[s.bodyB], s.rb, g, H);
  }
}

void Springs::AddPairForces(const Vector&, const std::vector<RigidPose>& poses, std::vector<solver::Vec3>& forces,
                            std::vector<solver::Vec3>&) const {
  for (const SpringTerm& s : _springs) {
    // One negative offset drops the spring for both bodies.
    if (poses[s.bodyA].offset < 0 || poses[s.bodyB].offset < 0) continue;
    solver::Vec3 g;
    solver::Mat3d H;
    Evaluate(s, poses, g, H);
    // g is the derivative by pa - pb, hence the opposite signs.
    forces[s.bodyA] -= g;
    forces[s.bodyB] += g;
  }
}

bool Springs::AddPoseDerivatives(const std::vector<RigidPose>& poses, PoseDerivatives& out) const {
  for (const SpringTerm& s : _springs) {
    const RigidPose& a = poses[s.bodyA];
    const RigidPose& b = poses[s.bodyB];
    PointPairForce f;
    f.ra = s.ra;
    f.rb = s.rb;
    Evaluate(s, poses, f.g, f.H);
    // The damper's start separation x_a0 + R_a0 ra − x_b0 − R_b0 rb by the start poses.
    const double c = s.damping / _h;
    // Only the damping part depends on the start poses, so stiffness is absent.
    f.gByStart << -c * Mat3d::Identity(), c * a.R0 * bodies::Skew(s.ra), c * Mat3d::Identity(),
        -c * b.R0 * bodies::Skew(s.rb);
    AddPointPairDerivatives(out, poses, s.bodyA, s.bodyB, f, false, false);
  }
  return true;
}

}  // namespace kelvo::energies
