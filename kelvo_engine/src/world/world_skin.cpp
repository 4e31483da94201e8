// The world's skin ties as one energy of a stage (bodies/articulated/skin_attachment.h).
#include "bodies/articulated/articulated_stage.h"
#include "bodies/soft/soft_stage.h"
#include "bodies/articulated/skin_attachment.h"
#include "world/world_internal.h"

namespace kelvo::physics {

std::unique_ptr<energies::Energy> PhysicsWorld::MakeSkinEnergy(const bodies::SoftStage& soft,
                                                               const bodies::ArticulatedStage& articulated,
                                                               double dt) const {
  std::vector<energies::SkinTerm> terms;
  for (const SkinTie& tie : _skinTies) {
    if (tie.soft >= _softBodies.size() || tie.articulated >= _articulatedBodies.size()) continue;
    const SoftBody* body = &_softBodies[tie.soft];
    const ArticulatedBody* skeleton = &_articulatedBodies[tie.articulated];
    if (body == nullptr || skeleton == nullptr || !body->alive || !skeleton->alive) continue;
    const int pose = soft.NodePose(body, tie.node);
    const energies::ArticulatedTerm* term = articulated.TermOf(skeleton);
    if (pose < 0 || term == nullptr) continue;
    energies::SkinTerm t;
    t.nodePose = pose;
    t.term = term;
    t.influences = tie.influences;
    t.stiffness = tie.factor * body->nodeMass[size_t(tie.node)] / (dt * dt);
    if (!(t.stiffness > 0.0)) continue;
    terms.push_back(t);
  }
  if (terms.empty()) return nullptr;
  return std::make_unique<energies::SkinAttachments>(std::move(terms));
}

void PhysicsWorld::AddSkinTies(const std::vector<SkinTie>& ties) {
  _skinTies.insert(_skinTies.end(), ties.begin(), ties.end());
  for (const SkinTie& tie : ties) _contactFilter.AddSkin(tie.soft, tie.articulated);
}

}  // namespace kelvo::physics
