// The soft bodies' own terms of the incremental potential over one backward-Euler stage of length
// h, per node with lumped mass m and start state (x0, v):
//   inertia  m/(2h²) |dx - h v|²   (has_inertia)
//   gravity  -m g·dx               (has_gravity)
// plus, per element, the material energy (has_stress) and the Rayleigh damping potentials
// (mass damping with inertia, stiffness damping with stress), see energies/materials/.
// Fixed nodes are no coordinates: their terms only reach the free nodes.
#pragma once

#include <vector>

#include "actors/soft_body.h"
#include "energies/energy.h"

namespace kelvo::energies {

struct SoftBodyTerm {
  const physics::SoftBody* body = nullptr;
  int firstPose = 0;         // pose index of the body's node 0 (node poses are consecutive)
  solver::Vec3 gravity = solver::Vec3::Zero();
};

class SoftBodies final : public Energy {
 public:
  SoftBodies(std::vector<SoftBodyTerm> terms, double h) : _terms(std::move(terms)), _h(h) {}
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;

 private:
  std::vector<SoftBodyTerm> _terms;
  double _h;
};

}  // namespace kelvo::energies
