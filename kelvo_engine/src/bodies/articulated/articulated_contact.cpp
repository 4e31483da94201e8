#include "bodies/articulated/articulated_contact.h"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <utility>

#include "base/avx_target.h"
#include "base/same_bits.h"

namespace kelvo::energies {

namespace {

using bodies::LinkFrame;
using bodies::RightJacobian;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using solver::Mat3d;
using solver::Vec3;

// Calls block(row, col, value) for each block of `ext` whose first row and column are `whole`, then
// entry(row, col, value) for each other entry that is not zero, in the order of ext's triplets.
template <typename Whole, typename Block, typename Entry>
void VisitEntries(const Assembly& ext, const Whole& whole, Block&& block, Entry&& entry) {
  ext.ForEachBlock([&](int row, int col, const solver::Mat6& value) {
    if (whole(row) && whole(col)) {
      block(row, col, value);
      return;
    }
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) {
        if (value(i, j) != 0.0) entry(row + i, col + j, value(i, j));
      }
    }
  });
  thread_local std::vector<Eigen::Triplet<double>> rest;  // (the entries after the blocks)
  rest.clear();
  ext.AppendEntries(rest);
  for (const Eigen::Triplet<double>& e : rest) entry(e.row(), e.col(), e.value());
}

// Four values as one vector (a 256-bit register in the AVX copy, two SSE2 pairs in the other), read and written at
// any double's address.
using Four = double __attribute__((vector_size(32), aligned(8), may_alias));

// The W sums out[i] = x_0[i] h[0] + ... + x_{W-1}[i] h[W-1] for the rows i < rows of the columns x_k (x_k at
// x + k stride, padded to whole vectors of four rows, as is `out`), four rows at a time: each lane the one row's
// sums in the order a row alone makes them, the same bits. `inHalves` (W = 6): as two interleaved halves,
// (x_0 h_0 + x_2 h_2 + x_4 h_4) + (x_1 h_1 + x_3 h_3 + x_5 h_5).
// (GCC takes the factors' lanes, each set before any is read, for ones that may be read unset)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int W>
void SumColumns(const double* x, size_t stride, const double* h, int rows, bool inHalves, double* out) {
  // (the factors broadcast and the columns' starts taken before the rows: the stores may alias neither)
  Four factor[W];
  const double* column[W];
  for (int k = 0; k < W; ++k) {
    factor[k] = Four{h[k], h[k], h[k], h[k]};
    column[k] = x + size_t(k) * stride;
  }
  auto at = [&](int k, int i) -> const Four& { return *reinterpret_cast<const Four*>(column[k] + i); };
  if constexpr (W == 6) {
    if (inHalves) {
      for (int i = 0; i < rows; i += 4) {
        Four even = at(0, i) * factor[0] + at(2, i) * factor[2];
        even += at(4, i) * factor[4];
        Four odd = at(1, i) * factor[1] + at(3, i) * factor[3];
        odd += at(5, i) * factor[5];
        *reinterpret_cast<Four*>(out + i) = even + odd;
      }
      return;
    }
  }
  for (int i = 0; i < rows; i += 4) {
    Four sum = at(0, i) * factor[0];
    for (int k = 1; k < W; ++k) sum += at(k, i) * factor[k];
    *reinterpret_cast<Four*>(out + i) = sum;
  }
}
#pragma GCC diagnostic pop

// Writes the entries of Arᵀ B Ac, Ar (W1 x nr) and Ac (W2 x nc) column-major and B the top left W1 x W2
// corner of a column-major 6 x 6 block, through T = Arᵀ B. Column by column: column(j) gives the column's
// writer, called as write(i, value, diagonal) for its entries in the order of i, `diagonal` (a
// std::bool_constant) telling the entry i == j of an `upper` product from the others. Both products go
// four rows at a time (SumColumns, over Ar's rows and T's columns in `scratch`); a column's entries are made
// before any is written.
// (Each entry sums its products in the order of the dense products that made these entries before,
// so that the steps keep their bits: in sequence, except six products summed as two interleaved
// halves where those went coefficient by coefficient on pairs of doubles: in Arᵀ B when
// nr + W1 + W2 < 20, and in T Ac for a single row against 13 columns or more.)
// With `upper` (Ar and Ac the same, B symmetric: so is the product) only the entries on and above the
// diagonal (i <= j).
template <int W1, int W2, typename Column>
void CarryBlock(const double* Ar, int nr, const double* B, const double* Ac, int nc, bool upper,
                std::vector<double>& scratch, Column&& column) {
  // (Ar's rows, T's columns and a column's entries, each padded with zeros to whole vectors of four rows)
  const size_t padded = (size_t(nr) + 3) & ~size_t(3);
  scratch.resize(padded * (W1 + W2 + 1));
  double* rowsOfAr = scratch.data();
  double* T = rowsOfAr + padded * W1;
  double* values = T + padded * W2;
  for (int i = 0; i < nr; ++i) {
    for (int k = 0; k < W1; ++k) rowsOfAr[size_t(k) * padded + size_t(i)] = Ar[W1 * i + k];
  }
  for (int k = 0; k < W1; ++k) std::fill(rowsOfAr + size_t(k) * padded + size_t(nr), rowsOfAr + size_t(k + 1) * padded, 0.0);
  const bool firstInHalves = W1 == 6 && nr + W1 + W2 < 20;
  for (int j = 0; j < W2; ++j) SumColumns<W1>(rowsOfAr, padded, B + 6 * j, nr, firstInHalves, T + size_t(j) * padded);
  const bool secondInHalves = W2 == 6 && nr == 1 && nr + nc + W2 >= 20;
  constexpr std::false_type off{};
  for (int j = 0; j < nc; ++j) {
    const double* c = Ac + W2 * j;
    auto write = column(j);
    SumColumns<W2>(T, padded, c, upper ? j + 1 : nr, secondInHalves, values);
    if (!upper) {
      for (int i = 0; i < nr; ++i) write(i, values[i], off);
      continue;
    }
    for (int i = 0; i < j; ++i) write(i, values[i], off);
    write(j, values[j], std::true_type{});
  }
}

