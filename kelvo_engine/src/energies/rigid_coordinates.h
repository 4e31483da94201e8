// Generalized coordinates of a rigid body over one step: a translation of the centre of mass and
// a rotation increment dθ in body axes, R' = R exp(dθ). Evaluated poses carry the derivatives
// the energies need (point Jacobians).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kelvo_core/math/value_types.h"
#include "solver/assembly.h"

namespace kelvo::bodies {

using solver::Mat3d;
using solver::Mat6;
using solver::Vec3;
using solver::Vec6;
using Mat36 = Eigen::Matrix<double, 3, 6>;

inline Vec3 ToVec3(const Real3& v) { return Vec3(v[0], v[1], v[2]); }

inline Mat3d Skew(const Vec3& a) {
  Mat3d m;
  m << 0.0, -a.z(), a.y(), a.z(), 0.0, -a.x(), -a.y(), a.x(), 0.0;
  return m;
}

// The coefficients of the exponential and its right Jacobian at an angle a (a2 = a²):
// s = sin(a)/a, c = (1 - cos a)/a², e = (a - sin a)/a³ (one sine and cosine for all three).
inline void RotationCoefficients(double a2, double& s, double& c, double& e) {
  if (a2 < 1e-8) {
    s = 1.0 - a2 / 6.0;
    c = 0.5 - a2 / 24.0;
    e = 1.0 / 6.0 - a2 / 120.0;
  } else {
    const double a = std::sqrt(a2), sine = std::sin(a);
    s = sine / a;
    c = (1.0 - std::cos(a)) / a2;
    e = (a - sine) / (a2 * a);
  }
}

// exp of the rotation vector `v` as a matrix: I + s k + c k² with k = [v]x.
inline Mat3d ExpRotation(const Vec3& v) {
  const Mat3d k = Skew(v);
  double s, c, e;
  RotationCoefficients(v.squaredNorm(), s, c, e);
  return Mat3d::Identity() + s * k + c * k * k;
}

// The coefficients of the right Jacobian at an angle a (a2 = a²): b = (1 - cos a)/a², c = (a - sin a)/a³.
inline void RightJacobianCoefficients(double a2, double& b, double& c) {
  double s;
  RotationCoefficients(a2, s, b, c);
}

// Right Jacobian of the exponential: R exp(v + d) ≈ R exp(v) exp(Jr(v) d).
inline Mat3d RightJacobian(const Vec3& v) {
  const Mat3d k = Skew(v);
  double b, c;
  RightJacobianCoefficients(v.squaredNorm(), b, c);
  return Mat3d::Identity() - b * k + c * k * k;
}

// The Cayley vector of the rotation vector v, c = κ v with κ = 2 tan(a/2)/a (a = |v|): the turn
// that the rotation step's implicit midpoint rule gives per unit of angular velocity, ω h = c.
// Its Jacobian K = ∂c/∂v = κ I + q v vᵀ (q = κ'(a)/a, symmetric), and ∂(K w)/∂v for a fixed w,
// q (w vᵀ + (v·w) I + v wᵀ) + p (v·w) v vᵀ with p = q'(a)/a.
struct CayleyCoefficients {
  double kappa, q, p;
  explicit CayleyCoefficients(double a2) {
    if (a2 < 1e-2) {
      // 2 tan(a/2)/a = Σ c_k a^2k: 1, 1/12, 1/120, 17/20160, 31/362880, 691/79833600
      constexpr double c1 = 1.0 / 12.0, c2 = 1.0 / 120.0, c3 = 17.0 / 20160.0, c4 = 31.0 / 362880.0,
                       c5 = 691.0 / 79833600.0;
      kappa = 1.0 + a2 * (c1 + a2 * (c2 + a2 * (c3 + a2 * (c4 + a2 * c5))));
      q = 2.0 * c1 + a2 * (4.0 * c2 + a2 * (6.0 * c3 + a2 * (8.0 * c4 + a2 * 10.0 * c5)));
      p = 8.0 * c2 + a2 * (24.0 * c3 + a2 * (48.0 * c4 + a2 * 80.0 * c5));
    } else {
      const double a = std::sqrt(a2), t = std::tan(0.5 * a), secant2 = 1.0 + t * t;
      kappa = 2.0 * t / a;
      q = (secant2 - kappa) / a2;
      p = (secant2 * t - q * a) / (a2 * a) - 2.0 * q / a2;
    }
  }
};
inline Vec3 CayleyVector(const Vec3& v) { return CayleyCoefficients(v.squaredNorm()).kappa * v; }
inline Mat3d CayleyJacobian(const Vec3& v) {
  const CayleyCoefficients k(v.squaredNorm());
  return k.kappa * Mat3d::Identity() + k.q * v * v.transpose();
}
inline Mat3d CayleyJacobianDerivative(const Vec3& v, const Vec3& w) {
  const CayleyCoefficients k(v.squaredNorm());
  const double vw = v.dot(w);
  return k.q * (w * v.transpose() + vw * Mat3d::Identity() + v * w.transpose()) + k.p * vw * v * v.transpose();
}

// Whether m times the exact identity (1 on the diagonal, +0 elsewhere) is m bit for bit: every entry is
// finite and none is -0. An entry of the product is 1·m_ij plus two zero products, which is m_ij, and +0
// when m_ij is +0; a -0 would come out +0 beside a +0 product, and an infinite or NaN entry makes another's
// zero product a NaN.
inline bool ProductByIdentityKeeps(const Mat3d& m) {
  bool keeps = true;
  for (int k = 0; k < 9; ++k) {
    const uint64_t bits = std::bit_cast<uint64_t>(m.data()[k]);
    keeps &= (bits & 0x7ff0000000000000ull) != 0x7ff0000000000000ull && bits != 0x8000000000000000ull;
  }
  return keeps;
}

struct RigidPose;

// How a skinned point pose follows the solve's coordinates: a nonlinear map x(u) (a rod's contact
// sample on its visual mesh, carried by the element frames its vertices are embedded in).
class PointSkin {
 public:
  virtual ~PointSkin() = default;
  // The coordinates of the solve the point follows, one per column of its Jacobian (-1: held; a
  // coordinate may appear in several columns, whose parts add up).
  virtual const std::vector<int>& Coordinates() const = 0;
  // The point at the coordinates `u` (the whole vector; null: all zero) and its Jacobian dx/du over
  // Coordinates() (3 rows, column-major, 3 values per column).
  virtual Vec3 Evaluate(const double* u, double* jacobian) const = 0;
};

// Where a body is at the start of the step and at the current iterate.
struct RigidPose {
  // (What setting a pose reads first, and a point's whole state, lead: the first cache line of a pose.)
  int offset = -1;  // first of the body's 6 DoFs; -1 for a fixed body
  bool point = false;  // a point with 3 DoFs (a soft node): translation only, R stays R0
  int blendCount = 0;  // a blended point's nodes (below)
  const PointSkin* skin = nullptr;  // a skinned point's map (below)
  Vec3 x0 = Vec3::Zero();
  Vec3 x = Vec3::Zero();
  Mat3d R0 = Mat3d::Identity();
  Mat3d R = Mat3d::Identity();
  Mat3d Jr = Mat3d::Identity();
  Mat3d RJr = Mat3d::Identity();  // R Jr (kept with R and Jr): d(R v)/dθ = -[R v]x R Jr
  Vec3 dtheta = Vec3::Zero();     // the rotation increment of the iterate, R = R0 exp(dθ)
  // A blended point (a soft body's contact sample on a surface triangle): a point pose without
  // coordinates of its own, x = x0 + Σ w_k u_k over up to three point poses' coordinates (offset -1
  // for a held node). `offset` is that of the first movable one, -1 when none is. (blendCount above.)
  int blendOffsets[3] = {-1, -1, -1};
  double blendWeights[3] = {0.0, 0.0, 0.0};
  // The blended nodes at the start and at the iterate (their triangle's normal turns with them).
  Vec3 blendNodes0[3] = {Vec3::Zero(), Vec3::Zero(), Vec3::Zero()};
  Vec3 blendNodes[3] = {Vec3::Zero(), Vec3::Zero(), Vec3::Zero()};

