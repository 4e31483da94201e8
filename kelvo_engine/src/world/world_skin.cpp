// The world's skin ties as one energy of a stage (bodies/articulated/skin_attachment.h).
#include "bodies/articulated/skin_attachment.h"
#include "world/body.h"
#include "world/body_store.h"
#include "world/world_internal.h"

namespace kelvo::physics {

// Builds one term per tie whose two bodies are alive and in this stage. The terms point to the
// stage's articulated terms, so these have to outlive the energy.
std::unique_ptr<energies::Energy> PhysicsWorld::MakeSkinEnergy(const bodies::SoftStage& soft,
                                                               const bodies::ArticulatedStage& articulated,
                                                               double dt) const {
  std::vector<energies::SkinTerm> terms;
  for (const SkinTie& tie : _skinTies) {
    const NodeBody* body = _store->SoftAt(tie.soft);
    if (body == nullptr || _store->ArticulatedAt(tie.articulated) == nullptr) continue;
    const int pose = _store->SoftNodePose(soft, tie.soft, tie.node);
    const energies::ArticulatedTerm* term = _store->ArticulatedTerm(articulated, tie.articulated);
    if (pose < 0 || term == nullptr) continue;
    energies::SkinTerm t;
    t.nodePose = pose;
    t.term = term;
    t.influences = tie.influences;
    // The factor scales the node's inertia m / dt², so the tie keeps its strength relative to
    // inertia at any step: 0.01 kg, dt 0.01 s and factor 2 give 200 N/m.
    t.stiffness = tie.factor * body->NodeMasses()[size_t(tie.node)] / (dt * dt);
    // Written negated so that NaN is skipped along with zero and negative values.
    if (!(t.stiffness > 0.0)) continue;
    terms.push_back(t);
  }
  // Null means that no tie acts, so callers must test the result.
  if (terms.empty()) return nullptr;
  return std::make_unique<energies::SkinAttachments>(std::move(terms));
}

void PhysicsWorld::AddSkinTies(const std::vector<SkinTie>& ties) {
  _skinTies.insert(_skinTies.end(), ties.begin(), ties.end());
  for (const SkinTie& tie : ties) _contactFilter.AddSkin(tie.soft, tie.articulated);
}

}  // namespace kelvo::physics
