// The soft bodies' part of one implicit stage: their node poses and coordinates (3 per free node,
// after the rigid bodies' and the fixed world pose), the initial guess and residual weights, their
// energy, their surface nodes as contact samples against the rigid colliders, and the new state.
#pragma once

#include <memory>
#include <vector>

#include "bodies/rod_shell/rod_shell_stage.h"
#include "bodies/soft/soft_body.h"
#include "energies/contact.h"
#include "energies/soft_contact.h"
#include "bodies/rigid/rigid_body.h"
#include "collision/contact_filter.h"
#include "world/body.h"
#include "collision/contact_candidate.h"

namespace kelvo::bodies {

class SoftStage final : public physics::BodyStage {
 public:
  SoftStage(physics::SoftBodyList& soft, const physics::RigidBodyList& bodies,
            const physics::ContactFilter& filter)
      : _soft(soft), _bodies(bodies), _filter(filter) {}

  bool HasBodies() const override { return !_entries.empty(); }
  // Appends a pose per node (fixed nodes without coordinates) and the free nodes' coordinates.
  void Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) override;
  // The free motion x + h v + h² g as initial guess, and 1/m as residual weights.
  void Start(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u, solver::Vector& weights) override;
  // Inertia, gravity, elasticity and damping; null without soft bodies.
  std::unique_ptr<energies::Energy> MakeEnergy(const physics::StageSetup& setup, const std::vector<RigidPose>& poses) override;
  // Surface nodes that may touch a rigid collider within the step; a body with such nodes starts
  // from x + h v instead of its free fall.
  void AddContactTerms(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u,
                       std::vector<energies::ContactTerm>& terms) override;
  // Surface nodes of each soft body, contact samples of the dynamic rigid bodies and node samples of
  // `rodShell`'s rods and shells (spheres of their radius) that may touch another soft body's surface
  // within the step (energies/soft_contact.h); null without any. Bodies with such samples start from
  // x + h v. The law's evaluation settings are `eval`'s.
  std::unique_ptr<energies::SoftSurfaceContacts> MakeSurfaceContactEnergy(double h, const ExperimentalEvalParams& eval,
                                                                         const std::vector<RigidPose>& poses,
                                                                         const RodShellStage& rodShell,
                                                                         solver::Vector& u) const;
  // The soft body (its contact id, world/world.h) and node of a node pose laid out by Layout;
  // false for a pose of no soft body.
  bool SampleOf(int pose, uint32_t& contactId, uint32_t& node) const;
  bool Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) override;
  void Commit() override;
  // Calls visit(id, body, node, pose, area) for every surface node of the bodies in the stage.
  template <class F>
  void ForEachSurfaceNode(F&& visit) const {
    for (const Entry& e : _entries) {
      for (size_t s = 0; s < e.body->surfaceNodes.size(); ++s) {
        const int32_t n = e.body->surfaceNodes[s];
        visit(e.id, *e.body, n, e.firstPose + n, e.body->surfaceArea[s]);
      }
    }
  }
  // Calls visit(contactId, body, firstPose) for every body in the stage (its node n is pose firstPose + n).
  template <class F>
  void ForEachBody(F&& visit) const {
    for (const Entry& e : _entries) visit(physics::SoftContactId(e.id), *e.body, e.firstPose);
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
    uint32_t id = 0;  // the soft body's index in the world
    physics::SoftBody* body = nullptr;
    int firstPose = 0;
    std::vector<int> offsets;  // per node; -1 when fixed
    std::vector<double> positions, velocities;  // the new state (Finish)
  };
  physics::SoftBodyList& _soft;
  const physics::RigidBodyList& _bodies;
  const physics::ContactFilter& _filter;
  std::vector<Entry> _entries;
};

// The soft bodies as the integration methods combine them: per body [positions | velocities],
// both combined as vectors.
class SoftStates final : public physics::SlotBodyStates<physics::SoftBody, physics::SoftBodyList> {
 public:
  using SlotBodyStates::SlotBodyStates;
  size_t ConfigSize(size_t i) const override { return _bodies[i].positions.size(); }
  size_t VelocitySize(size_t i) const override { return _bodies[i].velocities.size(); }
  size_t TangentSize(size_t i) const override { return ConfigSize(i); }
  void Read(size_t i, double* state) const override;
  void Write(size_t i, const double* state) override;
  void Retract(size_t i, const double* base, const double* tangent, double* config) const override;
  void Difference(size_t i, const double* base, const double* config, double* tangent) const override;
};

}  // namespace kelvo::bodies
