// Joint-space dynamics terms of an articulated actor (kelvo/experimental.h): the mass matrix from
// the link inertias seen through the link Jacobians, the velocity-product and gravity bias, the
// stacked Jacobians and the generalized gravity force.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "bodies/articulated/articulated_dynamics.h"
#include "experimental/engine_checks.h"
#include "kelvo/context.h"
#include "kelvo/experimental.h"
#include "kelvo/scene.h"

namespace kelvo::experimental {

namespace {

using bodies::MatX;
using VecX = Eigen::VectorXd;

// An empty span counts as finite, so an actor without DoFs passes.
bool AllFinite(PySpan<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Evaluates the terms at the q and dq handed to Compute. The object is owned by the context's
// object table, and the actor is held through a reference that Retire can clear while the caller
// still has the pointer.
class ArticulatedNewtonEulerTerms final : public NewtonEulerTerms, public ContextObject {
 public:
  explicit ArticulatedNewtonEulerTerms(engine::EngineArticulatedActor* actor) : _actor(actor) {}

  // Dropping the reference makes a later Compute report an error instead of reaching for the
  // actor.
  void Retire() override { _actor = ActorRef<engine::EngineArticulatedActor>(); }

  void Compute(double dt, PySpan<const double> q, PySpan<const double> dq, PySpan<double> outM, PySpan<double> outC,
               PySpan<double> outJ, PySpan<double> outJtF, Error& error) override {
    if (!_actor) {
      KELVO_SET_ERROR(error, "The Newton-Euler terms have been destroyed.");
      return;
    }
    _actor->GetScene()->CheckAccess(error);
    // CheckAccess reports only through error, so it has to be tested before the body is touched.
    if (!error.IsOK()) return;
    const physics::Articulation* body = _actor->LiveBody(error);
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
    // The output sizes are exact, not minimums, and all are checked before the first write, so a
    // refused call leaves the buffers unchanged. For 7 DoFs and 8 links, out_m holds 49 values and
    // out_j 6 * 8 * 7 = 336.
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
    const Real3 gravity = _actor->GetScene()->GetGravity();
    bodies::JointSpaceDynamics dynamics;
    body->Dynamics(q.data, dq.data, bodies::Vec3(gravity[0], gravity[1], gravity[2]), dynamics, true);
    std::copy(dynamics.M.data(), dynamics.M.data() + n * n, outM.data);
    // Gravity enters the bias with a minus sign and is also returned alone in outJtF, so adding
    // the two outputs gives back the velocity products. With a velocity product of 3 and a gravity
    // force of -2, outC is 5 and outJtF is -2. The maps write straight into the caller's buffers.
    Eigen::Map<VecX>(outC.data, Eigen::Index(n)) = dynamics.velocityProducts - dynamics.gravityForce;
    Eigen::Map<VecX>(outJtF.data, Eigen::Index(n)) = dynamics.gravityForce;
    for (size_t l = 0; l < links; ++l) {
      const MatX& J = dynamics.jacobians[l];
      // The Jacobians lie one after another in link order, each in the storage order of MatX. With
      // 7 DoFs, link 2 starts at value 6 * 7 * 2 = 84.
      std::copy(J.data(), J.data() + 6 * n, outJ.data + 6 * n * l);
    }
  }

 private:
  ActorRef<engine::EngineArticulatedActor> _actor;  // null once retired
};

}  // namespace

NewtonEulerTerms* CreateNewtonEulerTerms(Actor* robot, Context* context, Error& error) {
  if (!ContextGiven(context, error)) return nullptr;
  engine::EngineArticulatedActor* actor = ArticulatedActorOf(robot);
  if (actor == nullptr) {
    KELVO_SET_ERROR(error, "Newton-Euler terms need an articulated actor.");
    return nullptr;
  }
  // The body is only tested here and not kept; Compute asks the actor for it again on every call.
  if (actor->LiveBody(error) == nullptr) return nullptr;
  auto terms = std::make_unique<ArticulatedNewtonEulerTerms>(actor);
  // The key is taken before the move, which leaves terms empty. It is the NewtonEulerTerms pointer
  // the caller receives, the same pointer type that the later lookups pass to Find.
  NewtonEulerTerms* key = terms.get();
  return context->GetObjects().Add(key, std::move(terms));
}

void DestroyNewtonEulerTerms(NewtonEulerTerms* terms, Context* context, Error& error) {
  // A null pointer is a silent no-op, tested first so that it raises no error even when the
  // context is null too.
  if (terms == nullptr || !ContextGiven(context, error)) return;
  // The caller's pointer serves only as a lookup key and is not dereferenced. The cast is applied
  // to the object found in the table, so an entry of another kind is not removed.
  if (dynamic_cast<ArticulatedNewtonEulerTerms*>(context->GetObjects().Find(terms)) != nullptr) {
    context->GetObjects().Remove(terms);
  }
}

bool IsValidNewtonEulerTerms(const NewtonEulerTerms* terms, Context* context, Error& error) {
  // A missing context means "not valid" rather than an error, unlike in the create and destroy
  // calls.
  if (context == nullptr) return false;
  (void)error;
  return dynamic_cast<ArticulatedNewtonEulerTerms*>(context->GetObjects().Find(terms)) != nullptr;
}

}  // namespace kelvo::experimental
