// Articulated bodies: construction and derived quantities.
#include "bodies/articulated/articulated_body.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/same_bits.h"
#include "collision/contact_filter.h"

namespace kelvo::physics {

namespace {

using bodies::Mat3d;
using bodies::Vec3;

constexpr double kInf = std::numeric_limits<double>::infinity();

Vec3 ToVec(const Real3& v) { return Vec3(v[0], v[1], v[2]); }
// The quaternion is normalized first, so a rotation given with another length, such as (0, 0, 0,
// 2), yields the same matrix as its unit form.
Mat3d ToRot(const Quaternion& q) {
  const Mat3 m = RotationMatrix(Normalize(q));
  Mat3d r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = m(i, j);
  }
  return r;
}
bool Finite(const TransformRT& t) { return IsFinite(t); }
bool NonNegativeFinite(double v) { return std::isfinite(v) && v >= 0.0; }

// Binds a skin to the links at `frames` (the creation pose); false with `error` set when its data
// does not fit the body.
bool BindSkin(const ArticulatedSkinDesc& desc, const std::vector<bodies::LinkFrame>& frames, ArticulatedSkin& out,
              Error& error) {
  // A negative influence count is clamped to 0 before the cast, so that it fails the per == 0 test
  // instead of turning into a huge size. numNodes rounds down, and the comparison with 3 *
  // numNodes then catches a remainder: 10 values give 3 nodes, and 9 != 10 is refused.
  const size_t numNodes = desc.positions.size() / 3, per = size_t(std::max(desc.influences, 0));
  if (numNodes == 0 || desc.positions.size() != 3 * numNodes || desc.triangles.empty() ||
      desc.triangles.size() % 3 != 0) {
    KELVO_SET_ERROR(error, "The skin must be a triangle mesh with at least one triangle.");
    return false;
  }
  if (per == 0 || desc.links.size() != numNodes * per || desc.weights.size() != numNodes * per) {
    KELVO_SET_ERROR(error, "The skin's skinning must give every node the same number (at least one) of links and "
                           "weights.");
    return false;
  }
  if (!std::all_of(desc.positions.begin(), desc.positions.end(), [](double x) { return std::isfinite(x); })) {
    KELVO_SET_ERROR(error, "The skin's node positions must be finite.");
    return false;
  }
  // These indices are followed into vertices and nodes.first further down, so the range is settled
  // before anything is built from them.
  for (int t : desc.triangles) {
    if (t < 0 || size_t(t) >= numNodes) {
      KELVO_SET_ERROR(error, "A skin triangle names a node the skin does not have.");
      return false;
    }
  }
  if (!ValidBoundarySampling(desc.sampling, error)) return false;
  BlendedPoints& nodes = out.nodes;
  // From here on `out` is filled while the nodes are still being checked, so a failure leaves it
  // half built. MakeArticulatedBody attaches the skin to the body only after this function
  // returned true.
  for (size_t n = 0; n < numNodes; ++n) {
    double sum = 0.0;
    for (size_t k = n * per; k < (n + 1) * per; ++k) {
      const int l = desc.links[k];
      if (l < 0 || size_t(l) >= frames.size()) {
        KELVO_SET_ERROR(error, "A skinning index of the skin does not name a link of the actor (indices are link "
                               "indices).");
        return false;
      }
      if (!std::isfinite(desc.weights[k])) {
        KELVO_SET_ERROR(error, "A skinning weight of the skin is not finite.");
        return false;
      }
      sum += desc.weights[k];
    }
    // Written as a negated comparison so that a NaN sum fails too. The sum is the divisor that
    // normalizes the node's weights below: weights 1 and 3 become 0.25 and 0.75.
    if (!(sum > 0.0)) {
      KELVO_SET_ERROR(error, "The skinning weights of every skin node must have a positive sum.");
      return false;
    }
    const Vec3 x(&desc.positions[3 * n]);
    for (size_t k = n * per; k < (n + 1) * per; ++k) {
      // Zero weights only pad a node up to the fixed influence count, so they are dropped and
      // nodes may end up with ranges of different lengths.
      if (desc.weights[k] == 0.0) continue;
      const bodies::LinkFrame& f = frames[size_t(desc.links[k])];
      nodes.link.push_back(desc.links[k]);
      nodes.weight.push_back(desc.weights[k] / sum);
      // The node is stored relative to the link's centre of mass, in the link's axes. In a later
      // pose the link carries it to com + R * offset, and the node is the weighted sum of those
      // points.
      nodes.offset.push_back(f.R.transpose() * (x - f.com));
    }
    // Closes the node's range: the influences of node n are entries first[n] to first[n + 1] - 1,
    // the form in which the sample loop and MainLink read them.
    nodes.first.push_back(int(nodes.link.size()));
  }
  // The samples: each blends its triangle's corners by its barycentric coordinates, one influence
  // per link (weight and weighted offset summed over the corners that follow it).
  std::vector<Real3> vertices(numNodes);
  for (size_t n = 0; n < numNodes; ++n) vertices[n] = Real3{{desc.positions[3 * n], desc.positions[3 * n + 1], desc.positions[3 * n + 2]}};
  const std::shared_ptr<const BoundarySamples> samples =
      MakeSurfaceSamples(Span<const Real3>(vertices.data(), vertices.size()),
                         Span<const int32_t>(desc.triangles.data(), desc.triangles.size()), desc.sampling.elementType,
                         desc.sampling.density, desc.sampling.strategy);
  BlendedPoints& blended = out.samples;
  // Scratch sums indexed by link, shared by all samples. Each sample clears just the entries it
  // touched, so its cost follows its influences and not the number of links.
  std::vector<double> weightOf(frames.size(), 0.0);
  std::vector<Vec3> momentOf(frames.size(), Vec3::Zero());
  std::vector<char> seen(frames.size(), 0);
  for (size_t s = 0; s < samples->Size(); ++s) {
    const int* corner = &desc.triangles[3 * size_t(samples->elements[s])];
    std::vector<int> used;
    for (int c = 0; c < 3; ++c) {
      const size_t n = size_t(corner[c]);
      for (int k = nodes.first[n]; k < nodes.first[n + 1]; ++k) {
        const size_t l = size_t(nodes.link[size_t(k)]);
        // `used` lists each link once, in order of first appearance, even when several corners
        // follow it. That order becomes the order of the sample's influences.
        if (!seen[l]) used.push_back(int(l));
        seen[l] = 1;
        const double w = samples->parametric[s][size_t(c)] * nodes.weight[size_t(k)];
        weightOf[l] += w;
        momentOf[l] += w * nodes.offset[size_t(k)];
      }
    }
    for (int l : used) {
      // Dividing the summed weighted offsets by the summed weight gives one offset with the same
      // effect as the separate ones. If a link follows one corner with weight 0.25 at x = 0 and
      // another with 0.25 at x = 4, the weight is 0.5, the moment 1 and the merged offset x = 2.
      if (weightOf[size_t(l)] > 0.0) {
        blended.link.push_back(l);
        blended.weight.push_back(weightOf[size_t(l)]);
        blended.offset.push_back(momentOf[size_t(l)] / weightOf[size_t(l)]);
      }
      weightOf[size_t(l)] = 0.0;
      momentOf[size_t(l)] = Vec3::Zero();
      seen[size_t(l)] = 0;
    }
    // The range has to be closed before the normal is made, because MainLink(s) reads first[s +
    // 1].
    blended.first.push_back(int(blended.link.size()));
    out.area.push_back(samples->weights[s]);
    // Positions are blended over the links, but a normal follows a single link, the one with the
    // largest weight. The neighbouring normals are turned into that same link's axes so that they
    // stay comparable with it.
    const Mat3d Rt = frames[size_t(blended.MainLink(s))].R.transpose();
    out.normal.push_back(Rt * ToVec(samples->normals[s]));
    for (const Real3& n : samples->NeighbourNormals(s)) {
      const Vec3 local = Rt * ToVec(n);
      out.neighbourNormals.push_back(Real3{{local.x(), local.y(), local.z()}});
    }
    out.neighbourBegin.push_back(uint32_t(out.neighbourNormals.size()));
  }
  out.contact = desc.contact;
  out.layer = desc.layer;
  return true;
}

}  // namespace

