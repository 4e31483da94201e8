// The soft bodies' part of one implicit stage: their node poses and coordinates (3 per free node,
// after the rigid bodies' and the fixed world pose), the initial guess and residual weights, their
// energy, their boundary samples (points blended from the nodes of their surface triangles) as
// contact samples, and the new state.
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

// Pairs term `t` with the surface point `hit` of a soft body whose node poses start at `firstPose`: the
// surface's nodes, their poses and weights, and its normal, which turns with the nodes (without explicit
// normals).
void TakeSurfaceHit(const physics::SoftSurfaceCollider::Hit& hit, int firstPose, energies::SoftSurfaceContactTerm& t);

class SoftStage final : public physics::BodyStage {
 public:
  // A body's part of the stage: its place among the poses and its per-node and per-sample arrays.
  struct Entry {
    uint32_t id = 0;  // the soft body's index in the world
    physics::SoftBody* body = nullptr;
    int firstPose = 0;
    int firstSample = 0;  // the pose of contact sample 0 (after the nodes')
    std::vector<int> offsets;  // per node; -1 when fixed
    // Per contact sample, 3 values each: world point, velocity and triangle normal at the stage start.
    std::vector<double> samplePositions, sampleVelocities, sampleNormals;
    // The normals of the faces at an angle that meet a sample on a sharp edge (SoftBody::sampleNeighbours).
    std::vector<Real3> neighbourNormals;
    std::vector<double> positions, velocities;  // the new state (Finish)
  };

  // `kept`: the entries a stage leaves to the next one (any content), whose arrays Layout fills again rather
  // than allocate them afresh each step.
  SoftStage(physics::SoftBodyList& soft, const physics::RigidBodyList& bodies,
            const physics::ContactFilter& filter, std::vector<Entry>& kept)
      : _soft(soft), _bodies(bodies), _filter(filter), _kept(kept) {}
  ~SoftStage() override { _kept = std::move(_entries); }
  SoftStage(const SoftStage&) = delete;
  SoftStage& operator=(const SoftStage&) = delete;

  bool HasBodies() const override { return !_entries.empty(); }
  // Appends a pose per node (fixed nodes without coordinates) and the free nodes' coordinates.
  void Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) override;
  // The free motion x + h v + h² g as initial guess, and 1/m as residual weights.
  void Start(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u, solver::Vector& weights) override;
  // Inertia, gravity, elasticity and damping; null without soft bodies.
  std::unique_ptr<energies::Energy> MakeEnergy(const physics::StageSetup& setup, const std::vector<RigidPose>& poses) override;
  // Its bodies' sides of the broad phase.
  void AddContactSides(const physics::StageSetup& setup, physics::BroadPhase& broad) override;
  // Surface nodes that may touch a rigid collider within the step; a body with such nodes starts
  // from x + h v instead of its free fall.
  void AddContactTerms(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u,
                       std::vector<energies::ContactTerm>& terms) override;
  // Surface nodes of each soft body, contact samples of the dynamic rigid bodies and the visual-mesh
  // samples of `rodShell`'s rods with visual-mesh contact that may touch another soft body's surface
  // within the step (energies/soft_contact.h); null without any. Bodies with such samples start from
  // x + h v. The pairs come from the setup's broad phase, the law's evaluation settings from its `eval`.
  // (The elements of rods and shells meet the surfaces through RodShellStage::MakePointCloudContactEnergy.)
  std::unique_ptr<energies::SoftSurfaceContacts> MakeSurfaceContactEnergy(const physics::StageSetup& setup,
                                                                         const std::vector<RigidPose>& poses,
                                                                         const RodShellStage& rodShell,
                                                                         solver::Vector& u) const;
  // Where a pose laid out by Layout lies on its body (bodies/node_stage.h; element -1 for a node).
  using SampleSite = node_stage::SampleSite;
  // The soft body (its contact id, world/world.h) of a node or sample pose laid out by Layout, the
  // node's or sample's index, and (when `site` is given) where it lies; false for a pose of no soft body.
  bool SampleOf(int pose, uint32_t& contactId, uint32_t& sample, SampleSite* site = nullptr) const;
  bool Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) override;
  void Commit() override;
  // Calls visit(id, body, point, velocity, normal, neighbours, pose, area) for every contact sample of
  // the bodies in the stage: its world point, velocity and triangle normal at the stage start, and the
  // normals of the faces at an angle that meet it on a sharp edge.
  template <class F>
  void ForEachSurfaceSample(F&& visit) const {
    for (const Entry& e : _entries) {
      const std::vector<uint32_t>& begin = e.body->sampleNeighbourBegin;
      for (size_t k = 0; k < e.body->NumSamples(); ++k) {
        visit(e.id, *e.body, solver::Vec3(Eigen::Map<const solver::Vec3>(&e.samplePositions[3 * k])),
              solver::Vec3(Eigen::Map<const solver::Vec3>(&e.sampleVelocities[3 * k])),
              solver::Vec3(Eigen::Map<const solver::Vec3>(&e.sampleNormals[3 * k])),
              Span<const Real3>(e.neighbourNormals.data() + begin[k], begin[k + 1] - begin[k]), e.firstSample + int(k),
              e.body->samples->weights[k]);
      }
    }
  }
  // Calls visit(id, body, firstPose) for every body of the stage: its index in the world and the pose of its node 0.
  template <class F>
  void ForEachBody(F&& visit) const {
    for (const Entry& e : _entries) visit(e.id, *e.body, e.firstPose);
  }
  // The pose of node `node` of `body` laid out by Layout, or -1 when the body is not in the stage.
  int NodePose(const physics::SoftBody* body, int node) const {
    for (const Entry& e : _entries) {
      if (e.body == body) return e.firstPose + node;
    }
    return -1;
  }

 private:
  physics::SoftBodyList& _soft;
  const physics::RigidBodyList& _bodies;
  const physics::ContactFilter& _filter;
  std::vector<Entry>& _kept;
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
