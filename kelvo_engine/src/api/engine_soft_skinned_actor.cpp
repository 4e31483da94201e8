// EngineScene::CreateSoftSkinnedActor: an articulated skeleton carrying soft flesh. The skeleton
// is an articulated actor; each soft entry becomes a soft actor nested in it, its mesh given in
// the skeleton's root frame. The nodes that lie inside the shape of the link named for the entry
// (every node when the flesh has neither inertia nor stress, a purely skinned mesh) are tied to
// that link by stiff springs in the step's Newton solve (bodies/articulated/skin_attachment.h), so the flesh
// follows the bones and pulls on them in turn. A skin on the skeleton follows its links as on any
// articulated actor; `enable_colliding_links` false leaves the flesh and that skin as the only
// colliding parts.
#include <set>
#include <string>

#include "bodies/articulated/articulated_body.h"
#include "bodies/soft/soft_body.h"
#include "api/engine_articulated_actor.h"
#include "api/prefab_internal.h"
#include "api/scene_impl.h"

namespace kelvo::engine {

namespace {

// A tie's stiffness over the node's mass times 1/h²: the node's inertia is a hundredth of it.
constexpr double kTieFactor = 100.0;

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
  if (params.softAttachLinks.size() == 0) {
    KELVO_SET_ERROR(error,
                    "Soft actor shapes with skinning data are not supported: give one link name per soft actor in "
                    "soft_attach_links.");
    return false;
  }
  if (params.softAttachLinks.size() != params.softParams.size()) {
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
  physics::ArticulatedBody* body = _world->FindArticulated(skeleton->GetBody(), error);
  if (body == nullptr) return undo();
  std::vector<bodies::LinkFrame> frames;
  body->Frames(frames);
  const bool skinnedOnly = !params.hasInertia && !params.hasStress;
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
    const physics::SoftBody* flesh = _world->FindSoft(soft->GetBody(), error);
    if (flesh == nullptr) return undo();
    const int l = links[i];
    const bodies::LinkFrame& f = frames[size_t(l)];
    const std::shared_ptr<const physics::Shape>& bone = body->shapes[size_t(l)];
    if (!skinnedOnly && bone == nullptr) {
      KELVO_SKIN_ERROR(error, ("The link '" + Text(params.softAttachLinks[i]) +
                              "' needs a shape: the flesh is tied to it where the shape lies inside it."));
      return undo();
    }
    const size_t before = ties.size();
    for (size_t n = 0; n < flesh->positions.size() / 3; ++n) {
      const bodies::Vec3 x(flesh->positions[3 * n], flesh->positions[3 * n + 1], flesh->positions[3 * n + 2]);
      const bodies::Vec3 local = f.R.transpose() * (x - f.p);
      if (!skinnedOnly) {
        const bodies::Vec3 s = body->shapeR[size_t(l)].transpose() * (local - body->shapeP[size_t(l)]);
        Real3 gradient{};
        if (bone->SignedDistance(Real3{{s.x(), s.y(), s.z()}}, gradient) > 0.0) continue;
      }
      physics::PhysicsWorld::SkinTie tie;
      tie.soft = soft->GetBody();
      tie.articulated = skeleton->GetBody();
      tie.node = int(n);
      tie.link = l;
      tie.local = Real3{{local.x(), local.y(), local.z()}};
      tie.factor = kTieFactor;
      ties.push_back(tie);
    }
    if (ties.size() == before) {
      KELVO_SKIN_ERROR(error, ("No node of the soft actor '" + names[i] + "' lies inside the shape of the link '" +
                              Text(params.softAttachLinks[i]) + "'."));
      return undo();
    }
  }
  _world->AddSkinTies(ties);
  if (!params.enableCollidingLinks) {
    for (auto& shape : body->shapes) shape.reset();  // only the flesh and the skeleton's skin collide
    for (auto& collider : body->colliders) collider.reset();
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