// The same for links' A of 6 or 3 rows each (a link's or a skin sample's).
template <typename Column>
void CarryBlock(const MatrixXd& Ar, const Eigen::Matrix<double, 6, 6>& B, const MatrixXd& Ac, bool upper,
                std::vector<double>& scratch, Column&& column) {
  const int nr = int(Ar.cols()), nc = int(Ac.cols());
  if (Ar.rows() == 6 && Ac.rows() == 6) {
    CarryBlock<6, 6>(Ar.data(), nr, B.data(), Ac.data(), nc, upper, scratch, column);
  } else if (Ar.rows() == 6) {
    CarryBlock<6, 3>(Ar.data(), nr, B.data(), Ac.data(), nc, upper, scratch, column);
  } else if (Ac.rows() == 6) {
    CarryBlock<3, 6>(Ar.data(), nr, B.data(), Ac.data(), nc, upper, scratch, column);
  } else {
    CarryBlock<3, 3>(Ar.data(), nr, B.data(), Ac.data(), nc, upper, scratch, column);
  }
}

// The link-link blocks of one pair of bodies summed over the two bodies' coordinates, with the rows
// each column's groups reach flagged (a bit per row; the others are zero) when the sum is written entry by entry.
struct BodyPair {
  const ArticulatedTerm* row;
  const ArticulatedTerm* col;
  MatrixXd sum;  // (zero between evaluations: the write clears what it writes)
  int words = 0;  // per column
  std::vector<uint64_t> reached;
};

// A link-link group carried into pair `pair`: the rows of the columns of link `rowLink` reached in the
// columns of link `colLink` (flagged in the pair only when its sum is written entry by entry).
struct Reach {
  size_t pair;
  int rowLink, colLink;
};

// A group of the extended Hessian's entries (ArticulatedLinkContacts::AddHessian).
struct Group {
  int kind;   // 0: link-link, 1: link row, real column, 2: real row, link column
  int first;  // the row's link (kinds 0 and 1) or real row (2)
  int second; // the column's link (kinds 0 and 2) or real column (1)
  Eigen::Matrix<double, 6, 6> block;
  bool operator<(const Group& o) const {
    return kind != o.kind ? kind < o.kind : (first != o.first ? first < o.first : second < o.second);
  }
};

// Per link-link group of links r < c whose block is the transpose of the group of (c, r)'s
// (`linkGroup`: per pair of the L links, row-major, its group or -1), that group in `mirrorOf`, and
// the group flagged in `mirrored`: the first carries both, the mirror's product being its product's
// transpose. -1 and 0 for the others.
void FindMirrors(const std::vector<Group>& groups, const std::vector<int>& linkGroup, int L, std::vector<int>& mirrorOf,
                 std::vector<uint8_t>& mirrored) {
  mirrorOf.assign(groups.size(), -1);
  mirrored.assign(groups.size(), 0);
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    if (g.kind != 0 || g.first >= g.second) continue;
    const int m = linkGroup[size_t(g.second) * size_t(L) + size_t(g.first)];
    if (m >= 0 && groups[size_t(m)].block == g.block.transpose()) {
      mirrorOf[i] = m;
      mirrored[size_t(m)] = 1;
    }
  }
}

// The block is symmetric but for rounding (its sums of products taken in other orders).
bool SymmetricBlock(const Eigen::Matrix<double, 6, 6>& B) {
  return (B - B.transpose()).cwiseAbs().maxCoeff() <= 1e-12 * B.cwiseAbs().maxCoeff();
}

// Flags the rows `rows` of `pair` as reached in its columns `cols`.
void MarkReached(BodyPair& pair, const std::vector<int>& rows, const std::vector<int>& cols,
                 std::vector<uint64_t>& pathRows) {
  pathRows.assign(size_t(pair.words), 0);
  for (const int r : rows) pathRows[size_t(r) / 64] |= uint64_t(1) << (r % 64);
  for (const int c : cols) {
    for (int w = 0; w < pair.words; ++w) pair.reached[size_t(c) * size_t(pair.words) + size_t(w)] |= pathRows[size_t(w)];
  }
}