  // A skinned point: a point pose without coordinates of its own that follows skin's coordinates
  // through skin's map; its Jacobian at the iterate (see PointSkin), in storage that whoever sets the
  // pose keeps (3 values per coordinate of the skin), so that a pose stays a plain value that copies
  // without allocating. `offset` is that of the first movable coordinate, -1 when none is. (skin above.)
  double* skinJacobian = nullptr;

  // Sets a skinned point's iterate from the whole coordinate vector, its Jacobian into `jacobian`.
  void EvaluateSkin(const double* u, double* jacobian) {
    skinJacobian = jacobian;
    x = skin->Evaluate(u, skinJacobian);
  }

  // Sets a blended point's iterate from the whole coordinate vector.
  void EvaluateBlend(const double* u) {
    x = x0;
    for (int k = 0; k < blendCount; ++k) {
      blendNodes[k] = blendNodes0[k];
      if (blendOffsets[k] < 0) continue;
      const double* v = u + blendOffsets[k];
      const Vec3 move(v[0], v[1], v[2]);
      x += blendWeights[k] * move;
      blendNodes[k] += move;
    }
  }

  // Sets the iterate from the body's 6 coordinates (translation, body-axis rotation increment).
  void Evaluate(const double* u) {
    const Vec3 dx(u[0], u[1], u[2]);
    if (point) {
      x = x0 + dx;
      return;
    }
    // Unturned (every rotation coordinate ±0, as at the stage's start): k's entries are all ±0, which the
    // identity's +0 entries absorb, so exp(k) and Jr are the exact identity, and R = R0 exp(k) and R Jr are
    // R0 itself where the product by the identity gives R0 back (ProductByIdentityKeeps).
    if (u[3] == 0.0 && u[4] == 0.0 && u[5] == 0.0 && ProductByIdentityKeeps(R0)) {
      dtheta = Vec3(u[3], u[4], u[5]);
      x = x0 + dx;
      R = R0;
      Jr.setIdentity();
      RJr = R0;
      return;
    }
    EvaluateTurned(u);
  }
  // Evaluate by the exponential's series, for any coordinates.
  void EvaluateTurned(const double* u) {
    const Vec3 dx(u[0], u[1], u[2]);
    // exp(k) = I + s k + c k², Jr = I - c k + e k² with k = [dθ]x.
    dtheta = Vec3(u[3], u[4], u[5]);
    double s, c, e;
    RotationCoefficients(dtheta.squaredNorm(), s, c, e);
    const Mat3d k = Skew(dtheta), k2 = k * k;
    SetIterate(x0 + dx, R0 * (Mat3d::Identity() + s * k + c * k2), Mat3d::Identity() - c * k + e * k2);
  }
  void SetIterate(const Vec3& position, const Mat3d& rotation, const Mat3d& rightJacobian) {
    x = position;
    R = rotation;
    Jr = rightJacobian;
    RJr = R * Jr;
  }
  void SetFixed() {
    SetIterate(x0, R0, Mat3d::Identity());
    dtheta.setZero();
  }

