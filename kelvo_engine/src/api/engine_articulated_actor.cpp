// EngineArticulatedActor, and EngineScene::CreateArticulatedActor: the records of an articulated
// actor turned into an articulated body of the scene's world.
#include "api/engine_articulated_actor.h"
#include "api/recording.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "api/engine_node_actor.h"
#include "api/prefab_internal.h"
#include "api/rigid_collider.h"
#include "api/scene_impl.h"
#include "api/shape_builder.h"

namespace kelvo::engine {

namespace {

using bodies::Mat3d;
using bodies::Vec3;
using articulated::ToReal3;
using articulated::ToRot;
using articulated::ToTransform;

constexpr const char* kUnsupported = "The operation is not supported by articulated actors.";
// These three size messages cover two counts. A DoF array follows the joint types, while link and
// joint arrays both have NumLinks entries, because joint i is the one that ties link i to its
// parent.
constexpr const char* kDofSize = "The array must hold one value per DoF of the articulated actor";
constexpr const char* kLinkSize = "The array must hold one transform per link of the articulated actor";
constexpr const char* kJointSize = "The array must hold one value per joint of the articulated actor";
constexpr const char* kNotFinite = "The values must be finite.";

// A link's mass properties from its record: a given mass wins over a given density (both given is
// an error); the shape gives the volume, centre of mass and inertia unless they are given. A link
// welded to the world (`weldedToWorld`) never moves, so without a shape or a mass it has none.
bool LinkMass(const ArticulatedLinkParams& link, const ShapeData* shape, bool weldedToWorld,
              physics::ArticulatedLinkDesc& out, Error& error) {
  if (link.mass && link.density) {
    KELVO_SET_ERROR(error, "Give a link either a mass or a density, not both.");
    return false;
  }
  // Written as a negated condition so that NaN fails as well: NaN > 0.0 is false, so the whole
  // test rejects it along with zero, negative and infinite values.
  if ((link.mass && !(*link.mass > 0.0 && std::isfinite(*link.mass))) ||
      (link.density && !(*link.density > 0.0 && std::isfinite(*link.density)))) {
    KELVO_SET_ERROR(error, "The mass and density of a link must be positive and finite.");
    return false;
  }
  Mat3d inertia = Mat3d::Zero();
  Vec3 com = Vec3::Zero();
  double mass = 0.0;
  // A shape whose collider encloses no volume is treated like a missing shape. It then falls
  // through to the branches below, where only a given mass can supply mass properties and the
  // centre and inertia stay zero.
  if (shape != nullptr && shape->collider && shape->collider->GetUnitMassProperties().volume > 0.0) {
    const physics::UnitMassProperties& unit = shape->collider->GetUnitMassProperties();
    // A given mass is turned into the density that yields it, so both cases share the scaling
    // below. With a volume of 0.5 and a mass of 2 the density is 4, the mass comes back as 4 * 0.5
    // = 2, and the unit-density inertia is multiplied by 4.
    const double density = link.mass ? *link.mass / unit.volume : link.density.value_or(physics::kDefaultDensity);
    mass = density * unit.volume;
    const Mat3d R = ToRot(shape->colliderPose.rotation);
    Mat3d I;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) I(i, j) = unit.inertia(i, j) * density;
    }
    // The collider's properties are stated in its own frame, which colliderPose places in the
    // link's frame. The inertia is a tensor about the centre of mass, so it only turns with the
    // rotation, while the centre of mass needs the full transform.
    inertia = R * I * R.transpose();
    com = ToVec(TransformPoint(shape->colliderPose, unit.centerOfMass));
  } else if (link.mass) {
    mass = *link.mass;
  } else if (!weldedToWorld) {
    KELVO_SET_ERROR(error, "A link without a solid shape needs a mass.");
    return false;
  }
  // The given centre replaces the one from the shape, and the inertia moves with it so that it
  // still refers to the link's stated centre. With mass 2 and d = (0, 0, 3) the term is 2 * (9 *
  // identity - d * d^T), which adds 18 to the xx and yy entries and nothing to zz.
  if (link.centerOfMass) {
    const Vec3 c = ToVec(*link.centerOfMass);
    const Vec3 d = c - com;  // parallel axes
    inertia += mass * (d.squaredNorm() * Mat3d::Identity() - d * d.transpose());
    com = c;
  }
  out.mass = mass;
  out.comLocal = ToReal3(com);
  // A given inertia replaces the computed one entirely, including the shift to a given centre of
  // mass, so it must already refer to the final centre.
  if (link.momentOfInertia) {
    out.inertia = *link.momentOfInertia;
  } else {
    // The symmetric matrix is packed as its upper triangle, row by row: xx, xy, xz, yy, yz, zz.
    out.inertia = Real6{{inertia(0, 0), inertia(0, 1), inertia(0, 2), inertia(1, 1), inertia(1, 2), inertia(2, 2)}};
  }
  out.hasGravity = link.hasGravity;
  return true;
}

