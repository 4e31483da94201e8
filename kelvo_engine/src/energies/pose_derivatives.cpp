/*
 * Assembles the exact derivatives of two-body terms by current and start poses. Each of the two
 * term functions differentiates a force by each movable end, builds the 6 x 12 blocks d[row
 * end][column end], then hands its wrenches and blocks to AddTerm and the force itself to
 * AddPairForce. A negative pose offset marks an end that does not move: its blocks stay unset, so
 * the receiving methods must test the offset before they read one.
 */
#include "energies/pose_derivatives.h"

namespace kelvo::energies {

using bodies::Skew;
using Mat3x12 = PoseDerivatives::Mat3x12;
using Mat6x12 = PoseDerivatives::Mat6x12;

namespace {

// d(point)/d(pose) at the current pose: [I, −R [r]×].
Mat36 PointByPose(const RigidPose& p, const Vec3& r) {
  Mat36 j;
  j.leftCols<3>().setIdentity();
  // A body-axes turn δφ moves the point by R (δφ × r) = −R [r]× δφ, hence the minus sign.
  j.rightCols<3>() = -p.R * Skew(r);
  return j;
}

}  // namespace

void PoseDerivatives::Reset(size_t numPoses) {
  wrench.assign(numPoses, Vec6::Zero());
  // Blocks kept from the last use still hold old values; emptying `touched` is what makes AddTerm
  // zero them before adding.
  diagonal.resize(numPoses);  // (a block is set where a term first touches it)
  touched.clear();
  offDiagonal.clear();
  contactForces.clear();
  pairForces.clear();
}

void PoseDerivatives::AddTerm(const std::vector<RigidPose>& poses, int a, int b, const Vec6& wa, const Vec6& wb,
                              const Mat6x12 (&d)[2][2]) {
  const int ends[2] = {a, b};
  // The wrench is summed for fixed ends too; only the derivative blocks below are limited to
  // movable ones.
  wrench[size_t(a)] += wa;
  wrench[size_t(b)] += wb;
  if (touched.size() != diagonal.size()) touched.assign(diagonal.size(), 0);
  for (int row = 0; row < 2; ++row) {
    const int i = ends[row];
    if (poses[size_t(i)].offset < 0) continue;
    for (int col = 0; col < 2; ++col) {
      const int j = ends[col];
      if (poses[size_t(j)].offset < 0) continue;
      if (i == j) {
        if (!touched[size_t(i)]) diagonal[size_t(i)].setZero();
        touched[size_t(i)] = 1;
        diagonal[size_t(i)] += d[row][col];
      } else {
        // (i, j) and (j, i) are separate entries, since a block differentiates the wrench of i by
        // the poses of j. If a equals b, all four blocks land in the one diagonal block.
        offDiagonal.try_emplace({i, j}, Mat6x12::Zero()).first->second += d[row][col];
      }
    }
  }
}

void PoseDerivatives::AddPairForce(const std::vector<RigidPose>& poses, int body, int other, bool contact,
                                   const Vec3& force, const Vec3 (&couple)[2], const Mat9x12 (&by)[2]) {
  const bool movable[2] = {poses[size_t(body)].offset >= 0, poses[size_t(other)].offset >= 0};
  // One movable end is enough for a contact output, whereas a pair force needs both, whether or
  // not it is a contact.
  if (contact && (movable[0] || movable[1])) {
    ContactForce& f = contactForces.emplace_back();
    f.body = body;
    f.other = other;
    for (int e = 0; e < 2; ++e) {
      if (movable[e]) f.by[e] = by[e].topRows<3>();
    }
  }
  if (movable[0] && movable[1]) pairForces.push_back(PairForce{body, other, force, {couple[0], couple[1]}, {by[0], by[1]}});
}

const PoseDerivatives::Mat6x12* PoseDerivatives::Block(int i, int j) const {
  // The size test covers a query before the first AddTerm, when `touched` is still empty.
  if (i == j) return size_t(i) < touched.size() && touched[size_t(i)] ? &diagonal[size_t(i)] : nullptr;
  const auto it = offDiagonal.find({i, j});
  return it != offDiagonal.end() ? &it->second : nullptr;
}

void AddPointPairDerivatives(PoseDerivatives& out, const std::vector<RigidPose>& poses, int ia, int ib,
                             const PointPairForce& f, bool contact, bool couple) {
  const RigidPose* p[2] = {&poses[size_t(ia)], &poses[size_t(ib)]};
  const Vec3 ga = p[0]->R.transpose() * f.g, gb = p[1]->R.transpose() * f.g;
  const Vec3 separation = p[0]->Point(f.ra) - p[1]->Point(f.rb);
  Mat6x12 d[2][2];
  PoseDerivatives::Mat9x12 forceBy[2];
  for (int e = 0; e < 2; ++e) {
    if (p[e]->offset < 0) continue;
    // The separation d and the force g by [P_e, P0_e].
    Mat3x12 dd;
    dd.leftCols<6>() = e == 0 ? PointByPose(*p[0], f.ra) : Mat36(-PointByPose(*p[1], f.rb));
    const auto raByStart = f.raByStart.middleCols<6>(6 * e), rbByStart = f.rbByStart.middleCols<6>(6 * e);
    // With the current poses held, a start pose moves the separation only by shifting the body
    // points ra and rb.
    dd.rightCols<6>() = p[0]->R * raByStart - p[1]->R * rbByStart;
    Mat3x12 dg = f.H * dd;
    dg.leftCols<6>() += f.gByPose.middleCols<6>(6 * e);
    dg.rightCols<6>() += f.gByStart.middleCols<6>(6 * e);
    // W_a = (g, ra × R_aᵀ g), W_b = −(g, rb × R_bᵀ g), with the points moving with the start poses.
    if (p[0]->offset >= 0) {
      Mat6x12& da = d[0][e];
      da.topRows<3>() = dg;
      da.bottomRows<3>() = Skew(f.ra) * p[0]->R.transpose() * dg;
      da.block<3, 6>(3, 6) -= Skew(ga) * raByStart;
      // R_aᵀ g also changes as a itself turns, by [ga]× δφ, so this term belongs only to a's own
      // column.
      if (e == 0) da.block<3, 3>(3, 3) += Skew(f.ra) * Skew(ga);
    }
    if (p[1]->offset >= 0) {
      Mat6x12& db = d[1][e];
      db.topRows<3>() = -dg;
      db.bottomRows<3>() = -Skew(f.rb) * p[1]->R.transpose() * dg;
      db.block<3, 6>(3, 6) += Skew(gb) * rbByStart;
      if (e == 1) db.block<3, 3>(3, 3) -= Skew(f.rb) * Skew(gb);
    }
    forceBy[e].setZero();
    forceBy[e].topRows<3>() = -dg;
    // Product rule on separation × g. The rows for the couple on `body` stay zero.
    if (couple) forceBy[e].bottomRows<3>() = Skew(separation) * dg - Skew(f.g) * dd;
  }
  Vec6 wa, wb;
  wa << f.g, f.ra.cross(ga);
  wb << -f.g, -f.rb.cross(gb);
  out.AddTerm(poses, ia, ib, wa, wb, d);
  // For example, separation (0, 0.1, 0) and g = (10, 0, 0) give b the couple (0, 0, −1).
  const Vec3 couples[2] = {Vec3::Zero(), couple ? Vec3(separation.cross(f.g)) : Vec3::Zero()};
  // g is an energy gradient, so the force on a is −g, and forceBy carries the same sign.
  out.AddPairForce(poses, ia, ib, contact, -f.g, couples, forceBy);
}

void AddFieldPointDerivatives(PoseDerivatives& out, const std::vector<RigidPose>& poses, int ia, int ib, const Vec3& r,
                              const Vec3& offset, const Vec3& gLocal, const Mat3d& hLocal) {
  const RigidPose& a = poses[size_t(ia)];
  const RigidPose& b = poses[size_t(ib)];
  const Vec3 g = b.R * gLocal;
  const Vec3 ga = a.R.transpose() * g;
  Mat6x12 d[2][2];
  PoseDerivatives::Mat9x12 forceBy[2];
  const RigidPose* p[2] = {&a, &b};
  for (int e = 0; e < 2; ++e) {
    if (p[e]->offset < 0) continue;
    // The point in b's frame by P_e (the start poses do not enter), and g by it.
    Mat36 l;
    if (e == 0) {
      l = b.R.transpose() * PointByPose(a, r);
    } else {
      l.leftCols<3>() = -b.R.transpose();
      // Turning b by δφ moves a world-fixed point by −δφ × offset = [offset]× δφ in b's frame.
      l.rightCols<3>() = Skew(offset);
    }
    Mat36 dg = b.R * hLocal * l;
    // g = R_b gLocal turns with b even where gLocal stays constant.
    if (e == 1) dg.rightCols<3>() -= b.R * Skew(gLocal);
    // W_a = (g, r × R_aᵀ g), W_b = −(g, offset × gLocal) with the offset following both poses.
    if (a.offset >= 0) {
      Mat6x12& da = d[0][e];
      da.rightCols<6>().setZero();
      da.block<3, 6>(0, 0) = dg;
      da.block<3, 6>(3, 0) = Skew(r) * a.R.transpose() * dg;
      if (e == 0) da.block<3, 3>(3, 3) += Skew(r) * Skew(ga);
    }
    if (b.offset >= 0) {
      Mat6x12& db = d[1][e];
      db.rightCols<6>().setZero();
      db.block<3, 6>(0, 0) = -dg;
      // Derivative of −(offset × gLocal), entirely in b's axes, so b's rotation needs no extra
      // term here, unlike a's row.
      db.block<3, 6>(3, 0) = (Skew(gLocal) - Skew(offset) * hLocal) * l;
    }
    // (the couples' rows, zero, are read only for a force between two movable bodies: AddPairForce)
    forceBy[e].block<3, 6>(0, 0) = -dg;
    forceBy[e].block<3, 6>(0, 6).setZero();
    if (a.offset >= 0 && b.offset >= 0) forceBy[e].bottomRows<6>().setZero();
  }
  Vec6 wa, wb;
  wa << g, r.cross(ga);
  wb << -g, -offset.cross(gLocal);
  out.AddTerm(poses, ia, ib, wa, wb, d);
  // Action and reaction share the one sample point, so there is no couple to move.
  const Vec3 noCouples[2] = {Vec3::Zero(), Vec3::Zero()};
  out.AddPairForce(poses, ia, ib, true, -g, noCouples, forceBy);
}

}  // namespace kelvo::energies