int BlendedPoints::MainLink(size_t point) const {
  int best = first[point];
  for (int k = first[point] + 1; k < first[point + 1]; ++k) {
    if (weight[size_t(k)] > weight[size_t(best)]) best = k;
  }
  return link[size_t(best)];
}

namespace {

// Fills the L x L table of link pairs that may touch. Links joined by HARD joints form one group,
// named by its topmost link. A pair is off within a group, and between groups with no shaped group
// between them, which includes direct neighbours. In a chain 0-1-2 of movable joints with all
// links shaped, 0-1 and 1-2 are off and 0-2 is on; if link 1 has no shape, 0-2 is off as well.
void DefaultLinkContacts(ArticulatedBody& body) {
  const int L = body.NumLinks();
  std::vector<int> group(static_cast<size_t>(L), 0), groupParent(static_cast<size_t>(L), -1);
  std::vector<uint8_t> groupShaped(size_t(L), 0);
  for (int l = 0; l < L; ++l) {
    const bodies::ArticulatedJoint& j = body.model.Joint(l);
    const bool welded = j.parent >= 0 && j.type == ArticulatedJointType::HARD;
    // The parent's group is read in the same pass that sets it, so parents must come before their
    // children in link order. A HARD joint without a parent starts a group of its own.
    group[size_t(l)] = welded ? group[size_t(j.parent)] : l;
    // Set at the group's topmost link only; throughShapeless walks over group names, so the
    // entries of the other links are not read.
    if (!welded && j.parent >= 0) groupParent[size_t(l)] = group[size_t(j.parent)];
    if (body.shapes[size_t(l)]) groupShaped[size_t(group[size_t(l)])] = 1;
  }
  // Whether every group strictly between groups a and b on the tree path is shapeless; false for
  // groups of different trees (the model allows several roots), which no path joins.
  auto throughShapeless = [&](int a, int b) {
    std::vector<int> up;  // a and its ancestors
    for (int g = a; g >= 0; g = groupParent[size_t(g)]) up.push_back(g);
    std::vector<int> path;
    int g = b;
    // Climbs from b until it meets a or one of a's ancestors, the lowest group both share. For
    // siblings 1 and 2 under 0, `up` is {1, 0}, the climb adds 2 and stops at 0, and the loop
    // below adds 1 and 0. Group 0 then decides: with a shape it makes the pair collide, without
    // one it does not.
    for (; g >= 0 && std::find(up.begin(), up.end(), g) == up.end(); g = groupParent[size_t(g)]) path.push_back(g);
    if (g < 0) return false;
    for (int x : up) {
      path.push_back(x);
      if (x == g) break;
    }
    for (int x : path) {
      if (x != a && x != b && groupShaped[size_t(x)]) return false;
    }
    return true;
  };
  body.linkContact.assign(size_t(L) * size_t(L), 0);
  for (int a = 0; a < L; ++a) {
    for (int b = 0; b < L; ++b) {
      // The table starts at 0, so skipped pairs, a link with itself or a link without a shape,
      // stay off.
      if (a == b || !body.shapes[size_t(a)] || !body.shapes[size_t(b)]) continue;
      const int ga = group[size_t(a)], gb = group[size_t(b)];
      body.linkContact[size_t(a) * size_t(L) + size_t(b)] = ga != gb && !throughShapeless(ga, gb);
    }
  }
}

}  // namespace