// The joint pose read off world-from-link transforms (one per link, checked finite): each joint's
// transform between its link's frame and its parent's, projected onto the joint's motions.
bool PoseFromLinks(const physics::Articulation& body, PySpan<const TransformRT> worldFromLinks,
                   std::vector<double>& pose, Error& error) {
  // All transforms are checked before any is used, because a joint reads its parent's frame as
  // well as its own. Rotations need not have unit length here, unlike in SetRootTransform, but a
  // zero quaternion describes no rotation at all.
  for (size_t l = 0; l < worldFromLinks.size; ++l) {
    const Quaternion& q = worldFromLinks[l].rotation;
    if (!physics::IsFinite(worldFromLinks[l]) || !(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w > 0.0)) {
      KELVO_SET_ERROR(error, "The link transforms must be finite with non-zero rotations.");
      return false;
    }
  }
  // Starting from zeros matters for joints that the switch below does not handle: they write
  // nothing, and the vector still has its full length of one value per DoF.
  pose.assign(size_t(body.NumDofs()), 0.0);
  for (int l = 0; l < body.NumLinks(); ++l) {
    const bodies::ArticulatedJoint& j = body.Model().Joint(l);
    // A joint without a parent link hangs from the actor's root frame, which comes from the body
    // and not from the caller. Transforms given for another root placement therefore show up as
    // motion of the root joint, as far as its type allows.
    const Mat3d Rp = j.parent < 0 ? body.RootRotation() : ToRot(worldFromLinks[size_t(j.parent)].rotation);
    const Vec3 pp = j.parent < 0 ? body.RootPosition() : ToVec(worldFromLinks[size_t(j.parent)].translation);
    // RA and pA are the joint's frame on the parent side, in the world. A link's frame is that
    // frame, then the joint's own motion (Rj, t), then the fixed child offset: Rl = RA * Rj *
    // childRot and pl = pA + RA * (t + Rj * childPos). The lines below solve these two equations
    // for Rj and t.
    const Mat3d RA = Rp * j.parentRot;
    const Vec3 pA = pp + Rp * j.parentPos;
    const Mat3d Rl = ToRot(worldFromLinks[size_t(l)].rotation);
    const Vec3 pl = ToVec(worldFromLinks[size_t(l)].translation);
    const Mat3d Rj = RA.transpose() * Rl * j.childRot.transpose();
    const Vec3 t = RA.transpose() * (pl - pA) - Rj * j.childPos;
    // j.offset is where this joint's values start in the pose, so each joint writes only its own
    // DoFs.
    double* q = pose.data() + j.offset;
    switch (j.type) {
      case ArticulatedJointType::FREE: {
        // Order of a free joint's six values: translation first, then the rotation as a rotation
        // vector.
        const Vec3 r = bodies::LogRotation(Rj);
        for (int k = 0; k < 3; ++k) q[k] = t[k], q[3 + k] = r[k];
        break;
      }
      case ArticulatedJointType::PRISMATIC:
        // The dot product keeps only motion along the axis. With axis (1, 0, 0) and t = (0.3, 0.1,
        // 0) the joint value is 0.3 and the sideways 0.1 is dropped without an error, so frames
        // that the joint cannot reach are approximated.
        q[0] = j.axis.dot(t);
        break;
      case ArticulatedJointType::REVOLUTE:
        // The part of the rotation vector along the axis is the joint angle. A rotation matrix
        // does not record whole turns, so a joint that had wound past a full turn comes back
        // without them.
        q[0] = j.axis.dot(bodies::LogRotation(Rj));
        break;
      case ArticulatedJointType::SPHERICAL: {
        const Vec3 r = bodies::LogRotation(Rj);
        for (int k = 0; k < 3; ++k) q[k] = r[k];
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// The link indices of the record, checked before anything is made from it: the parents form one
// tree listed parents first (link 0 the root with parent -1, every other link's parent an earlier
// link), and every cycle joint joins two different links. False with `error` naming the first
// offending link (index and name) or cycle joint. The messages outlive the call through the prefab
// loader's message store. A record without links is left to the body's own check.
bool CheckLinkTree(const ArticulatedActorParams& params, Error& error) {
  const DynamicArray<ArticulatedLinkParams>& links = params.links;
  // Signed and wide, so that a parent of -1 compares and prints correctly against the count.
  const long long L = static_cast<long long>(links.size());
  if (L == 0) return true;
  auto parent = [&](long long i) -> long long { return links[size_t(i)].parentLink; };
  // The copy gives the %s conversions below a terminated string built from the name's own length.
  auto name = [&](long long i) {
    const DynamicString& n = links[size_t(i)].name;
    return std::string(n.data(), n.size());
  };
  // Range comes first because the walk below uses parent values as indices into `state` and
  // `links`. At this point -1 is accepted for any link; extra roots are caught in the third pass,
  // once cycles are ruled out.
  for (long long i = 0; i < L; ++i) {
    const long long p = parent(i);
    if (p < -1 || p >= L) {
      KELVO_PREFAB_ERROR(error,
                         "Link %lld ('%s') has parent_link %lld, out of range: it must be -1 for the root or the "
                         "index of a link listed before it (the actor has %lld links).",
                         i, name(i).c_str(), p, L);
      return false;
    }
    if (p == i) {
      KELVO_PREFAB_ERROR(error, "Link %lld ('%s') is its own parent (parent_link %lld).", i, name(i).c_str(), p);
      return false;
    }
  }
  // A walk up the parents from each link in turn (1: on the current walk, 2: known to reach a
  // root), so that each link is walked through once; a link met again on the current walk lies on
  // a cycle, named by its lowest index.
  std::vector<uint8_t> state(size_t(L), 0);
  for (long long start = 0; start < L; ++start) {
    long long l = start;
    // The walk stops at the root (-1) or at a link already marked. For parents {-1, 2, 1}, the
    // walk from link 1 marks 1 and 2 and returns to 1, still in state 1, which means a cycle. As
    // marked links are not walked again, the cost stays linear in the number of links.
    for (; l >= 0 && state[size_t(l)] == 0; l = parent(l)) state[size_t(l)] = 1;
    if (l >= 0 && state[size_t(l)] == 1) {
      long long first = l;
      // Goes once round the cycle from l back to l. This ends because l itself is on the cycle,
      // even when the walk entered from a link outside it.
      for (long long c = parent(l); c != l; c = parent(c)) first = std::min(first, c);
      KELVO_PREFAB_ERROR(error, "Link %lld ('%s') lies on a cycle of parent links: the links do not form a tree.",
                         first, name(first).c_str());
      return false;
    }
    // The finished walk is promoted to state 2. If its links stayed at 1, a later walk that ran
    // into them would be reported as a cycle: with parents {-1, 0}, link 1 would meet link 0 still
    // marked 1.
    for (l = start; l >= 0 && state[size_t(l)] == 1; l = parent(l)) state[size_t(l)] = 2;
  }
  // Order is checked after cycles because every cycle also contains a link whose parent has a
  // higher index. Testing order first would report such a record as badly sorted when no sorting
  // could mend it.
  for (long long i = 0; i < L; ++i) {
    if (parent(i) > i) {
      KELVO_PREFAB_ERROR(error, "Link %lld ('%s') has parent_link %lld, which is not listed before it.", i,
                         name(i).c_str(), parent(i));
      return false;
    }
    // Only links after the first need this test. Link 0 cannot name itself or a later link any
    // more, so its parent is already known to be -1.
    if (i > 0 && parent(i) == -1) {
      KELVO_PREFAB_ERROR(error,
                         "Link %lld ('%s') is a second root (parent_link -1): an articulated actor has one root, "
                         "link 0 ('%s'), and its links form one tree.",
                         i, name(i).c_str(), name(0).c_str());
      return false;
    }
  }
  for (size_t c = 0; c < params.cycles.size(); ++c) {
    // Both ends are link indices and -1 is refused here, so a cycle joint cannot attach a link to
    // the world.
    const long long a = params.cycles[c].parentLink, b = params.cycles[c].childLink;
    if (a < 0 || a >= L || b < 0 || b >= L || a == b) {
      KELVO_PREFAB_ERROR(error,
                         "Cycle joint %zu joins parent_link %lld to child_link %lld: it must join two different "
                         "links of the actor (indices 0 to %lld).",
                         c, a, b, L - 1);
      return false;
    }
  }
  return true;
}

// The skin of the record as the body takes it: the nodes of the shape's surface (the triangles of a
// triangle mesh, the boundary of a tetrahedral one) in the root frame, and per node its links and
// weights from the shape's skinning (indices are link indices); without skinning, an actor of one
// link carries the skin on that link. False with `error` set when the shape cannot be a skin.
bool SkinDesc(const ShapeData& shape, size_t numLinks, physics::ArticulatedSkinDesc& out, Error& error) {
  // Both mesh kinds are accepted because only the surface is used; a shape of the right kind with
  // no surface triangles is refused as well.
  if ((shape.kind != ShapeKind::eTriangleMesh && shape.kind != ShapeKind::eTetrahedralMesh) ||
      shape.surfaceConnectivity.empty()) {
    KELVO_SET_ERROR(error, "The skin's shape must be a triangle or tetrahedral mesh.");
    return false;
  }
  // The surface arrays have a compact numbering of their own, and surfaceNodes gives the mesh node
  // behind each surface node. Links and weights below are appended in that same order, so entry n
  // of each array describes the same node.
  out.positions = shape.surfaceCoordinates;
  out.triangles = shape.surfaceConnectivity;
  const size_t numNodes = shape.surfaceNodes.size();
  if (!shape.skinning) {
    // Without weights there is no telling which of several links a node should follow. With one
    // link the answer is plain, so each node gets link 0 with weight 1.
    if (numLinks != 1) {
      KELVO_SET_ERROR(error, "The skin's shape needs skinning data (link indices and weights per node) when the "
                             "actor has more than one link.");
      return false;
    }
    out.influences = 1;
    out.links.assign(numNodes, 0);
    out.weights.assign(numNodes, 1.0);
    return true;
  }
  const SkinningData& skinning = *shape.skinning;
  // Clamping keeps a negative count from turning into a huge size_t. It becomes zero influences,
  // and the inner loop then does nothing.
  const size_t per = size_t(std::max(skinning.weightsPerNode, 0));
  out.influences = int(per);
  for (int node : shape.surfaceNodes) {
    // Skinning data is stored per mesh node, not per surface node, hence the index through `node`.
    // With 4 weights per node, mesh node 3 owns entries 12 to 15.
    for (size_t k = size_t(node) * per; k < size_t(node + 1) * per; ++k) {
      // Entries beyond the end of a short array become link -1 with weight 0, so `links` and
      // `weights` keep equal lengths of `influences` entries per surface node.
      out.links.push_back(k < skinning.indices.size() ? skinning.indices[k] : -1);
      out.weights.push_back(k < skinning.weights.size() ? skinning.weights[k] : 0.0);
    }
  }
  return true;
}

}  // namespace

// Works in three stages: check the record and translate it into a body description, let the world
// build the body, then add the actor and its link actors to the scene. Each failure returns null
// before a handle value is taken or an actor is added, so a refused record leaves no half-made
// actor behind.
Actor* EngineScene::CreateArticulatedActor(const ArticulatedActorParams& params, Error& error) {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, "The scene has been destroyed.");
    return nullptr;
  }
  const size_t L = params.links.size();
  if (params.joints.size() != L) {
    KELVO_SET_ERROR(error, "An articulated actor needs one joint per link.");
    return nullptr;
  }
  // Has to run before the loop below, which looks up weldedToWorld through parentLink and relies
  // on parents having lower indices.
  if (!CheckLinkTree(params, error)) return nullptr;
  physics::ArticulatedBodyDesc desc;
  desc.worldFromRoot = params.worldFromRoot;
  std::vector<std::shared_ptr<const ShapeData>> linkShapes;
  std::vector<ColliderType> linkColliderTypes;
  std::vector<uint8_t> weldedToWorld(L, 0);  // (parents come first: checked above)
  for (size_t i = 0; i < L; ++i) {
    const ArticulatedLinkParams& link = params.links[i];
    const ArticulatedJointParams& joint = params.joints[i];
    // Reads the parent's entry, which an earlier pass of this loop has set, so the state spreads
    // from the root outwards. LinkMass needs the result to decide whether a link may go without a
    // mass.
    weldedToWorld[i] = physics::WeldedToWorld(joint.type, link.parentLink, weldedToWorld);
    std::shared_ptr<const ShapeData> shape;
    // A handle value of 0 means that the link has no shape. Any other value must resolve, or the
    // creation fails.
    if (link.shape.value != 0) {
      shape = FindActorShape(link.shape, error);
      if (!shape) return nullptr;
    }
    // Pushed even when null, so that linkShapes stays indexed by link; linkColliderTypes is kept
    // in step in the same way, with NONE for a link without a collider.
    linkShapes.push_back(shape);
    physics::ArticulatedLinkDesc l;
    if (!LinkMass(link, shape.get(), weldedToWorld[i] != 0, l, error)) return nullptr;
    if (!CheckContactAndLayer(link.contact, link.layer, l.layer, error)) return nullptr;
    if (!BoundarySamplingOf(link.boundaryElementType, link.boundarySubsampling, l.sampling, error)) return nullptr;
    ColliderType colliderType = ColliderType::NONE;
    if (shape && shape->collider) {
      RigidCollider collider;
      if (!ChooseCollider(*shape, link.colliderType, GridSdfParams{}, ColliderOwner::kLink, collider, error)) {
        return nullptr;
      }
      l.shape = collider.shape;
      l.collider = collider.standIn;
      l.isCollider = collider.isCollider;
      l.pointCloud = collider.pointCloud;
      l.padThreshold = collider.padThreshold;
      // Follows the BoundarySamplingOf call above, which fills l.sampling, because the node choice
      // depends on the collider picked here.
      l.sampling.nodes = collider.pointCloud;
      l.linkFromShape = shape->colliderPose;
      colliderType = collider.type;
    }
    linkColliderTypes.push_back(colliderType);
    l.contact = link.contact;
    desc.links.push_back(l);
    // The joint's two frames come from two records: the parent side from the joint, the child side
    // from the link.
    physics::ArticulatedJointDesc j;
    j.type = joint.type;
    j.parent = link.parentLink;
    j.parentLinkFromJoint = joint.parentLinkFromJoint;
    j.jointFromChildLink = link.parentJointFromLink;
    j.axis = joint.axis;
    j.friction = joint.friction;
    // A joint without a given inertia gets no armature.
    j.armature = joint.inertia.value_or(0.0);
    j.minLimit = joint.minLimit;
    j.maxLimit = joint.maxLimit;
    j.limitStiffness = joint.limitStiffness;
    j.limitDamping = joint.limitDamping;
    desc.joints.push_back(j);
  }
  for (const ArticulatedCycleJointParams& c : params.cycles) {
    physics::ArticulatedCycleDesc d;
    d.parent = c.parentLink;
    d.child = c.childLink;
    // Only the translation is handed on: a cycle joint is described to the body by a pivot point
    // and a stiffness, so the rotation of the given frame has no effect.
    d.pivot = c.jointFromChildLink.translation;
    d.stiffness = c.stiffness;
    desc.cycles.push_back(d);
  }
  std::shared_ptr<const ShapeData> skinShape;
  if (params.skin) {
    skinShape = FindActorShape(params.skin->shape, error);
    if (!skinShape) return nullptr;
    // The skin is built in place inside `desc`, and its presence there is what tells the body to
    // make one. An error part way is harmless to the scene because `desc` is local.
    physics::ArticulatedSkinDesc& skin = desc.skin.emplace();
    if (!SkinDesc(*skinShape, L, skin, error) || !CheckContactAndLayer(params.skin->contact, params.skin->layer, skin.layer, error) ||
        !BoundarySamplingOf(params.skin->boundaryElementType, params.skin->boundarySubsampling, skin.sampling, error)) {
      return nullptr;
    }
    skin.contact = params.skin->contact;
  }
  // When the record gives no joint velocities, desc.velocities is left empty.
  if (params.jointVelocities) desc.velocities.assign(params.jointVelocities->begin(), params.jointVelocities->end());
  const physics::ArticulatedBodyId body = _world->CreateArticulatedBody(desc, error);
  if (!error.IsOK()) return nullptr;
  EngineArticulatedActor::Setup setup;
  setup.handle.value = NewActorValue();
  setup.name.assign(params.name.data(), params.name.size());
  setup.body = body;
  // The DoF count depends on the joint types, so it is taken from the finished body. It fixes the
  // size of the actor's force view, and the link count that of its inertia view.
  setup.numDofs = size_t(_world->FindArticulation(body, error)->NumDofs());
  setup.numLinks = L;
  setup.creation = params;
  setup.linkShapes = std::move(linkShapes);
  setup.linkColliderTypes = std::move(linkColliderTypes);
  setup.skinShape = std::move(skinShape);
  EngineArticulatedActor* actor = AddActor(_articulatedActors, std::move(setup));
  // Its links as nested link actors, found among the scene's actors.
  std::vector<ActorHandle> links(L);
  // Link actors draw their values from NewActorValue just as the actor itself does, and are
  // entered in _liveActors below, so a link can be looked up by handle like other actors.
  for (ActorHandle& h : links) h.value = NewActorValue();
  actor->BuildStructure(links);
  for (const auto& link : actor->Links()) {
    _liveActors[link->GetHandle().value] = link.get();
    // Counterpart of LeaveContactSide in ReleaseFromScene; a link registered here must be taken
    // out there before its record goes.
    EnterContactSide(link.get());
  }
  return actor;
}

// The view buffers get their sizes here, once, from _setup. _setup must therefore stay declared
// before them in the class, since members are initialised in declaration order. The skin view
// holds three values per surface node, or is empty without a skin.
EngineArticulatedActor::EngineArticulatedActor(EngineScene& scene, Setup setup)
    : _scene(scene),
      _sceneRef(&scene),
      _setup(std::move(setup)),
      _inertiaView(_setup.numLinks, 0.0),
      _forceView(_setup.numDofs, 0.0),
      _skinView(_setup.skinShape ? _setup.skinShape->surfaceCoordinates.size() : 0, 0.0) {}

void EngineArticulatedActor::UpdateQueries() {
  for (const auto& link : _links) link->UpdateQueries(_scene);
}

// The order matters. The links must leave the scene while _links is still filled, and the nested
// handles must be copied out first, because MarkDestroyed clears what belongs to this record.
bool EngineArticulatedActor::ReleaseFromScene(EngineScene& scene) {
  Error error;
  scene.GetWorld()->DestroyArticulatedBody(GetBody(), error);
  for (const auto& link : _links) {
    scene.LeaveContactSide(link.get());
    scene.ForgetNestedActor(link->GetHandle());
  }
  // Its links and constraints go with this record; its nested soft actors after it.
  const std::vector<ActorHandle> nested(NestedSoftActors().begin(), NestedSoftActors().end());
  MarkDestroyed();
  // Runs over the copied handles, so destroying a nested actor may change the actor's own list
  // without disturbing this loop.
  for (ActorHandle handle : nested) scene.DestroyOneActor(handle);
  return true;
}

// Releases what a destroyed actor no longer needs, since the record itself can outlive the
// destruction when a caller still holds it. The flag is set first, so calls that go through Body
// are refused from then on.
void EngineArticulatedActor::MarkDestroyed() {
  _destroyed = true;
  _setup.creation = ArticulatedActorParams{};
  // Swapping with an empty temporary gives the memory back, which clear() would not do because it
  // keeps the capacity.
  std::vector<std::shared_ptr<const ShapeData>>().swap(_setup.linkShapes);
  _setup.skinShape.reset();
  _skinnedCreation = SoftSkinnedActorParams{};
  ViewVector<ArticulatedJointFrictionParams>().swap(_frictionView);
  ViewVector<double>().swap(_inertiaView);
  ViewVector<double>().swap(_forceView);
  ViewVector<double>().swap(_skinView);
  _queries.clear();
  _structure = Structure{};
  ViewVector<ActorHandle>().swap(_linkHandles);
  ViewVector<Constraint*>().swap(_limitConstraintViews);
  _poseInfos.clear();
  // The links and constraints: destroyed, and let go (a held one keeps this record as its owner).
  for (const auto& link : _links) link->MarkDestroyed();
  for (const auto* list : {&_limitConstraints, &_poseConstraints}) {
    for (const auto& c : *list) c->MarkDestroyed();
  }
  // The references move into locals and are released when the function returns. By then the
  // members are empty, so code that runs as a last reference goes cannot find half-cleared lists
  // in this record.
  std::vector<ActorRef<EngineLinkActor>> links = std::move(_links);
  std::vector<CountedRef<EngineArticulatedConstraint>> limits = std::move(_limitConstraints);
  std::vector<CountedRef<EngineArticulatedConstraint>> pose = std::move(_poseConstraints);
  _links.clear();
  _limitConstraints.clear();
  _poseConstraints.clear();
}

Scene* EngineArticulatedActor::GetScene() const { return &_scene; }

// An actor also counts as destroyed once its scene is, even if its own flag was never set.
bool EngineArticulatedActor::IsDestroyed() const { return _destroyed.load() || _scene.IsDestroyed(); }

// The common entry check of the operations below. It sets `error` and returns null for a destroyed
// actor, and otherwise looks the body up by its id on every call, so no pointer into the world is
// kept between calls.
physics::Articulation* EngineArticulatedActor::Body(Error& error) const {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, kActorDestroyed);
    return nullptr;
  }
  return _scene.GetWorld()->FindArticulation(_setup.body, error);
}

