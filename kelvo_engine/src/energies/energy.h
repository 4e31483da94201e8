// One term of the incremental potential. An energy reads the poses of the bodies at the current
// iterate (and the raw coordinates, for terms written directly in them) and adds its value,
// gradient and Hessian blocks (positive semi-definite unless the assembly asks for exact ones).
#pragma once

#include <cstdint>
#include <vector>

#include "energies/rigid_coordinates.h"

namespace kelvo::energies {

using bodies::RigidPose;
using solver::Assembly;
using solver::Vector;
struct PoseDerivatives;

// A force [N] on the centre of mass of one link of an articulated body, the body named by its
// index among the world's articulated bodies.
struct LinkForce {
  uint32_t body = 0;
  int link = 0;
  solver::Vec3 force = solver::Vec3::Zero();
};

class Energy {
 public:
  virtual ~Energy() = default;
  virtual void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const = 0;
  // Refreshes quantities lagged over an iteration (normal forces of dissipative terms); returns
  // whether anything changed.
  virtual bool Lag(const std::vector<RigidPose>&) { return false; }
  // The same for terms that lag quantities of the coordinates themselves (not only of the poses).
  virtual bool LagAt(const Vector&, const std::vector<RigidPose>& poses) { return Lag(poses); }
  // Whether a saturation pathway of the term takes its exact Hessian, so that an evaluation with
  // Assembly::kFittedSaturation may give another Hessian.
  virtual bool HasExactSaturation() const { return false; }
  // Adds, per pose, the forces [N] the term exerts between two movable bodies at u (the poses set
  // there), and the couples [N m] that would move each reaction onto the point where its action acts.
  virtual void AddPairForces(const Vector&, const std::vector<RigidPose>&, std::vector<solver::Vec3>&,
                             std::vector<solver::Vec3>&) const {}
  // Whether the term's kind adds pair forces (AddPairForces) at all.
  virtual bool AddsPairForces() const { return false; }
  // Adds the forces the term exerts at u on articulated links from outside their bodies (contacts,
  // skin ties): what is left of a link's momentum change is its joints' reaction.
  virtual void AddLinkForces(const Vector&, const std::vector<RigidPose>&, std::vector<LinkForce>&) const {}
  // Adds the exact derivatives of the term's pose gradients at these poses (pose_derivatives.h);
  // false when the term has none, which leaves the stage without exact derivatives.
  virtual bool AddPoseDerivatives(const std::vector<RigidPose>&, PoseDerivatives&) const { return false; }
  // The largest fraction of the move from poses `from` to poses `to` the term allows (a contact
  // forbids passing through a collider).
  virtual double MaxStepFraction(const std::vector<RigidPose>&, const std::vector<RigidPose>&) const { return 1.0; }
  // The same for a move from coordinates u to u + d, for terms whose poses are not among the
  // solve's (articulated links): by default the poses decide.
  virtual double MaxStepFraction(const Vector&, const Vector&, const std::vector<RigidPose>& from,
                                 const std::vector<RigidPose>& to) const {
    return MaxStepFraction(from, to);
  }
};

}  // namespace kelvo::energies
