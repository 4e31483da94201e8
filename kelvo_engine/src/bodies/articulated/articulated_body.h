// An articulated body of the world: rigid links joined by joints (bodies/articulated/articulated_model.h),
// whose joint coordinates are DoFs of the step's solve. Its terms of the incremental potential
// (bodies/articulated/articulated_energy.h): the links' inertia seen through forward kinematics, gravity,
// joint armature, viscous and Coulomb joint friction, joint limits, cycle joints (stiff springs
// between two link points) and the pose controller's springs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bodies/articulated/articulated_controller.h"
#include "bodies/articulated/articulated_drives.h"
#include "bodies/boundary_conditions.h"
#include "bodies/articulated/articulated_model.h"
#include "world/body.h"
#include "solver/step_history.h"
#include "kelvo_core/records/contact_params.h"
#include "collision/boundary_samples.h"
#include "collision/shape.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/articulated_records.h"
#include "kelvo_core/utils/error.h"

namespace kelvo::energies {
class ArticulatedKinematicsCache;
}  // namespace kelvo::energies

namespace kelvo::physics {

struct ArticulatedLinkDesc {
  double mass = 1.0;                 // [kg], > 0 (>= 0 welded to the world)
  Real3 comLocal{{0.0, 0.0, 0.0}};   // link frame
  Real6 inertia{{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}};  // [xx, xy, xz, yy, yz, zz] about the centre of mass, link axes
  bool hasGravity = true;
  // Contact: the link's shape (null for none) as its contact samples, where the shape's frame is
  // in the link frame, the contact parameters and the contact layer.
  std::shared_ptr<const Shape> shape;
  // What other bodies' samples meet (null: the shape itself), and whether they meet the link at all.
  std::shared_ptr<const Shape> collider;
  bool isCollider = true;
  // A point cloud, and whether its samples take the colliders' extra threshold padding, as a rigid
  // body's (world/world.h RigidBodyDesc).
  bool pointCloud = false;
  bool padThreshold = false;
  // How the shape's boundary is sampled for contact, as a rigid body's.
  BoundarySampling sampling;
  TransformRT linkFromShape;
  ContactParams contact;
  uint32_t layer = 0;
};

struct ArticulatedJointDesc {
  ArticulatedJointType type = ArticulatedJointType::INVALID;
  int parent = -1;
  TransformRT parentLinkFromJoint;
  TransformRT jointFromChildLink;
  Real3 axis{{1.0, 0.0, 0.0}};
  ArticulatedJointFrictionParams friction;
  double armature = 0.0;             // joint inertia [kg] or [kg m^2]
  // Limits: a 1D joint's scalar limit times its axis, a spherical joint's per rotation component;
  // free joints take none.
  std::optional<Real3> minLimit, maxLimit;
  double limitStiffness = 100.0;
  double limitDamping = 0.0;
};

// A loop closure: the point `pivot` of link `child` (its frame) held at the same point of link
// `parent` by a stiff spring [N/m]. The parent's point is where the child's is at creation.
struct ArticulatedCycleDesc {
  int parent = -1;
  int child = -1;
  Real3 pivot{{0.0, 0.0, 0.0}};
  double stiffness = 50000.0;
};

// A skin as given: a triangle mesh whose nodes (xyz each, in the root frame at the creation pose)
// follow the links, each by `influences` pairs of a link index and a weight; its contact samples
// are taken as a rigid body's are (the element type's quadrature points on the triangles the
// subsampling keeps).
struct ArticulatedSkinDesc {
  std::vector<double> positions;
  std::vector<int> triangles;
  int influences = 0;
  std::vector<int> links;       // influences per node
  std::vector<double> weights;  // influences per node
  ContactParams contact;
  uint32_t layer = 0;
  BoundarySampling sampling;
};

// Points that follow the links by linear blend skinning,
//   x(q) = sum_k w_k (com_k(q) + R_k(q) r_k),
// with r_k the point's offset from link k's centre of mass in the link's axes at creation and the
// weights of a point summing to 1. A point of a skin triangle blends its corners' influences by its
// barycentric coordinates (one influence per link, its offset the weighted mean of theirs), which
// is the same blend of the same link frames.
struct BlendedPoints {
  std::vector<int> first{0};  // per point, its first influence; one more entry closes the last point
  std::vector<int> link;      // per influence
  std::vector<double> weight;
  std::vector<bodies::Vec3> offset;

