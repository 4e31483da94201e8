// Constraints as terms of the incremental potential. A constraint joins one or two ends (a rigid
// body, a soft body's node, the fixed world, or a frame end: an articulated joint or a rod element
// seen as a pose, with the map from its coordinates) through a residual r of up to 3 components that
// its kind computes from the ends' poses, together with the residual's Jacobians in world form
// (columns: world translation, then world rotation of the end's body). Every kind shares one energy:
//
//   E = ψ(|r|) + ½ (c/h) |r - r_start|²
//
// where ψ(ρ) = ½ k ρ² without saturation and k s² log cosh(ρ/s) with saturation s > 0 (the elastic
// force k s tanh(ρ/s) never exceeds k s), and r_start is the residual at the start of the stage taken
// with the target where it was then (so the damper acts on the motion relative to a moving target).
// Gradients are exact; Hessians are Gauss-Newton (Jᵀ H_r J with a positive semi-definite H_r).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "energies/energy.h"

namespace kelvo::energies {

using Mat36 = bodies::Mat36;
using solver::Mat3d;
using solver::Vec3;

// One end of a constraint: a pose of the stage (the world, a rigid body, a soft node) or a frame
// its body makes from some of its coordinates (an articulated joint, a rod element: FrameEnd).
struct ConstraintEnd {
  enum class Kind : uint8_t { kWorld, kRigid, kSoftNode, kJoint, kRodElement };
  Kind kind = Kind::kWorld;
  uint32_t body = 0;  // rigid, soft, articulated or rod body id
  int32_t node = 0;   // soft node, articulated joint or rod element index
  int32_t dof = -1;   // kJoint: the joint's coordinate the end is (-1: the joint's 3D rotation)
};

// The values a constraint's force gives per end: world force and torque on a pose end, the
// generalized forces on a frame end's coordinates.
constexpr int kEndForceValues = 7;

// A frame end at coordinates u of the solve: the frame as a pose that does not move by itself
// (offset -1; R its axes, x its origin or, for a scalar coordinate, the coordinate as x[0]) and the
// frame's world-form columns (translation, rotation) by each of its coordinates.
class FrameEnd {
 public:
  using Map = Eigen::Matrix<double, 6, Eigen::Dynamic>;
  virtual ~FrameEnd() = default;
  // `u` null: at the start of the stage (every coordinate zero).
  virtual void Evaluate(const double* u, bodies::RigidPose& pose, Map& map) const = 0;
  // The frame's coordinates, in the order of the map's columns (-1: not a coordinate of the solve,
  // like a held node's).
  std::vector<int> dofs;
  bool Movable() const {
    for (int d : dofs) {
      if (d >= 0) return true;
    }
    return false;
  }
};

struct ConstraintGains {
  double stiffness = 0.0;   // [N/m] or [N m/rad]
  double damping = 0.0;     // [N s/m] or [N m s/rad]
  double saturation = -1.0; // [m] or [rad]; not positive: off
};

// The kinematics of one constraint kind. `blend` places the target between where it was at the
// start of the step (0) and where it is now (1).
class ConstraintModel {
 public:
  virtual ~ConstraintModel() = default;

  // The residual at poses `a` and `b` (b is unused by one-ended kinds: it is then the world) and,
  // when `jac` is not null, its Jacobians with respect to each end (3x6, world translation and
  // world rotation; a soft node's rotation columns are zero).
  virtual Vec3 Residual(const bodies::RigidPose& a, const bodies::RigidPose& b, double blend, Mat36* jac) const = 0;
  // How many components of the residual are meaningful (its deviation).
  virtual int NumEquations() const { return 3; }
  // The residual's curvature weighted by g (constraint_derivatives.cpp): s[k][l] = ∂(Jₖᵀ g)/∂P_l with
  // g held, for the residual's Jacobians Jₖ by the ends' poses perturbed as in pose_derivatives.h
  // (world translation, body-axis rotation); false for a kind without one.
  virtual bool Curvature(const bodies::RigidPose&, const bodies::RigidPose&, const Vec3&, solver::Mat6 (&)[2][2]) const {
    return false;
  }

  // Targets: the current and the previous one (the start of the step). Kinds without a target
  // keep these as no-ops.
  virtual void UpdateOldTarget() {}
  // The targets as numbers (captured state): how many, and copies out and in.
  virtual int NumTargetValues() const { return 0; }
  virtual void SaveTargets(double*) const {}
  virtual void LoadTargets(const double*) {}

