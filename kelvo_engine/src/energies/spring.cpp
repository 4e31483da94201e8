#include "energies/spring.h"

namespace kelvo::energies {

double Springs::Evaluate(const SpringTerm& s, const std::vector<RigidPose>& poses, solver::Vec3& g,
                         solver::Mat3d& H) const {
  const RigidPose& a = poses[s.bodyA];
  const RigidPose& b = poses[s.bodyB];
  const solver::Vec3 d = a.Point(s.ra) - b.Point(s.rb);
  const solver::Vec3 moved = d - (a.StartPoint(s.ra) - b.StartPoint(s.rb));
  const double c = s.damping / _h;
  g = s.stiffness * d + c * moved;
  H = solver::Mat3d::Identity() * (s.stiffness + c);
  return 0.5 * s.stiffness * d.squaredNorm() + 0.5 * c * moved.squaredNorm();
}

void Springs::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  for (const SpringTerm& s : _springs) {
    solver::Vec3 g;
    solver::Mat3d H;
    out.energy += Evaluate(s, poses, g, H);
    actors::AddPointPairTerm(out, poses[s.bodyA], s.ra, poses[s.bodyB], s.rb, g, H);
  }
}

void Springs::AddPairForces(const std::vector<RigidPose>& poses, std::vector<solver::Vec3>& forces,
                            std::vector<solver::Vec3>&) const {
  for (const SpringTerm& s : _springs) {
    if (poses[s.bodyA].offset < 0 || poses[s.bodyB].offset < 0) continue;
    solver::Vec3 g;
    solver::Mat3d H;
    Evaluate(s, poses, g, H);
    forces[s.bodyA] -= g;
    forces[s.bodyB] += g;
  }
}

}  // namespace kelvo::energies