// Writes the pairs' sums into `out` (N coordinates), an entry per reached coordinate pair, and clears them.
// `mark` flags the reached rows in the pairs (`reached`, cleared first), which only the writes entry by entry read.
template <typename Mark>
void AddPairSums(BodyPair* pairs, size_t numPairs, int N, Assembly& out, Mark&& mark) {
  // (a single body whose coordinates are the assembly's one dense piece, and all it holds: the sum
  // added whole, which adds what its reached entries would one by one; the others are zero)
  if (numPairs == 1 && pairs[0].row == pairs[0].col && pairs[0].row->offset == 0 && pairs[0].sum.rows() == N &&
      out.WholeDense(N).values != nullptr) {
    out.MoveDenseBlock(0, pairs[0].sum);
    return;
  }
  for (size_t i = 0; i < numPairs; ++i) pairs[i].reached.assign(size_t(pairs[i].words) * size_t(pairs[i].sum.cols()), 0);
  mark();
  for (size_t i = 0; i < numPairs; ++i) {
    BodyPair& pair = pairs[i];
    const int r0 = pair.row->offset, c0 = pair.col->offset;
    for (Eigen::Index c = 0; c < pair.sum.cols(); ++c) {  // (along the storage: one entry per coordinate pair)
      for (int w = 0; w < pair.words; ++w) {
        for (uint64_t bits = pair.reached[size_t(c) * size_t(pair.words) + size_t(w)]; bits != 0; bits &= bits - 1) {
          const int r = 64 * w + std::countr_zero(bits);
          double& entry = pair.sum(r, c);
          out.AddEntry(r0 + r, c0 + int(c), entry);
          entry = 0.0;
        }
      }
    }
  }
}

}  // namespace

ArticulatedLinkContacts::ArticulatedLinkContacts(std::vector<Link> links, std::unique_ptr<Contacts> outside,
                                                 std::unique_ptr<Contacts> self,
                                                 std::unique_ptr<SoftSurfaceContacts> surface, size_t numPoses,
                                                 int numDofs)
    : ArticulatedLinkContacts(std::move(links), std::move(outside), std::move(self), std::move(surface), numPoses,
                              numDofs, Storage{}) {}

ArticulatedLinkContacts::ArticulatedLinkContacts(std::vector<Link> links, std::unique_ptr<Contacts> outside,
                                                 std::unique_ptr<Contacts> self,
                                                 std::unique_ptr<SoftSurfaceContacts> surface, size_t numPoses,
                                                 int numDofs, Storage storage)
    : _links(std::move(links)),
      _outside(std::move(outside)),
      _self(std::move(self)),
      _surface(std::move(surface)),
      _numPoses(numPoses),
      _numDofs(numDofs) {
  PairStored(storage, [](auto& mine, auto& handed) { mine = std::move(handed); });
  for (Kinematics& k : _kept) k.held = false;
  int next = _numDofs;
  static const std::vector<int> kNone;  // (a welded body's link or skin sample: no columns)
  _columns.assign(_links.size(), &kNone);
  _shapeIsLink.resize(_links.size());
  for (size_t k = 0; k < _links.size(); ++k) {
    _shapeIsLink[k] = _links[k].term != nullptr && _links[k].skinSample < 0 && _links[k].shapeR == Mat3d::Identity();
  }
  _offsets.clear();
  _offsets.reserve(_links.size());
  _entryAt.clear();
  _entryAt.reserve(6 * _links.size());
  _startPoses.assign(_links.size(), RigidPose{});
  _linkTerms.clear();
  _lastLinkStamp = 0;
  for (size_t k = 0; k < _links.size(); ++k) {
    _offsets.push_back(next);
    next += _links[k].Width();
    _entryAt.insert(_entryAt.end(), size_t(_links[k].Width()), int(k));
    const Link& link = _links[k];
    RigidPose& start = _startPoses[k];
    if (link.term == nullptr) {  // a welded body's link or skin sample: a fixed pose
      start.point = link.skinSample >= 0;
      start.x0 = link.frame.com;
      start.R0 = start.point ? Mat3d::Identity() : Mat3d(link.frame.R * link.shapeR);
      start.SetFixed();
      continue;
    }
    start.offset = _offsets[k];
    if (link.skinSample >= 0) {
      start.point = true;
      start.x0 = link.body->skin->samples.Position(size_t(link.skinSample), link.term->startFrames);
    } else {
      const LinkFrame& f0 = link.term->startFrames[size_t(link.link)];
      start.x0 = f0.com;
      start.R0 = f0.R * link.shapeR;
    }
    const bodies::ArticulatedModel& model = link.term->body->model;
    _columns[k] = link.skinSample >= 0 ? &model.AllColumns() : &model.PathColumns(link.link);
    if (std::find(_linkTerms.begin(), _linkTerms.end(), link.term) == _linkTerms.end()) _linkTerms.push_back(link.term);
  }
}

ArticulatedLinkContacts::Storage ArticulatedLinkContacts::TakeStorage() {
  Storage storage;
  PairStored(storage, [](auto& mine, auto& handed) { handed = std::move(mine); });
  return storage;
}

ArticulatedLinkContacts::Side ArticulatedLinkContacts::SideOf(int index) const {
  Side side;
  if (size_t(index) < _numPoses) {
    side.pose = index;
  } else {
    const Link& l = _links[size_t(index) - _numPoses];
    side.body = l.body;
    side.link = l.skinSample >= 0 ? l.body->skin->samples.MainLink(size_t(l.skinSample)) : l.link;
  }
  return side;
}

void ArticulatedLinkContacts::FlagJacobianLinks(size_t k, std::vector<uint8_t>& flags) const {
  const Link& link = _links[k];
  if (link.skinSample >= 0) {
    const physics::BlendedPoints& skin = link.body->skin->samples;
    const size_t node = size_t(link.skinSample);
    for (int i = skin.first[node]; i < skin.first[node + 1]; ++i) flags[size_t(skin.link[size_t(i)])] = 1;
  } else {
    flags[size_t(link.link)] = 1;
  }
}

