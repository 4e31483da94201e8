#include "energies/spring.h"

namespace kelvo::energies {

void Springs::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  for (const SpringTerm& s : _springs) {
    const RigidPose& a = poses[s.bodyA];
    const RigidPose& b = poses[s.bodyB];
    const solver::Vec3 d = a.Point(s.ra) - b.Point(s.rb);
    const solver::Vec3 moved = d - (a.StartPoint(s.ra) - b.StartPoint(s.rb));
    const double c = s.damping / _h;
    out.energy += 0.5 * s.stiffness * d.squaredNorm() + 0.5 * c * moved.squaredNorm();
    const solver::Vec3 g = s.stiffness * d + c * moved;
    const solver::Mat3d H = solver::Mat3d::Identity() * (s.stiffness + c);
    actors::AddPointPairTerm(out, a, s.ra, b, s.rb, g, H);
  }
}

}  // namespace kelvo::energies
