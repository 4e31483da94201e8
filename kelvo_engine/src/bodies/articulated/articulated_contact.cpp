#include "bodies/articulated/articulated_contact.h"

#include <algorithm>
#include <map>
#include <utility>

namespace kelvo::energies {

namespace {

using bodies::LinkFrame;
using bodies::RightJacobian;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using solver::Mat3d;
using solver::Vec3;

}  // namespace

ArticulatedLinkContacts::ArticulatedLinkContacts(std::vector<Link> links, std::unique_ptr<Contacts> outside,
                                                 std::unique_ptr<Contacts> self, size_t numPoses, int numDofs)
    : _links(std::move(links)),
      _outside(std::move(outside)),
      _self(std::move(self)),
      _numPoses(numPoses),
      _numDofs(numDofs) {}

ArticulatedLinkContacts::Side ArticulatedLinkContacts::SideOf(int index) const {
  Side side;
  if (size_t(index) < _numPoses) {
    side.pose = index;
  } else {
    const Link& l = _links[size_t(index) - _numPoses];
    side.body = l.body;
    side.link = l.link;
  }
  return side;
}

void ArticulatedLinkContacts::Extend(const Vector& u, const std::vector<RigidPose>& poses,
                                     std::vector<RigidPose>& extended, Vector& ue,
                                     std::vector<MatrixXd>* jacobians) const {
  extended = poses;
  ue = Vector::Zero(_numDofs + 6 * int(_links.size()));
  ue.head(std::min<Eigen::Index>(u.size(), _numDofs)) = u.head(std::min<Eigen::Index>(u.size(), _numDofs));
  if (jacobians != nullptr) jacobians->resize(_links.size());
  // Forward kinematics once per body.
  const ArticulatedTerm* current = nullptr;
  std::vector<bodies::JointState> states;
  std::vector<LinkFrame> frames;
  std::vector<bodies::MatX> J;
  for (size_t k = 0; k < _links.size(); ++k) {
    if (_links[k].term == nullptr) {  // a welded body's link: a fixed pose
      RigidPose p;
      p.x0 = _links[k].frame.com;
      p.R0 = _links[k].frame.R * _links[k].shapeR;
      p.SetFixed();
      extended.push_back(p);
      if (jacobians != nullptr) (*jacobians)[k] = MatrixXd(6, 0);
      continue;
    }
    const ArticulatedTerm& t = *_links[k].term;
    const physics::ArticulatedBody& body = *t.body;
    if (&t != current) {
      current = &t;
      body.model.Advance(t.start, u.data() + t.offset, states);
      body.model.Forward(body.rootR, body.rootP, states, frames);
      if (jacobians != nullptr) {
        body.model.Jacobians(body.rootR, body.rootP, states, frames, J);
        body.model.ChainDelta(u.data() + t.offset, J);
      }
    }
    const int l = _links[k].link;
    const LinkFrame& f0 = t.startFrames[size_t(l)];
    const LinkFrame& f = frames[size_t(l)];
    RigidPose p;
    p.offset = _numDofs + 6 * int(k);
    p.x0 = f0.com;
    p.R0 = f0.R * _links[k].shapeR;
    const Mat3d R = f.R * _links[k].shapeR;
    const Vec3 dtheta = bodies::LogRotation(p.R0.transpose() * R);
    p.SetIterate(f.com, R, RightJacobian(dtheta));
    p.dtheta = dtheta;
    ue.segment<3>(p.offset) = f.com - f0.com;
    ue.segment<3>(p.offset + 3) = dtheta;
    extended.push_back(p);
    if (jacobians != nullptr) {
      MatrixXd A(6, body.NumDofs());
      A.topRows<3>() = J[size_t(l)].topRows<3>();
      A.bottomRows<3>() = p.Jr.inverse() * p.R.transpose() * J[size_t(l)].bottomRows<3>();
      (*jacobians)[k] = std::move(A);
    }
  }
}

void ArticulatedLinkContacts::Start(const std::vector<RigidPose>& poses) {
  std::vector<RigidPose> extended;
  Vector ue;
  Extend(Vector::Zero(_numDofs), poses, extended, ue, nullptr);
  _outside->Start(extended);
  _self->Start(extended);
  _lastLinkPoses.assign(extended.begin() + Eigen::Index(_numPoses), extended.end());
}

bool ArticulatedLinkContacts::Lag(const std::vector<RigidPose>& poses) {
  std::vector<RigidPose> extended = poses;
  extended.insert(extended.end(), _lastLinkPoses.begin(), _lastLinkPoses.end());
  const bool outside = _outside->Lag(extended);
  return _self->Lag(extended) || outside;
}

double ArticulatedLinkContacts::MaxStepFraction(const Vector& u, const Vector& d, const std::vector<RigidPose>& from,
                                                const std::vector<RigidPose>& to) const {
  std::vector<RigidPose> a, b;
  Vector ua, ub;
  Extend(u, from, a, ua, nullptr);
  Extend(u + d, to, b, ub, nullptr);
  return std::min(_outside->MaxStepFraction(a, b), _self->MaxStepFraction(a, b));
}

void ArticulatedLinkContacts::AddLinkForces(const Vector& u, const std::vector<RigidPose>& poses,
                                            std::vector<LinkForce>& out) const {
  std::vector<RigidPose> extended;
  Vector ue;
  Extend(u, poses, extended, ue, nullptr);
  Assembly ext;
  ext.Reset(int(ue.size()), solver::Assembly::kGradient);
  _outside->Add(ue, extended, ext);
  for (size_t k = 0; k < _links.size(); ++k) {
    if (_links[k].term == nullptr) continue;
    out.push_back(LinkForce{_links[k].body, _links[k].link, -ext.gradient.segment<3>(_numDofs + 6 * int(k))});
  }
}

void ArticulatedLinkContacts::Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const {
  std::vector<RigidPose> extended;
  Vector ue;
  std::vector<MatrixXd> A;
  const bool derivatives = out.WantsGradient() || out.WantsHessian();
  Extend(u, poses, extended, ue, derivatives ? &A : nullptr);
  _lastLinkPoses.assign(extended.begin() + Eigen::Index(_numPoses), extended.end());
  Assembly ext;
  ext.Reset(int(ue.size()), out.Want());
  _outside->Add(ue, extended, ext);
  _self->Add(ue, extended, ext);
  out.energy += ext.energy;
  if (!derivatives) return;
  const int N = _numDofs;
  auto linkOf = [N](int index) { return (index - N) / 6; };
  auto addDense = [&out](int rowOffset, int colOffset, const MatrixXd& m) {
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
      for (Eigen::Index c = 0; c < m.cols(); ++c) out.AddEntry(rowOffset + int(r), colOffset + int(c), m(r, c));
    }
  };
  if (out.WantsGradient()) {
    VectorXd g = ext.gradient.head(N);
    for (size_t k = 0; k < _links.size(); ++k) {
      if (_links[k].term == nullptr) continue;
      g.segment(_links[k].term->offset, A[k].cols()) += A[k].transpose() * ext.gradient.segment<6>(N + 6 * int(k));
    }
    for (int i = 0; i < N; i += 6) {
      const int m = std::min(6, N - i);
      solver::Vec6 part = solver::Vec6::Zero();
      part.head(m) = g.segment(i, m);
      if (!part.isZero(0.0)) out.AddGradientEntries(i, part, m);
    }
  }
  if (!out.WantsHessian()) return;
  // The extended Hessian's entries sorted into real-real, link-link blocks and link-real columns.
  std::map<std::pair<int, int>, solver::Mat6> linkBlocks;
  std::map<std::pair<int, int>, solver::Vec6> linkRows, linkCols;  // (link, real column), (real row, link)
  for (const Eigen::Triplet<double>& e : ext.Triplets()) {
    const int r = e.row(), c = e.col();
    if (r < N && c < N) {
      out.AddEntry(r, c, e.value());
    } else if (r >= N && c >= N) {
      auto [it, inserted] = linkBlocks.try_emplace({linkOf(r), linkOf(c)}, solver::Mat6::Zero());
      it->second((r - N) % 6, (c - N) % 6) += e.value();
    } else if (r >= N) {
      auto [it, inserted] = linkRows.try_emplace({linkOf(r), c}, solver::Vec6::Zero());
      it->second[(r - N) % 6] += e.value();
    } else {
      auto [it, inserted] = linkCols.try_emplace({r, linkOf(c)}, solver::Vec6::Zero());
      it->second[(c - N) % 6] += e.value();
    }
  }
  for (const auto& [key, block] : linkBlocks) {
    const MatrixXd& Ar = A[size_t(key.first)];
    const MatrixXd& Ac = A[size_t(key.second)];
    addDense(_links[size_t(key.first)].term->offset, _links[size_t(key.second)].term->offset,
             Ar.transpose() * block * Ac);
  }
  for (const auto& [key, column] : linkRows) {
    const MatrixXd& Ar = A[size_t(key.first)];
    addDense(_links[size_t(key.first)].term->offset, key.second, Ar.transpose() * column);
  }
  for (const auto& [key, row] : linkCols) {
    const MatrixXd& Ac = A[size_t(key.second)];
    addDense(key.first, _links[size_t(key.second)].term->offset, row.transpose() * Ac);
  }
}

void ArticulatedLinkContacts::Report(
    const Vector& u, const std::vector<RigidPose>& poses,
    const std::function<void(const Side&, const Side&, const Contacts::Acting&)>& sink) const {
  std::vector<RigidPose> extended;
  Vector ue;
  Extend(u, poses, extended, ue, nullptr);
  for (const Contacts* contacts : {_outside.get(), _self.get()}) {
    const solver::ChunkParts<Contacts::Acting> acting = contacts->Report(ue, extended);
    for (const std::vector<Contacts::Acting>& part : acting.parts) {  // (in term order)
      for (const Contacts::Acting& a : part) sink(SideOf(a.term->colliding), SideOf(a.term->collider), a);
    }
  }
}

}  // namespace kelvo::energies
