// The structure of an articulated actor as the engine hands it out: the shape information (arrays
// made once at creation and kept for the actor's life), the nested link actors, the implicit
// joint-limit and pose-controller constraints, and the joint friction view.
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "api/engine_articulated_actor.h"
#include "api/scene_impl.h"

namespace kelvo::engine {

namespace {

using bodies::Mat3d;
using bodies::Vec3;
using articulated::ToRot;
using articulated::ToTransform;

// Stands for a bound that was not given. Infinity fails std::isfinite, the test used further down
// to decide whether a coordinate is limited at all.
constexpr double kUnboundedLimit = std::numeric_limits<double>::infinity();
constexpr const char* kNoControllerToList = "The articulated actor has no pose controller.";

// Implicit constraints take their handles from a counter of their own, in a range no constraint
// of a scene reaches.
std::atomic<uint64_t> g_nextOwnConstraintValue{uint64_t(1) << 62};

// fetch_add is atomic, so two actors built on different threads still get different handles.
ConstraintHandle NewOwnConstraintHandle() {
  ConstraintHandle h;
  h.value = g_nextOwnConstraintValue.fetch_add(1);
  return h;
}

// The number is the zero-based index: an unnamed third link becomes "link_2". Given names are
// passed through without a check for duplicates.
DynamicString NameOrNumbered(const DynamicString& given, const char* prefix, size_t i) {
  if (given.size() != 0) return given;
  return DynamicString((prefix + std::to_string(i)).c_str());
}

// The view points into the vector and owns nothing. The vector must outlive it and must not grow
// or shrink while somebody holds the view.
template <typename T, typename Allocator>
PySpan<const T> ViewOf(const std::vector<T, Allocator>& v) {
  return PySpan<const T>(Span<const T>(v.data(), v.size()));
}

}  // namespace

// Run this once per actor: it appends to `_structure`, `_links` and the limit lists without
// clearing them first. It expects at least one handle in `linkHandles` per link, in link order.
// Without a body it leaves everything empty, and the local error is dropped.
void EngineArticulatedActor::BuildStructure(const std::vector<ActorHandle>& linkHandles) {
  Error error;
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return;
  const ArticulatedActorParams& params = _setup.creation;
  const bodies::ArticulatedModel& model = body->Model();
  const size_t L = size_t(model.NumLinks());
  Structure& s = _structure;

  // Links: names, parents and frames at the zero pose in the root frame.
  std::vector<double> zero(size_t(model.NumDofs()), 0.0);
  std::vector<bodies::JointState> states;
  std::vector<bodies::LinkFrame> rest, now;
  model.StatesFromPose(zero.data(), states);
  // Two poses are needed. `rest` places the root at the identity with all coordinates zero, so its
  // link frames are already relative to the root. `now` holds the body's current frames, which the
  // cycle joints below are measured in.
  model.Forward(Mat3d::Identity(), Vec3::Zero(), states, rest);
  body->Frames(now);
  const std::string owner = _setup.name.empty() ? std::string("unnamed_articulation") : _setup.name;
  bool limited = false;
  for (size_t l = 0; l < L; ++l) {
    const ArticulatedLinkParams& link = params.links[l];
    const ArticulatedJointParams& joint = params.joints[l];
    s.rootFromLinks.push_back(ToTransform(rest[l].R, rest[l].p));
    s.linkNames.push_back(NameOrNumbered(link.name, "link_", l));
    s.parents.push_back(link.parentLink);
    s.jointTypes.push_back(joint.type);
    s.axes.push_back(joint.axis);
    const bodies::ArticulatedJoint& j = model.Joint(int(l));
    s.dofInfo.push_back(ArticulatedDofInfo{j.offset, j.transSize, j.rotSize});
    s.jointFromChild.push_back(link.parentJointFromLink);
    s.parentFromJoint.push_back(joint.parentLinkFromJoint);
    // A joint that gives only one bound gets infinities for the other, so the two arrays stay
    // parallel.
    s.minLimits.push_back(joint.minLimit.value_or(Real3{{-kUnboundedLimit, -kUnboundedLimit, -kUnboundedLimit}}));
    s.maxLimits.push_back(joint.maxLimit.value_or(Real3{{kUnboundedLimit, kUnboundedLimit, kUnboundedLimit}}));
    limited = limited || joint.minLimit || joint.maxLimit;
    s.jointNames.push_back(NameOrNumbered(joint.name, "joint_", l));
  }
  // Cycle joints: the pivot in the child's frame and where it was in the parent's at creation.
  for (size_t c = 0; c < body->Cycles().size(); ++c) {
    // Cycle joints go behind the L link joints in the joint arrays: with 5 links, cycle 0 is joint
    // 5. Link arrays such as `parents` and `linkNames` keep L entries. `params.cycles` is read
    // with the body's cycle index, so both must have the same order.
    const ArticulatedCycleJointParams& cycle = params.cycles[c];
    s.cycles.push_back(ArticulatedCycleJoint{cycle.childLink, cycle.parentLink});
    s.jointTypes.push_back(ArticulatedJointType::CYCLE);
    s.axes.push_back(Real3{{0.0, 0.0, 0.0}});
    // An empty DoF range that starts one past the last DoF: a cycle joint has no coordinates of
    // its own.
    s.dofInfo.push_back(ArticulatedDofInfo{model.NumDofs(), 0, 0});
    s.jointFromChild.push_back(cycle.jointFromChildLink);
    const Mat3d& Rp = now[size_t(cycle.parentLink)].R;
    const Mat3d& Rc = now[size_t(cycle.childLink)].R;
    // Read from the right, the product goes from joint to child, child to world and world to
    // parent. That makes it the rotation of the joint frame as seen from the parent, at the
    // current pose.
    s.parentFromJoint.push_back(ToTransform(Rp.transpose() * Rc * ToRot(cycle.jointFromChildLink.rotation).transpose(),
                                            body->CycleParentPoints()[c]));
    s.minLimits.push_back(Real3{{-kUnboundedLimit, -kUnboundedLimit, -kUnboundedLimit}});
    s.maxLimits.push_back(Real3{{kUnboundedLimit, kUnboundedLimit, kUnboundedLimit}});
    s.jointNames.push_back(NameOrNumbered(DynamicString(), "cycle_", c));
  }
  // One bound on one joint is enough to keep both arrays at full length, with infinities for the
  // rest. With no bound anywhere both become empty, and a reader must test for that before
  // indexing.
  if (!limited) {  // limits are given for every joint or for none
    s.minLimits.clear();
    s.maxLimits.clear();
  }

  // The link actors.
  for (size_t l = 0; l < L; ++l) {
    EngineLinkActor::Setup setup;
    setup.handle = linkHandles[l];
    setup.name = owner + "/" + std::string(s.linkNames[l].data(), s.linkNames[l].size());
    setup.link = int(l);
    const std::shared_ptr<const ShapeData>& shape = _setup.linkShapes[l];
    // A link may have no shape, or a shape without a collider. Its setup then keeps the default
    // collider type and volume.
    if (shape && shape->collider) {
      setup.colliderType = _setup.linkColliderTypes[l];
      setup.volume = shape->collider->GetUnitMassProperties().volume;
    }
    _links.push_back(ActorRef<EngineLinkActor>::Adopt(new EngineLinkActor(*this, std::move(setup))));
  }
  _linkHandles.assign(linkHandles.begin(), linkHandles.end());

  // One limit constraint per joint with limits on its DoFs.
  for (size_t l = 0; l < L; ++l) {
    const bodies::ArticulatedJoint& j = model.Joint(int(l));
    // A single finite bound on a single DoF is enough for the joint to get a constraint. The test
    // reads the body's limits per DoF, not the creation parameters.
    bool any = false;
    for (int k = j.offset; k < j.offset + j.Size(); ++k) {
      any = any || std::isfinite(body->MinLimits()[size_t(k)]) || std::isfinite(body->MaxLimits()[size_t(k)]);
    }
    if (!any) continue;
    _limitConstraints.push_back(CountedRef<EngineArticulatedConstraint>::Adopt(new EngineArticulatedConstraint(
        *this, *body, EngineArticulatedConstraint::Kind::kLimit, int(l), NewOwnConstraintHandle())));
    // The raw pointers run parallel to the owning references, because callers get a contiguous
    // array of base class pointers. Both lists must change together, or a view would point to a
    // released constraint.
    _limitConstraintViews.push_back(_limitConstraints.back().get());
  }
  // Sized here so that the friction getter can copy into it without allocating.
  _frictionView.assign(L, ArticulatedJointFrictionParams{});
}

ArticulatedShapeInfo EngineArticulatedActor::GetArticulatedShapeInfo(Error& error) {
  if (Body(error) == nullptr) return {};
  const Structure& s = _structure;
  ArticulatedShapeInfo info;
  info.rootFromLinksAtRest = ViewOf(s.rootFromLinks);
  info.linkNames = ViewOf(s.linkNames);
  info.parents = ViewOf(s.parents);
  info.jointTypes = ViewOf(s.jointTypes);
  info.cycles = ViewOf(s.cycles);
  info.jointAxes = ViewOf(s.axes);
  info.dofInfo = ViewOf(s.dofInfo);
  info.jointFromChildLink = ViewOf(s.jointFromChild);
  info.parentLinkFromJoint = ViewOf(s.parentFromJoint);
  info.jointMinLimits = ViewOf(s.minLimits);
  info.jointMaxLimits = ViewOf(s.maxLimits);
  info.jointNames = ViewOf(s.jointNames);
  return info;
}

// An empty result without an error means that no joint has a finite limit.
Span<Constraint* const> EngineArticulatedActor::GetArticulatedJointLimitConstraints(Error& error) {
  if (Body(error) == nullptr) return {};
  return Span<Constraint* const>(_limitConstraintViews.data(), _limitConstraintViews.size());
}

// Each call refills the same buffer, so a view from an earlier call shows the new values as well.
PySpan<const ArticulatedJointFrictionParams> EngineArticulatedActor::GetArticulatedJointFrictionParams(Error& error) {
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  std::copy(body->JointFriction().begin(), body->JointFriction().end(), _frictionView.begin());
  return ViewOf(_frictionView);
}

Span<const ActorHandle> EngineArticulatedActor::GetNestedLinkActors(Error& error) {
  if (Body(error) == nullptr) return {};
  return Span<const ActorHandle>(_linkHandles.data(), _linkHandles.size());
}

Span<const ActorHandle> EngineArticulatedActor::GetNestedSoftActors(Error& error) {
  if (Body(error) == nullptr) return {};
  return Span<const ActorHandle>(_nestedSoft.data(), _nestedSoft.size());
}

// Per link: a joint constraint (links whose joint has DoFs), then its translation and rotation.
void EngineArticulatedActor::MakePoseConstraints(const physics::Articulation& body) {
  using Kind = EngineArticulatedConstraint::Kind;
  // Each call makes a list of its own and earlier ones stay in `_poseInfos`. A span handed out
  // before the controller was replaced therefore still points to existing memory.
  auto infos = std::make_unique<ViewVector<PoseConstraintInfo>>();
  for (int l = 0; l < body.NumLinks(); ++l) {
    const int parent = body.Model().Joint(l).parent;
    for (Kind kind : {Kind::kJoint, Kind::kLinkTranslation, Kind::kLinkRotation}) {
      // A joint without DoFs has no coordinate to pull. A fixed root with one hinged child thus
      // gives 2 + 3 = 5 entries.
      if (kind == Kind::kJoint && body.Model().Joint(l).Size() == 0) continue;
      _poseConstraints.push_back(CountedRef<EngineArticulatedConstraint>::Adopt(
          new EngineArticulatedConstraint(*this, body, kind, l, NewOwnConstraintHandle())));
      const PoseConstraintType type = kind == Kind::kJoint             ? PoseConstraintType::JOINT
                                      : kind == Kind::kLinkTranslation ? PoseConstraintType::LINK_TRANSLATION
                                                                       : PoseConstraintType::LINK_ROTATION;
      infos->push_back(PoseConstraintInfo{_poseConstraints.back()->GetHandle(), type, l, parent});
    }
  }
  _poseInfos.push_back(std::move(infos));
}

// Marking comes before clearing: once the list is empty, a constraint that a caller still holds
// could no longer be reached from here and would go on reporting itself as alive.
void EngineArticulatedActor::RetirePoseConstraints() {
  for (auto& c : _poseConstraints) c->MarkDestroyed();
  _poseConstraints.clear();  // what still refers to one keeps it (a tombstone)
}

Span<const PoseConstraintInfo> EngineArticulatedActor::GetArticulatedPoseConstraints(Error& error) {
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  // The controller is tested as well as the list, since the infos outlive the constraints they
  // describe: retiring does not remove them.
  if (!body->Controller() || _poseInfos.empty()) {
    KELVO_SET_ERROR(error, kNoControllerToList);
    return {};
  }
  const ViewVector<PoseConstraintInfo>& infos = *_poseInfos.back();
  return Span<const PoseConstraintInfo>(infos.data(), infos.size());
}

// Searches the limit constraints first, then those of the pose controller. The handles come from
// one counter, so at most one entry matches.
Constraint* EngineArticulatedActor::FindOwnConstraint(ConstraintHandle handle) const {
  if (IsDestroyed()) return nullptr;
  for (const auto* list : {&_limitConstraints, &_poseConstraints}) {
    for (const auto& c : *list) {
      if (c->GetHandle().value == handle.value && !c->IsDestroyed()) return c.get();
    }
  }
  return nullptr;
}

}  // namespace kelvo::engine
