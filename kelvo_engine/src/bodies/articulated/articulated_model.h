// The kinematics of an articulated actor: a tree of rigid links, each attached to its parent (or
// to the actor's root frame) by one joint. The joint coordinates of all joints form one flat
// vector (translational DoFs of a joint first, then its rotational ones):
//   FREE       3 translations (parent joint frame) + 3 rotation-vector values
//   PRISMATIC  1 translation along the axis
//   REVOLUTE   1 angle about the axis
//   SPHERICAL  3 rotation-vector values
//   HARD       none (a weld)
// A pose delta has the same layout; a 3D rotation's delta is a right increment in the joint's
// rotated frame, R' = R exp(d), so pose (+) delta and the difference of two poses are exact
// inverses. Joint velocities are such deltas per second (the child's angular velocity in its
// joint frame for 3D rotations).
//
// The world pose of link i is
//   world_from_link(i) = world_from_link(parent) * parent_link_from_joint(i) * J_i(q) * joint_from_link(i)
// with the actor's world_from_root in place of the parent of a root link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "energies/rigid_coordinates.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/utils/error.h"

namespace kelvo::bodies {

using MatX = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// exp and log of rotations (rotation vectors of angle at most pi).
Vec3 LogRotation(const Mat3d& R);

struct ArticulatedJoint {
  ArticulatedJointType type = ArticulatedJointType::HARD;
  int parent = -1;                              // parent link, -1 for the root frame
  Mat3d parentRot = Mat3d::Identity();          // parent_link_from_joint
  Vec3 parentPos = Vec3::Zero();
  Mat3d childRot = Mat3d::Identity();           // joint_from_child_link
  Vec3 childPos = Vec3::Zero();
  Vec3 axis = Vec3::UnitX();                    // unit; PRISMATIC and REVOLUTE
  int offset = 0;
  int transSize = 0;
  int rotSize = 0;
  int Size() const { return transSize + rotSize; }
  bool HasRotation3() const { return rotSize == 3; }
};

// The configuration of one joint: its translation and rotation.
struct JointState {
  Vec3 t = Vec3::Zero();
  Mat3d R = Mat3d::Identity();
  double s = 0.0;  // the coordinate of a single-DoF joint (keeps a revolute joint's turns)
};

// The frame a joint sits in, in world axes (its parent's rotation times parent_link_from_joint's), and
// the joint's origin in the world (where its translation puts it).
struct JointPlace {
  Mat3d RA = Mat3d::Identity();
  Vec3 origin = Vec3::Zero();
};

// A link's world frame and its centre of mass.
struct LinkFrame {
  Mat3d R = Mat3d::Identity();
  Vec3 p = Vec3::Zero();
  Vec3 com = Vec3::Zero();
};

class ArticulatedModel {
 public:
  // Adds joint i (the joint of link i); links come after their parent. Returns false with `error`
  // set when the joint is not valid.
  bool AddJoint(ArticulatedJointType type, int parent, const Mat3d& parentRot, const Vec3& parentPos,
                const Mat3d& childRot, const Vec3& childPos, const Vec3& axis, const Vec3& comLocal, Error& error);

  int NumDofs() const { return _numDofs; }
  int NumLinks() const { return int(_joints.size()); }
  // Differs between models of different joints (each AddJoint takes a new number; a copy keeps it):
  // what is kept from a model's kinematics names the model by it.
  uint64_t Stamp() const { return _stamp; }
  const ArticulatedJoint& Joint(int i) const { return _joints[size_t(i)]; }
  const std::vector<ArticulatedJoint>& Joints() const { return _joints; }
  // Link i's centre of mass in its frame.
  const Vec3& ComLocal(int i) const { return _comLocal[size_t(i)]; }
  // The coordinates that move link i (its joint's and its ancestors'), ascending: its Jacobians are
  // zero in the others.
  const std::vector<int>& PathColumns(int i) const { return _pathColumns[size_t(i)]; }
  // Every coordinate, ascending (0 to NumDofs() - 1).
  const std::vector<int>& AllColumns() const { return _allColumns; }

  // Pose arithmetic over flat vectors of NumDofs() values.
  void Add(const double* pose, const double* delta, double* out) const;
  void Difference(const double* base, const double* target, double* delta) const;
  // Per joint: translation distance [m] and rotation angle [rad].
  void Distance(const double* a, const double* b, double* trans, double* rot) const;

  void StatesFromPose(const double* pose, std::vector<JointState>& states) const;
  void PoseFromStates(const std::vector<JointState>& states, double* pose) const;
  // states = start (+) delta. With `deltaRotations`, also per joint with a 3D rotation the rotation of its
  // delta, exp(delta_r) (other joints' entries are left as they were).
  void Advance(const std::vector<JointState>& start, const double* delta, std::vector<JointState>& states,
               std::vector<Mat3d>* deltaRotations = nullptr) const;

  // With `places`, also each joint's place (what the twists and Jacobians at these states read).
  void Forward(const Mat3d& rootR, const Vec3& rootP, const std::vector<JointState>& states,
               std::vector<LinkFrame>& frames, std::vector<JointPlace>* places = nullptr) const;
  // Per link, the 6 x NumDofs world Jacobian of its centre of mass velocity (rows 0-2) and of its
  // angular velocity (rows 3-5) with respect to a joint delta taken at `states`. With `reuse`,
  // matrices of the right size are taken to hold zeros outside the columns of their links'
  // ancestors (they come from an earlier call on this model, changed since by ChainDelta alone) and
  // are not cleared. With `links` (one flag per link), only the Jacobians of the links flagged are
  // written (the others are sized but keep what they held). With `places`, the joints' places Forward
  // gave at these states.
  void Jacobians(const Mat3d& rootR, const Vec3& rootP, const std::vector<JointState>& states,
                 const std::vector<LinkFrame>& frames, std::vector<MatX>& jacobians, bool reuse = false,
                 const std::vector<uint8_t>* links = nullptr, const std::vector<JointPlace>* places = nullptr) const;
  // Joint i's place at `states` (frames `frames` of its ancestors).
  JointPlace PlaceOf(int i, const Mat3d& rootR, const Vec3& rootP, const std::vector<JointState>& states,
                     const std::vector<LinkFrame>& frames) const;
  // Turns Jacobians taken at start (+) delta with respect to a delta there into Jacobians with
  // respect to `delta` itself (3D rotations: the right Jacobian of exp); with `links`, those of the
  // links flagged alone. With `rightJacobians` (per joint), the right Jacobians of the joints' rotation
  // deltas, Jr(delta_r), already made (else they are made here).
  void ChainDelta(const double* delta, std::vector<MatX>& jacobians, const std::vector<uint8_t>* links = nullptr,
                  const std::vector<Mat3d>* rightJacobians = nullptr) const;

  // Whether link `ancestor` is link `link` or one of its ancestors.
  bool IsAncestor(int ancestor, int link) const;

 private:
  std::vector<ArticulatedJoint> _joints;
  // Per link i: i and its descendants, ascending (the links joint i moves).
  std::vector<std::vector<uint32_t>> _subtree;
  std::vector<Vec3> _comLocal;
  std::vector<std::vector<int>> _pathColumns;
  std::vector<int> _allColumns;
  int _numDofs = 0;
  uint64_t _stamp = 0;
};

}  // namespace kelvo::bodies