physics::DofAccess* EngineArticulatedActor::Dofs(Error& error) const {
  physics::Articulation* body = Body(error);
  return body != nullptr ? &body->Dofs() : nullptr;
}

void EngineArticulatedActor::DropFrictionForInverseKinematics() {
  // A destroyed actor has no friction to drop, so the error is discarded and the call does
  // nothing.
  Error ignored;
  if (physics::Articulation* body = Body(ignored)) body->DropJointFriction();
}

bool EngineArticulatedActor::InDifferentiableScene() const { return _scene.backPropagation != nullptr; }

// Compares several array sizes with one expected count and stops at the first mismatch, leaving
// `error` set for that one.
bool EngineArticulatedActor::Sized(std::initializer_list<size_t> sizes, size_t expected, const char* message,
                                   Error& error) {
  for (size_t s : sizes) {
    if (!KELVO_CHECK_COUNT(error, s, expected, message)) return false;
  }
  return true;
}

ConvergenceStatus EngineArticulatedActor::GetConvergenceStatus() const {
  return IsDestroyed() ? ConvergenceStatus::NONE : _scene.GetLastConvergenceStatus();
}

// An actor whose joints leave it no DoF cannot move. A destroyed actor answers false, as there is
// no body to ask.
bool EngineArticulatedActor::IsStatic() const {
  Error error;
  const physics::Articulation* body = Body(error);
  return body != nullptr && body->NumDofs() == 0;
}

