// Contact against the surface of a soft body: a sample (a surface node of another soft body, or a
// contact sample of a rigid body) against the closest point of the surface that the soft body's
// collider gives (bodies/soft/soft_surface.h: a boundary triangle's point, or a point of an element
// under the SDF mapping collider). The pairing (the surface nodes, their weights, the normal n) is
// taken at the start of the step and kept over it: the surface point q = sum_i w_i x_i moves with
// its nodes, and the gap is linear in the coordinates,
//   d = n . (x_sample - q) - radius.
// The law is that of the contacts against rigid colliders (contact_laws.h), on the relative point
// x_sample - q: the penalty of d, and, with the normal force lambda lagged from the start (or from
// the iterate when the normal force is implicit for dissipation), Coulomb friction with its
// regularisation and fade, viscous friction and normal viscous damping of the relative
// displacement of the sample and the surface point over the step. Its gradient and Hessian reach
// the surface nodes by the weights (J = [I, -w_0 I, ...] through the sample's pose); the forces on
// the two bodies are equal and opposite.
// The gap and the friction's fade are along the surface's normal of the stage start, as the pairing is.
// Without explicit normals, the normal that the alignment dropping a sample and the friction plane along
// the collider's normal take turns with a soft body's surface: the start's normal carried by the
// surface's frame at the iterate (SurfaceNormalOf: the triangle's two edges and its unit normal, or the
// element's three edges); with explicit normals it is the start's. A sample's face normal (a rigid sample's, or a soft sample's triangle's)
// decides whether the sample touches (its alignment with n against the maximal alignment), the fade of
// its friction and, without friction along the collider's normal, the friction plane: with explicit
// normals as it was at the stage start, else turned with its body (a soft sample's: its triangle at the
// current nodes), as against a rigid collider. The gradient then carries the normals' derivatives (over
// the sample's body and the surface's nodes); the Hessian is the Gauss-Newton one through the turning
// slip, positive semi-definite.
// (A sphere's centre has no face normal: it always touches, with friction in the surface's plane, as
// against rigid colliders.)
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "energies/contact_laws.h"
#include "energies/contact_pair.h"
#include "energies/energy.h"
#include "kelvo_core/records/solver_params.h"

