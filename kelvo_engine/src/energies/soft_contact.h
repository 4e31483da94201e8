// Contact between soft bodies: a surface node of one body against the closest boundary triangle of
// another. The pairing (triangle, barycentric point, normal: the triangle's node normals blended by
// the point's weights, a smooth normal of the faceted surface) is taken at the start of the step
// and kept over it, so the gap is linear in the coordinates:
//   d = n . (x_node - sum_i w_i x_i),
// and the penalty is k e(threshold - d) with e the smoothed penalty of the rigid contacts (cubic up
// to twice the smoothing half distance, then quadratic; k: penalty coefficient times the node's
// area share). Its Hessian k e'' J J^T (J = [n, -w_0 n, -w_1 n, -w_2 n]) is PSD; the forces on the
// two bodies are equal and opposite.
// Friction: the dissipation potential mu lambda f(|s|) of the tangential slip s = P (dx_node -
// sum_i w_i dx_i) over the step (P = I - n n^T, dx from the step's start), with the normal force
// lambda of the start and f the Huber function of width eps = falloff velocity * h (quadratic below
// eps, linear above); its Hessian is taken as mu lambda / max(|s|, eps) J_t^T P J_t (PSD).
#pragma once

#include <vector>

#include "energies/energy.h"

namespace kelvo::energies {

// The sample may also be a point of a rigid body (its pose and body-axis offset; a sphere's centre
// with its radius), which the terms' Jacobians carry through the pose helpers.
struct SoftSurfaceContactTerm {
  int node = 0;                // pose index of the sample node (or rigid body)
  solver::Vec3 offset = solver::Vec3::Zero();  // the sample's offset from a rigid body's centre of mass, body axes
  double radius = 0.0;         // [m], subtracted from the gap
  int triangle[3] = {0, 0, 0};  // pose indices of the triangle's nodes
  solver::Vec3 weights = solver::Vec3::Zero();  // barycentric coordinates of the closest point
  solver::Vec3 normal = solver::Vec3::UnitY();  // unit, pointing out of the triangle's body
  double stiffness = 0.0;  // [N/m]
  double threshold = 0.0;  // [m]
  double smoothing = 0.0;  // half distance [m]
  double friction = 0.0;   // Coulomb coefficient
  double slipWidth = 0.0;  // eps [m]
  double normalForce = 0.0;  // lambda [N], from the start of the step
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

 private:
  std::vector<SoftSurfaceContactTerm> _terms;
};

}  // namespace kelvo::energies