// Checks the description and fills `out` in one pass, appending to its arrays. `out` must
// therefore start empty, and after a false return it is partly filled and not to be used. The
// order matters: joints and per-link data first, then the pose, then the link frames that cycles
// and skin are bound to, and last the velocities and contact table derived from all of it.
bool MakeArticulatedBody(const ArticulatedBodyDesc& desc, ArticulatedBody& out, Error& error) {
  const size_t L = desc.links.size();
  if (L == 0) {
    KELVO_SET_ERROR(error, "An articulated actor needs at least one link.");
    return false;
  }
  if (desc.joints.size() != L) {
    KELVO_SET_ERROR(error, "An articulated actor needs one joint per link.");
    return false;
  }
  if (!Finite(desc.worldFromRoot)) {
    KELVO_SET_ERROR(error, "The root transform must be finite.");
    return false;
  }
  out.rootR = ToRot(desc.worldFromRoot.rotation);
  out.rootP = ToVec(desc.worldFromRoot.translation);
  std::vector<uint8_t> welded(L, 0);
  for (size_t i = 0; i < L; ++i) {
    const ArticulatedLinkDesc& link = desc.links[i];
    const ArticulatedJointDesc& j = desc.joints[i];
    // Looks up the flags of the links handled so far, so the result for a link builds on its
    // parent's. Links welded to the world may have zero mass; the others need a positive one.
    welded[i] = WeldedToWorld(j.type, j.parent, welded);
    const bool massOk = link.mass > 0.0 || (welded[i] != 0 && link.mass == 0.0);
    if (!massOk || !std::isfinite(link.mass) || !IsFinite(link.comLocal) || !IsFinite(link.inertia)) {
      KELVO_SET_ERROR(error, "Every link needs a positive finite mass and finite inertia.");
      return false;
    }
    if (!Finite(j.parentLinkFromJoint) || !Finite(j.jointFromChildLink) || !IsFinite(j.axis)) {
      KELVO_SET_ERROR(error, "The transforms and axes of the joints must be finite.");
      return false;
    }
    const ArticulatedJointFrictionParams& f = j.friction;
    if (!NonNegativeFinite(f.viscous) || !NonNegativeFinite(f.coulomb) || !NonNegativeFinite(f.falloffVel) ||
        !NonNegativeFinite(f.stictionExtra) || !NonNegativeFinite(f.stribeckVel) || !NonNegativeFinite(j.armature) ||
        !NonNegativeFinite(j.limitStiffness) || !NonNegativeFinite(j.limitDamping)) {
      KELVO_SET_ERROR(error, "The friction, inertia and limit coefficients of the joints must be finite and non-negative.");
      return false;
    }
    // The joint must be in the model before the limits below are read, since they take its size,
    // type and axis from out.model.Joint(i).
    if (!out.model.AddJoint(j.type, j.parent, ToRot(j.parentLinkFromJoint.rotation),
                            ToVec(j.parentLinkFromJoint.translation), ToRot(j.jointFromChildLink.rotation),
                            ToVec(j.jointFromChildLink.translation), ToVec(j.axis), ToVec(link.comLocal), error)) {
      return false;
    }
    out.mass.push_back(link.mass);
    const Real6& t = link.inertia;
    Mat3d I;
    // The six values are the upper triangle row by row, mirrored to a full symmetric matrix: t[1],
    // t[2] and t[4] each appear twice.
    I << t[0], t[1], t[2], t[1], t[3], t[4], t[2], t[4], t[5];
    out.inertia.push_back(I);
    out.hasGravity.push_back(link.hasGravity ? 1 : 0);
    if (!Finite(link.linkFromShape) || link.layer >= uint32_t(kNumLayers)) {
      KELVO_SET_ERROR(error, "A link's shape transform must be finite and its layer in range.");
      return false;
    }
    if (!ValidBoundarySampling(link.sampling, error)) return false;
    out.shapes.push_back(link.shape);
    // Planes and links without a shape get a null entry instead of none, so that every per-link
    // array keeps the link's index.
    out.samples.push_back(link.shape && !link.shape->IsPlane() ? MakeBoundarySamples(*link.shape, link.sampling) : nullptr);
    {
      // The bounding box of the sample points in the shape's frame, grown from an inverted box.
      // Without samples it stays inverted, with a NaN centre and half extents of minus infinity,
      // so the two values mean something only for links that have samples.
      Vec3 lo = Vec3::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
      if (out.samples.back()) {
        for (const Real3& p : out.samples.back()->points) {
          lo = lo.cwiseMin(Vec3(p[0], p[1], p[2]));
          hi = hi.cwiseMax(Vec3(p[0], p[1], p[2]));
        }
      }
      out.sampleBoxCenter.push_back(0.5 * (lo + hi));
      out.sampleBoxHalf.push_back(0.5 * (hi - lo));
    }
    // A separate collider takes precedence over the shape, but it counts only when the link has a
    // shape and is marked as a collider.
    out.colliders.push_back(link.shape && link.isCollider ? (link.collider ? link.collider : link.shape) : nullptr);
    out.pointCloud.push_back(link.pointCloud ? 1 : 0);
    out.padThreshold.push_back(link.padThreshold ? 1 : 0);
    out.shapeR.push_back(ToRot(link.linkFromShape.rotation));
    out.shapeP.push_back(ToVec(link.linkFromShape.translation));
    out.contact.push_back(link.contact);
    out.layer.push_back(link.layer);
    out.friction.push_back(j.friction);
    out.armature.push_back(j.armature);
    out.limitStiffness.push_back(j.limitStiffness);
    out.limitDamping.push_back(j.limitDamping);
    const bodies::ArticulatedJoint& mj = out.model.Joint(int(i));
    if ((j.minLimit || j.maxLimit) && mj.type == ArticulatedJointType::FREE) {
      KELVO_SET_ERROR(error, "Free joints take no limits.");
      return false;
    }
    // A 1D joint's limit is its scalar times the joint axis (read back as the component along the unit
    // axis, the DoF's own unit); a 3D rotation's are per component.
    auto limit = [&](const std::optional<Real3>& given, int k, double none) {
      if (!given) return none;
      // With the axis (0, 0, -1), a limit of 1.2 is given as (0, 0, -1.2), and the dot product
      // returns 1.2.
      return mj.Size() == 1 ? ToVec(*given).dot(mj.axis) : (*given)[size_t(k)];
    };
    for (int k = 0; k < mj.Size(); ++k) {
      const double lo = limit(j.minLimit, k, -kInf);
      const double hi = limit(j.maxLimit, k, kInf);
      // NaN is tested by itself because lo > hi is false for it. Equal limits pass, and a limit
      // that was not given is infinite. One pair is pushed per DoF, so these arrays are indexed by
      // DoF, not by joint.
      if (std::isnan(lo) || std::isnan(hi) || lo > hi) {
        KELVO_SET_ERROR(error, "Joint limits must be ordered numbers (min <= max).");
        return false;
      }
      out.minLimit.push_back(lo);
      out.maxLimit.push_back(hi);
    }
  }
  const size_t n = size_t(out.model.NumDofs());
  for (const std::vector<double>* v : {&desc.pose, &desc.velocities}) {
    // An empty vector is allowed and stands for all zeros; a vector of any other length than the
    // DoF count is refused.
    if (!v->empty() && v->size() != n) {
      KELVO_SET_ERROR(error, "Joint poses and velocities need one value per DoF.");
      return false;
    }
    if (!std::all_of(v->begin(), v->end(), [](double x) { return std::isfinite(x); })) {
      KELVO_SET_ERROR(error, "Joint poses and velocities must be finite.");
      return false;
    }
  }
  out.pose = desc.pose.empty() ? std::vector<double>(n, 0.0) : desc.pose;
  out.velocities = desc.velocities.empty() ? std::vector<double>(n, 0.0) : desc.velocities;
  std::vector<bodies::LinkFrame> frames;
  out.Frames(frames);
  for (size_t c = 0; c < desc.cycles.size(); ++c) {
    const ArticulatedCycleDesc& cy = desc.cycles[c];
    if (cy.parent < 0 || size_t(cy.parent) >= L || cy.child < 0 || size_t(cy.child) >= L || cy.parent == cy.child) {
      KELVO_SET_ERROR(error, "A cycle joint must join two different links of the actor.");
      return false;
    }
    if (!IsFinite(cy.pivot) || !NonNegativeFinite(cy.stiffness)) {
      KELVO_SET_ERROR(error, "A cycle joint needs a finite pivot and a finite non-negative stiffness.");
      return false;
    }
    const bodies::LinkFrame& fc = frames[size_t(cy.child)];
    const bodies::LinkFrame& fp = frames[size_t(cy.parent)];
    out.cycles.push_back(cy);
    // The pivot is given in the child's frame. Its world position at the creation pose is
    // expressed in the parent's frame, so both points coincide at the start. Without rotations, a
    // child at x = 2, a parent at x = 1 and a pivot at x = 0.5 give 2 + 0.5 - 1 = 1.5.
    out.cycleParentPoints.push_back(fp.R.transpose() * (fc.p + fc.R * ToVec(cy.pivot) - fp.p));
  }
  if (desc.skin) {
    // Bound in the root frame's world placement at the creation pose.
    ArticulatedSkinDesc world = *desc.skin;
    // The link frames are in world space, so the nodes have to be as well before BindSkin
    // subtracts centres of mass from them. Values left over beyond a multiple of three are not
    // moved here; BindSkin refuses such a skin.
    for (size_t i = 0; i + 2 < world.positions.size(); i += 3) {
      const Vec3 x = out.rootR * Vec3(&desc.skin->positions[i]) + out.rootP;
      for (int k = 0; k < 3; ++k) world.positions[i + size_t(k)] = x[k];
    }
    auto skin = std::make_shared<ArticulatedSkin>();
    if (!BindSkin(world, frames, *skin, error)) return false;
    out.skin = std::move(skin);
  }
  out.UpdateLinkVelocities();
  DefaultLinkContacts(out);
  return true;
}

