// Point-to-point spring-dampers: ½ k |pa - pb|² + ½ c |Δ(pa - pb)|² / h, the damping written as
// the backward-Euler dissipation potential of the anchors' relative displacement over the step.
#pragma once

#include "energies/energy.h"

namespace kelvo::energies {

struct SpringTerm {
  int bodyA = 0;  // pose indices (a fixed pose for the world)
  int bodyB = 0;
  solver::Vec3 ra, rb;  // anchors relative to the centres of mass, body axes
  double stiffness = 0.0;
  double damping = 0.0;
};

class Springs final : public Energy {
 public:
  Springs(std::vector<SpringTerm> springs, double h) : _springs(std::move(springs)), _h(h) {}
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  void AddPairForces(const Vector& u, const std::vector<RigidPose>& poses, std::vector<solver::Vec3>& forces,
                     std::vector<solver::Vec3>& couples) const override;
  bool AddsPairForces() const override { return true; }
  bool AddPoseDerivatives(const std::vector<RigidPose>& poses, PoseDerivatives& out) const override;
  size_t Size() const { return _springs.size(); }

 private:
  // The spring's energy, its gradient and Hessian with respect to pa - pb.
  double Evaluate(const SpringTerm& s, const std::vector<RigidPose>& poses, solver::Vec3& g, solver::Mat3d& H) const;

  std::vector<SpringTerm> _springs;
  double _h;
};

}  // namespace kelvo::energies
