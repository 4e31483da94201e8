// Constraints as terms of the incremental potential. A constraint joins one or two ends (a rigid
// body, a soft body's node or the fixed world) through a residual r of up to 3 components that its
// kind computes from the ends' poses, together with the residual's Jacobians in world form (columns:
// world translation, then world rotation of the end's body). Every kind shares one energy:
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

// One end of a constraint.
struct ConstraintEnd {
  enum class Kind : uint8_t { kWorld, kRigid, kSoftNode };
  Kind kind = Kind::kWorld;
  uint32_t body = 0;  // rigid or soft body id
  int32_t node = 0;   // soft node index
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

// A constraint of the stage: its model and the poses of its ends.
struct ConstraintTerm {
  const ConstraintModel* model = nullptr;
  int poses[2] = {-1, -1};
  Vec3 rStart = Vec3::Zero();
};

class Constraints final : public Energy {
 public:
  // `fittedHessian`: the saturated elastic term's Hessian is the isotropic secant ψ'(ρ)/ρ rather than
  // the exact one.
  Constraints(std::vector<ConstraintTerm> terms, double h, bool fittedHessian)
      : _terms(std::move(terms)), _h(h), _fitted(fittedHessian) {}

  // Takes the residuals at the stage start (`poses` at zero coordinates); `blend` places the
  // target then.
  void Start(const std::vector<bodies::RigidPose>& poses, double blend);
  bool HasExactSaturation() const override;
  void Add(const Vector& u, const std::vector<bodies::RigidPose>& poses, Assembly& out) const override;
  void AddPairForces(const Vector& u, const std::vector<bodies::RigidPose>& poses, std::vector<Vec3>& forces,
                     std::vector<Vec3>& couples) const override;
  // Exact derivatives (constraint_derivatives.cpp): the residual's curvature, the exact Hessian of the
  // saturated elastic term, and the damper's start residual by the start poses.
  bool AddPoseDerivatives(const std::vector<bodies::RigidPose>& poses, PoseDerivatives& out) const override;
  // The generalized forces the term exerts on each end, world frame: force then torque (6 values per
  // end; a soft node's torque is zero).
  void Forces(size_t term, const std::vector<bodies::RigidPose>& poses, solver::Vec6 out[2]) const;
  size_t Size() const { return _terms.size(); }

 private:
  // Energy of one term with its gradient and Hessian with respect to the residual: the saturated
  // term's fitted Hessian when `fitted`, else its exact one.
  double Evaluate(const ConstraintTerm& t, const Vec3& r, Vec3& g, Mat3d& H, bool fitted) const;

  std::vector<ConstraintTerm> _terms;
  double _h;
  bool _fitted;
  double _startBlend = 1.0;  // where the targets were at the stage start (Start)
};

// The rotation vector of a rotation matrix, and the inverse right Jacobian of the exponential:
// log(exp(φ) exp(δ)) ≈ φ + Jr⁻¹(φ) δ.
Vec3 LogRotation(const Mat3d& R);
Mat3d InverseRightJacobian(const Vec3& phi);

}  // namespace kelvo::energies