JointCoordinates ArticulatedBody::JointLayout(int joint) const {
  const bodies::ArticulatedJoint& j = model.Joint(joint);
  return {j.offset, j.Size(), j.transSize, j.HasRotation3()};
}

// Both transform outputs are written even when the link has no shape and null is returned. The
// pointer is borrowed from the body's own reference, which RemoveLinkContacts drops.
const Shape* ArticulatedBody::LinkShape(int link, Eigen::Matrix3d& linkFromShapeR,
                                        Eigen::Vector3d& linkFromShapeP) const {
  linkFromShapeR = shapeR[size_t(link)];
  linkFromShapeP = shapeP[size_t(link)];
  return shapes[size_t(link)].get();
}

// The entries are cleared, not erased, so link indices stay valid. The contact table and the skin
// are left as they are.
void ArticulatedBody::RemoveLinkContacts() {
  for (auto& shape : shapes) shape.reset();
  for (auto& collider : colliders) collider.reset();
  for (auto& linkSamples : samples) linkSamples.reset();
}

// `out` needs room for 6 * n doubles, with n the DoF count; entry (r, c) lands at out[r * n + c].
// With 7 DoFs the angular rows start at out[21]. The Jacobians of all links are computed to return
// one, so a loop over links repeats that work.
void ArticulatedBody::LinkJacobian(int link, double* out) const {
  std::vector<bodies::JointState> states;
  std::vector<bodies::LinkFrame> frames;
  std::vector<bodies::MatX> J;
  model.StatesFromPose(pose.data(), states);
  model.Forward(rootR, rootP, states, frames);
  model.Jacobians(rootR, rootP, states, frames, J);
  const bodies::MatX& Jl = J[size_t(link)];  // row-major, 6 x n
  std::copy(Jl.data(), Jl.data() + Jl.size(), out);
}

