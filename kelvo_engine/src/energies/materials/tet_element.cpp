/*
 * Turns the node coordinates of linear tetrahedra into energies, gradients and Hessians. Rest
 * shapes come first, from rest positions; an evaluation then forms F from the current nodes and
 * the stored inverse edge matrix, gets psi, P and dP/dF from a material or damping law, and
 * AddMaterialPoint carries them back to the twelve coordinates. A material with a closed form
 * skips the point and goes from F straight to the element's result. The damping terms and the
 * material point add to ElementResult instead of assigning, so a caller starts from a zeroed one
 * and stacks the terms it wants.
 */
#include "energies/materials/tet_element.h"

#include <Eigen/LU>
#include <cmath>

#include "base/avx_target.h"
#include "energies/materials/material_model.h"
#include "energies/materials/material_terms.h"

namespace kelvo::materials {

namespace {

// Edges run from node 0 to nodes 1, 2 and 3. Rest and current shapes must list the nodes in the
// same order, or F no longer compares matching edges.
Mat3 EdgeMatrix(const Vec12& nodes) {
  Mat3 d;
  for (int k = 0; k < 3; ++k) d.col(k) = nodes.segment<3>(3 * (k + 1)) - nodes.segment<3>(0);
  return d;
}

// Zero for any rotation, since F^T F is then I. A stretch to twice the length along x gives E(0,
// 0) = (4 - 1) / 2 = 1.5.
Mat3 GreenStrain(const Mat3& F) { return 0.5 * (F.transpose() * F - Mat3::Identity()); }

}  // namespace

bool ComputeTetRest(const Vec12& restNodes, TetRest& out) {
  const Mat3 dm = EdgeMatrix(restNodes);
  const double det = dm.determinant();
  const double edge = dm.colwise().norm().maxCoeff();
  // Relative to the cubed longest edge from node 0, so the test does not depend on the mesh's
  // units. Written as a negated comparison so that coincident nodes fail too: 0 > 0 is false.
  if (!std::isfinite(det) || !(std::abs(det) > 1e-12 * edge * edge * edge)) return false;
  out.DmInv = dm.inverse();
  out.shapeGradients = ShapeGradientsOf(out.DmInv);
  out.volume = std::abs(det) / 6.0;
  return true;
}

bool ComputeTetRests(Span<const double> positions, Span<const int32_t> tets, TetRestArray& out, Error& error) {
  if (positions.size % 3 != 0 || tets.size % 4 != 0) {
    KELVO_SET_ERROR(error, "Node positions need 3 values per node and elements 4 node indices each.");
    return false;
  }
  const size_t numNodes = positions.size / 3;
  const size_t numElements = tets.size / 4;
  // Filled aside and moved into `out` only after the last element passes, which is what keeps
  // `out` unchanged on an error.
  TetRestArray rests(numElements);
  for (size_t e = 0; e < numElements; ++e) {
    const int32_t* tet = tets.data + 4 * e;
    for (int a = 0; a < 4; ++a) {
      // Must come before GatherElementNodes, which reads the positions at these indices without a
      // check.
      if (tet[a] < 0 || static_cast<size_t>(tet[a]) >= numNodes) {
        KELVO_SET_ERROR(error, "An element names a node that does not exist.");
        return false;
      }
    }
    if (!ComputeTetRest(GatherElementNodes(positions.data, tet), rests[e])) {
      KELVO_SET_ERROR(error, "An element has no volume at rest, or a rest position is not finite.");
      return false;
    }
  }
  out = std::move(rests);
  return true;
}

Vec12 GatherElementNodes(const double* positions, const int32_t* tet) {
  Vec12 x;
  // The index is widened before the multiplication: 3 * tet[a] in 32 bits would overflow from node
  // 715827883 on.
  for (int a = 0; a < 4; ++a) x.segment<3>(3 * a) = Eigen::Map<const Vec3>(positions + 3 * size_t(tet[a]));
  return x;
}

Eigen::Matrix<double, 4, 3> ShapeGradientsOf(const Mat3& DmInv) {
  Eigen::Matrix<double, 4, 3> g;
  g.bottomRows<3>() = DmInv;
  g.row(0) = -DmInv.colwise().sum();
  return g;
}

// (These two run for every element of a gradient pass; compiled for AVX too, as the element is.)
KELVO_AVX_CLONES Mat3 DeformationGradient(const TetRest& rest, const Vec12& nodes) {
  return EdgeMatrix(nodes) * rest.DmInv;
}

Eigen::Matrix<double, 9, 12> DeformationGradientJacobian(const TetRest& rest) {
  // F(i, j) = sum_a x_a(i) G(a, j): d vec(F)(i + 3j) / d x(3a + i) = G(a, j).
  const Eigen::Matrix<double, 4, 3>& G = ShapeGradients(rest);
  // Depends on the rest shape alone: F is linear in the node positions, so B is the same at every
  // deformation and adds no second-derivative term to the Hessian.
  Eigen::Matrix<double, 9, 12> B = Eigen::Matrix<double, 9, 12>::Zero();
  for (int a = 0; a < 4; ++a)
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) B(i + 3 * j, 3 * a + i) = G(a, j);
  return B;
}

