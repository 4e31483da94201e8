// EngineScene::CreateSoftSkinnedActor: an articulated skeleton carrying soft flesh. The skeleton
// is an articulated actor; each soft entry becomes a soft actor nested in it, its mesh given in
// the skeleton's root frame. Nodes of the flesh are tied by stiff springs, in the step's Newton
// solve, to targets that move with the links (bodies/articulated/skin_attachment.h), so the flesh
// follows the bones and pulls on them in turn. Which nodes, and to which links:
// - with `soft_attach_links`, one link per entry: the nodes that lie inside the shape of that link
//   (every node when the flesh has neither inertia nor stress, a purely skinned mesh), each
//   following its link rigidly;
// - without, the skinning data of each entry's mesh shape: for node n, `weights_per_node` pairs
//   (indices, weights) at n * weights_per_node name skeleton links (their index in
//   `skeleton_params.links`) and the node's share in each; its target is the blend of where the links
//   carry its rest position (linear blend skinning, bound in the pose of creation). A node's
//   weights are not negative and sum to 1, or to 0 for a node left free (not tied; only flesh with
//   inertia or stress may have free nodes).
// A skin on the skeleton follows its links as on any articulated actor; `enable_colliding_links`
// false leaves the flesh and that skin as the only colliding parts.
#include <cmath>
#include <set>
#include <string>

#include "api/engine_articulated_actor.h"
#include "api/prefab_internal.h"
#include "api/scene_impl.h"
#include "api/shape_registry.h"
#include "base/index_check.h"
#include "world/body.h"