  // World position of the body point with body-axis offset r from the centre of mass.
  Vec3 Point(const Vec3& r) const { return x + R * r; }
  // R r, the offset in world axes (column by column: small enough to stay inline, also in the term loops).
  [[gnu::always_inline]] Vec3 Lever(const Vec3& r) const { return Vec3(R.col(0) * r[0] + R.col(1) * r[1] + R.col(2) * r[2]); }
  Vec3 StartPoint(const Vec3& r) const { return x0 + R0 * r; }
  // The body point r carried by the centre's move and by the turn the step's angular velocity makes,
  // x + R0 (r + c × r) with c = CayleyVector(dθ) = ω h: the length a surface turning at ω unrolls in
  // the step (the point itself moves along the chord).
  Vec3 ArcPoint(const Vec3& r) const { return x + R0 * (r + CayleyVector(dtheta).cross(r)); }
  // This pose as ArcPoint's map sees it: its points turn with R0 and Jr = K (CayleyJacobian), so that
  // Lever, TurnColumns and the assembly's turn give ArcPoint's Jacobian, [I, -R0 [r]x K].
  RigidPose Arc() const {
    RigidPose p = *this;
    if (!point) p.SetIterate(x, R0, CayleyJacobian(dtheta));
    return p;
  }
  // d Point / dθ (3x3): -R [r]x Jr = -[R r]x R Jr; zero for a point pose, which does not turn.
  Mat3d TurnColumns(const Vec3& r) const {
    Mat3d columns;
    if (point) {
      columns.setZero();
      return columns;
    }
    const Vec3 s = R * r;  // -[s]x m = m × s, column by column
    for (int j = 0; j < 3; ++j) columns.col(j) = RJr.col(j).cross(s);
    return columns;
  }
  // TurnColumns(r)ᵀ v, without forming the columns: (R Jr)ᵀ ((R r) × v).
  Vec3 TurnGradient(const Vec3& r, const Vec3& v) const {
    if (point) return Vec3::Zero();
    return RJr.transpose() * (R * r).cross(v);
  }
  // d Point / d u (3x6): [I, TurnColumns(r)].
  Mat36 PointJacobian(const Vec3& r) const {
    Mat36 g;
    g.leftCols<3>().setIdentity();
    g.rightCols<3>() = TurnColumns(r);
    return g;
  }
};

// Adds an energy that depends on the difference of two body points, pa - pb, given its gradient
// g and Hessian H with respect to that difference (Gauss-Newton: the curvature of the body
// motions is left out, which keeps the blocks positive semi-definite).
// Point poses (3 DoFs) take the translation rows of the 6-DoF terms.
// Calls f(coordinate, column) for every coordinate a pose follows, with the column of the pose's
// 6 rows (translation, rotation increment) by that coordinate: a body's or node's own coordinates
// (unit columns), a blended point's nodes (their weights), a skinned point's Jacobian.
template <typename F>
void ForEachPoseColumn(const RigidPose& p, F&& f) {
  Vec6 column = Vec6::Zero();
  if (p.skin != nullptr) {
    const std::vector<int>& coordinates = p.skin->Coordinates();
    for (size_t j = 0; j < coordinates.size(); ++j) {
      if (coordinates[j] < 0) continue;
      column.head<3>() = Eigen::Map<const Vec3>(&p.skinJacobian[3 * j]);
      f(coordinates[j], column);
    }
    return;
  }
  const int n = p.point ? 3 : 6;
  const int count = p.blendCount > 0 ? p.blendCount : 1;
  for (int k = 0; k < count; ++k) {
    const int offset = p.blendCount > 0 ? p.blendOffsets[k] : p.offset;
    if (offset < 0) continue;
    for (int i = 0; i < n; ++i) {
      column.setZero();
      column[i] = p.blendCount > 0 ? p.blendWeights[k] : 1.0;
      f(offset + i, column);
    }
  }
}

inline void AddPoseGradient(solver::Assembly& out, const RigidPose& p, const Vec6& g) {
  if (p.skin != nullptr) {
    ForEachPoseColumn(p, [&](int coordinate, const Vec6& column) {
      Vec6 entry = Vec6::Zero();
      entry[0] = column.dot(g);
      out.AddGradientEntries(coordinate, entry, 1);
    });
  } else if (p.blendCount > 0) {
    for (int k = 0; k < p.blendCount; ++k) out.AddGradientEntries(p.blendOffsets[k], p.blendWeights[k] * g, 3);
  } else if (p.point) {
    out.AddGradientEntries(p.offset, g, 3);
  } else {
    out.AddGradient(p.offset, g);
  }
}
inline void AddPoseBlock(solver::Assembly& out, const RigidPose& a, const RigidPose& b, const Mat6& block) {
  if (a.skin != nullptr || b.skin != nullptr) {
    // Column by column: the entry of coordinates (i, j) is column_a(i)ᵀ block column_b(j).
    ForEachPoseColumn(a, [&](int i, const Vec6& ca) {
      const Eigen::Matrix<double, 1, 6> row = ca.transpose() * block;
      ForEachPoseColumn(b, [&](int j, const Vec6& cb) { out.AddEntry(i, j, row.dot(cb)); });
    });
  } else if (a.blendCount > 0 || b.blendCount > 0) {
    // Each pair of coordinates the two poses blend, by the product of their weights (a pose that
    // does not blend is its own coordinates with weight 1).
    const int na = a.blendCount > 0 ? a.blendCount : 1, nb = b.blendCount > 0 ? b.blendCount : 1;
    for (int i = 0; i < na; ++i) {
      const int oa = a.blendCount > 0 ? a.blendOffsets[i] : a.offset;
      const double wa = a.blendCount > 0 ? a.blendWeights[i] : 1.0;
      for (int j = 0; j < nb; ++j) {
        const int ob = b.blendCount > 0 ? b.blendOffsets[j] : b.offset;
        const double wb = b.blendCount > 0 ? b.blendWeights[j] : 1.0;
        if (oa < 0 || ob < 0 || wa * wb == 0.0) continue;
        // Only the rows and columns the poses have (the 3x3 corner for two points), each entry scaled
        // as it is added, in AddEntries' order.
        const double w = wa * wb;
        const int rows = a.point ? 3 : 6, cols = b.point ? 3 : 6;
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < cols; ++c) out.AddEntry(oa + r, ob + c, w * block(r, c));
        }
      }
    }
  } else if (!a.point && !b.point) {
    out.AddBlock(a.offset, b.offset, block);
  } else {
    out.AddEntries(a.offset, b.offset, block, a.point ? 3 : 6, b.point ? 3 : 6);
  }
}

