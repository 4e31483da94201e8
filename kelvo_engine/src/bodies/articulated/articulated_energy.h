// The articulated bodies' terms of the incremental potential over one backward-Euler stage of
// length h, in the joint deltas u of each body (pose = start (+) u):
//   link inertia    sum_l m/(2h²)|x_l(u) - x^_l|² + 1/(2h²)(dθ_l - dθ^_l)ᵀ I_l (dθ_l - dθ^_l)
//                   with x^ = x0 + h v, dθ_l = log(R_l0ᵀ R_l(u)) and dθ^ the link's free rotation
//                   over the stage (Euler's equations, as for rigid bodies: energies/rigid_free_motion.h),
//                   the term of energies/rigid_inertia.h seen through the link Jacobians
//   gravity         -sum_l m g·x_l(u)
//   armature        a/(2h²)(u_i - h q'_i)²
//                   (or, for the higher-order methods, link inertia and armature in joint space:
//                   ArticulatedTerm::jointSpace)
//   joint friction  viscous c u_i²/(2h); Coulomb and stiction as a dissipation potential whose force
//                   saturates at Coulomb plus stiction above a fall-off velocity, the stiction
//                   fading beyond it over the Stribeck velocity (its Hessian: JointFrictionHessian)
//   joint limits    k/2 (violation)² on the joint coordinates, with a damper c/(2h)u_i² while violated
//   cycle joints    k/2 |p_child(u) - p_parent(u)|²
//   pose controller per link, k/2|joint error|², k/2|x_l - x_target|², k/2|log(R_targetᵀR_l)|²
//                   (force capped at the saturation) and dampers on the velocity error
// The Hessian is Gauss-Newton: the curvature of forward kinematics is left out, which keeps it
// positive semi-definite and exact at a solution where the link residuals vanish.
#pragma once

#include <memory>
#include <vector>

#include "bodies/articulated/articulated_body.h"
#include "bodies/articulated/articulated_dynamics.h"
#include "energies/residual_accumulator.h"
#include "energies/rigid_free_motion.h"
#include "bodies/articulated/articulated_drive_energy.h"
#include "energies/energy.h"
#include "kelvo_core/records/solver_params.h"

