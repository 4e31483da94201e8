// Point-cloud contact: a sample of a rod or shell (a sphere of its body's radius around a point of
// it), or a soft body's surface node, against an element of a rod or shell, or of its own (a segment
// or a triangle thickened by that body's radius); also a point of a rod's segment or a shell's
// triangle against its foot on a soft body's surface face or its closest point on an edge there (or the
// closest point of its SDF collider, an element's point). Both are weighted sums of node positions: the sample q_s = sum_i a_i x_i, the
// element's point under it q_e = sum_j b_j x_j. The pairing (the nodes, their weights and the unit
// normal n from the element towards the sample) is taken at the start of the step and kept over it,
// so that the gap is linear in the coordinates:
//   d = n . (q_s - q_e) - (r_s + r_e).
// Normal: the PolyReLU penalty k e(threshold - d) of the rigid contacts (energies/contact_laws.h; k:
// the pair's penalty coefficient times the sample's share of its body). Dissipation, with the normal
// force lambda lagged (from the start of the step, or from the current iterate when the normal force
// is implicit), acts on the relative move m = (q_s - q_e) - (q_s - q_e)_start over the step: the
// regularised Coulomb potential mu lambda f0(|P m|) (P = I - n n^T, regularisation length
// falloff velocity * h), viscous friction 1/2 c_v lambda |P m|^2 / h and normal damping
// 1/2 c_n lambda (n . m)^2 / h. Every part is convex in the coordinates, so the Hessians are exact and
// positive semi-definite (the fitted friction Hessian drops the slip's own curvature).
// Where the element is a soft body's surface (a face, an edge, or an element under its SDF collider), the
// friction plane's normal turns with the surface within the step, as against the soft-surface contacts
// (energies/soft_contact.h): the start's normal carried by the frame of the surface's nodes (SurfaceNormalOf);
// with explicit normals it is the start's. The gap keeps the start's normal. The gradient
// then carries the normal's derivatives over the surface's nodes, and the Hessian is the Gauss-Newton one
// through the turning slip (AddBlendSlipBlocks), positive semi-definite.
#pragma once

#include <functional>
#include <vector>

#include "energies/contact_laws.h"
#include "energies/contact_pair.h"
#include "energies/energy.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/solver_params.h"

