// Instantiating a prefab into a scene. The prefab tree is first turned into a plan (every actor
// with its final creation parameters, every contact-filter setting with resolved actors, the
// scene settings), checking names, kinds and placements; the plan is then carried out in a
// scratch scene, and only when that succeeds in the caller's scene. Each actor kind has its
// planner in kActorKinds, each constraint list its row in kConstraintKinds.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include "kelvo/constraint.h"
#include "api/prefab_internal.h"
#include "api/scene_impl.h"

namespace kelvo::prefab {

using detail::DescribeSource;
using detail::IsValidScale;

DynamicArray<Actor*> AddToSceneResult::Filter(ActorType type) const {
  DynamicArray<Actor*> selected;
  for (Actor* actor : actors) {
    if (actor && actor->GetType() == type) selected.PushBack(actor);
  }
  return selected;
}

DynamicArray<Constraint*> AddToSceneResult::Filter(ConstraintType type) const {
  DynamicArray<Constraint*> selected;
  for (Constraint* constraint : constraints) {
    if (constraint && constraint->GetType() == type) selected.PushBack(constraint);
  }
  return selected;
}

namespace {

bool IsFinite(const Real3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
bool IsValidRotation(const Quaternion& q) {
  const bool finite = std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
  return finite && (q.x != 0.0 || q.y != 0.0 || q.z != 0.0 || q.w != 0.0);
}
bool IsIdentity(const TransformRT& t) {
  return t.rotation.x == 0.0 && t.rotation.y == 0.0 && t.rotation.z == 0.0 && t.rotation.w == 1.0 &&
         t.translation[0] == 0.0 && t.translation[1] == 0.0 && t.translation[2] == 0.0;
}

// One prefab instance of the tree: the top-level prefab or a loaded nested one.
struct Instance {
  const ScenePrefab* prefab = nullptr;
  std::string file;
  std::string prefix;  // hierarchy path of the instance, "" or ending in '/'
  TransformRT worldFromPrefab;
  double scale = 1.0;
  size_t subtreeBegin = 0;  // instances of the subtree (this one last): [subtreeBegin, own index]
};

struct PlannedActor {
  std::string name;   // the full hierarchy name
  size_t instance = 0;
  std::string entry;  // where the actor is described, for messages
  std::vector<std::string> layers;  // the contact layers the actor uses
  std::function<Actor*(Scene&, Error&)> create;
};

struct PlannedFilter {
  std::string entry;
  bool layers = false;
  bool symmetric = false;
  bool enable = true;
  std::string layerA, layerB;
  size_t actorA = 0, actorB = 0;
  IncludeNestedActors include = IncludeNestedActors::YES;
};

// A constraint or a pose controller: created once every actor exists, from the created actors
// (in plan order).
struct PlannedConstraint {
  std::string entry;
  std::function<Constraint*(Scene&, const DynamicArray<Actor*>&, Error&)> create;
};
struct PlannedController {
  std::string entry;
  size_t actor = 0;
  PoseControllerParams params;
};

struct Plan {
  std::vector<Instance> instances;  // depth-first, nested prefabs before the prefab that holds them
  std::vector<PlannedActor> actors;
  std::vector<PlannedConstraint> constraints;
  std::vector<PlannedController> controllers;
  std::vector<PlannedFilter> filters;
  std::optional<Real3> gravity;
  std::optional<SolverParams> solver;
};

// The world-from-local transform of an actor placed at (rotation, translation) in an instance.
TransformRT Place(const Instance& instance, const Quaternion& rotation, const Real3& translation) {
  const TransformRT local{rotation, instance.scale == 1.0 ? translation : translation * instance.scale};
  return IsIdentity(instance.worldFromPrefab) ? local : instance.worldFromPrefab * local;
}

// A shape named by a file must have been loaded before the prefab is added.
bool CheckShapeLoaded(const DynamicString& file, const ShapeHandle& shape, const std::string& entry, Error& error) {
  if (file.empty() || shape.IsValid()) return true;
  KELVO_PREFAB_ERROR(error,
                     "In the %s: the shape is not loaded (load the prefab with load_from_file, or call load_shapes "
                     "or ensure_fully_loaded first).",
                     entry.c_str());
  return false;
}

// The actors of one list of an instance, each named by `nameOf` of its record: full names and
// entries, then `make` fills in the rest of the planned actor (false with `error` set).
template <typename ActorPrefab, typename NameOf, typename Make>
void PlanList(const Plan& plan, size_t index, const DynamicArray<ActorPrefab>& list, const char* listName,
              NameOf nameOf, Make make, std::vector<PlannedActor>& out, Error& error) {
  const Instance& instance = plan.instances[index];
  for (size_t i = 0; i < list.size() && error.IsOK(); ++i) {
    const DynamicString& name = nameOf(list[i]);
    PlannedActor planned;
    planned.instance = index;
    planned.name = instance.prefix + std::string(name.data(), name.size());
    planned.entry = FormatString("%s, actors.%s[%zu] ('%s')", DescribeSource(instance.file).c_str(), listName, i,
                                 name.c_str());
    if (!make(instance, list[i], planned, error)) return;
    out.push_back(std::move(planned));
  }
}

// Plans the actors of one list of an instance that are placed in the prefab's frame: checks,
// creation parameters (placed by Place, then changed by `adjust`, which may refuse an entry) and
// factory.
template <typename ActorPrefab, typename Params, typename Adjust>
void PlanPlaced(const Plan& plan, size_t index, const DynamicArray<ActorPrefab>& list, const char* listName,
                Actor* (Scene::*factory)(const Params&, Error&), Adjust adjust, std::vector<PlannedActor>& out,
                Error& error) {
  auto make = [&](const Instance& instance, const ActorPrefab& actor, PlannedActor& planned, Error& e) {
    if (!IsValidRotation(actor.rotation) || !IsFinite(actor.translation)) {
      KELVO_PREFAB_ERROR(e, "In the %s: the rotation must be finite and non-zero and the translation finite.",
                         planned.entry.c_str());
      return false;
    }
    if (actor.shapeFile.empty()) {
      KELVO_PREFAB_ERROR(e, "In the %s: the actor has no shape file.", planned.entry.c_str());
      return false;
    }
    if (!CheckShapeLoaded(actor.shapeFile, actor.shape, planned.entry, e)) return false;
    Params params = actor;
    params.name = DynamicString(planned.name.data(), planned.name.size());
    params.worldFromLocal = Place(instance, actor.rotation, actor.translation);
    if (!adjust(instance, actor, params, planned.entry, e)) return false;
    planned.layers.emplace_back(params.layer.data(), params.layer.size());
    planned.create = [params = std::move(params), factory](Scene& scene, Error& err) {
      return (scene.*factory)(params, err);
    };
    return true;
  };
  PlanList(plan, index, list, listName, [](const ActorPrefab& a) -> const DynamicString& { return a.name; }, make,
           out, error);
}

// Rigid actors: inertia overrides follow the instance's scale (centre of mass by s, mass by s^3,
// moment of inertia by s^5) and initial velocities its rotation.
void PlanRigid(const Plan& plan, size_t index, std::vector<PlannedActor>& out, Error& error) {
  auto adjust = [](const Instance& instance, const RigidActorPrefab&, RigidActorParams& params, const std::string&,
                   Error&) {
    const double s = instance.scale;
    if (s != 1.0) {
      if (params.centerOfMass) *params.centerOfMass = *params.centerOfMass * s;
      if (params.mass) *params.mass *= s * s * s;
      if (params.momentOfInertia) *params.momentOfInertia = *params.momentOfInertia * (s * s * s * s * s);
    }
    const Quaternion& turn = instance.worldFromPrefab.rotation;
    if (!IsIdentity(TransformRT{turn, {}})) {
      if (params.linearVelocity) params.linearVelocity = Rotate(turn, *params.linearVelocity);
      if (params.angularVelocity) params.angularVelocity = Rotate(turn, *params.angularVelocity);
    }
    return true;
  };
  PlanPlaced(plan, index, plan.instances[index].prefab->actors.rigid, "rigid", &Scene::CreateRigidActor, adjust, out,
             error);
}

// Soft actors with a collider or a flow shape cannot be created yet.
bool CheckSoftCreatable(const SoftActorPrefab& actor, const std::string& entry, Error& error) {
  if (actor.flowFile.empty() && actor.colliderType == ColliderType::NONE) return true;
  KELVO_PREFAB_ERROR(error, "In the %s: soft actors with a collider or a flow shape cannot be created yet.",
                     entry.c_str());
  return false;
}

void PlanSoft(const Plan& plan, size_t index, std::vector<PlannedActor>& out, Error& error) {
  auto adjust = [](const Instance&, const SoftActorPrefab& actor, SoftActorParams&, const std::string& entry,
                   Error& e) { return CheckSoftCreatable(actor, entry, e); };
  PlanPlaced(plan, index, plan.instances[index].prefab->actors.soft, "soft", &Scene::CreateSoftActor, adjust, out,
             error);
}

// The creation record of an articulated actor of an instance: the root placed like the other
// actors; joint and link frames follow the instance's scale (the actor's own scale applies to its
// shapes, baked when they load). The layers it uses are added to the planned actor's.
bool ArticulatedParamsOf(const Instance& instance, const ArticulatedActorPrefab& actor, PlannedActor& planned,
                         ArticulatedActorParams& params, Error& error) {
  const double s = instance.scale;
  if (!IsValidRotation(actor.rotation) || !IsFinite(actor.translation)) {
    KELVO_PREFAB_ERROR(error, "In the %s: the rotation must be finite and non-zero and the translation finite.",
                       planned.entry.c_str());
    return false;
  }
  params.name = DynamicString(planned.name.data(), planned.name.size());
  params.worldFromRoot = Place(instance, actor.rotation, actor.translation);
  params.cycles = actor.cycles;
  if (s != 1.0) {
    for (ArticulatedCycleJointParams& cycle : params.cycles) {
      cycle.jointFromChildLink.translation = cycle.jointFromChildLink.translation * s;
    }
  }
  params.jointVelocities = actor.jointVelocities;
  for (const ArticulatedJointPrefab& joint : actor.joints) {
    ArticulatedJointParams out = joint;
    if (s != 1.0) out.parentLinkFromJoint.translation = out.parentLinkFromJoint.translation * s;
    params.joints.PushBack(std::move(out));
  }
  for (size_t l = 0; l < actor.links.size(); ++l) {
    const ArticulatedLinkPrefab& link = actor.links[l];
    const std::string entry = FormatString("%s, links[%zu] ('%s')", planned.entry.c_str(), l, link.name.c_str());
    if (!CheckShapeLoaded(link.shapeFile, link.shape, entry, error)) return false;
    ArticulatedLinkParams out = link;
    planned.layers.emplace_back(out.layer.data(), out.layer.size());
    if (s != 1.0) {
      out.parentJointFromLink.translation = out.parentJointFromLink.translation * s;
      if (out.centerOfMass) *out.centerOfMass = *out.centerOfMass * s;
      if (out.mass) *out.mass *= s * s * s;
      if (out.momentOfInertia) *out.momentOfInertia = *out.momentOfInertia * (s * s * s * s * s);
    }
    params.links.PushBack(std::move(out));
  }
  if (actor.skin) {
    if (!CheckShapeLoaded(actor.skin->shapeFile, actor.skin->shape, planned.entry + ", skin", error)) return false;
    params.skin = static_cast<const ArticulatedSkinParams&>(*actor.skin);
    planned.layers.emplace_back(params.skin->layer.data(), params.skin->layer.size());
  }
  return true;
}

void PlanArticulated(const Plan& plan, size_t index, std::vector<PlannedActor>& out, Error& error) {
  auto make = [](const Instance& instance, const ArticulatedActorPrefab& actor, PlannedActor& planned, Error& e) {
    ArticulatedActorParams params;
    if (!ArticulatedParamsOf(instance, actor, planned, params, e)) return false;
    planned.create = [params = std::move(params)](Scene& scene, Error& err) {
      return scene.CreateArticulatedActor(params, err);
    };
    return true;
  };
  PlanList(plan, index, plan.instances[index].prefab->actors.articulated, "articulated",
           [](const ArticulatedActorPrefab& a) -> const DynamicString& { return a.name; }, make, out, error);
}

// Soft-skinned actors, named by their skeleton: the skeleton as an articulated actor; each soft
// entry's mesh is given in the skeleton's root frame (the entry's rotation and translation are not
// used), its shape loaded at the instance's scale like the link shapes.
void PlanSoftSkinned(const Plan& plan, size_t index, std::vector<PlannedActor>& out, Error& error) {
  auto make = [](const Instance& instance, const SoftSkinnedActorPrefab& actor, PlannedActor& planned, Error& e) {
    SoftSkinnedActorParams params;
    if (!ArticulatedParamsOf(instance, actor.skeletonParams, planned, params.skeletonParams, e)) return false;
    for (size_t i = 0; i < actor.softParams.size(); ++i) {
      const SoftActorPrefab& soft = actor.softParams[i];
      const std::string entry = FormatString("%s, softParams[%zu] ('%s')", planned.entry.c_str(), i, soft.name.c_str());
      if (!CheckSoftCreatable(soft, entry, e)) return false;
      if (soft.shapeFile.empty()) {
        KELVO_PREFAB_ERROR(e, "In the %s: the soft actor has no shape file.", entry.c_str());
        return false;
      }
      if (!CheckShapeLoaded(soft.shapeFile, soft.shape, entry, e)) return false;
      SoftActorParams flesh = soft;
      flesh.worldFromLocal = TransformRT{};
      planned.layers.emplace_back(flesh.layer.data(), flesh.layer.size());
      params.softParams.PushBack(std::move(flesh));
    }
    params.softAttachLinks = actor.softAttachLinks;
    params.enableCollidingLinks = actor.enableCollidingLinks;
    params.hasGravity = actor.hasGravity;
    params.hasInertia = actor.hasInertia;
    params.hasStress = actor.hasStress;
    planned.create = [params = std::move(params)](Scene& scene, Error& err) {
      return scene.CreateSoftSkinnedActor(params, err);
    };
    return true;
  };
  PlanList(plan, index, plan.instances[index].prefab->actors.softSkinned, "softSkinned",
           [](const SoftSkinnedActorPrefab& a) -> const DynamicString& { return a.skeletonParams.name; }, make, out,
           error);
}

// The planner of each actor kind, in the order in which an instance's actors are created.
struct ActorKind {
  void (*plan)(const Plan& plan, size_t instance, std::vector<PlannedActor>& out, Error& error);
};
constexpr ActorKind kActorKinds[] = {
    {&PlanArticulated},
    {&PlanRigid},
    {&PlanSoft},
    {&PlanSoftSkinned},
};

// Adds the instances of `prefab` and its nested prefabs, children first.
void AddInstances(Plan& plan, const ScenePrefab& prefab, std::string file, std::string prefix,
                  const TransformRT& worldFromPrefab, double scale, int depth, Error& error) {
  if (depth > detail::kMaxNestingDepth) {
    KELVO_PREFAB_ERROR(error, "The %s nests prefabs deeper than %d levels.", DescribeSource(file).c_str(),
                       detail::kMaxNestingDepth);
    return;
  }
  const size_t subtreeBegin = plan.instances.size();
  for (size_t i = 0; i < prefab.prefabs.size() && error.IsOK(); ++i) {
    const PrefabReference& reference = prefab.prefabs[i];
    const std::string entry =
        FormatString("%s, prefabs[%zu] ('%s')", DescribeSource(file).c_str(), i, reference.name.c_str());
    const detail::NestedPrefab* nested = detail::LoadedNested(reference);
    if (!nested) {
      KELVO_PREFAB_ERROR(error,
                         "In the %s: the nested prefab is not loaded (call load_nested_prefabs or "
                         "ensure_fully_loaded first).",
                         entry.c_str());
      return;
    }
    if (!IsValidScale(reference.scale) || !IsValidRotation(reference.rotation) || !IsFinite(reference.translation)) {
      KELVO_PREFAB_ERROR(error,
                         "In the %s: the scale must be strictly positive and finite, the rotation finite and "
                         "non-zero and the translation finite.",
                         entry.c_str());
      return;
    }
    const TransformRT parentFromChild{Normalize(reference.rotation), reference.translation * scale};
    const TransformRT worldFromChild = worldFromPrefab * parentFromChild;
    std::string childPrefix = prefix;
    if (!reference.name.empty()) childPrefix += std::string(reference.name.data(), reference.name.size()) + "/";
    AddInstances(plan, nested->prefab, nested->filePath, std::move(childPrefix), worldFromChild,
                 scale * reference.scale, depth + 1, error);
  }
  if (!error.IsOK()) return;
  Instance instance;
  instance.prefab = &prefab;
  instance.file = std::move(file);
  instance.prefix = std::move(prefix);
  instance.worldFromPrefab = worldFromPrefab;
  instance.scale = scale;
  instance.subtreeBegin = subtreeBegin;
  plan.instances.push_back(std::move(instance));
}

// The one planned actor of `index`'s subtree named `name` (relative to the instance).
bool ResolveActor(const Plan& plan, size_t index, const DynamicString& name, const std::string& entry, size_t& found,
                  Error& error) {
  const Instance& instance = plan.instances[index];
  const std::string full = instance.prefix + std::string(name.data(), name.size());
  int matches = 0;
  for (size_t a = 0; a < plan.actors.size(); ++a) {
    const size_t owner = plan.actors[a].instance;
    if (owner < instance.subtreeBegin || owner > index || plan.actors[a].name != full) continue;
    found = a;
    ++matches;
  }
  if (matches == 1) return true;
  KELVO_PREFAB_ERROR(error, "In the %s: the actor name '%s' %s.", entry.c_str(), name.c_str(),
                     matches == 0 ? "matches no actor" : "matches more than one actor");
  return false;
}

// Values of constraint records that the engine takes in the world frame are given in the
// prefab's frame: they follow the instance's placement (points also its scale). Lengths in an
// actor's frame follow the scale. An identity placement and a unit scale leave them as they are,
// bit for bit.
Real3 PlacePoint(const Instance& instance, const Real3& point) {
  return Place(instance, Quaternion{}, point).translation;
}
Real3 TurnDirection(const Instance& instance, const Real3& direction) {
  const Quaternion& turn = instance.worldFromPrefab.rotation;
  return IsIdentity(TransformRT{turn, {}}) ? direction : Rotate(turn, direction);
}
Real3 TurnRotationVector(const Instance& instance, const Real3& rotation) {
  if (IsIdentity(TransformRT{instance.worldFromPrefab.rotation, {}})) return rotation;
  return ToRotationVector(Place(instance, FromRotationVector(rotation), {}).rotation);
}
Real3 Scaled(const Instance& instance, const Real3& length) {
  return instance.scale == 1.0 ? length : length * instance.scale;
}
void PlaceWorldValues(const Instance&, ConstraintParams&) {}
void PlaceWorldValues(const Instance& instance, RigidPivotPositionConstraintParams& params) {
  params.targetPosition = PlacePoint(instance, params.targetPosition);
  params.localPosition = Scaled(instance, params.localPosition);
}
void PlaceWorldValues(const Instance& instance, RigidPivotToRigidTargetConstraintParams& params) {
  params.targetTransform = Place(instance, params.targetTransform.rotation, params.targetTransform.translation);
  params.localPosition = Scaled(instance, params.localPosition);
}
void PlaceWorldValues(const Instance& instance, RigidSphericalJointConstraintParams& params) {
  params.localPosA = Scaled(instance, params.localPosA);
  params.localPosB = Scaled(instance, params.localPosB);
}
void PlaceWorldValues(const Instance& instance, DeformableNodeToRigidConstraintParams& params) {
  params.rigidLocalPos = Scaled(instance, params.rigidLocalPos);
}
void PlaceWorldValues(const Instance& instance, RigidPivotRotationConstraintParams& params) {
  params.targetRotation = TurnRotationVector(instance, params.targetRotation);
}
void PlaceWorldValues(const Instance& instance, DeformableNodePositionConstraintParams& params) {
  params.position = PlacePoint(instance, params.position);
}
void PlaceWorldValues(const Instance& instance, RigidPrismaticJointConstraintParams& params) {
  params.freeAxis = TurnDirection(instance, params.freeAxis);
  if (instance.scale != 1.0) {
    if (params.min) *params.min *= instance.scale;
    if (params.max) *params.max *= instance.scale;
  }
}
void PlaceWorldValues(const Instance& instance, JointRotationRangeConstraintParams& params) {
  params.refFrameRotVec = TurnRotationVector(instance, params.refFrameRotVec);
}
void PlaceWorldValues(const Instance& instance, JointRotationTrackingConstraintParams& params) {
  params.refFrameRotVec = TurnRotationVector(instance, params.refFrameRotVec);
}

// Plans one constraint list of an instance: the names of each entry resolve to planned actors,
// whose handles go into the engine record once they exist.
template <typename Kind>
void PlanConstraintList(Plan& plan, size_t index, Error& error) {
  const Instance& instance = plan.instances[index];
  const auto& list = instance.prefab->constraints.*Kind::list;
  for (size_t i = 0; i < list.size() && error.IsOK(); ++i) {
    const auto& item = list[i];
    PlannedConstraint planned;
    planned.entry = FormatString("%s, constraints.%s[%zu]", DescribeSource(instance.file).c_str(), Kind::name, i);
    std::array<size_t, Kind::numActors> actors{};
    const auto names = Kind::Names(item);
    for (size_t n = 0; n < actors.size(); ++n) {
      if (!ResolveActor(plan, index, *names[n], planned.entry, actors[n], error)) return;
    }
    typename Kind::Params placed = item;
    PlaceWorldValues(instance, placed);
    planned.create = [params = std::move(placed), actors](Scene& scene, const DynamicArray<Actor*>& made,
                                                          Error& e) mutable {
      std::array<ActorHandle, Kind::numActors> handles;
      for (size_t n = 0; n < actors.size(); ++n) handles[n] = made[actors[n]]->GetHandle();
      Kind::SetHandles(params, handles);
      return (scene.*Kind::factory)(params, e);
    };
    plan.constraints.push_back(std::move(planned));
  }
}

void PlanControllers(Plan& plan, size_t index, Error& error) {
  const Instance& instance = plan.instances[index];
  const DynamicArray<PoseControllerPrefab>& list = instance.prefab->controllers;
  for (size_t i = 0; i < list.size() && error.IsOK(); ++i) {
    PlannedController planned;
    planned.entry = FormatString("%s, controllers[%zu]", DescribeSource(instance.file).c_str(), i);
    if (!ResolveActor(plan, index, list[i].articulatedActor, planned.entry, planned.actor, error)) return;
    planned.params.linkPosTracking = list[i].linkPosTracking;
    planned.params.linkRotTracking = list[i].linkRotTracking;
    planned.params.jointTracking = list[i].jointTracking;
    plan.controllers.push_back(std::move(planned));
  }
}

template <typename Entry>
void PlanFilterList(Plan& plan, size_t index, const std::optional<DynamicArray<Entry>>& list, const char* listName,
                    bool symmetric, Error& error) {
  if (!list) return;
  const Instance& instance = plan.instances[index];
  constexpr bool kLayers = std::is_same_v<Entry, LayerContactEntry>;
  for (size_t i = 0; i < list->size() && error.IsOK(); ++i) {
    const Entry& item = (*list)[i];
    PlannedFilter filter;
    filter.entry = FormatString("%s, contactFilter.%s[%zu]", DescribeSource(instance.file).c_str(), listName, i);
    filter.layers = kLayers;
    filter.symmetric = symmetric;
    filter.enable = item.enable;
    const auto& names = [&]() -> const DynamicArray<DynamicString>& {
      if constexpr (kLayers) {
        return item.layers;
      } else {
        return item.actors;
      }
    }();
    if (names.size() != 2) {
      KELVO_PREFAB_ERROR(error, "In the %s: the entry must name exactly 2 %s (it names %zu).", filter.entry.c_str(),
                         kLayers ? "layers" : "actors", names.size());
      return;
    }
    if constexpr (kLayers) {
      filter.layerA.assign(names[0].data(), names[0].size());
      filter.layerB.assign(names[1].data(), names[1].size());
    } else {
      filter.include = item.includeNestedActors ? IncludeNestedActors::YES : IncludeNestedActors::NO;
      if (!ResolveActor(plan, index, names[0], filter.entry, filter.actorA, error)) return;
      if (!ResolveActor(plan, index, names[1], filter.entry, filter.actorB, error)) return;
    }
    plan.filters.push_back(std::move(filter));
  }
}

Plan MakePlan(const ScenePrefab& prefab, const PrefabParams& params, double scale, Error& error) {
  Plan plan;
  if (!IsValidRotation(params.rotation) || !IsFinite(params.translation)) {
    KELVO_PREFAB_ERROR(error, "The rotation of the prefab parameters must be finite and non-zero, the translation "
                              "finite.");
    return plan;
  }
  std::string prefix(params.name.data(), params.name.size());
  if (!prefix.empty()) prefix += '/';
  AddInstances(plan, prefab, std::string(detail::SourceFile(prefab)), std::move(prefix),
               TransformRT{Normalize(params.rotation), params.translation}, scale, 0, error);
  for (size_t i = 0; i < plan.instances.size() && error.IsOK(); ++i) {
    for (const ActorKind& kind : kActorKinds) {
      if (error.IsOK()) kind.plan(plan, i, plan.actors, error);
    }
  }
  // Constraints and pose controllers once every actor is known, nested prefabs' first.
  for (size_t i = 0; i < plan.instances.size() && error.IsOK(); ++i) {
    detail::ForEachConstraintKind([&](auto kind) {
      if (error.IsOK()) PlanConstraintList<decltype(kind)>(plan, i, error);
    });
    if (error.IsOK()) PlanControllers(plan, i, error);
  }
  // Contact filters once every actor is known: nested prefabs' before their parents', and within
  // one prefab the layer lists, then the actor lists, asymmetric before symmetric.
  for (size_t i = 0; i < plan.instances.size() && error.IsOK(); ++i) {
    const std::optional<ContactFilter>& filter = plan.instances[i].prefab->contactFilter;
    if (!filter) continue;
    PlanFilterList(plan, i, filter->layerContactAsymmetric, "layerContactAsymmetric", false, error);
    PlanFilterList(plan, i, filter->layerContactSymmetric, "layerContactSymmetric", true, error);
    PlanFilterList(plan, i, filter->actorContactAsymmetric, "actorContactAsymmetric", false, error);
    PlanFilterList(plan, i, filter->actorContactSymmetric, "actorContactSymmetric", true, error);
  }
  if (error.IsOK() && params.applySceneSettings && prefab.scene) {
    plan.gravity = prefab.scene->gravity;
    plan.solver = prefab.scene->solver;
  }
  return plan;
}

// Carries the plan out in `scene`. On failure everything created is destroyed and the scene
// settings are put back.
AddToSceneResult Execute(const Plan& plan, Scene& scene, Error& error) {
  AddToSceneResult result;
  const Real3 oldGravity = scene.GetGravity();
  const SolverParams oldSolver = scene.GetSolverParams();
  std::string failedEntry;
  Error inner;
  for (const PlannedActor& actor : plan.actors) {
    Actor* created = actor.create(scene, inner);
    if (!inner.IsOK() || !created) {
      failedEntry = actor.entry;
      break;
    }
    result.actors.PushBack(created);
  }
  for (size_t c = 0; c < plan.constraints.size() && inner.IsOK(); ++c) {
    Constraint* created = plan.constraints[c].create(scene, result.actors, inner);
    if (inner.IsOK() && created) {
      result.constraints.PushBack(created);
    } else {
      failedEntry = plan.constraints[c].entry;
      if (inner.IsOK()) KELVO_SET_ERROR(inner, "creation failed");
    }
  }
  for (size_t c = 0; c < plan.controllers.size() && inner.IsOK(); ++c) {
    result.actors[plan.controllers[c].actor]->AddArticulatedPoseController(plan.controllers[c].params, inner);
    if (!inner.IsOK()) failedEntry = plan.controllers[c].entry;
  }
  for (size_t f = 0; f < plan.filters.size() && inner.IsOK(); ++f) {
    const PlannedFilter& filter = plan.filters[f];
    if (filter.layers) {
      if (filter.symmetric) {
        scene.EnableLayerContactSymmetric(filter.layerA, filter.layerB, filter.enable, inner);
      } else {
        scene.EnableLayerContactAsymmetric(filter.layerA, filter.layerB, filter.enable, inner);
      }
    } else {
      const ActorHandle a = result.actors[filter.actorA]->GetHandle();
      const ActorHandle b = result.actors[filter.actorB]->GetHandle();
      if (filter.symmetric) {
        scene.EnableActorContactSymmetric(a, b, filter.enable, filter.include, inner);
      } else {
        scene.EnableActorContactAsymmetric(a, b, filter.enable, filter.include, inner);
      }
    }
    if (!inner.IsOK()) failedEntry = filter.entry;
  }
  if (inner.IsOK() && plan.solver) {
    scene.SetSolverParams(*plan.solver, inner);
    if (!inner.IsOK()) failedEntry = "scene settings (scene.solver)";
  }
  if (inner.IsOK() && plan.gravity) scene.SetGravity(*plan.gravity);
  if (inner.IsOK()) return result;

  for (Constraint* constraint : result.constraints) scene.DestroyConstraint(constraint);
  for (Actor* actor : result.actors) scene.DestroyActor(actor->GetHandle());
  Error ignored;
  scene.SetSolverParams(oldSolver, ignored);
  scene.SetGravity(oldGravity);
  KELVO_PREFAB_ERROR(error, "In the %s: %s", failedEntry.c_str(), inner.message ? inner.message : "creation failed");
  return {};
}

// The layer names of the plan that the scene does not know yet must fit beside its own.
void CheckLayerRoom(const Plan& plan, Scene& scene, Error& error) {
  std::set<std::string> known{""};
  scene.EnumerateContactLayerNames([&](std::string_view name) { known.emplace(name); });
  std::set<std::string> added;
  for (const PlannedActor& actor : plan.actors) {
    for (const std::string& layer : actor.layers) {
      if (!known.count(layer)) added.insert(layer);
    }
  }
  for (const PlannedFilter& filter : plan.filters) {
    if (!filter.layers) continue;
    for (const std::string* layer : {&filter.layerA, &filter.layerB}) {
      if (!known.count(*layer)) added.insert(*layer);
    }
  }
  if (known.size() + added.size() > 32) {
    KELVO_PREFAB_ERROR(error, "The prefab needs %zu new contact layers; the scene has room for %zu.", added.size(),
                       32 - std::min<size_t>(known.size(), 32));
  }
}

AddToSceneResult Instantiate(const ScenePrefab& prefab, Scene* scene, const PrefabParams& params, double scale,
                             Error& error) {
  if (!error.IsOK()) return {};
  if (!scene) {
    KELVO_SET_ERROR(error, "The scene is None.");
    return {};
  }
  scene->CheckAccess(error);
  if (!error.IsOK()) return {};
  const Plan plan = MakePlan(prefab, params, scale, error);
  if (!error.IsOK()) return {};
  {
    // A trial in a scratch scene catches every error the engine's factories and filters report,
    // before the caller's scene is touched.
    engine::EngineScene scratch(SceneHandle{}, "prefab check");
    Error ignored;
    scratch.SetSolverParams(scene->GetSolverParams(), ignored);
    Execute(plan, scratch, error);
    if (!error.IsOK()) return {};
  }
  CheckLayerRoom(plan, *scene, error);
  if (!error.IsOK()) return {};
  return Execute(plan, *scene, error);
}

}  // namespace

AddToSceneResult AddToScene(const ScenePrefab& prefab, Scene* scene, const PrefabParams& params, Error& error) {
  if (!error.IsOK()) return {};
  if (params.scale != 1.0) {
    KELVO_SET_ERROR(error,
                    "Adding a loaded ScenePrefab takes a scale of exactly 1 (its shapes are already loaded); add the "
                    "prefab by file path, or use PrefabReference.scale, to scale it.");
    return {};
  }
  return Instantiate(prefab, scene, params, 1.0, error);
}

AddToSceneResult AddToScene(const ScenePrefab& prefab, Scene* scene, Error& error) {
  return AddToScene(prefab, scene, PrefabParams{}, error);
}

AddToSceneResult AddToScene(std::string_view prefabPath, std::string_view rootPath, Scene* scene,
                            const PrefabParams& params, Error& error) {
  if (!error.IsOK()) return {};
  if (!IsValidScale(params.scale)) {
    KELVO_SET_ERROR(error, "The scale of the prefab parameters must be strictly positive and finite.");
    return {};
  }
  const ScenePrefab prefab = detail::LoadFullyScaled(prefabPath, rootPath, GetContext(), params.scale, error);
  if (!error.IsOK()) return {};
  return Instantiate(prefab, scene, params, params.scale, error);
}

AddToSceneResult AddToScene(std::string_view prefabPath, std::string_view rootPath, Scene* scene, Error& error) {
  return AddToScene(prefabPath, rootPath, scene, PrefabParams{}, error);
}

}  // namespace kelvo::prefab
