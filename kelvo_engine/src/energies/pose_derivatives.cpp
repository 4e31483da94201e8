#include "energies/pose_derivatives.h"

namespace kelvo::energies {

using actors::Skew;
using Mat3x24 = PoseDerivatives::Mat3x24;
using Mat12x24 = PoseDerivatives::Mat12x24;

namespace {

// d(point)/d(pose) at the current pose: [I, −R [r]×].
Mat36 PointByPose(const RigidPose& p, const Vec3& r) {
  Mat36 j;
  j.leftCols<3>().setIdentity();
  j.rightCols<3>() = -p.R * Skew(r);
  return j;
}

}  // namespace

void PoseDerivatives::AddTerm(const std::vector<RigidPose>& poses, int a, int b, const Vec6& wa, const Vec6& wb,
                              const Mat12x24& d) {
  const int ends[2] = {a, b};
  wrench[size_t(a)] += wa;
  wrench[size_t(b)] += wb;
  for (int row = 0; row < 2; ++row) {
    if (poses[size_t(ends[row])].offset < 0) continue;
    for (int col = 0; col < 2; ++col) {
      if (poses[size_t(ends[col])].offset < 0) continue;
      auto [it, inserted] = blocks.try_emplace({ends[row], ends[col]}, Mat6x12::Zero());
      it->second += d.block<6, 12>(6 * row, 12 * col);
    }
  }
}

void AddPointPairDerivatives(PoseDerivatives& out, const std::vector<RigidPose>& poses, int ia, int ib,
                             const PointPairForce& f, bool contact, bool couple) {
  const RigidPose& a = poses[size_t(ia)];
  const RigidPose& b = poses[size_t(ib)];
  // The separation d by [P_a, P0_a, P_b, P0_b].
  Mat3x24 dd = Mat3x24::Zero();
  dd.middleCols<6>(0) = PointByPose(a, f.ra);
  dd.middleCols<6>(12) = -PointByPose(b, f.rb);
  for (int k = 0; k < 2; ++k) {
    dd.middleCols<6>(6 + 12 * k) = a.R * f.raByStart.middleCols<6>(6 * k) - b.R * f.rbByStart.middleCols<6>(6 * k);
  }
  Mat3x24 dg = f.H * dd;
  dg.middleCols<6>(6) += f.gByStart.leftCols<6>();
  dg.middleCols<6>(18) += f.gByStart.rightCols<6>();

  // W_a = (g, ra × R_aᵀ g), W_b = −(g, rb × R_bᵀ g).
  const Vec3 ga = a.R.transpose() * f.g, gb = b.R.transpose() * f.g;
  Mat12x24 d;
  d.middleRows<3>(0) = dg;
  d.middleRows<3>(3) = Skew(f.ra) * a.R.transpose() * dg;
  d.block<3, 3>(3, 3) += Skew(f.ra) * Skew(ga);
  d.middleRows<3>(6) = -dg;
  d.middleRows<3>(9) = -Skew(f.rb) * b.R.transpose() * dg;
  d.block<3, 3>(9, 15) -= Skew(f.rb) * Skew(gb);
  for (int k = 0; k < 2; ++k) {
    d.block<3, 6>(3, 6 + 12 * k) -= Skew(ga) * f.raByStart.middleCols<6>(6 * k);
    d.block<3, 6>(9, 6 + 12 * k) += Skew(gb) * f.rbByStart.middleCols<6>(6 * k);
  }
  Vec6 wa, wb;
  wa << f.g, f.ra.cross(ga);
  wb << -f.g, -f.rb.cross(gb);
  out.AddTerm(poses, ia, ib, wa, wb, d);

  PoseDerivatives::PairForce p;
  p.body = ia;
  p.other = ib;
  p.contact = contact;
  p.force = -f.g;
  p.derivative.setZero();
  p.derivative.topRows<3>() = -dg;
  if (couple) {
    const Vec3 separation = a.Point(f.ra) - b.Point(f.rb);
    p.couple = separation.cross(f.g);
    p.derivative.bottomRows<3>() = Skew(separation) * dg - Skew(f.g) * dd;
  }
  out.forces.push_back(p);
}

void AddFieldPointDerivatives(PoseDerivatives& out, const std::vector<RigidPose>& poses, int ia, int ib, const Vec3& r,
                              const Vec3& offset, const Vec3& gLocal, const Mat3d& hLocal) {
  const RigidPose& a = poses[size_t(ia)];
  const RigidPose& b = poses[size_t(ib)];
  // The point in b's frame by P_a and P_b.
  Mat36 la, lb;
  la = b.R.transpose() * PointByPose(a, r);
  lb.leftCols<3>() = -b.R.transpose();
  lb.rightCols<3>() = Skew(offset);
  const Vec3 g = b.R * gLocal;
  Mat3x24 dg = Mat3x24::Zero();
  dg.middleCols<6>(0) = b.R * hLocal * la;
  dg.middleCols<6>(12) = b.R * hLocal * lb;
  dg.middleCols<3>(15) -= b.R * Skew(gLocal);

  // W_a = (g, r × R_aᵀ g), W_b = −(g, offset × gLocal) with the offset following both poses.
  const Vec3 ga = a.R.transpose() * g;
  Mat12x24 d = Mat12x24::Zero();
  d.middleRows<3>(0) = dg;
  d.middleRows<3>(3) = Skew(r) * a.R.transpose() * dg;
  d.block<3, 3>(3, 3) += Skew(r) * Skew(ga);
  d.middleRows<3>(6) = -dg;
  const Mat3d torque = Skew(gLocal) - Skew(offset) * hLocal;
  d.block<3, 6>(9, 0) = torque * la;
  d.block<3, 6>(9, 12) = torque * lb;
  Vec6 wa, wb;
  wa << g, r.cross(ga);
  wb << -g, -offset.cross(gLocal);
  out.AddTerm(poses, ia, ib, wa, wb, d);

  PoseDerivatives::PairForce p;
  p.body = ia;
  p.other = ib;
  p.contact = true;
  p.force = -g;
  p.derivative.setZero();
  p.derivative.topRows<3>() = -dg;
  out.forces.push_back(p);
}

}  // namespace kelvo::energies