// (KeepPoseKinematics is defined beside its one caller, the articulated stage's commit: articulated_stage.cpp)

const ArticulatedBody::PoseKinematics* ArticulatedBody::KeptPoseKinematics() const {
  // The kept result is compared with the current model, pose and root instead of being
  // invalidated. Code may therefore write into the pose directly, and a stale result is simply not
  // returned. A pose that differs just in the sign of a zero also misses, which costs a
  // recomputation and nothing else.
  const PoseKinematics& k = _poseKinematics;
  // (stamp 0: none made yet, or a model without joints; its root frame is not set then)
  const bool same = k.modelStamp != 0 && k.modelStamp == model.Stamp() && engine::SameBits(k.pose, pose) &&
                    engine::SameBits(k.rootR, rootR) && engine::SameBits(k.rootP, rootP);
  return same && k.states.size() == size_t(model.NumLinks()) ? &k : nullptr;
}

void ArticulatedBody::Frames(std::vector<bodies::LinkFrame>& frames) const {
  if (const PoseKinematics* k = KeptPoseKinematics()) {
    frames = k->frames;
    return;
  }
  std::vector<bodies::JointState> states;
  model.StatesFromPose(pose.data(), states);
  model.Forward(rootR, rootP, states, frames);
}

// Call this after changing the pose, the joint velocities or the root by hand: KineticEnergy and
// the captured state read the stored link velocities and do not recompute them.
void ArticulatedBody::UpdateLinkVelocities() {
  std::vector<bodies::JointState> states;
  std::vector<bodies::LinkFrame> frames;
  model.StatesFromPose(pose.data(), states);
  model.Forward(rootR, rootP, states, frames);
  LinkVelocitiesAt(states, frames, velocities, linkVelocities);
}