TransformRT EngineArticulatedActor::GetRootTransform() const {
  Error error;
  const physics::Articulation* body = Body(error);
  return body != nullptr ? ToTransform(body->RootRotation(), body->RootPosition()) : TransformRT{};
}

void EngineArticulatedActor::SetRootTransform(const TransformRT& worldFromRoot, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr) return;
  const Quaternion& q = worldFromRoot.rotation;
  // The squared length is tested, so the length itself may be off by about 5e-7. A quaternion with
  // w = 1.0001 has n2 of about 1.0002 and is refused. NaN fails too, because the comparison is
  // then false.
  const double n2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (!physics::IsFinite(worldFromRoot) || !(std::fabs(n2 - 1.0) < 1e-6)) {
    KELVO_SET_ERROR(error, "The transform must be finite with a unit rotation.");
    return;
  }
  body->SetRootFrame(ToRot(q), ToVec(worldFromRoot.translation));
  // Joint pose and joint velocities stay as they are, but the links' world velocities depend on
  // the root frame and have to be computed again.
  body->UpdateLinkVelocities();
}

double EngineArticulatedActor::GetMass(Error& error) const {
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return 0.0;
  double m = 0.0;
  for (int l = 0; l < body->NumLinks(); ++l) m += body->LinkMass(l);
  return m;
}