void AddMaterialPoint(const TetRest& rest, const Eigen::Matrix<double, 4, 3>& G, const MaterialPoint& point,
                      EvalLevel level, ElementResult& out) {
  const double volume = rest.volume;
  out.energy += volume * point.psi;
  // The early returns match the levels at which callers fill the point: P is read from the
  // gradient level up, dPdF at kHessian alone.
  if (level == EvalLevel::kEnergy) return;
  // B^T vec(P): node a gets P G(a, :)^T.
  const Eigen::Matrix<double, 3, 4> gradient = volume * (point.P * G.transpose());
  // Eigen stores columns contiguously, so column a of the 3x4 matrix lands on entries 3a to 3a +
  // 2, node a's coordinates.
  out.gradient += Eigen::Map<const Vec12>(gradient.data());
  if (level != EvalLevel::kHessian) return;
  // B^T (dP/dF) B through B's structure (B(i + 3j, 3a + i) = G(a, j)), without its zeros: first W = volume dP/dF B,
  // column 3b + k = sum_l dP/dF(:, k + 3l) G(b, l), then row 3a + i of B^T W = sum_j G(a, j) W(i + 3j, :).
  Eigen::Matrix<double, 9, 12> W;
  for (int b = 0; b < 4; ++b) {
    for (int k = 0; k < 3; ++k) {
      // Column k + 3l of dPdF is the derivative by F(k, l). For b = 2 and k = 1, column 7 of W
      // blends columns 1, 4 and 7 with G's row 2.
      W.col(3 * b + k) = volume * (G(b, 0) * point.dPdF.col(k) + G(b, 1) * point.dPdF.col(k + 3) +
                                   G(b, 2) * point.dPdF.col(k + 6));
    }
  }
  Mat12 hessian;
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 3; ++i) {
      hessian.row(3 * a + i) = G(a, 0) * W.row(i) + G(a, 1) * W.row(i + 3) + G(a, 2) * W.row(i + 6);
    }
  }
  out.hessian += 0.5 * (hessian + hessian.transpose());  // symmetric to the last bit
}

namespace {

// The model's closed form of the element, when AddElasticEnergy takes it (else null).
const MaterialModel* ClosedFormModel(const ElementMaterial& material) {
  // A material still set to MATERIAL_DEFAULT gets null here even if its model has a closed form,
  // and so takes the way through the material point.
  const MaterialModel* model = FindMaterialModel(material.type);
  const bool closed = model != nullptr && model->element != nullptr && model->Supports(material.psdStrategy) &&
                      material.psdStrategy != MaterialPsdStrategy::MATERIAL_DEFAULT;
  return closed ? model : nullptr;
}

}  // namespace

// Asks the same ClosedFormModel as AddElasticEnergyAt, so the answer agrees with the way taken
// there. The material point way ignores the sink and writes to `hessian`.
bool ElasticAddsToBlocks(const ElementMaterial& material) {
  const MaterialModel* model = ClosedFormModel(material);
  return model != nullptr && model->elementAddsToBlocks;
}

void AddElasticEnergy(const TetRest& rest, const ElementMaterial& material, const Vec12& nodes, EvalLevel level,
                      ElementResult& out, bool project) {
  AddElasticEnergyAt(rest, material, DeformationGradient(rest, nodes), level, out, project);
}

namespace {

// AddElasticEnergyAt through the material point and its 9x9 tangent. Out of line, so that the way to a closed form
// keeps no frame for the point and ends in a jump to the element.
__attribute__((noinline)) void AddElasticEnergyByPoint(const TetRest& rest, const ElementMaterial& material,
                                                       const Mat3& F, EvalLevel level, ElementResult& out,
                                                       bool project) {
  MaterialPoint point;
  EvaluateMaterial(material, F, level, point, project);
  AddMaterialPoint(rest, ShapeGradients(rest), point, level, out);
}

}  // namespace

void AddElasticEnergyAt(const TetRest& rest, const ElementMaterial& material, const Mat3& F, EvalLevel level,
                        ElementResult& out, bool project) {
  const MaterialModel* model = ClosedFormModel(material);
  if (model == nullptr) return AddElasticEnergyByPoint(rest, material, F, level, out, project);
  // The way is chosen by the material's own strategy, before `project` is looked at: asking for
  // the exact Hessian changes the strategy handed to the closed form, not which code evaluates the
  // element.
  const MaterialPsdStrategy strategy = project ? material.psdStrategy : MaterialPsdStrategy::NONE;
  model->element(rest, ShapeGradients(rest), material, F, level, strategy, out);
}

