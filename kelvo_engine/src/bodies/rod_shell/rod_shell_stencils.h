// The elastic energies of rods and shells on their small stencils, written once over a scalar T
// (double for values, jet::Jet<N> for gradients and Hessians).
//
// Rods (discrete elastic rods): nodes x_i and, per element, a material axis m1 perpendicular to
// the element (m2 = t × m1). Over a step an element's axis is its axis at the start m0, carried by
// parallel transport from the start tangent t0 to the current tangent t and turned about t by the
// element's twist coordinate θ. Per element (rest length L, axial stiffness EA):
//   stretch  ½ EA L (|e|/L − 1)²
// per joint of two elements a, b at a node (Voronoi length l = (La + Lb)/2), with the curvature
// binormal κb = 2 ta × tb / (1 + ta·tb), each element's own curvatures κ1j = κb·m1j (bending about
// its first cross-section axis) and κ2j = κb·m2j for j = a, b, and the twist τ, the angle from
// m1a carried along the joint (transport ta → tb) to m1b about tb:
//   bend     ¼ Σ_j (B1 (κ1j − κ̄1j)² + B2 (κ2j − κ̄2j)²) / l
//   twist    ½ GJ (τ − τ̄)² / l
// κb is perpendicular to both tangents, so κ1j² + κ2j² = |κb|² whatever element j's twist: with
// B1 = B2 the bending energy does not depend on the twist at all, and twisting the frames apart
// can never relieve a bend (averaging the two elements' axes first would: frames twisted by π
// against each other would cancel the curvature).
// The rest values (κ̄1a, κ̄2a, κ̄1b, κ̄2b, τ̄) are the same measures of the rest shape, so the rest
// shape holds no energy.
//
// Shells (discrete shells): per triangle with rest area A and rest-frame map Dm⁻¹, the Green strain
// E = ½ (FᵀF − I) of F = [x1 − x0, x2 − x0] Dm⁻¹ gives the membrane energy
//   A (½ λm tr(E)² + μm E:E).
// The change of curvature is the triangle's mid-edge shape operator S = Σ_i θ_i ℓ_i / (2A) t_i t_iᵀ
// (θ_i the dihedral angle across edge i, ℓ_i its rest length, t_i its rest outward normal in the
// triangle's plane; boundary edges contribute none), exact for quadratic surfaces on any mesh;
// the bending energy A (½ α tr(ΔS)² + β ΔS:ΔS) of ΔS = S − S̄ is a quadratic form ½ Δθᵀ Q Δθ of
// the three dihedral angle changes.
#pragma once

#include <Eigen/Core>

#include "bodies/rod_shell/rod_shell_jet.h"