ArticulatedLinkContacts::Kinematics& ArticulatedLinkContacts::LinksAt(const Vector& u) const {
  for (int i = 0; i < 2; ++i) {
    Kinematics& k = _kept[i];
    if (k.held && engine::SameBits(k.u, u)) {
      _keptNext = 1 - i;  // (the other goes first: a caller may hold this one while it asks for another point)
      return k;
    }
  }
  // (Compute in its AVX copy where the processor runs it: the bodies' kinematics inline)
  auto compute = [this](const Vector& u, Kinematics& out) { Compute(u, out); };
  Kinematics& k = _kept[_keptNext];
  _keptNext = 1 - _keptNext;
  k.held = true;
  k.u = u;
  k.stamp = ++_stamps;
  k.extendedPoses = -1;
  k.hasA.assign(_links.size(), 0);
  CallAvxCopy(compute, u, k);
  return k;
}

void ArticulatedLinkContacts::Compute(const Vector& u, Kinematics& out) const {
  out.links.clear();
  out.links.reserve(_links.size());  // (a new object's kept points: grown once, not pose by pose)
  Vector& ue = out.ue;
  ue.resize(_numDofs + int(_entryAt.size()));
  ue.setZero();
  ue.head(std::min<Eigen::Index>(u.size(), _numDofs)) = u.head(std::min<Eigen::Index>(u.size(), _numDofs));
  auto coordinates = [&](size_t k) { return ue.segment(_offsets[k], _links[k].Width()); };
  // Forward kinematics once per body (shared with the body's own terms at the same point).
  const ArticulatedTerm* current = nullptr;
  ArticulatedKinematics* kinematics = nullptr;
  for (size_t k = 0; k < _links.size(); ++k) {
    const Link& link = _links[k];
    if (link.term == nullptr) {  // a welded body's link or skin node: a fixed pose
      out.links.push_back(_startPoses[k]);
      continue;
    }
    const ArticulatedTerm& t = *link.term;
    const physics::ArticulatedBody& body = *t.body;
    if (&t != current) {
      current = &t;
      kinematics = &t.KinematicsAt(u.data() + t.offset, false);
    }
    const std::vector<LinkFrame>& frames = kinematics->frames;
    if (link.skinSample >= 0) {
      const physics::BlendedPoints& skin = body.skin->samples;
      const size_t node = size_t(link.skinSample);
      RigidPose& p = out.links.emplace_back(_startPoses[k]);
      p.x = skin.Position(node, frames);
      coordinates(k) = p.x - p.x0;
      continue;
    }
    const int l = link.link;
    RigidPose& p = out.links.emplace_back(_startPoses[k]);
    const LinkFrame& f0 = t.startFrames[size_t(l)];
    const LinkFrame& f = frames[size_t(l)];
    const Mat3d R = f.R * link.shapeR;
    // (a shape frame that is the link frame turns as the link does: the body's turn of the link,
    // with its right Jacobian)
    if (_shapeIsLink[k]) {
      const LinkTurn& turn = kinematics->TurnOf(l, t.startFrames);
      p.SetIterate(f.com, R, turn.jr);
      p.dtheta = turn.dtheta;
    } else {
      p.dtheta = bodies::LogRotation(p.R0.transpose() * R);
      p.SetIterate(f.com, R, RightJacobian(p.dtheta));
    }
    coordinates(k).head<3>() = f.com - f0.com;
    coordinates(k).tail<3>() = p.dtheta;
  }
}

void ArticulatedLinkContacts::MakeA(Kinematics& k, const std::vector<uint8_t>& want) const {
  // (ComputeA in its AVX copy where the processor runs it: the bodies' Jacobians inline)
  auto compute = [this](const ArticulatedTerm& t, const std::vector<uint8_t>& want, Kinematics& out) {
    ComputeA(t, want, out);
  };
  k.A.resize(_links.size());
  for (const ArticulatedTerm* t : _linkTerms) CallAvxCopy(compute, *t, want, k);
  for (size_t i = 0; i < _links.size(); ++i) {
    if (want[i] && !k.hasA[i] && _links[i].term == nullptr) {  // (a welded body's: no columns)
      k.A[i] = MatrixXd(_links[i].Width(), 0);
      k.hasA[i] = 1;
    }
  }
}

