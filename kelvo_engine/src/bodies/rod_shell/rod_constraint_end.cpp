/*
 * Gives a rod element a rigid pose and the 6 x 7 derivative of that pose, so that a constraint can
 * hold it like a body. MakeRodElementFrameEnd copies the element's start state, and Evaluate adds
 * the solve's increments to it and differentiates the frame with jets. The coordinate order (first
 * node, second node, twist) is shared by ElementFrameDofs, the jet seeds and the map's columns, so
 * these must change together.
 */
#include "bodies/rod_shell/rod_constraint_end.h"

#include "bodies/rod_shell/rod_shell_stencils.h"

namespace kelvo::bodies {

namespace {

using energies::jet::V3;
using Vec3d = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;
// Value and first derivatives by the element's 7 coordinates.
using ElementJet = energies::jet::Jet<7, 1>;

class RodElementFrameEnd final : public energies::FrameEnd {
 public:
  void Evaluate(const double* u, RigidPose& pose, Map& map) const override {
    // A null u or a DoF of -1 reads as a zero increment: the coordinate stays at its start, though
    // its map column is still filled.
    auto coordinate = [&](size_t k) { return u != nullptr && dofs[k] >= 0 ? u[dofs[k]] : 0.0; };
    V3<ElementJet> x[2];
    for (int n = 0; n < 2; ++n) {
      ElementJet c[3];
      for (int i = 0; i < 3; ++i) {
        const size_t k = size_t(3 * n + i);
        c[i] = ElementJet::Variable(start[n][i] + coordinate(k), int(k));
      }
      x[n] = {c[0], c[1], c[2]};
    }
    const ElementJet theta = ElementJet::Variable(coordinate(6), 6);
    V3<ElementJet> t, m1;
    energies::stencils::RodMaterialAxis(x[0], x[1], theta, axes, t, m1);
    const V3<ElementJet> m2 = energies::jet::Cross(t, m1);
    const V3<ElementJet>* columns[3] = {&t, &m1, &m2};
    Mat3 F;
    Eigen::Matrix<double, 3, 7> dF[3];  // per axis: its derivative by each coordinate
    for (int c = 0; c < 3; ++c) {
      const V3<ElementJet>& a = *columns[c];
      F.col(c) = Vec3d(a.x.v, a.y.v, a.z.v);
      dF[c].row(0) = a.x.g.transpose();
      dF[c].row(1) = a.y.g.transpose();
      dF[c].row(2) = a.z.g.transpose();
    }
    pose = RigidPose{};
    pose.x0 = 0.5 * (Vec3d(x[0].x.v, x[0].y.v, x[0].z.v) + Vec3d(x[1].x.v, x[1].y.v, x[1].z.v));
    pose.R0 = F;
    pose.SetFixed();
    // The frame turns by ω per coordinate, dF = [ω]x F: ω is the axial part of dF Fᵀ.
    map.setZero(6, 7);
    // The midpoint moves by half of either node's motion: k = 4, the second node's y, sets row 1.
    // The twist's column stays zero here.
    for (int k = 0; k < 6; ++k) map(k % 3, k) = 0.5;
    for (int k = 0; k < 7; ++k) {
      Mat3 dk;
      for (int c = 0; c < 3; ++c) dk.col(c) = dF[c].col(k);
      const Mat3 w = dk * F.transpose();
      // Halving the difference of opposite entries keeps only the antisymmetric part, so rounding
      // in w's symmetric part does not reach ω.
      map.block<3, 1>(3, k) = 0.5 * Vec3d(w(2, 1) - w(1, 2), w(0, 2) - w(2, 0), w(1, 0) - w(0, 1));
    }
  }

  Vec3d start[2];
  energies::stencils::RodElementStart axes;
};

}  // namespace

std::unique_ptr<energies::FrameEnd> MakeRodElementFrameEnd(const physics::RodShellBody& body, int32_t element,
                                                           std::vector<int> dofs) {
  auto end = std::make_unique<RodElementFrameEnd>();
  for (int n = 0; n < 2; ++n) end->start[n] = body.Node(body.positions, body.elements[2 * size_t(element) + size_t(n)]);
  end->axes = body.ElementStart(element);
  end->dofs = std::move(dofs);
  // Evaluate indexes dofs 0 to 6 unchecked, so a shorter list is padded with -1.
  end->dofs.resize(7, -1);
  return end;
}

Eigen::Matrix3d RodElementFrame(const physics::RodShellBody& body, int32_t element) {
  const energies::stencils::RodElementStart s = body.ElementStart(element);
  Mat3 F;
  F.col(0) = s.t0;
  F.col(1) = s.m0;
  F.col(2) = s.t0.cross(s.m0);
  return F;
}

}  // namespace kelvo::bodies

namespace kelvo::physics {

Eigen::Matrix3d RodShellBody::ElementFrame(int32_t element) const { return bodies::RodElementFrame(*this, element); }

// A node's position is DoFs 4 n + 0..2 and the twist of the element starting there 4 n + 3.
std::vector<int> RodShellBody::ElementFrameDofs(int32_t element) const {
  const int32_t a = elements[2 * size_t(element)], b = elements[2 * size_t(element) + 1];
  // For nodes 2 and 3 this gives 8, 9, 10, 12, 13, 14, 11: the twist comes last, out of numeric
  // order.
  return {4 * a, 4 * a + 1, 4 * a + 2, 4 * b, 4 * b + 1, 4 * b + 2, 4 * a + 3};
}

}  // namespace kelvo::physics