  size_t Size() const { return first.size() - 1; }
  // World position of a point with the links at `frames`.
  bodies::Vec3 Position(size_t point, const std::vector<bodies::LinkFrame>& frames) const {
    bodies::Vec3 x = bodies::Vec3::Zero();
    for (int k = first[point]; k < first[point + 1]; ++k) {
      const bodies::LinkFrame& f = frames[size_t(link[size_t(k)])];
      x += weight[size_t(k)] * (f.com + f.R * offset[size_t(k)]);
    }
    return x;
  }
  // The link of a point's largest weight (the link its contacts are reported on).
  int MainLink(size_t point) const;
};

// A bound skin: its nodes (what the queries read) and its contact samples follow the links. The
// samples meet other bodies' colliders, each standing for its share of the surface; nothing meets
// the skin itself.
struct ArticulatedSkin {
  BlendedPoints nodes;
  BlendedPoints samples;
  std::vector<double> area;  // per sample [m^2]
  // Per sample, the outward normal of its triangle and, for a sample at a corner, those of the other
  // faces that meet there at an angle, in the axes of the link the sample follows most (as bound):
  // a rigid body's corner rule (collision/boundary_samples.h), the faces turning with that link.
  std::vector<bodies::Vec3> normal;
  std::vector<uint32_t> neighbourBegin{0};
  std::vector<Real3> neighbourNormals;
  Span<const Real3> NeighbourNormals(size_t k) const {
    return Span<const Real3>(neighbourNormals.data() + neighbourBegin[k], neighbourBegin[k + 1] - neighbourBegin[k]);
  }
  ContactParams contact;
  uint32_t layer = 0;
};

struct ArticulatedBodyDesc {
  TransformRT worldFromRoot;
  std::optional<ArticulatedSkinDesc> skin;
  std::vector<ArticulatedLinkDesc> links;
  std::vector<ArticulatedJointDesc> joints;  // one per link
  std::vector<ArticulatedCycleDesc> cycles;
  std::vector<double> pose;        // per DoF; empty means all zero
  std::vector<double> velocities;  // per DoF; empty means at rest
};

class ArticulatedDofs;

struct ArticulatedBody final : Articulation {
  bool alive = true;
  uint32_t slot = 0;  // its index among the world's articulated bodies
  bodies::ArticulatedModel model;
  bodies::Mat3d rootR = bodies::Mat3d::Identity();
  bodies::Vec3 rootP = bodies::Vec3::Zero();

  // Dynamic state (captured).
  std::vector<double> pose;        // per DoF
  std::vector<double> velocities;  // per DoF (joint deltas per second)
  std::vector<double> linkVelocities;  // 6 per link: centre-of-mass velocity, angular velocity (world)
  solver::StepHistory history;         // of the multistep integration methods