// The velocity of the centre of mass of all links (world frame).
Real3 EngineArticulatedActor::GetLinearVelocity(Error& error) const {
  const physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  Vec3 p = Vec3::Zero();
  double m = 0.0;
  // Total momentum divided by total mass. Links of mass 1 and 3 moving at 4 and 0 give 4 / 4 = 1.
  for (int l = 0; l < body->NumLinks(); ++l) {
    p += body->LinkMass(l) * Vec3(body->LinkVelocity(l));
    m += body->LinkMass(l);
  }
  // Without mass every link is welded to the world and at rest.
  return m > 0.0 ? ToReal3(p / m) : Real3{};
}

// Operations of other actor kinds: checked, then refused.
#define KELVO_UNSUPPORTED(signature, result) KELVO_REFUSED_OPERATION(signature, result, kUnsupported)
KELVO_UNSUPPORTED(ContactParams EngineArticulatedActor::GetContactParams(Error& error) const, ContactParams{})
KELVO_UNSUPPORTED(void EngineArticulatedActor::SetContactParams(const ContactParams&, Error& error), )
KELVO_UNSUPPORTED(Real3 EngineArticulatedActor::GetRigidCenterOfMassLocal(Error& error) const, Real3{})
KELVO_UNSUPPORTED(TransformRT EngineArticulatedActor::GetCenterOfMassTransform(Error& error) const, TransformRT{})
KELVO_UNSUPPORTED(void EngineArticulatedActor::SetCenterOfMassTransform(const TransformRT&, Error& error), )
KELVO_UNSUPPORTED(Real6 EngineArticulatedActor::GetRigidMomentOfInertiaLocal(Error& error) const, Real6{})
KELVO_UNSUPPORTED(void EngineArticulatedActor::SetVelocity(const Real3&, const Real3&, Error& error), )
KELVO_UNSUPPORTED(Real3 EngineArticulatedActor::GetAngularVelocity(Error& error) const, Real3{})
KELVO_UNSUPPORTED(double EngineArticulatedActor::GetDensity(Error& error) const, 0.0)
KELVO_UNSUPPORTED(void EngineArticulatedActor::SetDensity(double, Error& error), )
KELVO_UNSUPPORTED(void EngineArticulatedActor::SetInertiaProperties(double, const Real3&, const Real6&, Error& error), )
KELVO_UNSUPPORTED(double EngineArticulatedActor::GetElasticEnergy(Error& error) const, 0.0)
KELVO_UNSUPPORTED(PySpan<const double> EngineArticulatedActor::GetDisplacements(Error& error), {})
KELVO_UNSUPPORTED(PySpan<const double> EngineArticulatedActor::GetNodePositionsLocal(Error& error), {})
KELVO_UNSUPPORTED(void EngineArticulatedActor::AddBoundaryConditionNodesWorld(PySpan<const int>, PySpan<const double>,
                                                                              Error& error), )
#undef KELVO_UNSUPPORTED

#define KELVO_NO_QUERY(signature, result) KELVO_REFUSED_OPERATION(signature, result, kNoQueries)
KELVO_NO_QUERY(Span<const ContactPoint> EngineArticulatedActor::GetContactPointsWorld(Error& error) const, {})
KELVO_NO_QUERY(Span<const NodeContactForce> EngineArticulatedActor::GetNodeContactForcesWorld(Error& error) const, {})
KELVO_NO_QUERY(Real3 EngineArticulatedActor::GetContactForceWorld(Error& error) const, {})
KELVO_NO_QUERY(Real3 EngineArticulatedActor::GetContactTorqueWorld(Error& error) const, {})
KELVO_NO_QUERY(Real3 EngineArticulatedActor::GetContactForceFromActorWorld(const Actor*, Error& error) const, {})
#undef KELVO_NO_QUERY

// ---- Joint parameters ------------------------------------------------------------------------------

void EngineArticulatedActor::SetArticulatedJointFrictionParams(PySpan<const ArticulatedJointFrictionParams> friction,
                                                               Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({friction.size}, size_t(body->NumLinks()), kJointSize, error)) return;
  // Every entry is checked before the assignment below, so one bad value leaves the old friction
  // of all joints in place.
  for (size_t i = 0; i < friction.size; ++i) {
    const ArticulatedJointFrictionParams& f = friction[i];
    for (double v : {f.viscous, f.coulomb, f.falloffVel, f.stictionExtra, f.stribeckVel}) {
      if (!std::isfinite(v) || v < 0.0) {
        KELVO_SET_ERROR(error, "All friction values must be finite and non-negative.");
        return;
      }
    }
  }
  body->JointFriction().assign(friction.data, friction.data + friction.size);
}

PySpan<const double> EngineArticulatedActor::GetArticulatedJointInertiaParams(Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  // Copies into a buffer owned by the actor, so the returned span does not point into the body. A
  // later call rewrites the same buffer, and a caller who wants to keep the values must copy them.
  std::copy(body->Armature().begin(), body->Armature().end(), _inertiaView.begin());
  return PySpan<const double>(Span<const double>(_inertiaView.data(), _inertiaView.size()));
}

void EngineArticulatedActor::SetArticulatedJointInertiaParams(PySpan<const double> inertia, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({inertia.size}, size_t(body->NumLinks()), kJointSize, error)) return;
  // As with friction, the whole array is checked first, so the armature changes completely or not
  // at all.
  for (size_t i = 0; i < inertia.size; ++i) {
    if (!std::isfinite(inertia[i]) || inertia[i] < 0.0) {
      KELVO_SET_ERROR(error, "All inertia values must be finite and non-negative.");
      return;
    }
  }
  std::copy(inertia.data, inertia.data + inertia.size, body->Armature().begin());
}

void EngineArticulatedActor::GetArticulatedDofLimits(PySpan<Real2> out, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({out.size}, size_t(body->NumDofs()), kDofSize, error)) return;
  // One pair per DoF, lower limit first, so a joint with several DoFs fills several entries.
  for (size_t k = 0; k < out.size; ++k) out[k] = Real2{{body->MinLimits()[k], body->MaxLimits()[k]}};
}

// ---- Poses and velocities ----------------------------------------------------------------------------

void EngineArticulatedActor::GetArticulatedPose(PySpan<double> out, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({out.size}, size_t(body->NumDofs()), kDofSize, error)) return;
  std::copy(body->Pose().begin(), body->Pose().end(), out.data);
}

void EngineArticulatedActor::GetArticulatedJointVelocities(PySpan<double> out, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({out.size}, size_t(body->NumDofs()), kDofSize, error)) return;
  std::copy(body->Velocities().begin(), body->Velocities().end(), out.data);
}

void EngineArticulatedActor::GetArticulatedLinkTransforms(PySpan<TransformRT> out, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({out.size}, size_t(body->NumLinks()), kLinkSize, error)) return;
  std::vector<bodies::LinkFrame> frames;
  body->Frames(frames);
  for (size_t l = 0; l < out.size; ++l) out[l] = ToTransform(frames[l].R, frames[l].p);
}