void ArticulatedLinkContacts::ComputeA(const ArticulatedTerm& t, const std::vector<uint8_t>& want,
                                       Kinematics& out) const {
  // (the Jacobians of the body's links that the links asked for read, made once for all of them)
  _wantJacobians.assign(size_t(t.body->NumLinks()), 0);
  bool any = false;
  for (size_t k = 0; k < _links.size(); ++k) {
    if (_links[k].term != &t || !want[k] || out.hasA[k]) continue;
    FlagJacobianLinks(k, _wantJacobians);
    any = true;
  }
  if (!any) return;
  ArticulatedKinematics& kinematics = t.KinematicsAt(out.u.data() + t.offset, true, &_wantJacobians);
  const physics::ArticulatedBody& body = *t.body;
  const std::vector<LinkFrame>& frames = kinematics.frames;
  const std::vector<bodies::MatX>& J = kinematics.J;
  for (size_t k = 0; k < _links.size(); ++k) {
    const Link& link = _links[k];
    if (link.term != &t || !want[k] || out.hasA[k]) continue;
    out.hasA[k] = 1;
    const std::vector<int>& columns = *_columns[k];
    if (link.skinSample >= 0) {  // (over every coordinate of the body)
      const physics::BlendedPoints& skin = body.skin->samples;
      const size_t node = size_t(link.skinSample);
      MatrixXd A = MatrixXd::Zero(3, body.NumDofs());
      for (int i = skin.first[node]; i < skin.first[node + 1]; ++i) {
        const size_t l = size_t(skin.link[size_t(i)]);
        const Vec3 lever = frames[l].R * skin.offset[size_t(i)];
        A += skin.weight[size_t(i)] * (J[l].topRows<3>() - bodies::Skew(lever) * J[l].bottomRows<3>());
      }
      out.A[k] = std::move(A);
      continue;
    }
    const int l = link.link;
    const RigidPose& p = out.links[k];
    MatrixXd& A = out.A[k];
    A.resize(6, Eigen::Index(columns.size()));
    // (the link Jacobian's columns of the link's path, the rotation rows turned by Jr(dθ)⁻¹ Rᵀ as
    // they are copied, each entry summed as Eigen's 3 x 3 by 3 x n product sums it, so that the bits
    // stay: the first two rows in order of the inner index, the third as its first product plus the
    // sum of the other two)
    const Mat3d M = _shapeIsLink[k] ? Mat3d(kinematics.TurnOf(l, t.startFrames).inverseJr * p.R.transpose())
                                    : Mat3d(p.Jr.inverse() * p.R.transpose());
    const bodies::MatX& Jl = J[size_t(l)];  // (row-major)
    const Eigen::Index stride = Jl.cols();
    for (size_t i = 0; i < columns.size(); ++i) {
      const double* j = Jl.data() + columns[i];
      double* a = &A(0, Eigen::Index(i));
      a[0] = j[0];
      a[1] = j[stride];
      a[2] = j[2 * stride];
      const double a0 = j[3 * stride], a1 = j[4 * stride], a2 = j[5 * stride];
      a[3] = M(0, 0) * a0 + M(0, 1) * a1 + M(0, 2) * a2;
      a[4] = M(1, 0) * a0 + M(1, 1) * a1 + M(1, 2) * a2;
      a[5] = M(2, 0) * a0 + (M(2, 1) * a1 + M(2, 2) * a2);
    }
  }
}

ArticulatedLinkContacts::Kinematics& ArticulatedLinkContacts::Extend(const Vector& u,
                                                                     const std::vector<RigidPose>& poses) const {
  Kinematics& k = LinksAt(u);
  if (k.extendedPoses != ptrdiff_t(poses.size())) {
    k.extended.reserve(poses.size() + k.links.size());
    k.extended = poses;
    k.extended.insert(k.extended.end(), k.links.begin(), k.links.end());
    k.extendedPoses = ptrdiff_t(poses.size());
  } else {
    std::copy(poses.begin(), poses.end(), k.extended.begin());
  }
  return k;
}

void ArticulatedLinkContacts::Start(const std::vector<RigidPose>& poses) {
  const Kinematics& k = Extend(Vector::Zero(_numDofs), poses);
  const std::vector<RigidPose>& extended = k.extended;
  _outside->Start(extended);
  _self->Start(extended);
  if (_surface) _surface->Start(extended);
  KeepLinkPoses(k);
}

bool ArticulatedLinkContacts::Lag(const std::vector<RigidPose>& poses) {
  _hessianKept = false;  // (the lagged normal forces may change)
  std::vector<RigidPose>& extended = _scratch.extended;
  extended = poses;
  extended.insert(extended.end(), _lastLinkPoses.begin(), _lastLinkPoses.end());
  const bool outside = _outside->Lag(extended);
  const bool surface = _surface && _surface->Lag(extended);
  if (outside || surface) _outsideKept = false;  // (false: they lagged nothing)
  return _self->Lag(extended) || outside || surface;
}

double ArticulatedLinkContacts::MaxStepFraction(const Vector& u, const Vector& d, const std::vector<RigidPose>& from,
                                                const std::vector<RigidPose>& to) const {
  const Kinematics& fromLinks = Extend(u, from);
  const std::vector<RigidPose>* a = &fromLinks.extended;
  _scratch.uTo = u + d;
  if (engine::SameBits(_scratch.uTo, u)) {  // (one kept point for both: u's list copied before to's poses go in)
    _scratch.extended = fromLinks.extended;
    a = &_scratch.extended;
  }
  const Kinematics& toLinks = Extend(_scratch.uTo, to);  // (LinksAt keeps u's point: it was the last asked for)
  const std::vector<RigidPose>& b = toLinks.extended;
  // (at the extended coordinates of u, where the contacts' last evaluation usually was: the samples'
  // distances there are taken from it, not measured again)
  const Vector& ue = fromLinks.ue;
  Vector& de = _scratch.de;
  de = toLinks.ue - ue;
  return std::min(_outside->MaxStepFraction(ue, de, *a, b), _self->MaxStepFraction(ue, de, *a, b));
}

void ArticulatedLinkContacts::KeepOutsideForces(const Vector& u, const Assembly& ext) const {
  _outsideForces.resize(_links.size());
  for (size_t k = 0; k < _links.size(); ++k) {
    if (_links[k].term != nullptr) _outsideForces[k] = -ext.gradient.segment<3>(_offsets[k]);
  }
  _outsideAt = u;
  _outsideKept = true;
}