  ConstraintEnd ends[2];
  int numEnds = 1;
  ConstraintGains gains;
};

// a - b between two body points: anchors in body axes relative to the centre of mass (world
// coordinates on a world end). A target point on the world end moves with SetTarget.
class PointPairModel final : public ConstraintModel {
 public:
  Vec3 Residual(const bodies::RigidPose& a, const bodies::RigidPose& b, double blend, Mat36* jac) const override;
  bool Curvature(const bodies::RigidPose& a, const bodies::RigidPose& b, const Vec3& g,
                 solver::Mat6 (&s)[2][2]) const override;
  void UpdateOldTarget() override { oldTargetB = rb; }
  int NumTargetValues() const override { return 6; }
  void SaveTargets(double* out) const override {
    Eigen::Map<Vec3>{out} = rb;
    Eigen::Map<Vec3>{out + 3} = oldTargetB;
  }
  void LoadTargets(const double* in) override {
    rb = Eigen::Map<const Vec3>(in);
    oldTargetB = Eigen::Map<const Vec3>(in + 3);
  }

  Vec3 ra = Vec3::Zero();
  Vec3 rb = Vec3::Zero();
  Vec3 oldTargetB = Vec3::Zero();  // rb at the start of the step, for a world end b
};

// Translation of b relative to a along an axis fixed in a: the components across the axis vanish
// and the one along it stays in [min, max] (measured from the rest position, where r = 0).
class PrismaticModel final : public ConstraintModel {
 public:
  Vec3 Residual(const bodies::RigidPose& a, const bodies::RigidPose& b, double blend, Mat36* jac) const override;
  bool Curvature(const bodies::RigidPose& a, const bodies::RigidPose& b, const Vec3& g,
                 solver::Mat6 (&s)[2][2]) const override;

  Vec3 ra = Vec3::Zero();    // anchor on a (body axes from its centre of mass)
  Vec3 rb = Vec3::Zero();    // anchor on b
  Vec3 axis = Vec3::UnitX(); // unit, a's body axes
  std::optional<double> min, max;
};

// The relative rotation of two frames, Fa = Ra Qa and Fb = Rb Qb: r = log(Tᵀ Faᵀ Fb) with target T
// (the identity when the frames should coincide). With limits, each component of log(Faᵀ Fb)
// only pays for what lies outside [min_i, max_i].
class RotationPairModel final : public ConstraintModel {
 public:
  Vec3 Residual(const bodies::RigidPose& a, const bodies::RigidPose& b, double blend, Mat36* jac) const override;
  bool Curvature(const bodies::RigidPose& a, const bodies::RigidPose& b, const Vec3& g,
                 solver::Mat6 (&s)[2][2]) const override;
  void UpdateOldTarget() override { oldTarget = target; }
  int NumTargetValues() const override { return 18; }
  void SaveTargets(double* out) const override {
    Eigen::Map<Mat3d>{out} = target;
    Eigen::Map<Mat3d>{out + 9} = oldTarget;
  }
  void LoadTargets(const double* in) override {
    target = Eigen::Map<const Mat3d>(in);
    oldTarget = Eigen::Map<const Mat3d>(in + 9);
  }

  Mat3d qa = Mat3d::Identity();
  Mat3d qb = Mat3d::Identity();
  Mat3d target = Mat3d::Identity();
  Mat3d oldTarget = Mat3d::Identity();
  bool limited = false;
  Vec3 min = Vec3::Zero(), max = Vec3::Zero();
};

// A scalar coordinate (x[0] of end a, as a frame end gives it) held at a target, or within
// [min, max] when `limited`: the single-DoF kinds of articulated joints.
class CoordinateModel final : public ConstraintModel {
 public:
  Vec3 Residual(const bodies::RigidPose& a, const bodies::RigidPose& b, double blend, Mat36* jac) const override;
  int NumEquations() const override { return 1; }
  void UpdateOldTarget() override { oldTarget = target; }
  int NumTargetValues() const override { return 2; }
  void SaveTargets(double* out) const override {
    out[0] = target;
    out[1] = oldTarget;
  }
  void LoadTargets(const double* in) override {
    target = in[0];
    oldTarget = in[1];
  }

