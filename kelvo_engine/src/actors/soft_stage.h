// The soft bodies' part of one implicit stage: their node poses and coordinates (3 per free node,
// after the rigid bodies' and the fixed world pose), the initial guess and residual weights, their
// energy, their surface nodes as contact samples against the rigid colliders, and the new state.
#pragma once

#include <memory>
#include <vector>

#include "actors/soft_body.h"
#include "energies/contact.h"
#include "energies/soft_contact.h"
#include "physics/world_internal.h"

namespace kelvo::actors {

class SoftStage {
 public:
  SoftStage(physics::SlotList<physics::SoftBody>& soft, const physics::RigidBodyList& bodies,
            const physics::PhysicsWorld& world)
      : _soft(soft), _bodies(bodies), _world(world) {}

  // Appends a pose per node (fixed nodes without coordinates) and the free nodes' coordinates.
  void Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout);
  // The free motion x + h v + h² g as initial guess, and 1/m as residual weights.
  void Start(solver::Vector& u, solver::Vector& weights, double h, const Real3& gravity) const;
  // Inertia, gravity, elasticity and damping; null without soft bodies.
  std::unique_ptr<energies::Energy> MakeEnergy(double h, const Real3& gravity) const;
  // Surface nodes that may touch a rigid collider within the step; a body with such nodes starts
  // from x + h v instead of its free fall.
  void AddContactTerms(double h, bool fadeFriction, solver::Vector& u, std::vector<energies::ContactTerm>& terms) const;
  // Surface nodes of each soft body, and contact samples of the dynamic rigid bodies, that may
  // touch another soft body's surface within the step (energies/soft_contact.h); null without any.
  // Bodies with such samples start from x + h v.
  std::unique_ptr<energies::SoftSurfaceContacts> MakeSurfaceContactEnergy(double h, const std::vector<RigidPose>& poses,
                                                                         solver::Vector& u) const;
  // The soft body (its contact id, physics/world.h) and node of a node pose laid out by Layout;
  // false for a pose of no soft body.
  bool SampleOf(int pose, uint32_t& contactId, uint32_t& node) const;
  // Computes the new node states from the solution; false when any is not finite.
  bool Finish(const solver::Vector& u, double h);
  // Writes the states computed by Finish.
  void Commit();
  // Calls visit(body, node, pose, area) for every surface node of the bodies in the stage.
  template <class F>
  void ForEachSurfaceNode(F&& visit) const {
    for (const Entry& e : _entries) {
      for (size_t s = 0; s < e.body->surfaceNodes.size(); ++s) {
        const int32_t n = e.body->surfaceNodes[s];
        visit(*e.body, n, e.firstPose + n, e.body->surfaceArea[s]);
      }
    }
  }
  // The pose of node `node` of `body` laid out by Layout, or -1 when the body is not in the stage.
  int NodePose(const physics::SoftBody* body, int node) const {
    for (const Entry& e : _entries) {
      if (e.body == body) return e.firstPose + node;
    }
    return -1;
  }

 private:
  struct Entry {
    physics::SoftBodyId id = 0;
    physics::SoftBody* body = nullptr;
    int firstPose = 0;
    std::vector<int> offsets;  // per node; -1 when fixed
    std::vector<double> positions, velocities;  // the new state (Finish)
  };
  physics::SlotList<physics::SoftBody>& _soft;
  const physics::RigidBodyList& _bodies;
  const physics::PhysicsWorld& _world;
  std::vector<Entry> _entries;
};

}  // namespace kelvo::actors