void ArticulatedLinkContacts::AddLinkForces(const Vector& u, const std::vector<RigidPose>& poses,
                                            std::vector<LinkForce>& out) const {
  if (!(_outsideKept && engine::SameBits(u, _outsideAt))) {
    const Kinematics& k = Extend(u, poses);
    const std::vector<RigidPose>& extended = k.extended;
    const Vector& ue = k.ue;
    Assembly& ext = _scratch.ext;
    ext.Reset(int(ue.size()), solver::Assembly::kGradient);
    _outside->Add(ue, extended, ext);
    if (_surface) _surface->Add(ue, extended, ext);
    KeepOutsideForces(u, ext);
    _outsideKept = false;  // (the contacts' records are now those of u, kept or not)
  }
  for (size_t k = 0; k < _links.size(); ++k) {
    const Link& link = _links[k];
    if (link.term == nullptr) continue;
    const solver::Vec3& force = _outsideForces[k];
    if (link.skinSample < 0) {
      out.push_back(LinkForce{link.body->slot, link.link, force});
      continue;
    }
    const physics::BlendedPoints& skin = link.body->skin->samples;
    for (int i = skin.first[size_t(link.skinSample)]; i < skin.first[size_t(link.skinSample) + 1]; ++i) {
      out.push_back(LinkForce{link.body->slot, skin.link[size_t(i)], skin.weight[size_t(i)] * force});
    }
  }
}

void ArticulatedLinkContacts::Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const {
  const bool derivatives = out.WantsGradient() || out.WantsHessian();
  // (AddHessian in its AVX copy where the processor runs it: the carriage's sums inline)
  auto addHessian = [this](const Assembly& ext, Kinematics& k, Assembly& out) { AddHessian(ext, k, out); };
  Kinematics& kinematics = Extend(u, poses);
  const std::vector<RigidPose>& extended = kinematics.extended;
  const Vector& ue = kinematics.ue;
  KeepLinkPoses(kinematics);
  if (out.WantsHessian() && !out.WantsGradient() && _hessianKept && out.Want() == _keptHessian.Want() &&
      engine::SameBits(u, _keptHessianAt)) {
    _hessianKept = false;
    out.energy += _keptHessian.energy;
    CallAvxCopy(addHessian, _keptHessian, kinematics, out);
    return;
  }
  Assembly& ext = _scratch.ext;
  ext.Reset(int(ue.size()), out.Want());
  if (_expectedHessian != 0 && out.WantsGradient() && !out.WantsHessian() && !_surface) {
    // (the first evaluation with a gradient only)
    _keptHessian.Reset(int(ue.size()), _expectedHessian);
    _expectedHessian = 0;
    _outside->AddWithHessian(ue, extended, ext, _keptHessian);
    KeepOutsideForces(u, ext);
    _self->AddWithHessian(ue, extended, ext, _keptHessian);
    _keptHessianAt = u;
    _hessianKept = true;
  } else {
    _outside->Add(ue, extended, ext);
    // (with a gradient: the outside contacts' forces on the links, alone, as AddLinkForces would sum them)
    if (out.WantsGradient() && !_surface) {
      KeepOutsideForces(u, ext);
    } else if (out.WantsGradient()) {
      _outsideKept = false;
    }
    _self->Add(ue, extended, ext);
    if (_surface) _surface->Add(ue, extended, ext);
  }
  out.energy += ext.energy;
  if (!derivatives) return;
  const std::vector<MatrixXd>& A = kinematics.A;
  const int N = _numDofs;
  if (out.WantsGradient()) {
    VectorXd& g = _gradient;
    g = ext.gradient.head(N);
    // (a link no acting contact reaches has no part: its A is not made for it)
    auto moves = [&](size_t k) {
      return _links[k].term != nullptr && !ext.gradient.segment(_offsets[k], _links[k].Width()).isZero(0.0);
    };
    _wantA.assign(_links.size(), 0);
    for (size_t k = 0; k < _links.size(); ++k) _wantA[k] = moves(k);
    MakeA(kinematics, _wantA);
    for (size_t k = 0; k < _links.size(); ++k) {
      if (!_wantA[k]) continue;
      const auto part = ext.gradient.segment(_offsets[k], _links[k].Width());
      const int offset = _links[k].term->offset;
      if (_moved.size() < size_t(A[k].cols())) _moved.resize(size_t(A[k].cols()));
      Eigen::Map<VectorXd> moved(_moved.data(), A[k].cols());
      moved.noalias() = A[k].transpose() * part;
      const std::vector<int>& columns = *_columns[k];
      for (size_t i = 0; i < columns.size(); ++i) g[offset + columns[i]] += moved[Eigen::Index(i)];
    }
    for (int i = 0; i < N; i += 6) {
      const int m = std::min(6, N - i);
      solver::Vec6 part = solver::Vec6::Zero();
      part.head(m) = g.segment(i, m);
      if (!part.isZero(0.0)) out.AddGradientEntries(i, part, m);
    }
  }
  if (out.WantsHessian()) CallAvxCopy(addHessian, ext, kinematics, out);
}

void ArticulatedLinkContacts::KeepLinkPoses(const Kinematics& k) const {
  if (_lastLinkStamp == k.stamp) return;  // (they are these already)
  _lastLinkPoses.assign(k.links.begin(), k.links.end());
  _lastLinkStamp = k.stamp;
}