namespace kelvo::energies {

// The sample may also be a point of a rigid body (its pose and body-axis offset; a sphere's centre
// with its radius), which the terms' Jacobians carry through the pose helpers.
struct SoftSurfaceContactTerm : ContactCoefficients {
  int node = 0;                // pose index of the sample node (or rigid body)
  solver::Vec3 offset = solver::Vec3::Zero();  // the sample's offset from a rigid body's centre of mass, body axes
  double radius = 0.0;         // [m], subtracted from the gap
  double colliderRadius = 0.0;  // [m]: the part of `radius` that thickens the surface (a point cloud's element)
  bool colliderPoint = false;   // the surface is the point its weights make (a point cloud's collider point)
  int count = 3;                     // surface nodes: 3 (a triangle) or 4 (an element)
  int surface[4] = {0, 0, 0, 0};     // their pose indices
  double weights[4] = {0.0, 0.0, 0.0, 0.0};  // the closest point's coordinates over them
  solver::Vec3 normal = solver::Vec3::UnitY();  // unit, pointing out of the triangle's body
  // The surface is a soft body's (a triangle or an element of its collider): without explicit normals its
  // normal turns with the surface's nodes. Start keeps the normal's coordinates in the surface's frame
  // there (and clears the flag for a degenerate frame).
  bool surfaceNormalTurns = false;
  solver::Vec3 surfaceNormalInFrame = solver::Vec3::Zero();
  // A rigid sample's outward face normal (body axes), when it has one; on a sharp corner, whether it
  // touches is decided at the stage start for the stage, as against rigid colliders.
  bool hasNormal = false;
  solver::Vec3 sampleNormal = solver::Vec3::Zero();
  bool sharpCorner = false;
  // Lagged at the stage start (SoftSurfaceContacts::Start): whether the alignment lets it touch, the
  // normal force [N] (at the iterate under an implicit normal force), the friction fade and plane,
  // and the point friction acts at (body axes: the sample, or a sphere's surface point under the
  // contact).
  bool active = true;
  double lambda = 0.0;
  double fade = 1.0;
  solver::Vec3 frictionNormal = solver::Vec3::UnitY();
  solver::Vec3 frictionOffset = solver::Vec3::Zero();
  // What the contact results report: the contact ids (world/world.h) of the sample's body and of
  // the surface's body, the sample's index among its body's samples (a node index for a soft
  // body), its area share, and the surface nodes as node indices of their body.
  uint32_t colliding = 0, collider = 0, sample = 0;
  double area = 0.0;
  int surfaceNodes[4] = {0, 0, 0, 0};
};

// The outward unit normal of the triangle a soft body's contact sample (a blended point pose) lies in,
// at the iterate: n = m / |m| with m = (x1 - x0) × (x2 - x0) over the nodes it blends, and (with
// `derivatives`) dn/dx_k = (I - n nᵀ) / |m| dm/dx_k. Not `valid` for a pose that blends no triangle,
// or a degenerate one.
struct BlendFace {
  bool valid = false;
  solver::Vec3 n = solver::Vec3::Zero();
  solver::Mat3d by[3] = {solver::Mat3d::Zero(), solver::Mat3d::Zero(), solver::Mat3d::Zero()};
};
BlendFace FaceOfBlend(const RigidPose& p, bool derivatives);
// The same for the triangle (x0, x1, x2).
BlendFace FaceOfTriangle(const solver::Vec3& x0, const solver::Vec3& x1, const solver::Vec3& x2, bool derivatives);

// The normal of a soft body's surface at a term's surface nodes: the start's normal n0 carried as a
// covector by the surface's frame D (the triangle's edges x1 - x0, x2 - x0 and unit normal, or the
// element's edges x1 - x0, x2 - x0, x3 - x0): n = D⁻ᵀ c / |D⁻ᵀ c| with c = D0ᵀ n0 (SurfaceNormalFrame), so
// that it is n0 at the start and turns with the surface (exactly with a rigid turn of its nodes). With
// `derivatives`, dn/dx_k over the `count` nodes. Not `valid` for a degenerate frame.
struct SurfaceNormal {
  bool valid = false;
  solver::Vec3 n = solver::Vec3::Zero();
  solver::Mat3d by[4] = {solver::Mat3d::Zero(), solver::Mat3d::Zero(), solver::Mat3d::Zero(), solver::Mat3d::Zero()};
};
SurfaceNormal SurfaceNormalOf(const solver::Vec3* nodes, int count, const solver::Vec3& inFrame, bool derivatives);
// c = D0ᵀ n0 of the frame at `nodes` (3 or 4); false for a degenerate frame.
bool SurfaceNormalFrame(const solver::Vec3* nodes, int count, const solver::Vec3& normal, solver::Vec3& inFrame);
// Adds the gradient of an energy through a blended pose's face normal, v = dE/dn, to its movable nodes.
void AddBlendFaceGradient(solver::Assembly& out, const RigidPose& p, const BlendFace& face, const solver::Vec3& v);

// The Gauss-Newton Hessian of a friction part E(s, n·δ), s = (I - n nᵀ) δ, whose normal n turns with
// a blended pose's face (n = normalSign · face): through the slip and the normal move,
// ds = T dδ + (-(n·δ) I - n δᵀ) dn and d(n·δ) = nᵀ dδ + δᵀ dn, Jsᵀ Hs Js + c Jrᵀ Jr (c the normal
// damping). δ is linear in the poses: `sides` poses with dδ/d(pose) = jd[i] (a blended pose's spread
// over its nodes by their weights); the face is that of sides[0], a blended pose. Or the normal turns with
// point sides instead: `pointNormals[i]`, when given and not null, is dn/dx of side i, a point pose.
void AddBlendSlipBlocks(solver::Assembly& out, const RigidPose* const* sides, const bodies::Mat36* jd, int count,
                        const BlendFace& face, double normalSign, const solver::Vec3& n, const solver::Vec3& delta,
                        const solver::Mat3d& slipHessian, double damping,
                        const solver::Mat3d* const* pointNormals = nullptr);

// The closest point of triangle (a, b, c) to p, as barycentric weights.
solver::Vec3 ClosestTrianglePoint(const solver::Vec3& p, const solver::Vec3& a, const solver::Vec3& b,
                                  const solver::Vec3& c);

class SoftSurfaceContacts final : public Energy {
 public:
  // h: the step; a rigid sample's face normal of the stage start (`explicitNormals`) or turned with
  // its body; the normal force of the dissipation lagged at the iterate (`implicitNormalForce`) or at
  // the start; the Coulomb regularisation; the friction's fitted (isotropic) Hessian or its exact one.
  SoftSurfaceContacts(std::vector<SoftSurfaceContactTerm> terms, double h, bool explicitNormals,
                      bool implicitNormalForce, CoulombFrictionModel model, bool fittedFrictionHessian)
      : _terms(std::move(terms)),
        _h(h),
        _explicitNormals(explicitNormals),
        _implicit(implicitNormalForce),
        _model(model),
        _fitted(fittedFrictionHessian) {}
  // The same, with those settings of the scene's evaluation parameters.
  SoftSurfaceContacts(std::vector<SoftSurfaceContactTerm> terms, double h, const ExperimentalEvalParams& eval)
      : SoftSurfaceContacts(std::move(terms), h, eval.explicitNormals, eval.implicitNormalForceForDissipation,
                            eval.frictionModel, eval.fittedSaturationHessian.contactFriction) {}
  // The energy of `terms`, started at the poses; none without terms.
  static std::unique_ptr<SoftSurfaceContacts> Started(std::vector<SoftSurfaceContactTerm> terms, double h,
                                                      const ExperimentalEvalParams& eval,
                                                      const std::vector<RigidPose>& poses);
  // Lags what the terms keep over the stage from the poses' start (x0, R0).
  void Start(const std::vector<RigidPose>& poses);
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  bool Lag(const std::vector<RigidPose>& poses) override;
  bool HasExactSaturation() const override { return !_fitted; }
  const std::vector<SoftSurfaceContactTerm>& Terms() const { return _terms; }
  // Calls sink(term, pair, force) for every term that exerts a force at these poses: the closest
  // points of the sample and the surface (energies/contact_pair.h) and the force on the sample [N]
  // (the surface nodes take its opposite, spread by the term's weights).
  void Report(const std::vector<RigidPose>& poses,
              const std::function<void(const SoftSurfaceContactTerm&, const ContactPair&, const solver::Vec3&)>& sink)
      const;

 private:
  std::vector<SoftSurfaceContactTerm> _terms;
  double _h;
  bool _explicitNormals;
  bool _implicit;
  CoulombFrictionModel _model;
  bool _fitted;
};

}  // namespace kelvo::energies
