// Contact against the surface of a soft body: a sample (a surface node of another soft body, or a
// contact sample of a rigid body) against the closest point of the surface that the soft body's
// collider gives (bodies/soft/soft_surface.h: a boundary triangle's point, or a point of an element
// under the SDF mapping collider). The pairing (the surface nodes, their weights, the normal) is
// taken at the start of the step and kept over it, so the gap is linear in the coordinates:
//   d = n . (x_sample - sum_i w_i x_i),
// and the penalty is k e(threshold - d) with e the smoothed penalty of the rigid contacts (cubic up
// to twice the smoothing half distance, then quadratic; k: penalty coefficient times the sample's
// area share). Its Hessian k e'' J J^T (J = [n, -w_0 n, ...]) is PSD; the forces on the two bodies
// are equal and opposite.
// Friction: the dissipation potential mu lambda f(|s|) of the tangential slip s = P (dx_sample -
// sum_i w_i dx_i) over the step (P = I - n n^T, dx from the step's start), with the normal force
// lambda of the start and f the Huber function of width eps = falloff velocity * h (quadratic below
// eps, linear above); its Hessian is taken as mu lambda / max(|s|, eps) J_t^T P J_t (PSD).
#pragma once

#include <functional>
#include <vector>

#include "energies/energy.h"

namespace kelvo::energies {

// The sample may also be a point of a rigid body (its pose and body-axis offset; a sphere's centre
// with its radius), which the terms' Jacobians carry through the pose helpers.
struct SoftSurfaceContactTerm {
  int node = 0;                // pose index of the sample node (or rigid body)
  solver::Vec3 offset = solver::Vec3::Zero();  // the sample's offset from a rigid body's centre of mass, body axes
  double radius = 0.0;         // [m], subtracted from the gap
  int count = 3;                     // surface nodes: 3 (a triangle) or 4 (an element)
  int surface[4] = {0, 0, 0, 0};     // their pose indices
  double weights[4] = {0.0, 0.0, 0.0, 0.0};  // the closest point's coordinates over them
  solver::Vec3 normal = solver::Vec3::UnitY();  // unit, pointing out of the triangle's body
  double stiffness = 0.0;  // [N/m]
  double threshold = 0.0;  // [m]
  double smoothing = 0.0;  // half distance [m]
  double friction = 0.0;   // Coulomb coefficient
  double slipWidth = 0.0;  // eps [m]
  double normalForce = 0.0;  // lambda [N], from the start of the step
  // What the contact results report: the contact ids (world/world.h) of the sample's body and of
  // the surface's body, the sample's index among its body's samples (a node index for a soft
  // body), its area share, and the surface nodes as node indices of their body.
  uint32_t colliding = 0, collider = 0, sample = 0;
  double area = 0.0;
  int surfaceNodes[4] = {0, 0, 0, 0};
};

// The normal force [N] of a term at gap d.
double SoftSurfaceNormalForce(const SoftSurfaceContactTerm& t, double gap);

// The closest point of triangle (a, b, c) to p, as barycentric weights.
solver::Vec3 ClosestTrianglePoint(const solver::Vec3& p, const solver::Vec3& a, const solver::Vec3& b,
                                  const solver::Vec3& c);

class SoftSurfaceContacts final : public Energy {
 public:
  explicit SoftSurfaceContacts(std::vector<SoftSurfaceContactTerm> terms) : _terms(std::move(terms)) {}
  void Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const override;
  const std::vector<SoftSurfaceContactTerm>& Terms() const { return _terms; }
  // Calls sink(term, point, gap, force) for every term that exerts a force at these poses: the
  // sample's world point, its gap to the surface and the force on the sample [N] (the surface nodes
  // take its opposite, spread by the term's weights).
  void Report(const std::vector<RigidPose>& poses,
              const std::function<void(const SoftSurfaceContactTerm&, const solver::Vec3&, double,
                                       const solver::Vec3&)>& sink) const;

 private:
  std::vector<SoftSurfaceContactTerm> _terms;
};

}  // namespace kelvo::energies