namespace kelvo::engine {

namespace {

// A tie's stiffness over the node's mass times 1/h²: the node's inertia is a hundredth of it.
constexpr double kTieFactor = 100.0;
// How far the skinning weights of a bound node may sum from 1 (data rounded to single precision).
constexpr double kWeightSumTolerance = 1e-4;

// Messages that name links or actors outlive the call through the prefab loader's message store.
#define KELVO_SKIN_ERROR(error, text) ::kelvo::prefab::detail::SetError((error), (text), __FILE__, __LINE__)

std::string Text(const DynamicString& s) { return std::string(s.data(), s.size()); }

// The record's checks that need no scene; false with `error` set.
bool CheckSkinnedParams(const SoftSkinnedActorParams& params, std::vector<int>& links, std::vector<std::string>& names,
                        Error& error) {
  const ArticulatedActorParams& skeleton = params.skeletonParams;
  bool moving = false;
  for (const ArticulatedJointParams& j : skeleton.joints) moving = moving || j.type != ArticulatedJointType::HARD;
  if (!moving) {
    KELVO_SET_ERROR(error, "The skeleton must have at least one non-Hard joint.");
    return false;
  }
  if (params.softParams.size() == 0) {
    KELVO_SET_ERROR(error, "A soft-skinned actor needs at least one entry in soft_params.");
    return false;
  }
  const bool byLinks = params.softAttachLinks.size() != 0;
  if (byLinks && params.softAttachLinks.size() != params.softParams.size()) {
    KELVO_SET_ERROR(error, "soft_attach_links needs one link name per entry of soft_params.");
    return false;
  }
  std::set<std::string> taken;
  for (const ArticulatedLinkParams& l : skeleton.links) {
    if (l.name.size() != 0) taken.insert(Text(l.name));
  }
  for (size_t i = 0; i < params.softParams.size(); ++i) {
    const SoftActorParams& soft = params.softParams[i];
    if (soft.hasGravity) {
      KELVO_SET_ERROR(error, "Every soft_params entry must have has_gravity false; the soft-skinned record's "
                             "has_gravity applies.");
      return false;
    }
    if (!(soft.worldFromLocal == TransformRT{})) {
      KELVO_SET_ERROR(error, "Every soft_params entry's world_from_local must be the identity.");
      return false;
    }
    if (byLinks) {
      const std::string link = Text(params.softAttachLinks[i]);
      int found = -1;
      for (size_t l = 0; l < skeleton.links.size() && !link.empty(); ++l) {
        if (Text(skeleton.links[l].name) == link) found = int(l);
      }
      if (found < 0) {
        KELVO_SKIN_ERROR(error, ("No skeleton link is named '" + link + "' (soft_attach_links)."));
        return false;
      }
      links.push_back(found);
    }
    std::string name = Text(soft.name);
    if (name.empty()) name = "soft_" + std::to_string(i);
    if (!taken.insert(name).second) {
      KELVO_SKIN_ERROR(error, ("The soft actor name '" + name +
                              "' is already taken by a link or another soft actor of the skeleton."));
      return false;
    }
    names.push_back(name);
  }
  return true;
}

// Per node of a soft entry, the links it follows (their bind points still to be set); none: free.
using NodeLinks = std::vector<std::vector<energies::SkinInfluence>>;

// Node by node, the links of soft entry `entry` from the skinning data of its shape, with the weights
// normalised; `everyNode` when no node may stay free. False with `error` set.
bool SkinningLinks(const SoftActorParams& soft, size_t entry, int64_t numLinks, bool everyNode, NodeLinks& nodes,
                   Error& error) {
  const std::shared_ptr<const ShapeData> shape = ShapeRegistry::GetData(soft.shape);
  const std::string field = "soft_params[" + std::to_string(entry) + "].shape.skinning";
  if (shape == nullptr || !shape->skinning) {
    KELVO_SET_ERROR_TEXT(error,
                         "%s is missing: without soft_attach_links, the skinning data of each soft actor's mesh "
                         "shape binds its nodes to the skeleton links.",
                         field.c_str());
    return false;
  }
  const SkinningData& skin = *shape->skinning;
  const size_t numNodes = shape->coordinates.size() / 3;
  const size_t per = skin.weightsPerNode > 0 ? size_t(skin.weightsPerNode) : 0;
  if (per == 0 || skin.indices.size() != numNodes * per || skin.weights.size() != numNodes * per) {
    KELVO_SET_ERROR_TEXT(error,
                         "%s must hold weights_per_node (at least 1) indices and weights for each of the %zu nodes "
                         "of the mesh.",
                         field.c_str(), numNodes);
    return false;
  }
  const std::string indices = field + ".indices";
  nodes.assign(numNodes, {});
  for (size_t n = 0; n < numNodes; ++n) {
    double sum = 0.0;
    for (size_t j = n * per; j < (n + 1) * per; ++j) {
      if (!KELVO_CHECK_INDEX(error, skin.indices[j], numLinks, "A skinning index does not name a skeleton link",
                             indices.c_str(), j)) {
        return false;
      }
      if (!(skin.weights[j] >= 0.0 && skin.weights[j] <= 1.0)) {
        KELVO_SET_ERROR_TEXT(error, "%s.weights[%zu] is %g; a skinning weight is a share of its node, 0 to 1.",
                             field.c_str(), j, skin.weights[j]);
        return false;
      }
      sum += skin.weights[j];
    }
    if (sum == 0.0 && !everyNode) continue;  // a free node
    if (!(std::fabs(sum - 1.0) <= kWeightSumTolerance)) {
      KELVO_SET_ERROR_TEXT(error,
                           "%s.weights of node %zu sum to %g; the weights of a node sum to 1%s.", field.c_str(), n,
                           sum, everyNode ? " (every node is bound: the soft-skinned actor has neither inertia "
                                            "nor stress)"
                                          : ", or to 0 for a node left free");
      return false;
    }
    for (size_t j = n * per; j < (n + 1) * per; ++j) {
      if (skin.weights[j] > 0.0) nodes[n].push_back(energies::SkinInfluence{skin.indices[j], skin.weights[j] / sum});
    }
  }
  return true;
}

// Node by node, the link `link` (of shape `bone`, pose `shapeR`, `shapeP` in the link frame) for the
// nodes of `flesh` that lie inside the bone, or every node when `everyNode`.
void AttachedLinks(const physics::NodeBody& flesh, int link, const bodies::LinkFrame& f, const physics::Shape* bone,
                   const bodies::Mat3d& shapeR, const bodies::Vec3& shapeP, bool everyNode, NodeLinks& nodes) {
  const std::vector<double>& positions = flesh.NodePositions();
  nodes.assign(positions.size() / 3, {});
  for (size_t n = 0; n < nodes.size(); ++n) {
    const bodies::Vec3 x(positions[3 * n], positions[3 * n + 1], positions[3 * n + 2]);
    if (!everyNode) {
      const bodies::Vec3 s = shapeR.transpose() * (f.R.transpose() * (x - f.p) - shapeP);
      Real3 gradient{};
      if (bone->SignedDistance(Real3{{s.x(), s.y(), s.z()}}, gradient) > 0.0) continue;
    }
    nodes[n].push_back(energies::SkinInfluence{link, 1.0});
  }
}

}  // namespace

ActorHandle EngineSoftActor::GetArticulatedActor(Error& error) {
  if (_owner.value == 0) return Actor::GetArticulatedActor(error);
  return _owner;
}

Actor* EngineScene::CreateSoftSkinnedActor(const SoftSkinnedActorParams& params, Error& error) {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, "The scene has been destroyed.");
    return nullptr;
  }
  std::vector<int> links;
  std::vector<std::string> names;
  if (!CheckSkinnedParams(params, links, names, error)) return nullptr;
  auto* skeleton = static_cast<EngineArticulatedActor*>(CreateArticulatedActor(params.skeletonParams, error));
  if (skeleton == nullptr) return nullptr;
  std::vector<ActorHandle> created;
  auto undo = [&]() {
    for (ActorHandle h : created) DestroyActor(h);
    DestroyActor(skeleton->GetHandle());
    return nullptr;
  };
  physics::Articulation* body = _world->FindArticulation(skeleton->GetBody(), error);
  if (body == nullptr) return undo();
  std::vector<bodies::LinkFrame> frames;
  body->Frames(frames);
  const bool skinnedOnly = !params.hasInertia && !params.hasStress;
  const bool byLinks = params.softAttachLinks.size() != 0;
  std::vector<physics::PhysicsWorld::SkinTie> ties;
  std::vector<EngineSoftActor*> softs;
  for (size_t i = 0; i < params.softParams.size(); ++i) {
    SoftActorParams p = params.softParams[i];
    p.name = DynamicString(names[i].c_str());
    p.worldFromLocal = params.skeletonParams.worldFromRoot;
    p.hasGravity = params.hasGravity;
    p.hasInertia = params.hasInertia;
    p.hasStress = params.hasStress;
    auto* soft = static_cast<EngineSoftActor*>(CreateSoftActor(p, error));
    if (soft == nullptr) return undo();
    created.push_back(soft->GetHandle());
    softs.push_back(soft);
    const physics::NodeBody* flesh = _world->FindSoftNodes(soft->GetBody(), error);
    if (flesh == nullptr) return undo();
    NodeLinks nodes;
    if (!byLinks) {
      if (!SkinningLinks(params.softParams[i], i, int64_t(frames.size()), skinnedOnly, nodes, error)) return undo();
    } else {
      const int l = links[i];
      bodies::Mat3d shapeR;
      bodies::Vec3 shapeP;
      const physics::Shape* bone = body->LinkShape(l, shapeR, shapeP);
      if (!skinnedOnly && bone == nullptr) {
        KELVO_SKIN_ERROR(error, ("The link '" + Text(params.softAttachLinks[i]) +
                                "' needs a shape: the flesh is tied to it where the shape lies inside it."));
        return undo();
      }
      AttachedLinks(*flesh, l, frames[size_t(l)], bone, shapeR, shapeP, skinnedOnly, nodes);
    }
    // Each bound node's tie, its rest position bound to the links in their pose of creation.
    const size_t before = ties.size();
    const std::vector<double>& positions = flesh->NodePositions();
    for (size_t n = 0; n < nodes.size() && n < positions.size() / 3; ++n) {
      if (nodes[n].empty()) continue;
      const bodies::Vec3 x(positions[3 * n], positions[3 * n + 1], positions[3 * n + 2]);
      physics::PhysicsWorld::SkinTie tie;
      tie.soft = soft->GetBody();
      tie.articulated = skeleton->GetBody();
      tie.node = int(n);
      tie.influences = std::move(nodes[n]);
      for (energies::SkinInfluence& link : tie.influences) {
        const bodies::LinkFrame& f = frames[size_t(link.link)];
        link.local = f.R.transpose() * (x - f.p);
      }
      tie.factor = kTieFactor;
      ties.push_back(std::move(tie));
    }
    if (ties.size() == before) {
      KELVO_SKIN_ERROR(error, byLinks ? ("No node of the soft actor '" + names[i] +
                                         "' lies inside the shape of the link '" +
                                         Text(params.softAttachLinks[i]) + "'.")
                                      : ("No node of the soft actor '" + names[i] +
                                         "' has a skinning weight: nothing binds it to the skeleton."));
      return undo();
    }
  }
  _world->AddSkinTies(ties);
  if (!params.enableCollidingLinks) {
    body->RemoveLinkContacts();  // only the flesh and the skeleton's skin collide
  }
  for (EngineSoftActor* soft : softs) soft->SetOwner(skeleton->GetHandle());
  skeleton->SetNestedSoftActors(std::move(created));
  SoftSkinnedActorParams kept;
  kept.softAttachLinks = params.softAttachLinks;
  kept.enableCollidingLinks = params.enableCollidingLinks;
  kept.hasGravity = params.hasGravity;
  kept.hasInertia = params.hasInertia;
  kept.hasStress = params.hasStress;
  skeleton->SetSkinnedCreationParams(std::move(kept));
  return skeleton;
}

}  // namespace kelvo::engine
