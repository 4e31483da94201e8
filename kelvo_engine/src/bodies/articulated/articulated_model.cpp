/*
 * Keeps a tree of joints in parent-before-child order and computes its kinematics over flat
 * coordinate vectors. AddJoint builds the tree along with the index lists the other methods loop
 * over. Poses are turned into joint states by StatesFromPose or moved from a start by Advance;
 * Forward turns the states into world frames, and Jacobians reads states and frames of the same
 * point. ChainDelta then rewrites those Jacobians in place for a delta measured from the start.
 * The methods after construction are const and write only to the caller's buffers.
 */
#include "bodies/articulated/articulated_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <Eigen/Geometry>

namespace kelvo::bodies {

// Goes through the unit quaternion (v, w), where |v| is the sine and w the cosine of half the
// angle. Since q and -q are the same rotation, w is made non-negative, which bounds the angle by
// pi: a turn of 200° about z has v = 0.985 z and w = -0.174, is negated, and comes out as 160°
// about -z.
Vec3 LogRotation(const Mat3d& R) {
  Eigen::Quaterniond q(R);
  q.normalize();
  if (q.w() < 0.0) q.coeffs() = -q.coeffs();
  const Vec3 v = q.vec();
  const double s = v.norm();
  // Avoids dividing by zero at the identity. Here w is about 1, so angle / s tends to 2.
  if (s < 1e-12) return 2.0 * v;  // angle ~ 2 s
  const double angle = 2.0 * std::atan2(s, q.w());
  return v * (angle / s);
}

namespace {

Vec3 Load3(const double* p) { return Vec3(p[0], p[1], p[2]); }
void Store3(const Vec3& v, double* p) {
  p[0] = v.x();
  p[1] = v.y();
  p[2] = v.z();
}

}  // namespace

// Checks everything on a local joint before any member changes, so a refused joint leaves the
// model as it was.
bool ArticulatedModel::AddJoint(ArticulatedJointType type, int parent, const Mat3d& parentRot, const Vec3& parentPos,
                                const Mat3d& childRot, const Vec3& childPos, const Vec3& axis, const Vec3& comLocal,
                                Error& error) {
  const int index = int(_joints.size());
  // The order rule lets every pass run by rising index and find the parent's results ready, and it
  // rules out cycles.
  if (parent < -1 || parent >= index) {
    KELVO_SET_ERROR(error, "The parent link of a link must be -1 or a link listed before it.");
    return false;
  }
  ArticulatedJoint j;
  j.type = type;
  j.parent = parent;
  j.parentRot = parentRot;
  j.parentPos = parentPos;
  j.childRot = childRot;
  j.childPos = childPos;
  switch (type) {
    case ArticulatedJointType::FREE:
      j.transSize = 3;
      j.rotSize = 3;
      break;
    case ArticulatedJointType::PRISMATIC:
    case ArticulatedJointType::REVOLUTE: {
      const double n = axis.norm();
      if (!std::isfinite(n) || !(n > 0.0)) {
        KELVO_SET_ERROR(error, "The axis of a PRISMATIC or REVOLUTE joint must be non-zero and finite.");
        return false;
      }
      // With a unit axis the coordinate is directly metres or radians; a zero length was refused
      // above because of this division.
      j.axis = axis / n;
      (type == ArticulatedJointType::PRISMATIC ? j.transSize : j.rotSize) = 1;
      break;
    }
    case ArticulatedJointType::SPHERICAL:
      j.rotSize = 3;
      break;
    case ArticulatedJointType::HARD:
      break;
    default:
      KELVO_SET_ERROR(error, "A joint has an invalid type (CYCLE is reserved for cycle joints).");
      return false;
  }
  // Coordinates are packed in the order joints are added: a FREE joint followed by a REVOLUTE one
  // gives offsets 0 and 6, and 7 DoFs.
  j.offset = _numDofs;
  _numDofs += j.Size();
  _joints.push_back(j);
  _comLocal.push_back(comLocal);
  // (the new link comes after every link so far: each subtree's list stays ascending)
  _subtree.emplace_back(1, uint32_t(index));
  // The new link is entered in the subtree of each link up to the root, so Jacobians can visit the
  // links a joint moves without searching the tree.
  for (int a = parent; a >= 0; a = _joints[size_t(a)].parent) _subtree[size_t(a)].push_back(uint32_t(index));
  // (a joint's coordinates come after its parent's, and after every coordinate so far: both lists
  // stay ascending)
  _pathColumns.push_back(parent >= 0 ? _pathColumns[size_t(parent)] : std::vector<int>{});
  // The list began as a copy of the parent's, so a HARD joint, which adds no column, keeps exactly
  // its parent's columns.
  for (int c = j.offset; c < j.offset + j.Size(); ++c) {
    _pathColumns.back().push_back(c);
    _allColumns.push_back(c);
  }
  // One counter serves all models, and it is atomic so that models built on different threads
  // still get different numbers. The first number given is 1, leaving 0 for a model without
  // joints.
  static std::atomic<uint64_t> stamps{0};
  _stamp = ++stamps;
  return true;
}

// Rotation vectors do not add, so 3D rotations are composed as matrices and come back with an
// angle of at most pi. A single angle is summed plainly and keeps its full turns. Each value is
// read before it is overwritten, so `out` may be `pose` itself.
void ArticulatedModel::Add(const double* pose, const double* delta, double* out) const {
  for (const ArticulatedJoint& j : _joints) {
    const int o = j.offset;
    for (int k = 0; k < j.transSize; ++k) out[o + k] = pose[o + k] + delta[o + k];
    const int r = o + j.transSize;
    if (j.HasRotation3()) {
      Store3(LogRotation(ExpRotation(Load3(pose + r)) * ExpRotation(Load3(delta + r))), out + r);
    } else if (j.rotSize == 1) {
      out[r] = pose[r] + delta[r];
    }
  }
}

// Solves base R exp(d) = target R for d, which takes the short way round for 3D rotations. A
// single angle is not wrapped: from 350° to 10° gives -340°, not 20°.
void ArticulatedModel::Difference(const double* base, const double* target, double* delta) const {
  for (const ArticulatedJoint& j : _joints) {
    const int o = j.offset;
    for (int k = 0; k < j.transSize; ++k) delta[o + k] = target[o + k] - base[o + k];
    const int r = o + j.transSize;
    if (j.HasRotation3()) {
      Store3(LogRotation(ExpRotation(Load3(base + r)).transpose() * ExpRotation(Load3(target + r))), delta + r);
    } else if (j.rotSize == 1) {
      delta[r] = target[r] - base[r];
    }
  }
}

void ArticulatedModel::Distance(const double* a, const double* b, double* trans, double* rot) const {
  for (size_t i = 0; i < _joints.size(); ++i) {
    const ArticulatedJoint& j = _joints[i];
    double t2 = 0.0;
    for (int k = 0; k < j.transSize; ++k) t2 += (b[j.offset + k] - a[j.offset + k]) * (b[j.offset + k] - a[j.offset + k]);
    trans[i] = std::sqrt(t2);
    const int r = j.offset + j.transSize;
    if (j.HasRotation3()) {
      // The angle of the relative rotation, at most pi, whereas the single-angle case below can
      // exceed it.
      rot[i] = LogRotation(ExpRotation(Load3(a + r)).transpose() * ExpRotation(Load3(b + r))).norm();
    } else if (j.rotSize == 1) {
      rot[i] = std::fabs(b[r] - a[r]);
    } else {
      rot[i] = 0.0;
    }
  }
}

void ArticulatedModel::StatesFromPose(const double* pose, std::vector<JointState>& states) const {
  states.resize(_joints.size());
  for (size_t i = 0; i < _joints.size(); ++i) {
    const ArticulatedJoint& j = _joints[i];
    JointState& s = states[i];
    s = JointState{};
    const double* q = pose + j.offset;
    switch (j.type) {
      case ArticulatedJointType::FREE:
        s.t = Load3(q);
        s.R = ExpRotation(Load3(q + 3));
        break;
      case ArticulatedJointType::PRISMATIC:
        s.t = j.axis * q[0];
        break;
      case ArticulatedJointType::REVOLUTE:
        s.R = ExpRotation(j.axis * q[0]);
        break;
      case ArticulatedJointType::SPHERICAL:
        s.R = ExpRotation(Load3(q));
        break;
      default:
        break;
    }
    // The rotation matrix alone cannot tell an angle of 3 pi from pi, so the coordinate itself is
    // kept beside it.
    s.s = j.Size() == 1 ? q[0] : 0.0;
  }
}

void ArticulatedModel::PoseFromStates(const std::vector<JointState>& states, double* pose) const {
  for (size_t i = 0; i < _joints.size(); ++i) {
    const ArticulatedJoint& j = _joints[i];
    const JointState& s = states[i];
    double* q = pose + j.offset;
    if (j.type == ArticulatedJointType::FREE) {
      Store3(s.t, q);
      Store3(LogRotation(s.R), q + 3);
    } else if (j.type == ArticulatedJointType::SPHERICAL) {
      Store3(LogRotation(s.R), q);
    } else if (j.Size() == 1) {
      // Read from the stored coordinate, not from R or t, so a REVOLUTE joint gets back its angle
      // with all its turns.
      q[0] = s.s;
    }
  }
}

void ArticulatedModel::Advance(const std::vector<JointState>& start, const double* delta,
                               std::vector<JointState>& states, std::vector<Mat3d>* deltaRotations) const {
  states.resize(_joints.size());
  if (deltaRotations != nullptr) deltaRotations->resize(_joints.size());
  for (size_t i = 0; i < _joints.size(); ++i) {
    const ArticulatedJoint& j = _joints[i];
    const JointState& a = start[i];
    JointState& s = states[i];
    const double* d = delta + j.offset;
    // Copying the start first carries over the parts this joint does not move, and the whole state
    // of a HARD joint.
    s = a;
    switch (j.type) {
      case ArticulatedJointType::FREE: {
        s.t = a.t + Load3(d);
        const Mat3d E = ExpRotation(Load3(d + 3));
        s.R = a.R * E;
        if (deltaRotations != nullptr) (*deltaRotations)[i] = E;
        break;
      }
      case ArticulatedJointType::PRISMATIC:
        s.s = a.s + d[0];
        // Rebuilt from the total coordinate, as StatesFromPose does, so t and s cannot drift apart
        // over repeated steps.
        s.t = j.axis * s.s;
        break;
      case ArticulatedJointType::REVOLUTE:
        s.s = a.s + d[0];
        s.R = ExpRotation(j.axis * s.s);
        break;
      case ArticulatedJointType::SPHERICAL: {
        const Mat3d E = ExpRotation(Load3(d));
        s.R = a.R * E;
        if (deltaRotations != nullptr) (*deltaRotations)[i] = E;
        break;
      }
      default:
        break;
    }
  }
}

// One pass by rising index is enough, because a parent's frame is already written when its child
// reads it.
void ArticulatedModel::Forward(const Mat3d& rootR, const Vec3& rootP, const std::vector<JointState>& states,
                               std::vector<LinkFrame>& frames, std::vector<JointPlace>* places) const {
  frames.resize(_joints.size());
  if (places != nullptr) places->resize(_joints.size());
  for (size_t i = 0; i < _joints.size(); ++i) {
    const ArticulatedJoint& j = _joints[i];
    const Mat3d& Rp = j.parent < 0 ? rootR : frames[size_t(j.parent)].R;
    const Vec3& pp = j.parent < 0 ? rootP : frames[size_t(j.parent)].p;
    const Mat3d RA = Rp * j.parentRot;
    const Vec3 pA = pp + Rp * j.parentPos;
    const JointState& s = states[i];
    LinkFrame& f = frames[i];
    f.R = RA * s.R * j.childRot;
    f.p = pA + RA * (s.t + s.R * j.childPos);
    f.com = f.p + f.R * _comLocal[i];
    // The origin leaves out s.R * childPos: it is the point the joint's rotation turns about,
    // which that rotation does not move.
    if (places != nullptr) (*places)[i] = JointPlace{RA, pA + RA * s.t};
  }
}

// Gives the same place as Forward, but for one joint; it needs only the parent's frame and this
// joint's own translation.
JointPlace ArticulatedModel::PlaceOf(int i, const Mat3d& rootR, const Vec3& rootP, const std::vector<JointState>& states,
                                     const std::vector<LinkFrame>& frames) const {
  const ArticulatedJoint& j = _joints[size_t(i)];
  const Mat3d& Rp = j.parent < 0 ? rootR : frames[size_t(j.parent)].R;
  const Vec3& pp = j.parent < 0 ? rootP : frames[size_t(j.parent)].p;
  JointPlace place;
  place.RA = Rp * j.parentRot;
  place.origin = pp + Rp * j.parentPos + place.RA * states[size_t(i)].t;
  return place;
}

// Walks up from `link`, so a link counts as its own ancestor, and the root frame (-1) never
// matches.
bool ArticulatedModel::IsAncestor(int ancestor, int link) const {
  for (int l = link; l >= 0; l = _joints[size_t(l)].parent) {
    if (l == ancestor) return true;
  }
  return false;
}

void ArticulatedModel::Jacobians(const Mat3d& rootR, const Vec3& rootP, const std::vector<JointState>& states,
                                 const std::vector<LinkFrame>& frames, std::vector<MatX>& jacobians, bool reuse,
                                 const std::vector<uint8_t>* links, const std::vector<JointPlace>* places) const {
  const size_t n = _joints.size();
  jacobians.resize(n);
  for (MatX& J : jacobians) {
    // Only columns on a link's path are written below, so the others must already be zero. A
    // matrix of the wrong size is cleared even with `reuse`.
    if (!reuse || J.rows() != 6 || J.cols() != _numDofs) J.setZero(6, _numDofs);
  }
  for (size_t k = 0; k < n; ++k) {
    const ArticulatedJoint& j = _joints[k];
    if (j.Size() == 0) continue;
    const JointPlace place = places != nullptr ? (*places)[k] : PlaceOf(int(k), rootR, rootP, states, frames);
    const Mat3d& RA = place.RA;
    const Vec3& origin = place.origin;
    // World directions of the joint's DoFs.
    Eigen::Matrix<double, 3, 6> dirs;
    int count = 0;
    if (j.type == ArticulatedJointType::FREE) {
      // Translations are measured in the parent's joint frame, hence RA alone. Rotation deltas are
      // right increments in the already rotated frame, hence RA * R.
      dirs.leftCols<3>() = RA;
      dirs.rightCols<3>() = RA * states[k].R;
      count = 6;
    } else if (j.type == ArticulatedJointType::SPHERICAL) {
      dirs.leftCols<3>() = RA * states[k].R;
      count = 3;
    } else {
      // A joint's rotation leaves its own axis in place, so the state's R is not needed.
      dirs.col(0) = RA * j.axis;
      count = 1;
    }
    // (the links joint k moves: its own and its descendants)
    for (const uint32_t l : _subtree[k]) {
      if (links != nullptr && (*links)[l] == 0) continue;
      MatX& J = jacobians[l];
      for (int c = 0; c < count; ++c) {
        const Vec3 e = dirs.col(c);
        const int col = j.offset + c;
        if (c < j.transSize) {
          J.block<3, 1>(0, col) = e;
        } else {
          // A unit turn rate about e moves the centre of mass at e x r, with r its arm from the
          // joint origin: e = z and r = 2 m along x give 2 m/s along y.
          J.block<3, 1>(0, col) = e.cross(frames[l].com - origin);
          J.block<3, 1>(3, col) = e;
        }
      }
    }
  }
}

// Uses exp(d + x) ≈ exp(d) exp(Jr(d) x) for small x, so the rotation columns are multiplied by Jr
// on the right. Translations and single angles add plainly and need no change. Run it once per
// Jacobians call: a second run would apply Jr twice.
void ArticulatedModel::ChainDelta(const double* delta, std::vector<MatX>& jacobians, const std::vector<uint8_t>* links,
                                  const std::vector<Mat3d>* rightJacobians) const {
  const size_t n = std::min(_joints.size(), jacobians.size());
  for (size_t k = 0; k < n; ++k) {
    const ArticulatedJoint& j = _joints[k];
    if (!j.HasRotation3()) continue;
    const int r = j.offset + j.transSize;
    const Mat3d Jr = rightJacobians != nullptr ? (*rightJacobians)[k] : RightJacobian(Load3(delta + r));
    for (const uint32_t l : _subtree[k]) {  // (the links whose columns of joint k are not zero)
      // The subtree list is ascending, so every later link is also beyond the Jacobians given.
      if (l >= n) break;
      if (links != nullptr && (*links)[l] == 0) continue;
      MatX& J = jacobians[l];
      const Eigen::Matrix<double, 6, 3> cols = J.block<6, 3>(0, r);
      J.block<6, 3>(0, r) = cols * Jr;
    }
  }
}

}  // namespace kelvo::bodies