namespace kelvo::energies::stencils {

using jet::Cross;
using jet::Dot;
using jet::Norm;
using jet::V3;

// The vector v (perpendicular to unit a) carried by the rotation that takes unit a to unit b
// about a × b.
template <typename T>
V3<T> Transport(const V3<T>& a, const V3<T>& b, const V3<T>& v) {
  const T c = Dot(a, b);
  const V3<T> w = Cross(a, b);
  return c * v + Cross(w, v) + (Dot(w, v) / (1.0 + c)) * w;
}

// What a rod element keeps fixed over a step: its tangent and material axis at the start.
struct RodElementStart {
  Eigen::Vector3d t0 = Eigen::Vector3d::UnitX();
  Eigen::Vector3d m0 = Eigen::Vector3d::UnitY();
};

template <typename T>
T RodStretchEnergy(const V3<T>& x0, const V3<T>& x1, double restLength, double axialStiffness) {
  const T strain = Norm(x1 - x0) / restLength - 1.0;
  return 0.5 * axialStiffness * restLength * strain * strain;
}

// The element's unit tangent and material axis for the twist coordinate θ.
template <typename T>
void RodMaterialAxis(const V3<T>& x0, const V3<T>& x1, const T& theta, const RodElementStart& start, V3<T>& t,
                     V3<T>& m1) {
  using std::cos;
  using std::sin;
  const V3<T> e = x1 - x0;
  t = (1.0 / Norm(e)) * e;
  const V3<T> u = Transport(jet::Constant<T>(start.t0), t, jet::Constant<T>(start.m0));
  m1 = cos(theta) * u + sin(theta) * Cross(t, u);
}

// The measures of the joint of elements a = (x0, x1) and b = (x1, x2), in the order
// κ1a, κ2a, κ1b, κ2b, τ.
constexpr int kRodJointMeasures = 5;

// The joint's measures from each element's tangent t, material axis m1 and second axis m2 = t × m1.
template <typename T>
void RodJointMeasuresOfAxes(const V3<T>& ta, const V3<T>& m1a, const V3<T>& m2a, const V3<T>& tb, const V3<T>& m1b,
                            const V3<T>& m2b, T out[kRodJointMeasures]) {
  using std::atan2;
  const V3<T> kb = (2.0 / (1.0 + Dot(ta, tb))) * Cross(ta, tb);
  out[0] = Dot(kb, m1a);
  out[1] = Dot(kb, m2a);
  out[2] = Dot(kb, m1b);
  out[3] = Dot(kb, m2b);
  const V3<T> p = Transport(ta, tb, m1a);
  out[4] = atan2(Dot(Cross(p, m1b), tb), Dot(p, m1b));
}

template <typename T>
void RodJointMeasures(const V3<T>& x0, const V3<T>& x1, const V3<T>& x2, const T& thetaA, const T& thetaB,
                      const RodElementStart& a, const RodElementStart& b, T out[kRodJointMeasures]) {
  V3<T> ta, tb, m1a, m1b;
  RodMaterialAxis(x0, x1, thetaA, a, ta, m1a);
  RodMaterialAxis(x1, x2, thetaB, b, tb, m1b);
  RodJointMeasuresOfAxes(ta, m1a, Cross(ta, m1a), tb, m1b, Cross(tb, m1b), out);
}

struct RodJointCoefficients {
  double voronoiLength = 1.0;
  double rest[kRodJointMeasures] = {0.0, 0.0, 0.0, 0.0, 0.0};  // κ̄1a, κ̄2a, κ̄1b, κ̄2b, τ̄
  double stiffness[3] = {0.0, 0.0, 0.0};                        // B1, B2, GJ
};

// The joint's energy from its measures.
template <typename T>
T RodJointEnergyOfMeasures(const T m[kRodJointMeasures], const RodJointCoefficients& c) {
  // Each element's bending counts half: the two halves make ½ B κ² / l when the frames agree.
  const double weight[kRodJointMeasures] = {0.25 * c.stiffness[0], 0.25 * c.stiffness[1], 0.25 * c.stiffness[0],
                                            0.25 * c.stiffness[1], 0.5 * c.stiffness[2]};
  T energy(0.0);
  for (int k = 0; k < kRodJointMeasures; ++k) {
    const T d = m[k] - c.rest[k];
    energy = energy + (weight[k] / c.voronoiLength) * d * d;
  }
  return energy;
}

template <typename T>
T RodJointEnergy(const V3<T>& x0, const V3<T>& x1, const V3<T>& x2, const T& thetaA, const T& thetaB,
                 const RodElementStart& a, const RodElementStart& b, const RodJointCoefficients& c) {
  T m[kRodJointMeasures];
  RodJointMeasures(x0, x1, x2, thetaA, thetaB, a, b, m);
  return RodJointEnergyOfMeasures(m, c);
}

template <typename T>
T ShellMembraneEnergy(const V3<T>& x0, const V3<T>& x1, const V3<T>& x2, const Eigen::Matrix2d& restInverse,
                      double area, double lambda, double mu) {
  const V3<T> e1 = x1 - x0, e2 = x2 - x0;
  const V3<T> f0 = restInverse(0, 0) * e1 + restInverse(1, 0) * e2;
  const V3<T> f1 = restInverse(0, 1) * e1 + restInverse(1, 1) * e2;
  const T e00 = 0.5 * (Dot(f0, f0) - 1.0), e11 = 0.5 * (Dot(f1, f1) - 1.0), e01 = 0.5 * Dot(f0, f1);
  const T trace = e00 + e11;
  return area * (0.5 * lambda * trace * trace + mu * (e00 * e00 + e11 * e11 + 2.0 * e01 * e01));
}

// The signed dihedral angle across the edge a → b between the triangle (a, b, c) and its
// neighbour (b, a, d) of the same winding; zero when flat, the same from either side.
template <typename T>
T DihedralAngle(const V3<T>& a, const V3<T>& b, const V3<T>& c, const V3<T>& d) {
  using std::atan2;
  const V3<T> n0 = Cross(b - a, c - a);
  const V3<T> n1 = Cross(a - b, d - b);
  const V3<T> edge = b - a;
  return atan2(Dot(Cross(n0, n1), edge), Norm(edge) * Dot(n0, n1));
}

// The bending energy of a triangle (nodes x[0..2]) whose edge i (opposite node i) has the
// neighbour node opp[i] (null for a boundary edge).
template <typename T>
T ShellBendingEnergy(const V3<T>* x[3], const V3<T>* opp[3], const double restAngles[3], const Eigen::Matrix3d& q) {
  T d[3] = {T(0.0), T(0.0), T(0.0)};
  for (int i = 0; i < 3; ++i) {
    if (opp[i] == nullptr) continue;
    d[i] = DihedralAngle(*x[(i + 1) % 3], *x[(i + 2) % 3], *x[i], *opp[i]) - restAngles[i];
  }
  T energy(0.0);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (q(i, j) != 0.0) energy = energy + (0.5 * q(i, j)) * d[i] * d[j];
    }
  }
  return energy;
}

}  // namespace kelvo::energies::stencils