// The block pair (a, b) and its transpose at (b, a).
inline void AddPoseCrossBlock(solver::Assembly& out, const RigidPose& a, const RigidPose& b, const Mat6& block) {
  AddPoseBlock(out, a, b, block);
  AddPoseBlock(out, b, a, Mat6(block.transpose()));
}

// A gradient AddPoseGradient added to an assembly, kept to be added again with the same bits (AddTo): a rigid
// pose's block (`entries` 0) or a point's first three entries (3); -1 for a pose whose gradient goes to other
// coordinates (skinned or blended), which AddTo does not add again.
struct AddedPoseGradient {
  int offset = -1, entries = 0;
  Vec6 g;
  void AddTo(solver::Assembly& out) const {
    if (entries == 0) {
      out.AddGradient(offset, g);
    } else if (entries > 0) {
      out.AddGradientEntries(offset, g, entries);
    }
  }
};

// A block AddPoseBlock added to an assembly, kept to be added again with the same bits (AddTo): two rigid poses'
// 6x6 block (`rows` 0), or the rows x cols top-left corner of a point's; rows -1 for a pose whose blocks go to other
// coordinates (skinned or blended), which AddTo does not add again.
struct AddedPoseBlock {
  int row = -1, col = -1, rows = 0, cols = 0;
  Mat6 block;
  void AddTo(solver::Assembly& out) const {
    if (rows == 0) {
      out.AddBlock(row, col, block);
    } else if (rows > 0) {
      out.AddEntries(row, col, block, rows, cols);
    }
  }
};