void ArticulatedLinkContacts::AddHessian(const Assembly& ext, Kinematics& k, Assembly& out) const {
  // The extended Hessian's entries sorted into real-real entries, link-link blocks, link-real
  // columns and real-link rows; each group's entries are summed in the order the triplets give them,
  // straight into the group's block, and the groups are then taken in the order of their keys.
  const int N = _numDofs;
  const int L = int(_links.size());
  // (the storage of these is kept from one evaluation to the next)
  thread_local std::vector<Group> groups;
  thread_local std::vector<int> linkGroup;  // per pair of links (row-major), its group or -1
  // Per link, its groups of kinds 1 and 2 (a link's row or column against a real index), listed from
  // `mixedFirst` through `next` (-1 ends a list): a link meets few real indices.
  struct Mixed {
    int next, kind, real, group;
  };
  thread_local std::vector<int> mixedFirst;
  thread_local std::vector<Mixed> mixed;
  thread_local std::vector<uint32_t> order;
  thread_local std::vector<int> mirrorOf;       // per group, the group it also carries, or -1
  thread_local std::vector<uint8_t> mirrored;   // per group, whether another carries it
  thread_local std::vector<double> carried;
  thread_local VectorXd partColumn, productColumn;
  thread_local Eigen::RowVectorXd productRow;
  groups.clear();
  mixedFirst.assign(size_t(L), -1);
  mixed.clear();
  if (linkGroup.size() < size_t(L) * size_t(L)) linkGroup.assign(size_t(L) * size_t(L), -1);
  auto link = [&](int index) { return _entryAt[size_t(index - N)]; };
  auto within = [&](int index) { return index - _offsets[size_t(link(index))]; };
  auto width = [&](int index) { return _links[size_t(link(index))].Width(); };
  auto groupOf = [&](int kind, int first, int second) -> Eigen::Matrix<double, 6, 6>& {
    int* slot;
    if (kind == 0) {
      slot = &linkGroup[size_t(first) * size_t(L) + size_t(second)];
    } else {
      const int l = kind == 1 ? first : second, real = kind == 1 ? second : first;
      int at = mixedFirst[size_t(l)];
      while (at >= 0 && !(mixed[size_t(at)].kind == kind && mixed[size_t(at)].real == real)) at = mixed[size_t(at)].next;
      if (at < 0) {
        at = int(mixed.size());
        mixed.push_back(Mixed{mixedFirst[size_t(l)], kind, real, -1});
        mixedFirst[size_t(l)] = at;
      }
      slot = &mixed[size_t(at)].group;
    }
    if (*slot < 0) {
      *slot = int(groups.size());
      groups.push_back(Group{kind, first, second, Eigen::Matrix<double, 6, 6>::Zero()});
    }
    return groups[size_t(*slot)].block;
  };
  auto entry = [&](int r, int c, double value) {  // (an entry that is not zero)
    if (r < N && c < N) {
      out.AddEntry(r, c, value);
    } else if (r >= N && c >= N) {
      groupOf(0, link(r), link(c))(within(r), within(c)) += value;
    } else if (r >= N) {
      groupOf(1, link(r), c)(within(r), 0) += value;
    } else {
      groupOf(2, r, link(c))(0, within(c)) += value;
    }
  };
  // (a block over the whole pose of a link on each side is its pair's group: added whole, which adds
  // what its entries would one by one; those that are zero add nothing to a sum of entries, never -0)
  auto whole = [&](int index) { return index >= N && _offsets[size_t(link(index))] == index && width(index) == 6; };
  VisitEntries(ext, whole, [&](int r, int c, const solver::Mat6& value) { groupOf(0, link(r), link(c)) += value; }, entry);
  FindMirrors(groups, linkGroup, L, mirrorOf, mirrored);
  order.resize(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    order[i] = uint32_t(i);
    if (groups[i].kind == 0) linkGroup[size_t(groups[i].first) * size_t(L) + size_t(groups[i].second)] = -1;
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return groups[a] < groups[b]; });
  // (the A of the links the groups reach)
  _wantA.assign(size_t(L), 0);
  for (const Group& g : groups) {
    if (g.kind != 2) _wantA[size_t(g.first)] = 1;
    if (g.kind != 1) _wantA[size_t(g.second)] = 1;
  }
  MakeA(k, _wantA);
  const std::vector<MatrixXd>& A = k.A;
  // (a welded body's link or node has no coordinates: its A has no columns)
  auto columns = [&](int k) -> const std::vector<int>& { return *_columns[size_t(k)]; };
  auto offset = [&](int k) { return _links[size_t(k)].term->offset; };
  // The link-link blocks of one pair of bodies are summed into a dense block over the two bodies'
  // coordinates, in the order of the groups, and written once: many links' paths to the root share
  // their columns, and one entry per coordinate pair keeps the matrix's triplets few. Per column, the
  // rows some group reaches are flagged (a bit per row): only those are written, the others are zero.
  thread_local std::vector<uint64_t> pathRows;
  thread_local std::vector<BodyPair> pairs;
  size_t numPairs = 0;
  auto pairOf = [&](int r, int c) -> size_t {  // (an index: a new pair may move the others)
    const ArticulatedTerm* tr = _links[size_t(r)].term;
    const ArticulatedTerm* tc = _links[size_t(c)].term;
    for (size_t i = 0; i < numPairs; ++i) {
      if (pairs[i].row == tr && pairs[i].col == tc) return i;
    }
    if (pairs.size() == numPairs) pairs.push_back(BodyPair{});
    BodyPair& p = pairs[numPairs++];
    p.row = tr;
    p.col = tc;
    if (p.sum.rows() != tr->body->NumDofs() || p.sum.cols() != tc->body->NumDofs()) {
      p.sum.setZero(tr->body->NumDofs(), tc->body->NumDofs());
    }
    p.words = int((p.sum.rows() + 63) / 64);
    return numPairs - 1;
  };
  // (the groups carried, whose reached rows AddPairSums flags when it writes entry by entry)
  thread_local std::vector<Reach> reaches;
  reaches.clear();
  for (const uint32_t index : order) {
    const Group& key = groups[index];
    const Eigen::Matrix<double, 6, 6>& block = key.block;
    if (key.kind == 0) {
      const MatrixXd& Ar = A[size_t(key.first)];
      const MatrixXd& Ac = A[size_t(key.second)];
      if (Ar.cols() == 0 || Ac.cols() == 0 || mirrored[index]) continue;
      const bool both = mirrorOf[index] >= 0;
      const size_t p = pairOf(key.first, key.second);
      const size_t q = both ? pairOf(key.second, key.first) : p;
      MatrixXd& sum = pairs[p].sum;
      MatrixXd& back = pairs[q].sum;
      const std::vector<int>& rows = columns(key.first);
      const std::vector<int>& cols = columns(key.second);
      reaches.push_back(Reach{p, key.first, key.second});
      if (both) reaches.push_back(Reach{q, key.second, key.first});
      // (a link's own block, symmetric as the contacts' Hessian is but for its rounding: the product's
      // entries on and above the diagonal, each also written below)
      const bool upper = key.first == key.second && SymmetricBlock(block);
      // (a loop for each way of writing the product, none testing it per entry)
      // (a column's writer holds its place in both sums: per entry, the row's index and the adds)
      auto carry = [&](auto mirror) {
        constexpr int kMirror = decltype(mirror)::value;  // 0: none, 1: transposed into back, 2: below the diagonal
        double* const into = sum.data();
        double* const backInto = back.data();
        const Eigen::Index intoRows = sum.rows(), backRows = back.rows();
        const int* const rowAt = rows.data();
        CarryBlock(Ar, block, Ac, upper, carried, [&](int j) {
          const Eigen::Index c = cols[size_t(j)];
          double* const column = into + c * intoRows;
          double* const across = backInto + c;  // (back's row c)
          return [=](int i, double value, auto diagonal) {
            const Eigen::Index r = rowAt[i];
            column[r] += value;
            if (kMirror == 1 || (kMirror == 2 && !decltype(diagonal)::value)) across[r * backRows] += value;
          };
        });
      };
      if (both) {
        carry(std::integral_constant<int, 1>{});
      } else if (upper) {
        carry(std::integral_constant<int, 2>{});
      } else {
        carry(std::integral_constant<int, 0>{});
      }
    } else if (key.kind == 1) {
      const MatrixXd& Ar = A[size_t(key.first)];
      if (Ar.cols() == 0) continue;
      partColumn = block.col(0).head(Ar.rows());
      productColumn.noalias() = Ar.transpose() * partColumn;
      for (Eigen::Index i = 0; i < productColumn.size(); ++i) {
        out.AddEntry(offset(key.first) + columns(key.first)[size_t(i)], key.second, productColumn[i]);
      }
    } else {
      const MatrixXd& Ac = A[size_t(key.second)];
      if (Ac.cols() == 0) continue;
      partColumn = block.row(0).head(Ac.rows()).transpose();
      productRow.noalias() = partColumn.transpose() * Ac;
      for (Eigen::Index j = 0; j < productRow.size(); ++j) {
        out.AddEntry(key.first, offset(key.second) + columns(key.second)[size_t(j)], productRow[j]);
      }
    }
  }
  AddPairSums(pairs.data(), numPairs, N, out, [&] {
    for (const Reach& r : reaches) MarkReached(pairs[r.pair], columns(r.rowLink), columns(r.colLink), pathRows);
  });
}