namespace kelvo::energies {

struct PointCloudContactTerm {
  static constexpr int kMaxPoints = 7;
  int count = 0;                      // points: the sample's nodes (1 to 3), then the element's (1 to 4)
  int sampleCount = 1;                // of which the sample's
  int poses[kMaxPoints] = {};         // their pose indices
  double weights[kMaxPoints] = {};    // the sample's a_i, then the element's -b_j
  solver::Vec3 normal = solver::Vec3::UnitY();
  double radius = 0.0;                // r_s + r_e [m]
  double stiffness = 0.0;             // [N/m]
  double threshold = 0.0;             // [m]
  double smoothing = 0.0;             // half distance [m]
  double friction = 0.0;              // Coulomb coefficient
  double falloff = 0.0;               // [m/s]
  double viscousFriction = 0.0;       // [s/m]
  double normalDamping = 0.0;         // [s/m]
  double lambda = 0.0;                // lagged normal force [N]
  double sampleRadius = 0.0;          // r_s [m]
  bool colliderPoint = false;         // the element is a point of the collider's element type (a sphere about q_e)
  // What the contact results report: the two bodies (contact ids, world/world.h: a rod, a shell or a
  // soft body, against a rod or a shell), the sample's index among its body's samples and its share
  // of its body [m^2].
  uint32_t colliding = 0, collider = 0, sample = 0;
  double area = 0.0;
  // The element is a soft body's face (3 nodes) or an element of its SDF collider (4), or an edge of its
  // surface (2) with a face's third corner as the last point, of weight 0 (`frameCorner`): without explicit
  // normals the friction plane's normal turns with those nodes, carried by their frame from the start's
  // `normal`, whose coordinates in the frame at the start this keeps (TurnFrictionNormalWithSoftSurface).
  bool softSurfaceNormalTurns = false;
  bool frameCorner = false;
  solver::Vec3 softSurfaceNormalInFrame = solver::Vec3::Zero();
};

// Lets the friction plane's normal of term `t`, whose element points are a soft body's surface nodes (3 of a
// face or of an edge and its frame corner, 4 of an element), turn with them over the step: keeps t.normal in
// their frame at `startNodes` (their places at the stage start, in the term's order). False, and no turn, for
// another count or a degenerate frame.
bool TurnFrictionNormalWithSoftSurface(PointCloudContactTerm& t, const solver::Vec3* startNodes);

// A term's energy at the weighted point sum q = q_s - q_e (and q0 at the start of the step), with
// its gradient and Hessian by q.
// `penaltyHessian` is the penalty's part of the Hessian, `dissipation` the dissipation's parts (energies/
// contact_laws.h).
struct PointCloudContactValue {
  double energy = 0.0;
  solver::Vec3 gradient = solver::Vec3::Zero();
  solver::Mat3d hessian = solver::Mat3d::Zero();
  solver::Mat3d penaltyHessian = solver::Mat3d::Zero();
  DissipationPart dissipation;
};
PointCloudContactValue EvaluatePointCloudContact(const PointCloudContactTerm& t, const solver::Vec3& q,
                                                 const solver::Vec3& q0, double h, CoulombFrictionModel model,
                                                 bool fittedFriction);
// The same with the friction plane normal to `frictionNormal` (the gap stays along t.normal).
PointCloudContactValue EvaluatePointCloudContact(const PointCloudContactTerm& t, const solver::Vec3& q,
                                                 const solver::Vec3& q0, double h, CoulombFrictionModel model,
                                                 bool fittedFriction, const solver::Vec3& frictionNormal);

// The gap of a term at relative point q.
inline double PointCloudGap(const PointCloudContactTerm& t, const solver::Vec3& q) {
  return t.normal.dot(q) - t.radius;
}
// The elastic normal force [N] of a term at gap d.
double PointCloudNormalForce(const PointCloudContactTerm& t, double gap);

class PointCloudContacts final : public Energy {
 public:
  // h: the step; a soft surface's normal of the stage start (`explicitNormals`) or turned with its nodes; the
  // normal force of the dissipation lagged at the iterate (`implicitNormalForce`) or at the start; the Coulomb
  // regularisation; the friction's fitted (isotropic) Hessian or its exact one.
  PointCloudContacts(std::vector<PointCloudContactTerm> terms, double h, bool explicitNormals, bool implicitNormalForce,
                     CoulombFrictionModel model, bool fittedFriction)
      : _terms(std::move(terms)),
        _h(h),
        _explicitNormals(explicitNormals),
        _implicit(implicitNormalForce),
        _model(model),
        _fitted(fittedFriction) {}
  // The same, with those settings of the scene's evaluation parameters.
  PointCloudContacts(std::vector<PointCloudContactTerm> terms, double h, const ExperimentalEvalParams& eval)
      : PointCloudContacts(std::move(terms), h, eval.explicitNormals, eval.implicitNormalForceForDissipation,
                           eval.frictionModel, eval.fittedSaturationHessian.contactFriction) {}
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  bool Lag(const std::vector<RigidPose>& poses) override;
  bool HasExactSaturation() const override { return !_fitted; }
  // The largest fraction of the move from `from` to `to` along which no sample goes deeper than the
  // penalty's smoothing layer (or than it already is): the gaps are linear along it.
  double MaxStepFraction(const std::vector<RigidPose>& from, const std::vector<RigidPose>& to) const override;
  // Calls sink(term, pair, force) for every term that exerts a force at these poses: the closest
  // points of the sample's sphere and the element (energies/contact_pair.h) and the force on the
  // sample [N] (the element takes its opposite, spread by its weights).
  void Report(const std::vector<RigidPose>& poses,
              const std::function<void(const PointCloudContactTerm&, const ContactPair&, const solver::Vec3&)>& sink)
      const;
  const std::vector<PointCloudContactTerm>& Terms() const { return _terms; }

  // The weighted point sums of a term at the poses' iterate and at their start.
  static solver::Vec3 RelativePoint(const PointCloudContactTerm& t, const std::vector<RigidPose>& poses);
  static solver::Vec3 StartRelativePoint(const PointCloudContactTerm& t, const std::vector<RigidPose>& poses);

 private:
  std::vector<PointCloudContactTerm> _terms;
  double _h;
  bool _explicitNormals;
  bool _implicit;
  CoulombFrictionModel _model;
  bool _fitted;
};

}  // namespace kelvo::energies