// Sums the gradients and Hessian blocks of consecutive terms between the same two poses (a, b) and
// adds them to an assembly once per run: what the terms add through Wrench, AddPoseBlock,
// AddPoseCrossBlock and AddPointPairTerm, with the (b, a) block the transpose of the (a, b) one (the
// terms' Hessians are symmetric). Begin() starts a term; a term between other poses first flushes
// the run.
//
// Gradients and point-pair terms are summed in world axes, where their pieces do not depend on the
// body's turn R Jr: with the lever s = R r of a point, d Point / dθ = -[s]x R Jr, so a run keeps the
// forces, the moments s x g, and ΣH, ΣH [s]x and Σ[s]xᵀ H [s]x per pose (pair), and turns them once
// when it is flushed. Other blocks are summed as they come.
class PosePairBlocks {
 public:
  PosePairBlocks(solver::Assembly& into) : _into(into) {}
  ~PosePairBlocks() { Flush(); }
  bool WantsGradient() const { return _into.WantsGradient(); }
  bool WantsHessian() const { return _into.WantsHessian(); }
  // The assembly the runs go to, for entries of coordinates a pose does not name (a blend's nodes).
  solver::Assembly& Into() { return _into; }
  // Keeps every gradient the runs add from here on in `added` as well, in order (null: none).
  void KeepAdded(std::vector<AddedPoseGradient>* added) { _added = added; }
  // Puts every block the runs add from here on in `added`, in order, instead of the assembly (null: into the
  // assembly again). (For poses at their own coordinates: a skinned or blended pose's blocks are not kept.)
  void KeepAddedBlocks(std::vector<AddedPoseBlock>* added) { _addedBlocks = added; }
  void Begin(const RigidPose& a, const RigidPose& b) {
    if (&a == _pose[0] && &b == _pose[1]) return;
    Flush();
    _pose[0] = &a;
    _pose[1] = &b;
  }
  // The gradient [force, TurnGradient of a moment] of pose p, its moment in world axes: Σ (R r_i) x v_i
  // for TurnGradient(r_i, v_i) summed.
  void Wrench(const RigidPose& p, const Vec3& force, const Vec3& moment) {
    const int k = &p == _pose[0] ? 0 : 1;
    _force[k] += force;
    _moment[k] += moment;
    _hasWrench[k] = true;
  }
  // The block (p, q) of one of the run's pairs (p, q each a or b).
  void Block(const RigidPose& p, const RigidPose& q, const Mat6& block) {
    const int k = &p == _pose[0] ? 0 : 1, l = &q == _pose[0] ? 0 : 1;
    if (k == l) {
      Add(k, block);
    } else if (k == 0) {
      Add(2, block);
    } else {
      Add(2, block.transpose());
    }
  }
  // The blocks (a, b) = block and (b, a) = blockᵀ.
  void CrossBlock(const RigidPose& p, const RigidPose& q, const Mat6& block) {
    Block(p, q, block);
    if (&p == &q) Block(p, p, block.transpose());  // (one pose: both land on its diagonal block)
  }
  // AddPointPairTerm of the run's poses a (offset ra) and b (offset rb). `leverA`: a's Lever(ra) when
  // the caller has it already. (The gradient's sums inline, where the term loops flush their terms; the
  // Hessian's out of line.)
  void PointPair(const Vec3& ra, const Vec3& rb, const Vec3& g, const Mat3d& H, const Vec3* leverA = nullptr) {
    const bool movable[2] = {_pose[0]->offset >= 0, _pose[1]->offset >= 0};
    const Vec3* offset[2] = {&ra, &rb};
    Vec3 lever[2];
    for (int k = 0; k < 2; ++k) {
      if (!movable[k] || _pose[k]->point) continue;
      lever[k] = k == 0 && leverA != nullptr ? *leverA : _pose[k]->Lever(*offset[k]);
    }
    if (WantsGradient()) {
      for (int k = 0; k < 2; ++k) {
        if (movable[k]) AddPointForce(k, k == 0 ? g : Vec3(-g), lever[k]);
      }
    }
    if (!WantsHessian() || !(movable[0] || movable[1])) return;
    if (movable[0] && movable[1] && !_pose[0]->point && !_pose[1]->point) {
      PairHessianSums(lever, H, true, true);  // (two turning bodies, the stack's terms: inline)
    } else {
      PointPairHessian(lever, H);
    }
  }
  // PointPair of a run whose pose a is a turning body and whose pose b has no coordinates (a body's point against
  // a held collider): a's sums alone, the Hessian's inline. `leverA` as PointPair's.
  void HeldPointPair(const Vec3& ra, const Vec3& g, const Mat3d& H, const Vec3* leverA = nullptr) {
    const Vec3 lever = leverA != nullptr ? *leverA : _pose[0]->Lever(ra);
    if (WantsGradient()) AddPointForce(0, g, lever);
    if (!WantsHessian()) return;
    _sumH += H;
    _hasPointPair = true;
    Mat3d HS;
    AddTurnSums(0, lever, H, HS);
  }
  void Flush() {
    if (_pose[0] != nullptr) {
      FlushPointPairs();
      if (_hasBlock[0]) AddBlockOf(*_pose[0], *_pose[0], _block[0]);
      if (_hasBlock[1]) AddBlockOf(*_pose[1], *_pose[1], _block[1]);
      if (_hasBlock[2]) AddCrossBlockOf(*_pose[0], *_pose[1], _block[2]);
    }
    _hasBlock[0] = _hasBlock[1] = _hasBlock[2] = false;
    _pose[0] = _pose[1] = nullptr;
  }

