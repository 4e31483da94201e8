#include "energies/rigid_inertia.h"

namespace kelvo::energies {

void RigidInertia::Add(const Vector& u, const std::vector<RigidPose>&, Assembly& out) const {
  const double invH2 = 1.0 / (_h * _h);
  const double invRotationH2 = 1.0 / (_hRotation * _hRotation);
  for (const RigidInertiaBody& b : _bodies) {
    const solver::Vec6 e = u.segment<6>(b.offset) - b.target;
    const solver::Vec3 linear = e.head<3>() * (b.mass * invH2);
    const solver::Vec3 angular = b.inertia * e.tail<3>() * invRotationH2;
    out.energy += 0.5 * (e.head<3>().dot(linear) + e.tail<3>().dot(angular));
    if (out.WantsGradient()) {
      solver::Vec6 g;
      g << linear, angular;
      out.AddGradient(b.offset, g);
    }
    if (out.WantsHessian()) {
      solver::Mat6 h = solver::Mat6::Zero();
      h.topLeftCorner<3, 3>().diagonal().setConstant(b.mass * invH2);
      h.bottomRightCorner<3, 3>() = b.inertia * invRotationH2;
      out.AddBlock(b.offset, b.offset, h);
    }
  }
}

}  // namespace kelvo::energies