Eigen::Matrix4d ElementMassMatrix(MassMatrixKind kind, double density, double volume) {
  const double mass = density * volume;
  if (kind == MassMatrixKind::kLumped) return Eigen::Matrix4d::Identity() * (mass / 4.0);
  // Twice the share on the diagonal: a mass of 20 gives 2 there and 1 elsewhere, 4 * 2 + 12 * 1 =
  // 20 in total.
  return (Eigen::Matrix4d::Ones() + Eigen::Matrix4d::Identity()) * (mass / 20.0);
}

// Both node vectors must list the same nodes in the same order, and h must not be zero as it
// divides alpha.
void AddMassDamping(const Eigen::Matrix4d& nodeMass, double alpha, double h, const Vec12& nodes,
                    const Vec12& previousNodes, EvalLevel level, ElementResult& out) {
  const Vec12 difference = nodes - previousNodes;
  const Eigen::Map<const Eigen::Matrix<double, 3, 4>> dx(difference.data());
  // nodeMass is symmetric. A lumped (diagonal) one scales each node's column: the full product's other terms are
  // zeros, so the values are the same.
  bool lumped = true;
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) lumped = lumped && (a == b || nodeMass(a, b) == 0.0);
  }
  Eigen::Matrix<double, 3, 4> Mdx;
  if (lumped) {
    for (int a = 0; a < 4; ++a) Mdx.col(a) = dx.col(a) * nodeMass(a, a);
  } else {
    // Column b becomes the sum over a of dx_a M(a, b), so with consistent masses a node's damping
    // force also depends on its neighbours' moves.
    Mdx = dx * nodeMass;
  }
  const double c = alpha / h;
  out.energy += 0.5 * c * dx.cwiseProduct(Mdx).sum();
  if (level == EvalLevel::kEnergy) return;
  out.gradient += c * Eigen::Map<const Vec12>(Mdx.data());
  if (level != EvalLevel::kHessian) return;
  for (int a = 0; a < 4; ++a) {
    for (int b = 0; b < 4; ++b) {
      // Mass couples equal coordinates only, so a 3x3 block is a multiple of the identity and its
      // diagonal is all that changes.
      if (nodeMass(a, b) != 0.0) out.hessian.block<3, 3>(3 * a, 3 * b).diagonal().array() += c * nodeMass(a, b);
    }
  }
}

KELVO_AVX_CLONES void AddLumpedMassDamping(double nodeMass, double alpha, double h, const Vec12& nodes,
                                           const Vec12& previousNodes, EvalLevel level, ElementResult& out) {
  const Vec12 difference = nodes - previousNodes;
  const Eigen::Map<const Eigen::Matrix<double, 3, 4>> dx(difference.data());
  const Eigen::Matrix<double, 3, 4> Mdx = dx * nodeMass;
  const double c = alpha / h;
  out.energy += 0.5 * c * dx.cwiseProduct(Mdx).sum();
  if (level == EvalLevel::kEnergy) return;
  out.gradient += c * Eigen::Map<const Vec12>(Mdx.data());
  if (level != EvalLevel::kHessian) return;
  // Multiplies in the same order as AddMassDamping, alpha / h first and then the mass, so both
  // give the same diagonal values.
  out.hessian.diagonal().array() += LumpedMassDampingDiagonal(nodeMass, alpha, h);
}

void AddStiffnessDamping(const TetRest& rest, const RestStiffness& stiffness, double beta, double h,
                         bool geometricTerm, const Vec12& nodes, const Vec12& previousNodes, EvalLevel level,
                         ElementResult& out) {
  const Mat3 F = DeformationGradient(rest, nodes);
  // Comparing strains, not positions, leaves rigid motion undamped: a rotation between the two
  // states gives dE = 0, where mass damping would resist it.
  const Mat3 dE = GreenStrain(F) - GreenStrain(DeformationGradient(rest, previousNodes));
  const double c = beta / h;
  const Mat3 S = c * stiffness.Apply(dE);  // the viscous stress S_visc
  MaterialPoint point;
  // S already holds beta / h, so half of dE : S is the whole potential per unit of rest volume.
  point.psi = 0.5 * (dE.cwiseProduct(S)).sum();
  if (level != EvalLevel::kEnergy) point.P = F * S;
  if (level == EvalLevel::kHessian) {
    point.dPdF = TangentByColumns([&](const Mat3& d) -> Mat3 {
      // The strain at the previous nodes is constant during the solve, so only the current strain
      // contributes to the derivative.
      const Mat3 dStrain = 0.5 * (F.transpose() * d + d.transpose() * F);
      Mat3 dP = F * (c * stiffness.Apply(dStrain));
      if (geometricTerm) dP += d * S;
      return dP;
    });
  }
  AddMaterialPoint(rest, ShapeGradients(rest), point, level, out);
}

}  // namespace kelvo::materials
