// What an articulated body gives the tools beside the step (world/body.h Articulation): its state by
// parts, its pose terms alone and its joint-space dynamics.
#include <algorithm>
#include <memory>

#include "bodies/articulated/articulated_body.h"
#include "bodies/articulated/articulated_dynamics.h"
#include "bodies/articulated/articulated_energy.h"

namespace kelvo::physics {

namespace {

// The pose terms over a copy of the body that keeps of its terms only joint limits (without their
// dampers) and cycle joints: no mass, inertia, gravity, armature, friction, velocities, controller
// or drives.
class StrippedPoseTerms final : public ArticulatedPoseTerms {
 public:
  explicit StrippedPoseTerms(const ArticulatedBody& body) : _body(std::make_unique<ArticulatedBody>(body)) {
    ArticulatedBody& copy = *_body;
    std::fill(copy.mass.begin(), copy.mass.end(), 0.0);
    std::fill(copy.inertia.begin(), copy.inertia.end(), bodies::Mat3d::Zero());
    std::fill(copy.hasGravity.begin(), copy.hasGravity.end(), uint8_t(0));
    std::fill(copy.armature.begin(), copy.armature.end(), 0.0);
    std::fill(copy.friction.begin(), copy.friction.end(), ArticulatedJointFrictionParams{0.0, 0.0, 0.0, 0.0, 0.0});
    std::fill(copy.limitDamping.begin(), copy.limitDamping.end(), 0.0);
    std::fill(copy.velocities.begin(), copy.velocities.end(), 0.0);
    std::fill(copy.linkVelocities.begin(), copy.linkVelocities.end(), 0.0);
    copy.controller.reset();
    copy.drives = ArticulatedDrives{};
    _term = energies::MakeArticulatedTerm(copy, 0, 1.0, bodies::Vec3::Zero());
  }
  double Evaluate(const double* du, Eigen::VectorXd* g, Eigen::MatrixXd* H) const override {
    return energies::EvaluateArticulated(_term, du, 1.0, g, H);
  }
  void Advance(const double* du, std::vector<bodies::JointState>& states) const override {
    _body->model.Advance(_term.start, du, states);
  }

 private:
  std::unique_ptr<ArticulatedBody> _body;
  energies::ArticulatedTerm _term;  // reads _body
};

}  // namespace

std::vector<double>* ArticulatedBody::Values(ArticulatedValues part) {
  switch (part) {
    case ArticulatedValues::kPose: return &pose;
    case ArticulatedValues::kVelocities: return &velocities;
    case ArticulatedValues::kLinkVelocities: return &linkVelocities;
    case ArticulatedValues::kTarget: return controller ? &controller->target : nullptr;
    case ArticulatedValues::kPreviousTarget: return controller ? &controller->previousTarget : nullptr;
    case ArticulatedValues::kTargetVelocity: return controller ? &controller->targetVelocity : nullptr;
    default: return nullptr;
  }
}

void ArticulatedBody::DropJointFriction() {
  std::fill(friction.begin(), friction.end(), ArticulatedJointFrictionParams{0.0, 0.0, 0.0, 0.0, 0.0});
  std::fill(armature.begin(), armature.end(), 0.0);
}

std::unique_ptr<ArticulatedPoseTerms> ArticulatedBody::PoseTerms() const {
  return std::make_unique<StrippedPoseTerms>(*this);
}

void ArticulatedBody::Dynamics(const double* q, const double* dq, const solver::Vec3& gravity,
                               bodies::JointSpaceDynamics& out, bool withJacobians) const {
  bodies::ComputeJointSpaceDynamics(*this, q, dq, gravity, out, withJacobians);
}

}  // namespace kelvo::physics