void EngineArticulatedActor::SetPose(physics::Articulation& body, const std::vector<double>& pose) {
  // Only the pose changes. The joint velocities are kept, and the link velocities are recomputed
  // from them at the new pose.
  body.Pose() = pose;
  body.UpdateLinkVelocities();
  // The controller is moved along with the body. If the target stayed behind, moving a joint from
  // 0 to 1 would leave the controller pulling it back to 0. Target and previous target are made
  // equal and the target velocity zero, so the jump is not taken for motion either.
  if (body.Controller()) {
    physics::ArticulatedController& c = *body.Controller();
    c.target = c.previousTarget = pose;
    c.targetVelocity.assign(pose.size(), 0.0);
    c.velocityOverride = false;
    c.fromReset = true;
  }
}

void EngineArticulatedActor::SetArticulatedPoseFromJoints(PySpan<const double> pose, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({pose.size}, size_t(body->NumDofs()), kDofSize, error) ||
      !ValidStateValues(pose, error)) {
    return;
  }
  SetPose(*body, std::vector<double>(pose.data, pose.data + pose.size));
}

// Each joint's transform is read off the given frames of its link and of the link's parent, then
// projected onto the joint's motions.
void EngineArticulatedActor::SetArticulatedPoseFromLinks(PySpan<const TransformRT> worldFromLinks, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({worldFromLinks.size}, size_t(body->NumLinks()), kLinkSize, error)) return;
  std::vector<double> pose;
  // The pose is built in a local vector, so a rejected transform leaves the body untouched.
  if (PoseFromLinks(*body, worldFromLinks, pose, error)) SetPose(*body, pose);
}

void EngineArticulatedActor::SetArticulatedJointVelocities(PySpan<const double> velocities, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({velocities.size}, size_t(body->NumDofs()), kDofSize, error) ||
      !ValidStateValues(velocities, error)) {
    return;
  }
  body->Velocities().assign(velocities.data, velocities.data + velocities.size);
  body->UpdateLinkVelocities();
  if (body->Controller()) {
    // The target's velocity follows the new joint velocities so that damping does not work against
    // them. The target pose is left alone, unlike in SetPose.
    body->Controller()->targetVelocity = body->Velocities();
    body->Controller()->fromReset = true;
  }
}

void EngineArticulatedActor::AddArticulatedDeltaToPose(PySpan<const double> pose, PySpan<const double> delta,
                                                       PySpan<double> out, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({pose.size, delta.size, out.size}, size_t(body->NumDofs()), kDofSize, error)) return;
  std::vector<double> result(out.size);  // the output may alias an input
  body->Model().Add(pose.data, delta.data, result.data());
  std::copy(result.begin(), result.end(), out.data);
}

void EngineArticulatedActor::ComputeArticulatedPoseDelta(PySpan<const double> base, PySpan<const double> target,
                                                         PySpan<double> out, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({base.size, target.size, out.size}, size_t(body->NumDofs()), kDofSize, error)) return;
  // A separate result buffer, because `out` may be the same array as `base` or `target`.
  std::vector<double> result(out.size);
  body->Model().Difference(base.data, target.data, result.data());
  std::copy(result.begin(), result.end(), out.data);
}

void EngineArticulatedActor::GetArticulatedPoseDistance(PySpan<const double> a, PySpan<const double> b,
                                                        PySpan<double> outTrans, PySpan<double> outRot, Error& error) {
  physics::Articulation* body = Body(error);
  // The inputs are poses with one value per DoF, but the distances come out per joint, so the
  // outputs have NumLinks entries. A free joint's six values become one translation distance and
  // one rotation distance.
  if (body == nullptr || !Sized({a.size, b.size}, size_t(body->NumDofs()), kDofSize, error) ||
      !Sized({outTrans.size, outRot.size}, size_t(body->NumLinks()), kJointSize, error)) {
    return;
  }
  std::vector<double> trans(outTrans.size), rot(outRot.size);
  body->Model().Distance(a.data, b.data, trans.data(), rot.data());
  std::copy(trans.begin(), trans.end(), outTrans.data);
  std::copy(rot.begin(), rot.end(), outRot.data);
}

}  // namespace kelvo::engine

// ---- Pose controller ---------------------------------------------------------------------------------

namespace kelvo::engine {

namespace {

constexpr const char* kNoController = "The articulated actor has no pose controller.";
// Shared by the actors of all scenes, hence atomic. Counting starts at 1, so no registered query
// has the value 0.
std::atomic<uint64_t> g_nextControllerQuery{1};

// Per-link gains from a tracking array: empty means zero gains, one entry is broadcast, else one
// per link. Values are checked; false with `error` set on any fault.
bool Gains(const DynamicArray<PoseTrackingParams>& in, size_t numLinks, std::vector<physics::TrackingGains>& out,
           Error& error) {
  if (in.size() != 0 && in.size() != 1 && in.size() != numLinks) {
    KELVO_SET_ERROR(error, "Each tracking array must be empty, of size 1 or of size equal to the number of links.");
    return false;
  }
  for (const PoseTrackingParams& p : in) {
    // Saturation may be negative but not zero, while stiffness and damping may be zero.
    if (!std::isfinite(p.stiffness) || p.stiffness < 0.0 || !std::isfinite(p.damping) || p.damping < 0.0 ||
        !std::isfinite(p.saturation) || p.saturation == 0.0) {
      KELVO_SET_ERROR(error, "Tracking stiffness and damping must be finite and non-negative, saturation finite and "
                             "non-zero.");
      return false;
    }
  }
  out.assign(numLinks, physics::TrackingGains{});
  // An empty array skips the loop and keeps the default gains assigned above. With one entry and
  // five links, index 0 is read five times; with five entries, link l reads entry l.
  for (size_t l = 0; l < numLinks && in.size() > 0; ++l) {
    const PoseTrackingParams& p = in[in.size() == 1 ? 0 : l];
    out[l] = physics::TrackingGains{p.stiffness, p.damping, p.saturation};
  }
  return true;
}

bool AllGains(const PoseControllerParams& params, size_t numLinks, physics::ArticulatedController& c, Error& error) {
  // Stops at the first faulty array, which can leave `c` partly filled. Callers therefore pass a
  // scratch controller and take over its gains only on success.
  return Gains(params.linkPosTracking, numLinks, c.linkPos, error) &&
         Gains(params.linkRotTracking, numLinks, c.linkRot, error) &&
         Gains(params.jointTracking, numLinks, c.joint, error);
}

}  // namespace

physics::ArticulatedController* EngineArticulatedActor::Controller(physics::Articulation& body, Error& error) const {
  if (!body.Controller()) {
    KELVO_SET_ERROR(error, kNoController);
    return nullptr;
  }
  return body.Controller();
}

// The shared checks of the three target setters, for poses and velocities alike since both have
// one value per DoF. The caller's array is fully checked before the controller is returned, so a
// setter can copy it without a further test.
physics::ArticulatedController* EngineArticulatedActor::TargetController(PySpan<const double> values,
                                                                         Error& error) const {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({values.size}, size_t(body->NumDofs()), kDofSize, error)) return nullptr;
  physics::ArticulatedController* c = Controller(*body, error);
  return c != nullptr && ValidStateValues(values, error) ? c : nullptr;
}

bool EngineArticulatedActor::HasArticulatedPoseController(Error& error) {
  physics::Articulation* body = Body(error);
  return body != nullptr && body->Controller() != nullptr;
}