void ArticulatedLinkContacts::Report(
    const Vector& u, const std::vector<RigidPose>& poses,
    const std::function<void(const Side&, const Side&, const Contacts::Acting&)>& sink) const {
  const Kinematics& k = Extend(u, poses);
  const std::vector<RigidPose>& extended = k.extended;
  const Vector& ue = k.ue;
  for (const Contacts* contacts : {_outside.get(), _self.get()}) {
    const solver::ChunkParts<Contacts::Acting> acting = contacts->Report(ue, extended);
    for (const std::vector<Contacts::Acting>& part : acting.parts) {  // (in term order)
      for (const Contacts::Acting& a : part) sink(SideOf(a.term->colliding), SideOf(a.term->collider), a);
    }
  }
}

void ArticulatedLinkContacts::ReportSurface(
    const Vector& u, const std::vector<RigidPose>& poses,
    const std::function<void(const Side&, const SoftSurfaceContactTerm&, const ContactPair&, const solver::Vec3&)>& sink)
    const {
  if (!_surface) return;
  const std::vector<RigidPose>& extended = Extend(u, poses).extended;
  _surface->Report(extended, [&](const SoftSurfaceContactTerm& t, const ContactPair& pair, const solver::Vec3& f) {
    sink(SideOf(t.node), t, pair, f);
  });
}

}  // namespace kelvo::energies
