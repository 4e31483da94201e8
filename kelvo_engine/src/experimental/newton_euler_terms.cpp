// Joint-space dynamics terms of an articulated actor (kelvo/experimental.h): the mass matrix from
// the link inertias seen through the link Jacobians, the velocity-product and gravity bias, the
// stacked Jacobians and the generalized gravity force.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "actors/articulated_body.h"
#include "engine_articulated_actor.h"
#include "kelvo/context.h"
#include "kelvo/experimental.h"
#include "kelvo/scene.h"

namespace kelvo::experimental {

namespace {

using actors::JointState;
using actors::LinkFrame;
using actors::Mat3d;
using actors::MatX;
using actors::Vec3;
using VecX = Eigen::VectorXd;

// Evaluates the link Jacobians at a pose given as joint states.
std::vector<MatX> JacobiansAt(const physics::ArticulatedBody& body, const std::vector<JointState>& states,
                              std::vector<LinkFrame>& frames) {
  std::vector<MatX> jacobians;
  body.model.Forward(body.rootR, body.rootP, states, frames);
  body.model.Jacobians(body.rootR, body.rootP, states, frames, jacobians);
  return jacobians;
}

bool AllFinite(PySpan<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

class ArticulatedNewtonEulerTerms final : public NewtonEulerTerms, public ContextObject {
 public:
  explicit ArticulatedNewtonEulerTerms(engine::EngineArticulatedActor* actor) : _actor(actor) {}

  void Compute(double dt, PySpan<const double> q, PySpan<const double> dq, PySpan<double> outM, PySpan<double> outC,
               PySpan<double> outJ, PySpan<double> outJtF, Error& error) override {
    _actor->GetScene()->CheckAccess(error);
    if (!error.IsOK()) return;
    const physics::ArticulatedBody* body = _actor->LiveBody(error);
    if (body == nullptr) return;
    const size_t n = size_t(body->NumDofs());
    const size_t links = size_t(body->NumLinks());
    if (!(std::isfinite(dt) && dt > 0.0)) {
      KELVO_SET_ERROR(error, "dt must be finite and positive.");
      return;
    }
    if (q.size != n || dq.size != n) {
      KELVO_SET_ERROR(error, "q and dq must each hold one value per DoF of the actor.");
      return;
    }
    if (outM.size != n * n) {
      KELVO_SET_ERROR(error, "out_m must hold num_dofs * num_dofs values.");
      return;
    }
    if (outC.size != n || outJtF.size != n) {
      KELVO_SET_ERROR(error, "out_c and out_jt_f must each hold one value per DoF of the actor.");
      return;
    }
    if (outJ.size != 6 * links * n) {
      KELVO_SET_ERROR(error, "out_j must hold 6 * num_links * num_dofs values.");
      return;
    }
    if (!AllFinite(q) || !AllFinite(dq)) {
      KELVO_SET_ERROR(error, "q and dq must be finite.");
      return;
    }

    std::vector<JointState> states;
    body->model.StatesFromPose(q.data, states);
    std::vector<LinkFrame> frames;
    const std::vector<MatX> J = JacobiansAt(*body, states, frames);

    // The velocity-product accelerations J' dq of every link: along q(t) = q (+) t dq the joint
    // velocity stays dq, so they are the derivatives of J(q(t)) dq, taken by central differences.
    const Eigen::Map<const VecX> v(dq.data, Eigen::Index(n));
    std::vector<VecX> bias(links, VecX::Zero(6));
    const double speed = v.lpNorm<Eigen::Infinity>();
    if (speed > 0.0) {
      const double eps = 1e-5 / std::max(1.0, speed);
      std::vector<double> delta(n);
      std::vector<JointState> moved;
      std::vector<LinkFrame> movedFrames;
      for (double sign : {1.0, -1.0}) {
        for (size_t i = 0; i < n; ++i) delta[i] = sign * eps * dq[i];
        body->model.Advance(states, delta.data(), moved);
        const std::vector<MatX> Jm = JacobiansAt(*body, moved, movedFrames);
        for (size_t l = 0; l < links; ++l) bias[l] += sign / (2.0 * eps) * (Jm[l] * v);
      }
    }

    const Real3 gravity = _actor->GetScene()->GetGravity();
    const Vec3 g(gravity[0], gravity[1], gravity[2]);
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> M(
        outM.data, Eigen::Index(n), Eigen::Index(n));
    Eigen::Map<VecX> C(outC.data, Eigen::Index(n));
    Eigen::Map<VecX> JtF(outJtF.data, Eigen::Index(n));
    M.setZero();
    C.setZero();
    JtF.setZero();
    for (size_t l = 0; l < links; ++l) {
      const auto lin = J[l].topRows<3>();
      const auto ang = J[l].bottomRows<3>();
      const double m = body->mass[l];
      const Mat3d I = frames[l].R * body->inertia[l] * frames[l].R.transpose();
      const Vec3 w = ang * v;
      M.noalias() += m * lin.transpose() * lin + ang.transpose() * I * ang;
      C.noalias() += lin.transpose() * (m * bias[l].head<3>()) +
                     ang.transpose() * (I * bias[l].tail<3>() + w.cross(I * w));
      if (body->hasGravity[l] != 0) JtF.noalias() += lin.transpose() * (m * g);
      std::copy(J[l].data(), J[l].data() + 6 * n, outJ.data + 6 * n * l);
    }
    for (size_t k = 0; k < links; ++k) {
      const actors::ArticulatedJoint& joint = body->model.Joint(int(k));
      for (int c = 0; c < joint.Size(); ++c) M(joint.offset + c, joint.offset + c) += body->armature[k];
    }
    C -= JtF;
  }

 private:
  engine::EngineArticulatedActor* _actor;
};

bool CheckContext(const Context* context, Error& error) {
  if (context == nullptr) KELVO_SET_ERROR(error, "There is no context.");
  return context != nullptr;
}

}  // namespace

NewtonEulerTerms* CreateNewtonEulerTerms(Actor* robot, Context* context, Error& error) {
  if (!CheckContext(context, error)) return nullptr;
  auto* actor = dynamic_cast<engine::EngineArticulatedActor*>(robot);
  if (actor == nullptr) {
    KELVO_SET_ERROR(error, "Newton-Euler terms need an articulated actor.");
    return nullptr;
  }
  if (actor->LiveBody(error) == nullptr) return nullptr;
  auto terms = std::make_unique<ArticulatedNewtonEulerTerms>(actor);
  NewtonEulerTerms* key = terms.get();
  return context->GetObjects().Add(key, std::move(terms));
}

void DestroyNewtonEulerTerms(NewtonEulerTerms* terms, Context* context, Error& error) {
  if (terms == nullptr || !CheckContext(context, error)) return;
  context->GetObjects().Remove(terms);
}

bool IsValidNewtonEulerTerms(const NewtonEulerTerms* terms, Context* context, Error& error) {
  if (context == nullptr) return false;
  (void)error;
  return context->GetObjects().Contains(terms);
}

}  // namespace kelvo::experimental
