// The rod and shell stencils' energies with their gradients and Hessians, evaluated in the few
// coordinates each energy really depends on: a stretch and a membrane on their edge vectors (in
// closed form), a rod joint on its two elements' edges and twists (each element's frame with its
// first and second derivatives over its 4 coordinates, the energy over the seven dot products of
// the two frames' vectors it depends on, all written out), and a dihedral angle's gradient in
// closed form. Fixed-size throughout: no evaluation allocates. Each
// result is mapped back to the stencil's coordinates (nodes, then twists) through the constant
// linear map from those to the reduced ones; a projection to positive semi-definite is done in
// the reduced coordinates (the map's null space, the stencil's translations, holds no energy), so
// it equals the projection of the full Hessian at the cost of a smaller eigenproblem. A rod joint's
// Gauss-Newton Hessian needs neither the eigenproblem nor the frames' second derivatives; a membrane
// whose stress is semi-definite (stretched, or at rest) has a semi-definite Hessian and is not tested for one.
// The templates of bodies/rod_shell/rod_shell_stencils.h stay the definition of each energy: the
// values here are theirs, the derivatives agree with their jets (bodies/rod_shell/rod_shell_jet.h) to
// round-off.
#pragma once

#include <memory>

#include <Eigen/Core>

#include "bodies/rod_shell/rod_shell_stencils.h"

namespace kelvo::energies::stencils {

// What an evaluation computes: the value, and the gradient, and the Hessian (exact, or projected
// to positive semi-definite, or positive semi-definite by construction: a rod joint's Gauss-Newton
// Hessian Σ_k ∇m_k (2 w_k / l) ∇m_kᵀ of its energy Σ_k w_k (m_k − m̄_k)² / l over its five measures
// m_k, the exact Hessian less Σ_k (2 w_k / l)(m_k − m̄_k) ∇²m_k, which vanishes at rest; stencils
// with no such form give their projected Hessian for it).
enum class StencilOrder { kValue, kGradient, kHessian, kProjectedHessian, kGaussNewtonHessian };

template <int N>
struct StencilDerivatives {
  double value = 0.0;
  Eigen::Matrix<double, N, 1> gradient;  // set from kGradient on
  Eigen::Matrix<double, N, N> hessian;   // set from kHessian on
};

// The frames (with their derivatives) of the elements of the last joint evaluated with it: the next
// joint along the rod shares an element with that one and takes its frame as it is instead of making
// it again. A frame is taken only for the same element start, edge and twist to the bit, so the
// results do not depend on whether one is.
class RodFrameCarry {
 public:
  RodFrameCarry();
  ~RodFrameCarry();
  RodFrameCarry(const RodFrameCarry&) = delete;
  RodFrameCarry& operator=(const RodFrameCarry&) = delete;
  struct Impl;
  Impl& Frames() { return *_impl; }

 private:
  std::unique_ptr<Impl> _impl;
};

// q: the stencil's coordinates, 3 per node (x0, x1), then a joint's twists (θa, θb).
void RodStretchDerivatives(const double* q, double restLength, double axialStiffness, StencilOrder order,
                           StencilDerivatives<6>& out);
void RodJointDerivatives(const double* q, const RodElementStart& a, const RodElementStart& b,
                         const RodJointCoefficients& c, StencilOrder order, StencilDerivatives<11>& out,
                         RodFrameCarry* carry = nullptr);
void ShellMembraneDerivatives(const double* q, const Eigen::Matrix2d& restInverse, double area, double lambda,
                              double mu, StencilOrder order, StencilDerivatives<9>& out);

// The dihedral angle of DihedralAngle(a, b, c, d) and its gradient over (a, b, c, d).
double DihedralAngleGradient(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                             const Eigen::Vector3d& d, Eigen::Matrix<double, 12, 1>& gradient);

}  // namespace kelvo::energies::stencils