void EngineArticulatedActor::AddArticulatedPoseController(const PoseControllerParams& params, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr) return;
  if (body->Controller()) {
    KELVO_SET_ERROR(error, "Only one pose controller is allowed per actor.");
    return;
  }
  // Built as a local and handed to the body only at the end, so faulty gains leave the actor
  // without a controller.
  physics::ArticulatedController c;
  if (!AllGains(params, size_t(body->NumLinks()), c, error)) return;
  // The target starts at the current pose, moving with the current velocity.
  c.target = c.previousTarget = body->Pose();
  c.targetVelocity = body->Velocities();
  c.fromReset = true;
  c.wantForces = !_queries.empty();
  // Zeros, one per DoF, so that reading the controller force before the first step gives defined
  // values of the right length.
  c.forces.assign(body->Pose().size(), 0.0);
  body->SetController(std::move(c));
  MakePoseConstraints(*body);
}

void EngineArticulatedActor::RemoveArticulatedPoseController(Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || Controller(*body, error) == nullptr) return;
  body->RemoveController();
  // The pose constraints stand for the controller that was just removed, so they are retired with
  // it.
  RetirePoseConstraints();
}

void EngineArticulatedActor::SetArticulatedTargetPose(PySpan<const double> pose, Error& error) {
  physics::ArticulatedController* c = TargetController(pose, error);
  if (c == nullptr) return;
  // The target velocity follows from the target's motion over the next step.
  c->target.assign(pose.data, pose.data + pose.size);
  // previousTarget is left where it was, which is what makes the motion visible: a target going
  // from 0.0 to 0.1 counts as 0.1 of travel. While a velocity override is pending the flag is left
  // alone, so the given velocity still wins.
  if (!c->velocityOverride) c->fromReset = false;
}

void EngineArticulatedActor::ResetArticulatedTargetPose(PySpan<const double> pose, Error& error) {
  physics::ArticulatedController* c = TargetController(pose, error);
  if (c == nullptr) return;
  // Unlike SetArticulatedTargetPose, this also moves previousTarget, so the jump to the new target
  // has no length and no velocity comes from it.
  c->target.assign(pose.data, pose.data + pose.size);
  c->previousTarget = c->target;
  c->targetVelocity.assign(pose.size, 0.0);  // no velocity kick; a pending override is dropped
  c->velocityOverride = false;
  c->fromReset = true;
}

void EngineArticulatedActor::SetArticulatedTargetVelocity(PySpan<const double> velocity, Error& error) {
  physics::ArticulatedController* c = TargetController(velocity, error);
  if (c == nullptr) return;
  c->targetVelocity.assign(velocity.data, velocity.data + velocity.size);
  c->velocityOverride = true;  // used by the next step only
}

void EngineArticulatedActor::GetArticulatedTargetPose(PySpan<double> out, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({out.size}, size_t(body->NumDofs()), kDofSize, error)) return;
  physics::ArticulatedController* c = Controller(*body, error);
  if (c != nullptr) std::copy(c->target.begin(), c->target.end(), out.data);
}

void EngineArticulatedActor::GetArticulatedPoseControllerParams(PoseControllerParams& out, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr) return;
  physics::ArticulatedController* c = Controller(*body, error);
  if (c == nullptr) return;
  const size_t L = size_t(body->NumLinks());
  // The caller owns the arrays and this function only fills them, so each must already have one
  // entry per link.
  if (out.linkPosTracking.size() != L || out.linkRotTracking.size() != L || out.jointTracking.size() != L) {
    KELVO_SET_ERROR(error, "The three tracking arrays must be pre-sized to the number of links.");
    return;
  }
  for (size_t l = 0; l < L; ++l) {
    // A joint without DoFs has nothing to track, so zero gains are reported for it even if a
    // broadcast entry was stored in its place.
    const bool controllable = body->Model().Joint(int(l)).Size() > 0;
    // Mixing an element with a temporary makes the conditional yield a copy, and binding it to a
    // const reference keeps that copy alive for the rest of the loop body.
    const physics::TrackingGains& j = controllable ? c->joint[l] : physics::TrackingGains{};
    out.linkPosTracking[l] = PoseTrackingParams{c->linkPos[l].stiffness, c->linkPos[l].damping, c->linkPos[l].saturation};
    out.linkRotTracking[l] = PoseTrackingParams{c->linkRot[l].stiffness, c->linkRot[l].damping, c->linkRot[l].saturation};
    out.jointTracking[l] = PoseTrackingParams{j.stiffness, j.damping, j.saturation};
  }
}

void EngineArticulatedActor::SetArticulatedPoseControllerParams(const PoseControllerParams& params, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr) return;
  physics::ArticulatedController* c = Controller(*body, error);
  if (c == nullptr) return;
  physics::ArticulatedController gains;
  if (!AllGains(params, size_t(body->NumLinks()), gains, error)) return;  // checked before anything changes
  // Only the gains are replaced. Target, target velocity, flags and stored forces carry on, so
  // tuning a running controller does not restart it.
  c->joint = std::move(gains.joint);
  c->linkPos = std::move(gains.linkPos);
  c->linkRot = std::move(gains.linkRot);
}

// Turns target frames into a target pose for the Set and Reset variants below, which then differ
// only in how they treat velocity. A missing controller is reported before the frames are
// examined.
bool EngineArticulatedActor::TargetFromLinks(PySpan<const TransformRT> worldFromLinks, std::vector<double>& pose,
                                             Error& error) const {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({worldFromLinks.size}, size_t(body->NumLinks()), kLinkSize, error)) return false;
  return Controller(*body, error) != nullptr && PoseFromLinks(*body, worldFromLinks, pose, error);
}

void EngineArticulatedActor::SetArticulatedTargetLinkTransforms(PySpan<const TransformRT> worldFromTargets,
                                                               Error& error) {
  std::vector<double> pose;
  if (TargetFromLinks(worldFromTargets, pose, error)) {
    SetArticulatedTargetPose(PySpan<const double>(Span<const double>(pose.data(), pose.size())), error);
  }
}

void EngineArticulatedActor::ResetArticulatedTargetLinkTransforms(PySpan<const TransformRT> worldFromTargets,
                                                                 Error& error) {
  std::vector<double> pose;
  if (TargetFromLinks(worldFromTargets, pose, error)) {
    ResetArticulatedTargetPose(PySpan<const double>(Span<const double>(pose.data(), pose.size())), error);
  }
}

void EngineArticulatedActor::GetArticulatedTargetLinkTransforms(PySpan<TransformRT> out, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr || !Sized({out.size}, size_t(body->NumLinks()), kLinkSize, error)) return;
  physics::ArticulatedController* c = Controller(*body, error);
  if (c == nullptr) return;
  std::vector<bodies::JointState> states;
  std::vector<bodies::LinkFrame> frames;
  // The controller stores its target as joint values, so the frames are rebuilt by forward
  // kinematics from the current root frame. Moving the root therefore moves them too, and they can
  // differ from the frames last set where those were outside the joints' motions.
  body->Model().StatesFromPose(c->target.data(), states);
  body->Model().Forward(body->RootRotation(), body->RootPosition(), states, frames);
  for (size_t l = 0; l < out.size; ++l) out[l] = ToTransform(frames[l].R, frames[l].p);
}