void ArticulatedBody::LinkVelocitiesAt(const std::vector<bodies::JointState>& states,
                                       const std::vector<bodies::LinkFrame>& frames,
                                       const std::vector<double>& jointVelocities, std::vector<double>& out) const {
  std::vector<bodies::MatX> J;
  model.Jacobians(rootR, rootP, states, frames, J);
  // This is a view, not a copy, so `out` must not be the same vector as jointVelocities: the
  // assign below would zero the input before it is used.
  const Eigen::Map<const Eigen::VectorXd> v(jointVelocities.data(), NumDofs());
  out.assign(size_t(NumLinks()) * 6, 0.0);
  for (int l = 0; l < NumLinks(); ++l) {
    // Six numbers per link: the linear velocity at 6 * l and the angular velocity at 6 * l + 3,
    // both in world axes.
    Eigen::Map<Eigen::Matrix<double, 6, 1>> link(&out[size_t(l) * 6]);
    link = J[size_t(l)] * v;
  }
}

double ArticulatedBody::KineticEnergy() const {
  std::vector<bodies::LinkFrame> frames;
  Frames(frames);
  double e = 0.0;
  for (int l = 0; l < NumLinks(); ++l) {
    const Vec3 v = Eigen::Map<const Vec3>(&linkVelocities[size_t(l) * 6]);
    // The inertia is kept in the link's axes, so the world angular velocity is turned into them
    // first. This way the inertia needs no update as the link moves.
    const Vec3 w = frames[size_t(l)].R.transpose() * Eigen::Map<const Vec3>(&linkVelocities[size_t(l) * 6 + 3]);
    e += 0.5 * mass[size_t(l)] * v.squaredNorm() + 0.5 * w.dot(inertia[size_t(l)] * w);
  }
  return e;
}