  double target = 0.0, oldTarget = 0.0;
  bool limited = false;
  double min = 0.0, max = 0.0;
};

// A constraint of the stage: its model and the poses of its ends, or their frames (owned by the
// energy) where an end is a frame end.
struct ConstraintTerm {
  const ConstraintModel* model = nullptr;
  int poses[2] = {-1, -1};
  const FrameEnd* frames[2] = {nullptr, nullptr};
  Vec3 rStart = Vec3::Zero();
  bool HasFrames() const { return frames[0] != nullptr || frames[1] != nullptr; }
};

// The constraint potential of a residual r (see the top of this file) with its gradient g and
// Hessian H by r: the exact Hessian, or with `fitted` the saturated term's isotropic secant.
double ConstraintPotential(const ConstraintGains& k, double h, const Vec3& r, const Vec3& rStart, Vec3& g, Mat3d& H,
                           bool fitted);

class Constraints final : public Energy {
 public:
  // `fittedHessian`: the saturated elastic term's Hessian is the isotropic secant ψ'(ρ)/ρ rather than
  // the exact one.
  Constraints(std::vector<ConstraintTerm> terms, double h, bool fittedHessian)
      : Constraints(std::move(terms), {}, h, fittedHessian) {}
  // `frames`: the frame ends the terms point to.
  Constraints(std::vector<ConstraintTerm> terms, std::vector<std::unique_ptr<FrameEnd>> frames, double h,
              bool fittedHessian)
      : _terms(std::move(terms)), _frames(std::move(frames)), _h(h), _fitted(fittedHessian) {}

  // Takes the residuals at the stage start (`poses` at zero coordinates); `blend` places the
  // target then.
  void Start(const std::vector<bodies::RigidPose>& poses, double blend);
  bool HasExactSaturation() const override;
  void Add(const Vector& u, const std::vector<bodies::RigidPose>& poses, Assembly& out) const override;
  void AddPairForces(const Vector& u, const std::vector<bodies::RigidPose>& poses, std::vector<Vec3>& forces,
                     std::vector<Vec3>& couples) const override;
  bool AddsPairForces() const override { return true; }
  // Exact derivatives (constraint_derivatives.cpp): the residual's curvature, the exact Hessian of the
  // saturated elastic term, and the damper's start residual by the start poses.
  bool AddPoseDerivatives(const std::vector<bodies::RigidPose>& poses, PoseDerivatives& out) const override;
  // The generalized forces the term exerts on each end at u (kEndForceValues per end): on a pose end
  // world force then torque (a soft node's torque is zero), on a frame end one per coordinate.
  void Forces(size_t term, const Vector& u, const std::vector<bodies::RigidPose>& poses,
              double out[2][kEndForceValues]) const;
  // The same for a term without frame ends, whose forces are those at `poses`.
  void Forces(size_t term, const std::vector<bodies::RigidPose>& poses, solver::Vec6 out[2]) const;
  size_t Size() const { return _terms.size(); }

 private:
  // Energy of one term with its gradient and Hessian with respect to the residual: the saturated
  // term's fitted Hessian when `fitted`, else its exact one.
  double Evaluate(const ConstraintTerm& t, const Vec3& r, Vec3& g, Mat3d& H, bool fitted) const {
    return ConstraintPotential(t.model->gains, _h, r, t.rStart, g, H, fitted);
  }
  // A term with frame ends: its residual at u (null: the stage start) with, per end, the residual's
  // Jacobian by the end's coordinates (the pose's 6 or 3, or the frame's) and the coordinates.
  struct EndColumns {
    Mat36 world;  // the model's world-form Jacobian
    Eigen::Matrix<double, 3, Eigen::Dynamic> jac;
    std::vector<int> dofs;
  };
  Vec3 FrameResidual(const ConstraintTerm& t, const double* u, const std::vector<bodies::RigidPose>& poses,
                     EndColumns ends[2], double blend) const;
  void AddFrameTerm(const ConstraintTerm& t, const Vector& u, const std::vector<bodies::RigidPose>& poses,
                    Assembly& out) const;

  std::vector<ConstraintTerm> _terms;
  std::vector<std::unique_ptr<FrameEnd>> _frames;
  double _h;
  bool _fitted;
  double _startBlend = 1.0;  // where the targets were at the stage start (Start)
};

// The rotation vector of a rotation matrix, and the inverse right Jacobian of the exponential:
// log(exp(φ) exp(δ)) ≈ φ + Jr⁻¹(φ) δ.
Vec3 LogRotation(const Mat3d& R);
Mat3d InverseRightJacobian(const Vec3& phi);

}  // namespace kelvo::energies
