// The linear tetrahedron: rest shape, deformation gradient, the chain rule from a material
// point to the element's twelve coordinates, mass matrices and the Rayleigh damping terms.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "energies/materials/material_types.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::materials {

// Shape function gradients of a rest shape with inverse edge matrix DmInv: row a holds dN_a/dX (row 0 is minus the
// sum of the others), so F = sum_a x_a dN_a/dX^T.
Eigen::Matrix<double, 4, 3> ShapeGradientsOf(const Mat3& DmInv);

// Rest shape of one element: the inverse of the rest edge matrix Dm = [X1-X0, X2-X0, X3-X0] and
// the rest volume |det Dm| / 6. F = Ds Dm^-1 with Ds the same edge matrix at the current positions.
// `shapeGradients` is ShapeGradientsOf(DmInv), made with it: every evaluation of the element reads them, and making
// them there again cost more than the read.
struct TetRest {
  Eigen::Matrix<double, 4, 3> shapeGradients = ShapeGradientsOf(Mat3::Identity());
  Mat3 DmInv = Mat3::Identity();
  double volume = 0.0;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

using Vec12Array = std::vector<Vec12, Eigen::aligned_allocator<Vec12>>;
using Mat12Array = std::vector<Mat12, Eigen::aligned_allocator<Mat12>>;
using TetRestArray = std::vector<TetRest, Eigen::aligned_allocator<TetRest>>;

// The rest shape of four nodes; false when they span no volume (|det Dm| not above a tiny fraction
// of the cubed edge length, or not finite).
bool ComputeTetRest(const Vec12& restNodes, TetRest& out);

// Rest shapes of every element: `positions` holds 3 values per node, `tets` 4 node indices per
// element. Fails with an error (and leaves `out` unchanged) when an index names no node, a value is
// not finite or an element is degenerate.
bool ComputeTetRests(Span<const double> positions, Span<const int32_t> tets, TetRestArray& out, Error& error);

// The twelve coordinates of element `e`'s nodes from a position array (3 values per node).
Vec12 GatherElementNodes(const double* positions, const int32_t* tet);

// The shape function gradients the rest shape keeps.
inline const Eigen::Matrix<double, 4, 3>& ShapeGradients(const TetRest& rest) { return rest.shapeGradients; }

Mat3 DeformationGradient(const TetRest& rest, const Vec12& nodes);

// dF/dx as a 9x12 matrix: vec(dF) = B dx.
Eigen::Matrix<double, 9, 12> DeformationGradientJacobian(const TetRest& rest);

// Where an element's Hessian may go instead of ElementResult::hessian: each of its 3x3 blocks (a, b) (rows of corner
// a, columns of corner b), with `diagonal` added to the diagonal entries (after the element's own value), added to the
// row-major 3x3 block at blocks + 9 slots[4 a + b] (a negative slot: left out). One add per entry: the sums of
// adding the element Hessian with the diagonal term block by block, to the bit.
// With `gradient` false the element's gradient is not wanted either, with `energy` false nor its energy (its caller
// kept it from an evaluation at the same point): the element may leave them out.
// A block off the diagonal and its mirror (slots[4 a + b] and slots[4 b + a], a != b) get their values only in the one
// of the smaller slot (the one above the diagonal of blocks numbered row by row), as the element block (a, b) or its
// transpose: the owner of the blocks makes the other one its transpose after the elements (the same bits: both would
// have taken the same values in the same order).
struct ElementBlockSink {
  double* blocks = nullptr;
  const int32_t* slots = nullptr;
  double diagonal = 0.0;
  bool gradient = true;
  bool energy = true;
};

// Energy, gradient and Hessian of one element with respect to its twelve coordinates.
struct ElementResult {
  double energy = 0.0;
  Vec12 gradient = Vec12::Zero();
  Mat12 hessian = Mat12::Zero();
  // Set: a model whose element adds into blocks (MaterialModel::elementAddsToBlocks) adds its Hessian there, and
  // `hessian` is left as it was.
  const ElementBlockSink* sink = nullptr;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Adds volume * (Psi, B^T vec P, B^T dP/dF B) of a material point with deformation gradient F, with B the
// DeformationGradientJacobian of the shape gradients G.
void AddMaterialPoint(const TetRest& rest, const Eigen::Matrix<double, 4, 3>& G, const MaterialPoint& point,
                      EvalLevel level, ElementResult& out);

// Whether AddElasticEnergy adds the Hessian of an element of this material to ElementResult::sink when one is set.
bool ElasticAddsToBlocks(const ElementMaterial& material);

// Elastic energy of one element at `nodes`, with its material's PSD strategy in the Hessian (the
// exact Hessian without `project`).
void AddElasticEnergy(const TetRest& rest, const ElementMaterial& material, const Vec12& nodes, EvalLevel level,
                      ElementResult& out, bool project = true);
// The same at the deformation gradient F of the element's nodes.
void AddElasticEnergyAt(const TetRest& rest, const ElementMaterial& material, const Mat3& F, EvalLevel level,
                        ElementResult& out, bool project = true);

// ---- Mass -------------------------------------------------------------------------------------

enum class MassMatrixKind : int32_t {
  kLumped,      // density * volume / 4 on each node
  kConsistent,  // density * volume / 20 * (1 + delta_ab)
};

// The 4x4 node-mass matrix of one element; the 12x12 mass matrix is its Kronecker product with
// the 3x3 identity. Its entries add up to density * volume.
Eigen::Matrix4d ElementMassMatrix(MassMatrixKind kind, double density, double volume);

// ---- Rayleigh damping as dissipation potentials ------------------------------------------------
//
// With backward-Euler velocities v = (x - x_prev)/h, a dissipation potential D(v) enters the
// incremental potential as h D(v); its gradient is the damping force at the end of the step.

// Mass damping D = alpha/2 v^T M v: adds alpha/(2h) dx^T M dx, gradient alpha M v, Hessian alpha M / h.
void AddMassDamping(const Eigen::Matrix4d& nodeMass, double alpha, double h, const Vec12& nodes,
                    const Vec12& previousNodes, EvalLevel level, ElementResult& out);

// AddMassDamping with lumped masses: `nodeMass` on each node (the node-mass matrix nodeMass I), the same values.
// Its Hessian is LumpedMassDampingDiagonal times the identity.
inline double LumpedMassDampingDiagonal(double nodeMass, double alpha, double h) { return alpha / h * nodeMass; }
void AddLumpedMassDamping(double nodeMass, double alpha, double h, const Vec12& nodes, const Vec12& previousNodes,
                          EvalLevel level, ElementResult& out);

// Stiffness damping: a viscous second Piola-Kirchhoff stress S_visc = beta C0 : dE/dt with the
// Green strain's rate taken as (E(x) - E(x_prev))/h. Adds volume * beta/(2h) dE : C0 : dE, whose
// gradient is the viscous force with P_visc = F S_visc. The Hessian's material term
// F (beta/h) C0 : sym(F^T dF) is always included; the geometric term dF S_visc, proportional to the
// strain increment, only with `geometricTerm` (then the Hessian is exact; without it, a
// positive semi-definite approximation). The energy and the gradient never depend on the flag.
void AddStiffnessDamping(const TetRest& rest, const RestStiffness& stiffness, double beta, double h,
                         bool geometricTerm, const Vec12& nodes, const Vec12& previousNodes, EvalLevel level,
                         ElementResult& out);

}  // namespace kelvo::materials