  // Configuration.
  std::vector<double> mass;
  std::vector<bodies::Mat3d> inertia;  // link axes, about the centre of mass
  // Per link, the inverse of `inertia` (zero where it cannot be inverted) and the inertia it was
  // made from: the step factors a link's inertia again only when it changed.
  std::vector<bodies::Mat3d> inverseInertia, inverseInertiaOf;
  // The storage of the stage's forward kinematics and link Jacobians (energies/articulated_energy.h),
  // handed from one stage to the next so that a step does not allocate and clear them again.
  std::shared_ptr<energies::ArticulatedKinematicsCache> keptKinematics;
  std::vector<uint8_t> hasGravity;
  std::vector<std::shared_ptr<const Shape>> shapes;  // per link; null without contact
  // Per link, what other bodies' samples meet: its shape, a stand-in, or null (none, or no shape).
  std::vector<std::shared_ptr<const Shape>> colliders;
  // Per link, the contact samples of its shape (null without a shape, or for a plane).
  std::vector<std::shared_ptr<const BoundarySamples>> samples;
  // Per link, the box (shape frame) holding its samples: its centre and half extents (infinite or
  // not finite without samples).
  std::vector<bodies::Vec3> sampleBoxCenter, sampleBoxHalf;
  // Per link, whether it is a point cloud and whether its samples take the extra threshold padding.
  std::vector<uint8_t> pointCloud, padThreshold;
  std::vector<bodies::Mat3d> shapeR;                  // link from shape
  std::vector<bodies::Vec3> shapeP;
  std::vector<ContactParams> contact;
  std::vector<uint32_t> layer;
  // Per ordered pair of links (colliding * NumLinks() + collider): whether they collide. At creation
  // every pair of links with shapes does, except a link with itself and links kinematically adjacent:
  // links welded together by hard joints form one group, and two groups are adjacent when the path
  // between them passes only through groups without shapes (so links joined through shapeless
  // "dummy" links are too).
  std::vector<uint8_t> linkContact;
  std::shared_ptr<const ArticulatedSkin> skin;  // null without
  std::vector<ArticulatedJointFrictionParams> friction;  // per joint
  std::vector<double> armature;                          // per joint
  std::vector<double> minLimit, maxLimit;                // per DoF (+-infinity without limit)
  std::vector<double> limitStiffness, limitDamping;      // per joint
  std::vector<ArticulatedCycleDesc> cycles;
  std::vector<bodies::Vec3> cycleParentPoints;           // per cycle, in the parent link's frame
  std::optional<ArticulatedController> controller;
  ArticulatedDrives drives;  // transmissions, actuators, mixed control, Newton-Euler inertia
  // DoFs (bodies/articulated/articulated_dofs.h): boundary-condition entries and, per DoF, whether one
  // holds it and at what value; external generalized forces per DoF (empty: none).
  BoundaryConditionEntries bc;
  std::vector<uint8_t> held;
  std::vector<double> heldValue;
  std::vector<double> externalForces;