double ArticulatedBody::GravityEnergy(const Real3& gravity) const {
  std::vector<bodies::LinkFrame> frames;
  Frames(frames);
  double e = 0.0;
  for (int l = 0; l < NumLinks(); ++l) {
    // The energy is zero for a centre of mass at the world origin. A mass of 2 at height 3 under
    // gravity (0, -10, 0) adds -2 * (-30) = 60. Links with gravity switched off add nothing.
    if (hasGravity[size_t(l)]) e -= mass[size_t(l)] * ToVec(gravity).dot(frames[size_t(l)].com);
  }
  return e;
}

// Must agree term by term with ArticulatedStateValues and ApplyArticulatedState: pose and
// velocities, six velocities per link, 9 + 3 numbers for the root, then the controller and the
// drives. With 7 DoFs, 8 links, a controller and no drive values that is 14 + 48 + 12 + 23 = 97.
size_t ArticulatedStateSize(const ArticulatedBody& body) {
  const size_t n = size_t(body.NumDofs());
  return 2 * n + 6 * size_t(body.NumLinks()) + 12 + (body.controller ? 3 * n + 2 : 0) + body.drives.NumStateValues();
}

std::vector<double> ArticulatedStateValues(const ArticulatedBody& body) {
  std::vector<double> v;
  v.reserve(ArticulatedStateSize(body));
  v.insert(v.end(), body.pose.begin(), body.pose.end());
  v.insert(v.end(), body.velocities.begin(), body.velocities.end());
  v.insert(v.end(), body.linkVelocities.begin(), body.linkVelocities.end());
  // The nine numbers go out in the matrix's own storage order and are copied back the same way, so
  // no transposition is involved.
  v.insert(v.end(), body.rootR.data(), body.rootR.data() + 9);
  v.insert(v.end(), body.rootP.data(), body.rootP.data() + 3);
  if (body.controller) {
    const ArticulatedController& c = *body.controller;
    v.insert(v.end(), c.target.begin(), c.target.end());
    v.insert(v.end(), c.previousTarget.begin(), c.previousTarget.end());
    v.insert(v.end(), c.targetVelocity.begin(), c.targetVelocity.end());
    v.push_back(c.velocityOverride ? 1.0 : 0.0);
    v.push_back(c.fromReset ? 1.0 : 0.0);
  }
  body.drives.AppendState(v);
  return v;
}

