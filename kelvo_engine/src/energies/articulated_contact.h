// Contacts of articulated links with the rigid colliders, through the contact energy. Each link
// that has samples near a collider gets a 6-DoF pose in an extended space after the solve's own
// coordinates (its centre-of-mass displacement and rotation increment over the stage); the
// contact terms are assembled there and carried to the joint deltas by the link Jacobians
// A = [J_lin; Jr(dθ)⁻¹ Rᵀ J_ang], so that the point Jacobians are those of forward kinematics.
#pragma once

#include <memory>
#include <vector>

#include "energies/articulated_energy.h"
#include "energies/contact.h"

namespace kelvo::energies {

class ArticulatedLinkContacts final : public Energy {
 public:
  // A link with contact terms: its body's term and its link index.
  struct Link {
    const ArticulatedTerm* term = nullptr;
    int link = 0;
  };
  // `contacts` name their colliding link by `numPoses + index into links` and their collider by
  // its index among the solve's poses; `numDofs` is the solve's size.
  ArticulatedLinkContacts(std::vector<Link> links, std::unique_ptr<Contacts> contacts, size_t numPoses, int numDofs)
      : _links(std::move(links)), _contacts(std::move(contacts)), _numPoses(numPoses), _numDofs(numDofs) {}

  // Fixes the contact's start-of-step state from the solve's poses at zero displacement.
  void Start(const std::vector<RigidPose>& poses);
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  void AddLinkForces(const Vector& u, const std::vector<RigidPose>& poses, std::vector<LinkForce>& out) const override;
  // Refreshes the lagged normal forces at the links' poses of the latest evaluation.
  bool Lag(const std::vector<RigidPose>& poses) override;
  // Conservative advancement of the link samples along their straight paths from u to u + d.
  double MaxStepFraction(const Vector& u, const Vector& d, const std::vector<RigidPose>& from,
                         const std::vector<RigidPose>& to) const override;

 private:
  // The solve's poses followed by the links' poses at `u`, the extended coordinates, and (with
  // `jacobians`) each link's A.
  void Extend(const Vector& u, const std::vector<RigidPose>& poses, std::vector<RigidPose>& extended, Vector& ue,
              std::vector<Eigen::MatrixXd>* jacobians) const;

  std::vector<Link> _links;
  std::unique_ptr<Contacts> _contacts;
  size_t _numPoses;
  int _numDofs;
  mutable std::vector<RigidPose> _lastLinkPoses;
};

}  // namespace kelvo::energies