  int NumDofs() const override { return model.NumDofs(); }
  int NumLinks() const override { return model.NumLinks(); }
  const bodies::ArticulatedModel& Model() const override { return model; }
  const bodies::Mat3d& RootRotation() const override { return rootR; }
  const bodies::Vec3& RootPosition() const override { return rootP; }
  void SetRootFrame(const bodies::Mat3d& rotation, const bodies::Vec3& position) override {
    rootR = rotation;
    rootP = position;
  }
  std::vector<double>* Values(ArticulatedValues part) override;
  const std::vector<double>* Values(ArticulatedValues part) const override {
    return const_cast<ArticulatedBody*>(this)->Values(part);
  }
  ArticulatedController* Controller() override { return controller ? &*controller : nullptr; }
  const ArticulatedController* Controller() const override { return controller ? &*controller : nullptr; }
  ArticulatedController& SetController(ArticulatedController c) override { return controller.emplace(std::move(c)); }
  void RemoveController() override { controller.reset(); }
  // (bodies/articulated/articulated_dofs.cpp; bound to this body at each call)
  DofAccess& Dofs() override;
  std::vector<ArticulatedJointFrictionParams>& JointFriction() override { return friction; }
  const std::vector<ArticulatedJointFrictionParams>& JointFriction() const override { return friction; }
  std::vector<double>& Armature() override { return armature; }
  const std::vector<double>& Armature() const override { return armature; }
  std::vector<double>& LimitStiffness() override { return limitStiffness; }
  std::vector<double>& LimitDamping() override { return limitDamping; }
  const std::vector<double>& MinLimits() const override { return minLimit; }
  const std::vector<double>& MaxLimits() const override { return maxLimit; }
  const std::vector<ArticulatedCycleDesc>& Cycles() const override { return cycles; }
  const std::vector<bodies::Vec3>& CycleParentPoints() const override { return cycleParentPoints; }
  const ArticulatedSkin* Skin() const override { return skin.get(); }
  ArticulatedDrives& Drives() override { return drives; }
  const ArticulatedDrives& Drives() const override { return drives; }
  bool HasBoundaryConditions() const override { return !held.empty(); }
  void DropJointFriction() override;
  std::unique_ptr<ArticulatedPoseTerms> PoseTerms() const override;
  void Dynamics(const double* q, const double* dq, const solver::Vec3& gravity, bodies::JointSpaceDynamics& out,
                bool withJacobians) const override;
  // The links' frames at the current pose.
  void Frames(std::vector<bodies::LinkFrame>& frames) const override;
  // The joint states and link frames at a pose (with the root frame and the model they were made at),
  // made as a stage commits the pose: the contact report's frames and the next stage's start take
  // them while the pose, the root frame and the model stay the same bits, instead of making them again.
  struct PoseKinematics {
    std::vector<double> pose;
    bodies::Mat3d rootR;
    bodies::Vec3 rootP;
    uint64_t modelStamp = 0;
    std::vector<bodies::JointState> states;
    std::vector<bodies::LinkFrame> frames;
  };
  // Makes the kept kinematics at the current pose.
  void KeepPoseKinematics();
  // The kept kinematics when they are those of the current pose, root frame and model; else null.
  const PoseKinematics* KeptPoseKinematics() const;
  // (world/body.h Articulation: links)
  JointCoordinates JointLayout(int joint) const override;
  const Shape* LinkShape(int link, Eigen::Matrix3d& linkFromShapeR, Eigen::Vector3d& linkFromShapeP) const override;
  void SetLinkContact(int colliding, int collider, bool enable) override {
    linkContact[size_t(colliding) * size_t(NumLinks()) + size_t(collider)] = enable;
  }
  void RemoveLinkContacts() override;
  const ContactParams& LinkContact(int link) const override { return contact[size_t(link)]; }
  void SetLinkContactParams(int link, const ContactParams& params) override { contact[size_t(link)] = params; }
  double LinkMass(int link) const override { return mass[size_t(link)]; }
  const Eigen::Matrix3d& LinkInertia(int link) const override { return inertia[size_t(link)]; }
  const Eigen::Vector3d& LinkComLocal(int link) const override { return model.ComLocal(link); }
  void ScaleLinkMass(int link, double scale) override {
    mass[size_t(link)] *= scale;
    inertia[size_t(link)] *= scale;
  }
  const double* LinkVelocity(int link) const override { return &linkVelocities[size_t(link) * 6]; }
  void LinkJacobian(int link, double* out) const override;
  // Sets the link velocities from the joint velocities at the current pose.
  void UpdateLinkVelocities() override;
  // The links' velocities (6 per link, world) that joint velocities `jointVelocities` give at the pose of
  // joint states `states` (link frames `frames`).
  void LinkVelocitiesAt(const std::vector<bodies::JointState>& states, const std::vector<bodies::LinkFrame>& frames,
                        const std::vector<double>& jointVelocities, std::vector<double>& out) const;
  // Kinetic energy [J] from the link velocities, and the potential energy of gravity [J].
  double KineticEnergy() const;
  double GravityEnergy(const Real3& gravity) const;

  // Its slot in a captured state: alive u32, value count u32 (0 when destroyed), then the values of
  // ArticulatedStateValues as f64.
  size_t StateBytes() const override;
  void CaptureState(StateWriter& w) const override;
  bool ReadState(StateReader& r, bool apply, Error& error) override;

 private:
  std::shared_ptr<ArticulatedDofs> _dofAccess;
  PoseKinematics _poseKinematics;
};

// The body's dynamic state as numbers (captured states): pose, joint and link velocities, the root
// frame, and the controller's targets and flags; the count depends only on the configuration.
std::vector<double> ArticulatedStateValues(const ArticulatedBody& body);
size_t ArticulatedStateSize(const ArticulatedBody& body);
// Checks values of that layout (finite numbers, flags 0 or 1) and, with `apply`, writes them.
bool ApplyArticulatedState(ArticulatedBody& body, const double* values, bool apply, Error& error);

// Whether a link whose joint has `type` and whose parent is `parent` (-1: the world) is welded to
// the world: HARD joints all the way up. `welded` holds the answer for the links before it.
inline bool WeldedToWorld(ArticulatedJointType type, int parent, const std::vector<uint8_t>& welded) {
  return type == ArticulatedJointType::HARD &&
         (parent < 0 || (size_t(parent) < welded.size() && welded[size_t(parent)] != 0));
}

// Builds the body from its description; on failure `error` is set and `out` is unspecified. Every
// link needs a positive mass, except a link welded to the world, whose mass may be zero.
bool MakeArticulatedBody(const ArticulatedBodyDesc& desc, ArticulatedBody& out, Error& error);

}  // namespace kelvo::physics
