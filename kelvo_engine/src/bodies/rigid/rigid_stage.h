// The rigid bodies' part of one implicit stage: 6 coordinates per dynamic body (translation of the
// centre of mass and rotation increment dθ, in body order, first in the stage), a pose per body slot
// and the fixed world's pose after them, the free motion as inertia target and initial guess, the
// samples of the contact candidates as contact terms, the DoFs boundary conditions hold, and the new
// state.
#pragma once

#include <memory>
#include <vector>

#include "bodies/rigid/rigid_body.h"
#include "collision/contact_candidate.h"
#include "energies/contact.h"
#include "energies/rigid_inertia.h"
#include "energies/rigid_free_motion.h"
#include "world/body.h"

namespace kelvo::bodies {

class RigidStage final : public physics::BodyStage {
 public:
  // Storage the stage fills, kept by the caller from one stage to the next so that a step does not
  // allocate it again: the free motions (per body slot), the inertia terms (which go to the stage's energy
  // and come back on Commit), the dynamic bodies, Layout's count of dynamic bodies before each chunk of bodies
  // (which the next layout places its dynamic bodies by while they hold) and in each, whether each dynamic body
  // rests (Start), per-body flags that AddContactTerms sets anew for its own use, and what AddContactTerms defined
  // its terms from (TermKeys).
  struct Storage {
    std::vector<RigidFreeMotion> free;
    std::vector<energies::RigidInertiaBody> inertia;
    std::vector<uint32_t> dynamic;
    std::vector<size_t> dynamicBefore;
    std::vector<size_t> dynamicCounts;
    std::vector<uint8_t> resting;  // per dynamic body: whether it rests on what it touches (set by Start)
    std::vector<uint8_t> flags;
    // Per term AddContactTerms defined, its candidate and the revision it was made from, under these settings,
    // for the terms at `keyedTerms`: the next stage tells a term defined alike from these 24 bytes, without
    // reading its own lines (three of its six), while those terms come back whole (see AddContactTerms).
    struct TermKey {
      physics::ContactCandidate candidate;
      uint64_t from = 0;
    };
    std::vector<TermKey> keys;
    const energies::ContactTerm* keyedTerms = nullptr;
    bool keyedFadeFriction = false;
    bool keyedExplicitNormals = false;
  };

  // `next` is storage for the new states, kept by the caller as well.
  RigidStage(physics::RigidBodyList& bodies, Storage& storage, std::vector<physics::RigidState>& next)
      : _bodies(bodies),
        _storage(storage),
        _free(storage.free),
        _inertia(storage.inertia),
        _dynamic(storage.dynamic),
        _next(next) {}

  // The candidates of the stage's contact search (rigid samples against rigid colliders), which
  // AddContactTerms turns into terms; they must outlive the stage.
  void SetCandidates(const std::vector<physics::ContactCandidate>& candidates) { _candidates = &candidates; }

  bool HasBodies() const override { return !_dynamic.empty(); }
  // Appends a pose per body slot (fixed for a dead or static body) and the world's pose, and the
  // coordinates of the dynamic bodies. The rigid part comes first in a stage.
  void Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) override;
  // The free motion of each dynamic body (inertia target and initial guess) and its residual weights
  // (1/m, and 1/I averaged over the axes).
  void Start(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u,
             solver::Vector& weights) override;
  // The bodies' inertia.
  std::unique_ptr<energies::Energy> MakeEnergy(const physics::StageSetup& setup,
                                               const std::vector<RigidPose>& poses) override;
  // The contact terms of the candidates, with the combined parameters of their pair, written over
  // `terms` (the rigid part adds its terms first). A body that may touch something starts from
  // x + h v rather than from its free motion, and one whose points all move slower than its
  // friction's falloff velocity (it rests on what it touches) from where it is: in stiff contact that
  // is nearer its solution than either motion (the contact's stiffness outweighs its inertia over a
  // step), instead of a free-fall step inside its support.
  void AddContactTerms(const physics::StageSetup& setup, const std::vector<RigidPose>& poses, solver::Vector& u,
                       std::vector<energies::ContactTerm>& terms) override;
  // DoFs held by boundary conditions start at their targets (in u) and do not move in the solve:
  // their coordinates, sorted. (After Layout, which tells whether any body holds one: without, no body is read.)
  std::vector<int> HeldCoordinates(solver::Vector& u, const std::vector<RigidPose>& poses) const;
  bool Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) override;
  void Commit() override;

  const std::vector<uint32_t>& DynamicBodies() const { return _dynamic; }
  const std::vector<RigidFreeMotion>& FreeMotions() const { return _free; }

 private:
  physics::RigidBodyList& _bodies;
  Storage& _storage;
  std::vector<RigidFreeMotion>& _free;
  std::vector<energies::RigidInertiaBody>& _inertia;
  std::vector<uint32_t>& _dynamic;  // the dynamic bodies, in body order (set by Layout)
  std::vector<physics::RigidState>& _next;
  energies::RigidInertia* _energy = nullptr;  // the stage's energy, which holds _inertia's storage meanwhile
  const std::vector<physics::ContactCandidate>* _candidates = nullptr;
  int _firstDof = 0;  // the first dynamic body's offset: the k-th one's is 6 k after it (set by Layout)
  bool _anyHeld = true;  // whether a dynamic body holds a DoF (Layout finds it; until then, as if one did)
};

}  // namespace kelvo::bodies