 private:
  // AddPoseBlock and AddPoseCrossBlock into the assembly, or into the blocks KeepAddedBlocks asked for.
  void AddBlockOf(const RigidPose& a, const RigidPose& b, const Mat6& block) {
    if (_addedBlocks != nullptr) {
      KeepBlock(a, b, block);
      return;
    }
    AddPoseBlock(_into, a, b, block);
  }
  // (out of line: the evaluations that keep their blocks are a stage's first, at most)
  [[gnu::noinline]] void KeepBlock(const RigidPose& a, const RigidPose& b, const Mat6& block) {
    const bool elsewhere = a.skin != nullptr || b.skin != nullptr || a.blendCount > 0 || b.blendCount > 0;
    const bool whole = !a.point && !b.point;
    _addedBlocks->push_back(AddedPoseBlock{a.offset, b.offset, elsewhere ? -1 : whole ? 0 : a.point ? 3 : 6,
                                           b.point ? 3 : 6, block});
  }
  void AddCrossBlockOf(const RigidPose& a, const RigidPose& b, const Mat6& block) {
    AddBlockOf(a, b, block);
    AddBlockOf(b, a, Mat6(block.transpose()));
  }
  template <typename Block>
  void Add(int k, const Block& block) {
    if (_hasBlock[k]) {
      _block[k] += block;
    } else {
      _block[k] = block;
      _hasBlock[k] = true;
    }
  }
  // Movable pose k's gradient sums of a point-pair term, its gradient gk (g for a, -g for b) at the lever s_k.
  void AddPointForce(int k, const Vec3& gk, const Vec3& lever) {
    _force[k] += gk;
    if (!_pose[k]->point) _moment[k] += lever.cross(gk);
    _hasWrench[k] = true;
  }
  // Turning pose k's Hessian sums of a point-pair term, with HS = H [s_k]x: row i is H.row(i) x s_k; [s_k]xᵀ X:
  // column j is X.col(j) x s_k.
  void AddTurnSums(int k, const Vec3& lever, const Mat3d& H, Mat3d& HS) {
    for (int i = 0; i < 3; ++i) HS.row(i) = Vec3(H.row(i).transpose()).cross(lever).transpose();
    _sumHS[k] += HS;
    Mat3d& q = _sumSHS[2 * k];  // (a, a) or (b, b)
    for (int j = 0; j < 3; ++j) q.col(j) += Vec3(HS.col(j)).cross(lever);
  }
  // PointPair's Hessian sums, of the levers it found (those of movable poses that turn), for poses of any kind.
  // (Out of line: two turning bodies take PairHessianSums inline.)
  [[gnu::noinline]] void PointPairHessian(const Vec3 (&lever)[2], const Mat3d& H) {
    PairHessianSums(lever, H, _pose[0]->offset >= 0 && !_pose[0]->point, _pose[1]->offset >= 0 && !_pose[1]->point);
  }
  // The sums of a point pair's Hessian H, where pose a turns (turnsA: movable, not a point) and where b does.
  void PairHessianSums(const Vec3 (&lever)[2], const Mat3d& H, bool turnsA, bool turnsB) {
    _sumH += H;
    _hasPointPair = true;
    Mat3d HS[2];
    if (turnsA) AddTurnSums(0, lever[0], H, HS[0]);
    if (turnsB) AddTurnSums(1, lever[1], H, HS[1]);
    if (turnsA && turnsB) {
      for (int j = 0; j < 3; ++j) _sumSHS[1].col(j) += Vec3(HS[1].col(j)).cross(lever[0]);
    }
  }
  // The run's wrenches and point-pair sums, turned by each pose's R Jr, then cleared.
  void FlushPointPairs() {
    const RigidPose* const* pose = _pose;
    std::vector<AddedPoseGradient>* const added = _added;  // (in a register across the adds)
    for (int k = 0; k < 2; ++k) {
      if (!_hasWrench[k]) continue;
      Vec6 g;
      g.head<3>() = _force[k];
      if (pose[k]->point) {
        g.tail<3>().setZero();
      } else {
        g.tail<3>().noalias() = pose[k]->RJr.transpose() * _moment[k];
      }
      AddPoseGradient(_into, *pose[k], g);
      if (added != nullptr) {
        const bool elsewhere = pose[k]->skin != nullptr || pose[k]->blendCount > 0;
        added->push_back(AddedPoseGradient{pose[k]->offset, elsewhere ? -1 : pose[k]->point ? 3 : 0, g});
      }
      _force[k].setZero();
      _moment[k].setZero();
      _hasWrench[k] = false;
    }
    if (!_hasPointPair) return;
    // With B_k = -[s_k]x M_k (M_k = R Jr), the blocks J_kᵀ H J_l of J = [I, B]:
    // [[ΣH, -ΣH[s_l]x M_l], [-(ΣH[s_k]x M_k)ᵀ, M_kᵀ Σ[s_k]xᵀ H [s_l]x M_l]], the pair's (a, b) negated.
    const bool movable[2] = {pose[0]->offset >= 0, pose[1]->offset >= 0};
    Mat3d HB[2];  // ΣH B_k
    for (int k = 0; k < 2; ++k) {
      if (!movable[k]) continue;
      if (pose[k]->point) {
        HB[k].setZero();
      } else {
        HB[k].noalias() = -_sumHS[k] * pose[k]->RJr;
      }
    }
    auto turned = [&](int k, int l) -> Mat3d {  // Σ B_kᵀ H B_l
      if (pose[k]->point || pose[l]->point) return Mat3d::Zero();
      return pose[k]->RJr.transpose() * _sumSHS[k + l] * pose[l]->RJr;
    };
    Mat6 block;
    for (int k = 0; k < 2; ++k) {
      if (!movable[k]) continue;
      block.topLeftCorner<3, 3>() = _sumH;
      block.topRightCorner<3, 3>() = HB[k];
      block.bottomLeftCorner<3, 3>() = HB[k].transpose();
      block.bottomRightCorner<3, 3>() = turned(k, k);
      AddBlockOf(*pose[k], *pose[k], block);
    }
    if (movable[0] && movable[1]) {
      block.topLeftCorner<3, 3>() = -_sumH;
      block.topRightCorner<3, 3>() = -HB[1];
      block.bottomLeftCorner<3, 3>() = -HB[0].transpose();
      block.bottomRightCorner<3, 3>() = -turned(0, 1);
      AddCrossBlockOf(*pose[0], *pose[1], block);
    }
    _sumH.setZero();
    for (Mat3d& m : _sumHS) m.setZero();
    for (Mat3d& m : _sumSHS) m.setZero();
    _hasPointPair = false;
  }