namespace kelvo::energies {

// A link's turn over the stage at one point of the deltas, dθ = log(R0ᵀ R) (R0 its rotation at the
// start), the right Jacobian there, Jr(dθ) (a link contact's pose whose shape frame is the link frame
// keeps it), and its inverse, Jr(dθ)⁻¹.
struct LinkTurn {
  solver::Vec3 dtheta;
  solver::Mat3d jr;
  solver::Mat3d inverseJr;
};

// A body's links at one point of its deltas: joint states, frames and (when asked for) the link
// Jacobians with respect to the deltas, of every link or of those asked for (`hasJacobian`).
// Also what the terms read at the point and make when first asked for (the point's evaluations of
// the energy and gradient and of the Hessian, the link contacts and the stage's new velocities read
// them in turn): the links' turns, the joints' twists and the pose controller's joint errors.
struct ArticulatedKinematics {
  std::vector<double> u;
  bool jacobians = false;  // of every link
  std::vector<uint8_t> hasJacobian;  // per link
  std::vector<bodies::JointState> states;
  std::vector<bodies::LinkFrame> frames;
  std::vector<bodies::JointPlace> places;  // (empty: not kept)
  std::vector<bodies::MatX> J;
  // The joints' places, when kept.
  const std::vector<bodies::JointPlace>* Places() const { return places.empty() ? nullptr : &places; }
  // Link l's turn from its frame in `start` (the stage's start frames).
  const LinkTurn& TurnOf(int l, const std::vector<bodies::LinkFrame>& start);
  std::vector<uint8_t> hasTurn;  // per link
  std::vector<LinkTurn> turns;
  // The joints' twists about the first link's centre with respect to the deltas (in `tree.S`, while
  // `hasTwists`), and the storage of the tree recursions that read them.
  bool hasTwists = false;
  bodies::TreeWork tree;
  // Per joint with a 3D rotation, the pose controller's error and its Jacobian (while `hasControllerErrors`).
  bool hasControllerErrors = false;
  std::vector<ResidualAccumulator::Residual> controllerError;
  std::vector<ResidualAccumulator::ResidualHessian> controllerJacobian;
  // Per joint with a 3D rotation, the right Jacobian of its rotation delta at `u`, Jr(u_r), made for all
  // of them when first asked for (the link Jacobians' and the joints' twists' chain through the deltas and
  // the joint errors read it).
  const std::vector<solver::Mat3d>& DeltaRightJacobians(const bodies::ArticulatedModel& model);
  bool hasDeltaRightJacobians = false;
  std::vector<solver::Mat3d> deltaRightJacobians;
  // Per joint with a 3D rotation, the rotation of its delta at `u`, exp(u_r), as forward kinematics made
  // it (while `hasDeltaRotations`: not at the stage start's kept point); the joint errors read it.
  bool hasDeltaRotations = false;
  std::vector<solver::Mat3d> deltaRotations;
  const solver::Mat3d* DeltaRotation(int joint) const {
    return hasDeltaRotations ? &deltaRotations[size_t(joint)] : nullptr;
  }
  // Forgets what was made at the last point (the kinematics are at another).
  void Moved() {
    hasTurn.assign(frames.size(), 0);
    hasTwists = false;
    hasControllerErrors = false;
    hasDeltaRightJacobians = false;
    hasDeltaRotations = false;
  }
};

enum class ArticulatedPart { kAll, kController };

// The Hessian of the joints' Coulomb and stiction friction, whose force saturates.
enum class JointFrictionHessian {
  kProjected,  // the exact curvature where positive (the fading stiction's negative curvature left out)
  kExact,      // the exact curvature
  kFitted,     // the fitted secant: the friction force over the joint displacement
};

// The last two points of a body's deltas whose kinematics were asked for. The body's own terms and
// its link contacts evaluate at the same points in turn (the energies of a solve are evaluated one
// after the other), so forward kinematics runs once per point.
class ArticulatedKinematicsCache {
 public:
  // The kinematics at `u` (the body's deltas); valid until the next call. With `links` (a flag per
  // link), the Jacobians asked for are those of the links flagged alone.
  ArticulatedKinematics& At(const physics::ArticulatedBody& body, const std::vector<bodies::JointState>& start,
                            const double* u, bool jacobians, const std::vector<uint8_t>* links = nullptr);
  // Forgets the points kept (a new stage starts from other states), keeping their storage: the link
  // Jacobians keep their size and their zero columns (those of joints that do not move the link),
  // which are never written.
  void Forget();
  // Keeps the point of zero deltas as the stage start's states and link frames (those forward
  // kinematics gives there).
  void KeepStart(int numDofs, const std::vector<bodies::JointState>& start,
                 const std::vector<bodies::LinkFrame>& startFrames);
  // The pose controller's target pose `target` as joint states, and the joint deltas from the pose
  // `previous` to it over h: made again only when what they are made of changed (bit for bit) since
  // the last stage asked (a held target is not taken apart every step).
  const std::vector<bodies::JointState>& TargetStates(const bodies::ArticulatedModel& model,
                                                      const std::vector<double>& target);
  const std::vector<double>& TargetVelocity(const bodies::ArticulatedModel& model, const std::vector<double>& previous,
                                            const std::vector<double>& target, double h);
  // ArticulatedEnergy::Add's storage for the body's Hessian, kept from stage to stage (Forget leaves it): empty, or
  // all zero between evaluations (the assembly clears it as it takes it), so that the next evaluation sums into it
  // without clearing it first; unless it holds a Hessian made ahead (Ahead().held).
  Eigen::MatrixXd& Hessian() { return _hessian; }
  // A Hessian made ahead by the evaluation of the energy and gradient that a solve asks for first, for the Hessian
  // alone it asks for next at the same deltas: held in Hessian() while `held`, taken only while `usable` (within the
  // stage that made it: Forget and KeepStart end that), at `u` in its form, with its evaluation's energy.
  struct HessianAhead {
    bool held = false, usable = false;
    std::vector<double> u;
    JointFrictionHessian form = JointFrictionHessian::kProjected;
    bool fittedSprings = false;
    double energy = 0.0;
  };
  HessianAhead& Ahead() { return _ahead; }