PySpan<const double> EngineArticulatedActor::GetArticulatedControllerForce(Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  physics::ArticulatedController* c = Controller(*body, error);
  if (c == nullptr) return {};
  // Forces are collected only while a query asks for them (wantForces), so without a registration
  // the stored values would not be current.
  if (!IsRegistered(QueryType::ARTICULATED_CONTROLLER_FORCE)) {
    KELVO_SET_ERROR(error, "The query ARTICULATED_CONTROLLER_FORCE is not registered for this actor.");
    return {};
  }
  std::copy(c->forces.begin(), c->forces.end(), _forceView.begin());
  return PySpan<const double>(Span<const double>(_forceView.data(), _forceView.size()));
}

bool EngineArticulatedActor::IsRegistered(QueryType type) const {
  return std::any_of(_queries.begin(), _queries.end(), [type](const auto& q) { return q.second == type; });
}

bool EngineArticulatedActor::IsQuerySupported(QueryType type) const {
  // A skin is needed for node positions, but the controller force can be registered even before a
  // controller exists.
  return type == QueryType::ARTICULATED_CONTROLLER_FORCE ||
         (type == QueryType::SURFACE_NODE_POSITIONS && _setup.skinShape != nullptr);
}

QueryHandle EngineArticulatedActor::RegisterQuery(QueryType type, Error& error) {
  physics::Articulation* body = Body(error);
  if (body == nullptr) return {};
  if (!IsQuerySupported(type)) {
    KELVO_SET_ERROR(error, kNoQueries);
    return {};
  }
  QueryHandle handle;
  handle.value = g_nextControllerQuery.fetch_add(1);
  // Each registration gets its own handle, so one type can be registered several times and stays
  // active until its last handle is cancelled.
  _queries[handle.value] = type;
  // With no controller yet there is no flag to set; the entry waits in _queries, and
  // AddArticulatedPoseController takes it into account.
  if (body->Controller() && type == QueryType::ARTICULATED_CONTROLLER_FORCE) body->Controller()->wantForces = true;
  return handle;
}

QueryHandle EngineArticulatedActor::RegisterQueryAndCompute(QueryType type, Error& error) {
  // The forces come from a solve: the data comes with the next step (the skin's node positions
  // follow the pose at any time).
  return RegisterQuery(type, error);
}

void EngineArticulatedActor::CancelQuery(QueryHandle handle) {
  // An unknown or already cancelled handle does nothing. While another force registration remains,
  // the controller has to go on collecting, so the flag stays on.
  if (_queries.erase(handle.value) == 0 || IsRegistered(QueryType::ARTICULATED_CONTROLLER_FORCE)) return;
  Error error;
  physics::Articulation* body = Body(error);
  if (body != nullptr && body->Controller()) body->Controller()->wantForces = false;
}

MeshDataView EngineArticulatedActor::GetMesh() const {
  return IsDestroyed() || !_setup.skinShape ? MeshDataView{} : MainMeshView(*_setup.skinShape);
}

MeshDataView EngineArticulatedActor::GetSurfaceMesh() const {
  return IsDestroyed() || !_setup.skinShape ? MeshDataView{} : SurfaceMeshView(*_setup.skinShape);
}

// Blends the skin nodes from the current link frames and expresses them in the root frame, as x,
// y, z per node. The body must have a skin, which callers establish through SkinnedBody.
void EngineArticulatedActor::SkinPositionsLocal(const physics::Articulation& body, std::vector<double>& out) {
  std::vector<bodies::LinkFrame> frames;
  body.Frames(frames);
  const physics::BlendedPoints& skin = body.Skin()->nodes;
  out.assign(3 * skin.Size(), 0.0);
  for (size_t n = 0; n < skin.Size(); ++n) {
    // Inverse of the root placement: a world point is R * x + p, so x is R^T times the point minus
    // p.
    const Vec3 x = body.RootRotation().transpose() * (skin.Position(n, frames) - body.RootPosition());
    for (int k = 0; k < 3; ++k) out[3 * n + size_t(k)] = x[k];
  }
}

const physics::Articulation* EngineArticulatedActor::SkinnedBody(Error& error) const {
  const physics::Articulation* body = Body(error);
  // Both halves are needed: the body's skin gives the positions, and the shape gives the mesh node
  // numbers and the size of the view.
  if (body != nullptr && (!body->Skin() || !_setup.skinShape)) {
    KELVO_SET_ERROR(error, "The articulated actor has no skin: it has no surface mesh nodes.");
    return nullptr;
  }
  return body;
}

PySpan<const double> EngineArticulatedActor::GetSurfaceMeshNodePositionsLocal(Error& error) {
  const physics::Articulation* body = SkinnedBody(error);
  if (body == nullptr) return {};
  if (!IsRegistered(QueryType::SURFACE_NODE_POSITIONS)) {
    KELVO_SET_ERROR(error, "No surface node positions: register QueryType.SURFACE_NODE_POSITIONS on the actor.");
    return {};
  }
  std::vector<double> positions;
  SkinPositionsLocal(*body, positions);
  // Copies no more than the view holds; its length was fixed at construction and is not changed
  // here.
  std::copy_n(positions.begin(), std::min(positions.size(), _skinView.size()), _skinView.begin());
  return PySpan<const double>(Span<const double>(_skinView.data(), _skinView.size()));
}

template <typename Volume>
void EngineArticulatedActor::SkinNodesInVolume(const Volume& volume, bool boundaryOnly, const NodeCallback& callback,
                                               Error& error) {
  const physics::Articulation* body = SkinnedBody(error);
  if (body == nullptr) return;
  // SkinDesc passes only surface nodes to the body, so the inner nodes of a tetrahedral skin have
  // no position to test. The call is refused instead of returning a partial answer.
  if (!boundaryOnly) {
    KELVO_SET_ERROR(error, "An articulated actor has only its skin's surface nodes: query them with boundary_only "
                           "true.");
    return;
  }
  std::vector<double> positions;  // (a copy: the callback may step or change the actor)
  SkinPositionsLocal(*body, positions);
  // Positions are in the order of surfaceNodes, as SkinDesc supplied them, so the two arrays can
  // be walked together.
  node_actor::ForNodesInVolume(positions, _setup.skinShape->surfaceNodes, true, true, callback, volume, error);
}

void EngineArticulatedActor::QueryNodesInVolumeLocal(const Sphere& volume, bool boundaryOnly,
                                                     const NodeCallback& callback, Error& error) {
  SkinNodesInVolume(volume, boundaryOnly, callback, error);
}
void EngineArticulatedActor::QueryNodesInVolumeLocal(const Obb& volume, bool boundaryOnly, const NodeCallback& callback,
                                                     Error& error) {
  SkinNodesInVolume(volume, boundaryOnly, callback, error);
}
void EngineArticulatedActor::QueryNodesInVolumeLocal(const Aabb& volume, bool boundaryOnly,
                                                     const NodeCallback& callback, Error& error) {
  SkinNodesInVolume(volume, boundaryOnly, callback, error);
}

void EngineArticulatedActor::Record(ActorRecorder& recorder) {
  Error ignored;
  const physics::Articulation* body = Body(ignored);
  const ActorRecorder::Joints joints{body != nullptr ? size_t(body->NumDofs()) : 0,
                                     body != nullptr ? size_t(body->NumLinks()) : 0};
  // A destroyed actor is still passed to the recorder, but with a null pointer in place of the
  // joint and link counts.
  recorder.Articulated(*this, body != nullptr ? &joints : nullptr);
}

}  // namespace kelvo::engine
