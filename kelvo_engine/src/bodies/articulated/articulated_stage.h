// The articulated bodies' part of one implicit stage: their joint deltas as coordinates (one
// block per body, after the soft nodes), the initial guess and residual weights, their energy, and
// the new state (pose, joint and link velocities, controller forces).
#pragma once

#include <memory>
#include <vector>

#include "bodies/articulated/articulated_body.h"
#include "bodies/rod_shell/rod_shell_stage.h"
#include "bodies/articulated/articulated_contact.h"
#include "bodies/articulated/articulated_energy.h"
#include "bodies/rigid/rigid_body.h"
#include "collision/contact_filter.h"
#include "collision/sample_search_memory.h"
#include "world/body.h"
#include "collision/contact_candidate.h"
#include "solver/linear_solver.h"

namespace kelvo::bodies {

class SoftStage;

class ArticulatedStage final : public physics::BodyStage {
 public:
  // Per body of the stage: the body, its first coordinate, its new pose, joint and link velocities and
  // controller forces (after Finish), and the stage's scratch (the inertia diagonal, the forces on the links).
  struct Entry {
    physics::ArticulatedBody* body = nullptr;
    int offset = 0;
    std::vector<double> pose, velocities, linkVelocities, forces;
    Eigen::VectorXd diagonal;
    std::vector<solver::Vec3> outside;
  };
  // What a stage leaves to the next, so that a stage does not allocate its entries, terms and energy's storage
  // again: the entries and the bodies' terms (terms[i] is entries[i]'s), their content made anew by each stage.
  struct Storage {
    std::vector<Entry> entries;
    std::vector<energies::ArticulatedTerm> terms;
    energies::ArticulatedEnergy::Storage energy;
  };

  ArticulatedStage(physics::SlotList<physics::ArticulatedBody>& bodies, Storage& storage)
      : _bodies(bodies), _entries(storage.entries), _terms(storage.terms), _energy(storage.energy) {}

  // The joint coordinates of each body that moves (articulated bodies add no poses: their links'
  // poses live in their energy).
  void Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) override;
  // The motion at the current joint velocities as initial guess; per DoF the inverse of the
  // effective inertia as residual weight. Also builds the bodies' terms.
  void Start(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u, solver::Vector& weights) override;
  std::unique_ptr<energies::Energy> MakeEnergy(const physics::StageSetup& setup, const std::vector<RigidPose>& poses) override;
  // The form (Assembly::Want) of the Hessian the solve of the energy made last will ask for first, where it asks for
  // its first gradient: that evaluation makes the bodies' Hessians there too (ArticulatedEnergy::Storage).
  void ExpectHessian(int want) { _energy.expectedHessian = want; }
  // The links with a contact shape (of welded bodies too) as sides of the broad phase.
  void AddContactSides(const physics::StageSetup& setup, physics::BroadPhase& broad) override;
  // (the links' contacts are an energy of their own, MakeContactEnergy)
  void AddContactTerms(const physics::StageSetup&, const std::vector<RigidPose>&, solver::Vector&, std::vector<energies::ContactTerm>&) override {}
  // The contacts of links that may touch within the step (bodies/articulated/articulated_contact_search.cpp):
  // link samples against rigid bodies and other links, and the samples of rigid bodies, soft
  // surface nodes and the node samples of rods and shells against link shapes, and the nodes of point-cloud
  // links against rod and shell items, as an energy started at `poses` (the solve's poses at zero
  // displacement); null when there are none. Rigid bodies, rods and shells with such samples start from x + h v.
  // The pairs come from the setup's broad phase (skin samples aside). `memory`: what the last stage's
  // search found for the link samples against rigid bodies and other links, taken where it holds, and
  // then what this one found. `storage`: an earlier energy's (ArticulatedLinkContacts::TakeStorage), which
  // the new energy takes.
  std::unique_ptr<energies::ArticulatedLinkContacts> MakeContactEnergy(
      const physics::StageSetup& setup, const std::vector<RigidPose>& poses, int numDofs,
      const physics::RigidBodyList& bodies, const physics::ContactFilter& filter, const SoftStage& soft,
      const RodShellStage& rodShell, physics::SampleSearchMemory& memory,
      energies::ArticulatedLinkContacts::Storage& storage, solver::Vector& u) const;
  bool HasBodies() const override { return !_entries.empty(); }
  // Computes the new states from the solution, given the forces on links from outside their
  // bodies at the solution (contacts, skin ties); false when any is not finite.
  bool Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) override;
  void Commit() override;
  // The joint coordinates that boundary conditions hold.
  void AddHeldCoordinates(std::vector<int>& held) const override;
  // Per body of the stage: the body, its first coordinate and its new pose, joint and link
  // velocities (after Finish).
  template <class F>
  void ForEachResult(F&& f) const {
    for (const Entry& e : _entries) f(e.body, e.offset, e.pose, e.velocities, e.linkVelocities);
  }
  // The stage's term of `body`, or null when the body is not in the stage.
  const energies::ArticulatedTerm* TermOf(const physics::ArticulatedBody* body) const {
    for (size_t i = 0; i < _entries.size(); ++i) {
      if (_entries[i].body == body) return &_terms[i];
    }
    return nullptr;
  }

 private:
  physics::SlotList<physics::ArticulatedBody>& _bodies;
  std::vector<Entry>& _entries;
  std::vector<energies::ArticulatedTerm>& _terms;
  energies::ArticulatedEnergy::Storage& _energy;
  // The links with a contact shape as AddContactSides gave them to the broad phase, kept for the
  // stage's MakeContactEnergy (their type is articulated_contact_search.cpp's own; null before).
  std::shared_ptr<const void> _contactLinks;
};

// The articulated bodies as the integration methods combine them: per body [pose | joint
// velocities, link velocities]; poses combine as joint deltas (bodies/articulated/articulated_model.h),
// velocities as vectors (the stages of the higher-order methods read only the joint velocities, and
// the combined link velocities are those the joint velocities give). A stage also changes the pose
// controller's flags, which every stage of a step starts from as the step found them.
class ArticulatedStates final : public physics::SlotBodyStates<physics::ArticulatedBody> {
 public:
  using SlotBodyStates::SlotBodyStates;
  bool Moves(size_t i) const override { return _bodies[i].alive && _bodies[i].NumDofs() > 0; }
  size_t ConfigSize(size_t i) const override { return _bodies[i].pose.size(); }
  size_t VelocitySize(size_t i) const override {
    return _bodies[i].velocities.size() + _bodies[i].linkVelocities.size();
  }
  size_t TangentSize(size_t i) const override { return ConfigSize(i); }
  void Read(size_t i, double* state) const override;
  void Write(size_t i, const double* state) override;
  void Retract(size_t i, const double* base, const double* tangent, double* config) const override;
  void Difference(size_t i, const double* base, const double* config, double* tangent) const override;
  void KeepRest(size_t i, std::vector<double>& rest) const override;
  void PutRest(size_t i, const std::vector<double>& rest) override;
  void Settle(size_t i) override { _bodies[i].UpdateLinkVelocities(); }
};

}  // namespace kelvo::bodies
