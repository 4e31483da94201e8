// The rods' and shells' part of one implicit stage: their node poses and coordinates (3 per free
// node, then a rod's twist coordinate per element), the initial guess and residual weights, their
// energy, their nodes as contact samples against the rigid colliders, and the new state.
#pragma once

#include <memory>
#include <vector>

#include "actors/rod_shell_body.h"
#include "energies/contact.h"
#include "physics/world_internal.h"

namespace kelvo::actors {

class RodShellStage {
 public:
  RodShellStage(physics::SlotList<physics::RodShellBody>& bodies,
                const physics::RigidBodyList& rigid, const physics::PhysicsWorld& world)
      : _bodies(bodies), _rigid(rigid), _world(world) {}

  void Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout);
  // x + h v (twists h ω) as initial guess, and 1/m (1/J) as residual weights.
  void Start(solver::Vector& u, solver::Vector& weights, double h) const;
  // Inertia, gravity, elasticity and damping; null without rods and shells. `poses` at the start.
  std::unique_ptr<energies::Energy> MakeEnergy(double h, const Real3& gravity, const std::vector<RigidPose>& poses) const;
  // Nodes that may touch a rigid collider within the step, as spheres of the body's radius; a body
  // with such nodes starts from x + h v instead of its free fall.
  void AddContactTerms(double h, bool fadeFriction, solver::Vector& u, std::vector<energies::ContactTerm>& terms) const;
  // Computes the new states from the solution; false when any is not finite.
  bool Finish(const solver::Vector& u, double h);
  void Commit();

 private:
  struct Entry {
    physics::RodShellBody* body = nullptr;
    int firstPose = 0;
    std::vector<int> offsets;       // per node; -1 when fixed
    std::vector<int> twistOffsets;  // per rod element
    std::vector<double> positions, velocities, frames, twistRates;  // the new state (Finish)
  };
  physics::SlotList<physics::RodShellBody>& _bodies;
  const physics::RigidBodyList& _rigid;
  const physics::PhysicsWorld& _world;
  std::vector<Entry> _entries;
};

}  // namespace kelvo::actors