  solver::Assembly& _into;
  std::vector<AddedPoseGradient>* _added = nullptr;
  std::vector<AddedPoseBlock>* _addedBlocks = nullptr;
  const RigidPose* _pose[2] = {nullptr, nullptr};
  Mat6 _block[3];  // (a, a), (b, b), (a, b)
  bool _hasBlock[3] = {false, false, false};
  // The point-pair terms' sums in world axes (see above).
  Vec3 _force[2] = {Vec3::Zero(), Vec3::Zero()}, _moment[2] = {Vec3::Zero(), Vec3::Zero()};
  bool _hasWrench[2] = {false, false};
  Mat3d _sumH = Mat3d::Zero();
  Mat3d _sumHS[2] = {Mat3d::Zero(), Mat3d::Zero()};                  // ΣH [s_k]x
  Mat3d _sumSHS[3] = {Mat3d::Zero(), Mat3d::Zero(), Mat3d::Zero()};  // Σ[s_k]xᵀ H [s_l]x: (a, a), (a, b), (b, b)
  bool _hasPointPair = false;
};
inline void AddPoseBlock(PosePairBlocks& out, const RigidPose& a, const RigidPose& b, const Mat6& block) {
  out.Block(a, b, block);
}
inline void AddPoseCrossBlock(PosePairBlocks& out, const RigidPose& a, const RigidPose& b, const Mat6& block) {
  out.CrossBlock(a, b, block);
}
// (a and b: the poses of the run)
inline void AddPointPairTerm(PosePairBlocks& out, const RigidPose&, const Vec3& ra, const RigidPose&, const Vec3& rb,
                             const Vec3& g, const Mat3d& H) {
  out.PointPair(ra, rb, g, H);
}