 private:
  ArticulatedKinematics _kept[2];
  int _next = 0;
  std::vector<double> _statesOf, _velocityFrom, _velocityTo;
  double _velocityH = 0.0;
  bool _hasStates = false, _hasVelocity = false;
  std::vector<bodies::JointState> _targetStates;
  std::vector<double> _targetVelocity;
  Eigen::MatrixXd _hessian;
  HessianAhead _ahead;
};

// One body's data for a stage, computed from its state at the start.
struct ArticulatedTerm {
  physics::ArticulatedBody* body = nullptr;
  int offset = 0;  // the body's first DoF in the solve
  solver::Vec3 gravity = solver::Vec3::Zero();
  std::vector<bodies::JointState> start;
  std::vector<bodies::LinkFrame> startFrames;
  std::vector<solver::Vec3> xHat, thetaHat;  // per link inertia targets
  // Per link: its free rotation over the stage (thetaHat is its dtheta) and, when the link's inertia
  // is invertible, the inverse (else zero: the free rotation keeps the body-axis angular velocity).
  std::vector<bodies::RigidFreeMotion> freeRotation;
  std::vector<solver::Mat3d> inverseInertia;
  // Pose controller (when the body has one).
  std::vector<bodies::JointState> targetStates;
  // Per joint with a 3D rotation (else unset): R_targetᵀ R_start, its error's part that holds over the stage.
  std::vector<solver::Mat3d> targetTurns;
  std::vector<bodies::LinkFrame> targetFrames;
  std::vector<double> targetVelocity;  // per DoF
  std::vector<solver::Vec3> targetLinear, targetAngular;  // per link, world
  std::shared_ptr<const DriveTerm> drives;  // null without drives
  // Joint-space inertia (the stages of the higher-order methods): the inertia of the links and
  // armature is (u - h q')ᵀ M0 (u - h q') / (2h²) - bᵀu, M0 = M(q) at the start and h q' the start's joint
  // velocities over the stage, with b lagged over the solve (ArticulatedEnergy::LagAt) to
  // M0 (u - h q') / h² - Dᵀ (M(q) (u - h q') / h² + C(q, u/h)) at the iterate (D: the deltas' Jacobian,
  // the right Jacobian of exp on 3D rotations): at the solution the stage is exactly a backward-Euler
  // stage of M(q) q'' + C(q, q') = tau in the joint coordinates and velocities.
  bool jointSpace = false;
  Eigen::MatrixXd M0;
  Eigen::VectorXd hVelocity, lagged;
  // Shared by the term's copies (the stage's, the energy's).
  std::shared_ptr<ArticulatedKinematicsCache> kinematics = std::make_shared<ArticulatedKinematicsCache>();
  ArticulatedKinematics& KinematicsAt(const double* u, bool jacobians, const std::vector<uint8_t>* links = nullptr) const {
    return kinematics->At(*body, start, u, jacobians, links);
  }
};

// The energy of one body at deltas `u` (its own DoFs); with `g` and `H` also its gradient and
// Gauss-Newton Hessian (sized by the call). `fittedSprings`: the pose controller's saturated springs
// take their fitted Hessian (else their exact one).
double EvaluateArticulated(const ArticulatedTerm& t, const double* u, double h, Eigen::VectorXd* g, Eigen::MatrixXd* H,
                           ArticulatedPart part = ArticulatedPart::kAll,
                           JointFrictionHessian frictionForm = JointFrictionHessian::kProjected,
                           bool fittedSprings = false);

// Per link, the force [N] on its centre of mass at deltas `u` (link frames `frames`) from the body's
// own terms that act from outside the body: gravity and the pose controller's link-position springs
// and dampers (anchored to the world).
void ArticulatedExternalForces(const ArticulatedTerm& t, const std::vector<bodies::LinkFrame>& frames, double h,
                               std::vector<solver::Vec3>& forces);

// Builds a body's term at the start of a stage into `t`, keeping the storage of what `t` held (an earlier
// stage's term, of this body or another).
// `jointSpace`: the body's inertia is taken in joint space (ArticulatedTerm::jointSpace).
void MakeArticulatedTerm(ArticulatedTerm& t, physics::ArticulatedBody& body, int offset, double h,
                         const solver::Vec3& gravity, bool jointSpace = false);
inline ArticulatedTerm MakeArticulatedTerm(physics::ArticulatedBody& body, int offset, double h,
                                           const solver::Vec3& gravity, bool jointSpace = false) {
  ArticulatedTerm t;
  MakeArticulatedTerm(t, body, offset, h, gravity, jointSpace);
  return t;
}

class ArticulatedEnergy final : public Energy {
 public:
  // What the energy keeps from one evaluation to the next, which a later energy may take with its storage: a
  // body's gradient in Add (the Hessian's is the body's kinematics cache's) and, per term, its energy and gradient
  // at the deltas of its last evaluation without Hessian (a solve asks for them again at the same point once the
  // contacts' lagged forces change there).
  struct Kept {
    std::vector<double> u;
    double energy = 0.0;
    Eigen::VectorXd g;
    JointFrictionHessian form = JointFrictionHessian::kProjected;
    bool fittedSprings = false;
    bool valid = false;
  };
  struct Storage {
    Eigen::VectorXd g;
    std::vector<Kept> kept;
    // The form (Assembly::Want) of the Hessian the solve will ask for first, where it asks for its first gradient
    // (0: none expected): that evaluation makes the Hessian ahead (ArticulatedKinematicsCache::Ahead).
    int expectedHessian = 0;
  };
  // `fitted.jointFriction`: the joints' friction takes its fitted Hessian (else its exact one,
  // projected unless the assembly asks for exact Hessians); `fitted.constraintSaturation`: so do the
  // pose controller's saturated springs (else their exact one). An assembly that asks for fitted
  // saturation Hessians gets both fitted.
  ArticulatedEnergy(std::vector<ArticulatedTerm> terms, double h, const SaturationHessianParams& fitted)
      : _owned(std::move(terms)), _terms(&_owned), _storage(&_ownStorage), _h(h), _fitted(fitted) {}
  // On the caller's terms and storage, which outlive the energy (the stage's): LagAt writes the terms' lagged
  // products; what the storage kept is not taken.
  ArticulatedEnergy(std::vector<ArticulatedTerm>* terms, Storage* storage, double h,
                    const SaturationHessianParams& fitted)
      : _terms(terms), _storage(storage), _h(h), _fitted(fitted) {
    for (Kept& k : _storage->kept) k.valid = false;
    _storage->expectedHessian = 0;
  }
  ArticulatedEnergy(const ArticulatedEnergy&) = delete;
  ArticulatedEnergy& operator=(const ArticulatedEnergy&) = delete;
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  // The joint-space terms' lagged velocity products at u (true when any changed).
  bool LagAt(const Vector& u, const std::vector<RigidPose>& poses) override;
  bool HasExactSaturation() const override;
  const std::vector<ArticulatedTerm>& Terms() const { return *_terms; }

 private:
  std::vector<ArticulatedTerm> _owned;
  Storage _ownStorage;
  std::vector<ArticulatedTerm>* _terms;
  Storage* _storage;
  double _h;
  SaturationHessianParams _fitted;
};

}  // namespace kelvo::energies