// `values` must hold ArticulatedStateSize(body) doubles. Everything is checked before the first
// write, so a state refused by these checks leaves the body untouched; with `apply` false the
// function stops after the checks.
bool ApplyArticulatedState(ArticulatedBody& body, const double* values, bool apply, Error& error) {
  const size_t count = ArticulatedStateSize(body);
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) {
      KELVO_SET_ERROR(error, "The state holds a number that is not finite.");
      return false;
    }
  }
  // The index just past the two controller flags, where the drive values begin. For 97 values
  // without drives it is 97, and the flags are values 95 and 96.
  const size_t flags = count - body.drives.NumStateValues();
  if (body.controller && ((values[flags - 2] != 0.0 && values[flags - 2] != 1.0) ||
                          (values[flags - 1] != 0.0 && values[flags - 1] != 1.0))) {
    KELVO_SET_ERROR(error, "The state holds an invalid controller flag.");
    return false;
  }
  const double* drives = values + flags;
  if (!body.drives.ApplyState(drives, false, error)) return false;
  if (!apply) return true;
  const size_t n = size_t(body.NumDofs());
  const double* p = values;
  auto take = [&p](std::vector<double>& out, size_t k) {
    std::copy(p, p + k, out.begin());  // in place: the arrays keep their addresses
    p += k;
  };
  take(body.pose, n);
  take(body.velocities, n);
  take(body.linkVelocities, 6 * size_t(body.NumLinks()));
  std::copy(p, p + 9, body.rootR.data());
  std::copy(p + 9, p + 12, body.rootP.data());
  p += 12;
  if (body.controller) {
    ArticulatedController& c = *body.controller;
    take(c.target, n);
    take(c.previousTarget, n);
    take(c.targetVelocity, n);
    c.velocityOverride = p[0] != 0.0;
    c.fromReset = p[1] != 0.0;
    p += 2;
  }
  // By now p has advanced to the same place as `drives`, the block that was checked above. The
  // link velocities came from the state, so they are not derived again.
  return body.drives.ApplyState(p, true, error);
}

// Eight bytes for the two 32-bit header fields, then eight per value: 97 values take 784 bytes. A
// dead body takes the header alone.
size_t ArticulatedBody::StateBytes() const { return 8 + (alive ? ArticulatedStateSize(*this) * 8 : 0); }

void ArticulatedBody::CaptureState(StateWriter& w) const {
  const std::vector<double> values = alive ? ArticulatedStateValues(*this) : std::vector<double>();
  w.Put(uint32_t(alive ? 1 : 0));
  w.Put(uint32_t(values.size()));
  for (double v : values) w.Put(v);
}

bool ArticulatedBody::ReadState(StateReader& r, bool apply, Error& error) {
  const uint32_t isAlive = r.Get<uint32_t>();
  const uint32_t count = r.Get<uint32_t>();
  // The header is compared before any value is read, because StateReader has no bounds of its own:
  // a differing count would send it past this body's part. After a mismatch the reader stands
  // right behind the header, so the caller cannot go on to the next body.
  if (isAlive != (alive ? 1u : 0u) || count != (alive ? uint32_t(ArticulatedStateSize(*this)) : 0u)) {
    KELVO_SET_ERROR(error, kOtherComposition);
    return false;
  }
  std::vector<double> values(count);
  for (double& v : values) v = r.Get<double>();
  // The values were consumed whether or not they are applied, so a checking pass and an applying
  // pass move the reader equally far. A dead body has none and succeeds at once.
  return !alive || ApplyArticulatedState(*this, values.data(), apply, error);
}

}  // namespace kelvo::physics