// Into an Assembly (a PosePairBlocks has its own, above).
inline void AddPointPairTerm(solver::Assembly& out, const RigidPose& a, const Vec3& ra, const RigidPose& b,
                             const Vec3& rb, const Vec3& g, const Mat3d& H) {
  // A fixed pose (negative offset) has no coordinates: its Jacobian is not needed. With the point
  // Jacobians [I, B] the blocks are [[H, H B], [Bᵀ H, Bᵀ H B]] (H symmetric), formed from 3x3 pieces.
  const bool movableA = a.offset >= 0, movableB = b.offset >= 0;
  if (out.WantsGradient()) {
    Vec6 gradient;
    if (movableA) {
      gradient << g, a.TurnGradient(ra, g);
      AddPoseGradient(out, a, gradient);
    }
    if (movableB) {
      gradient << -g, -b.TurnGradient(rb, g);
      AddPoseGradient(out, b, gradient);
    }
  }
  if (!out.WantsHessian()) return;
  const Mat3d Ba = movableA ? a.TurnColumns(ra) : Mat3d::Zero();
  const Mat3d Bb = movableB ? b.TurnColumns(rb) : Mat3d::Zero();
  const Mat3d HBa = H * Ba, HBb = H * Bb;
  Mat6 block;
  auto pair = [&](const Mat3d& Bk, const Mat3d& HBk, const Mat3d& HBl, double sign) {
    block.topLeftCorner<3, 3>() = sign * H;
    block.topRightCorner<3, 3>() = sign * HBl;
    block.bottomLeftCorner<3, 3>() = sign * HBk.transpose();
    block.bottomRightCorner<3, 3>() = sign * (Bk.transpose() * HBl);
  };
  if (movableA) {
    pair(Ba, HBa, HBa, 1.0);
    AddPoseBlock(out, a, a, block);
  }
  if (movableB) {
    pair(Bb, HBb, HBb, 1.0);
    AddPoseBlock(out, b, b, block);
  }
  if (movableA && movableB) {
    pair(Ba, HBa, HBb, -1.0);
    AddPoseCrossBlock(out, a, b, block);
  }
}

}  // namespace kelvo::bodies
