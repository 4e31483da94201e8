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
                                                 std::unique_ptr<Contacts> self,
                                                 std::unique_ptr<SoftSurfaceContacts> surface, size_t numPoses,
                                                 int numDofs)
    : _links(std::move(links)),
      _outside(std::move(outside)),
      _self(std::move(self)),
      _surface(std::move(surface)),
      _numPoses(numPoses),
      _numDofs(numDofs) {
  int next = _numDofs;
  for (size_t k = 0; k < _links.size(); ++k) {
    _offsets.push_back(next);
    next += _links[k].Width();
    _entryAt.insert(_entryAt.end(), size_t(_links[k].Width()), int(k));
  }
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

void ArticulatedLinkContacts::Extend(const Vector& u, const std::vector<RigidPose>& poses,
                                     std::vector<RigidPose>& extended, Vector& ue,
                                     std::vector<MatrixXd>* jacobians) const {
  extended = poses;
  ue = Vector::Zero(_numDofs + int(_entryAt.size()));
  ue.head(std::min<Eigen::Index>(u.size(), _numDofs)) = u.head(std::min<Eigen::Index>(u.size(), _numDofs));
  if (jacobians != nullptr) jacobians->resize(_links.size());
  // Forward kinematics once per body.
  const ArticulatedTerm* current = nullptr;
  std::vector<bodies::JointState> states;
  std::vector<LinkFrame> frames;
  std::vector<bodies::MatX> J;
  for (size_t k = 0; k < _links.size(); ++k) {
    const Link& link = _links[k];
    if (link.term == nullptr) {  // a welded body's link or skin node: a fixed pose
      RigidPose p;
      p.point = link.skinSample >= 0;
      p.x0 = link.frame.com;
      p.R0 = p.point ? Mat3d::Identity() : Mat3d(link.frame.R * link.shapeR);
      p.SetFixed();
      extended.push_back(p);
      if (jacobians != nullptr) (*jacobians)[k] = MatrixXd(link.Width(), 0);
      continue;
    }
    const ArticulatedTerm& t = *link.term;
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
    RigidPose p;
    p.offset = _offsets[k];
    if (link.skinSample >= 0) {
      const physics::BlendedPoints& skin = body.skin->samples;
      const size_t node = size_t(link.skinSample);
      p.point = true;
      p.x0 = skin.Position(node, t.startFrames);
      p.x = skin.Position(node, frames);
      ue.segment<3>(p.offset) = p.x - p.x0;
      extended.push_back(p);
      if (jacobians != nullptr) {
        MatrixXd A = MatrixXd::Zero(3, body.NumDofs());
        for (int i = skin.first[node]; i < skin.first[node + 1]; ++i) {
          const size_t l = size_t(skin.link[size_t(i)]);
          const Vec3 lever = frames[l].R * skin.offset[size_t(i)];
          A += skin.weight[size_t(i)] * (J[l].topRows<3>() - bodies::Skew(lever) * J[l].bottomRows<3>());
        }
        (*jacobians)[k] = std::move(A);
      }
      continue;
    }
    const int l = link.link;
    const LinkFrame& f0 = t.startFrames[size_t(l)];
    const LinkFrame& f = frames[size_t(l)];
    p.x0 = f0.com;
    p.R0 = f0.R * link.shapeR;
    const Mat3d R = f.R * link.shapeR;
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
  if (_surface) _surface->Start(extended);
  _lastLinkPoses.assign(extended.begin() + Eigen::Index(_numPoses), extended.end());
}

bool ArticulatedLinkContacts::Lag(const std::vector<RigidPose>& poses) {
  std::vector<RigidPose> extended = poses;
  extended.insert(extended.end(), _lastLinkPoses.begin(), _lastLinkPoses.end());
  const bool outside = _outside->Lag(extended);
  const bool surface = _surface && _surface->Lag(extended);
  return _self->Lag(extended) || outside || surface;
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
  if (_surface) _surface->Add(ue, extended, ext);
  for (size_t k = 0; k < _links.size(); ++k) {
    const Link& link = _links[k];
    if (link.term == nullptr) continue;
    const solver::Vec3 force = -ext.gradient.segment<3>(_offsets[k]);
    if (link.skinSample < 0) {
      out.push_back(LinkForce{link.body, link.link, force});
      continue;
    }
    const physics::BlendedPoints& skin = link.body->skin->samples;
    for (int i = skin.first[size_t(link.skinSample)]; i < skin.first[size_t(link.skinSample) + 1]; ++i) {
      out.push_back(LinkForce{link.body, skin.link[size_t(i)], skin.weight[size_t(i)] * force});
    }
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
  if (_surface) _surface->Add(ue, extended, ext);
  out.energy += ext.energy;
  if (!derivatives) return;
  const int N = _numDofs;
  auto addDense = [&out](int rowOffset, int colOffset, const MatrixXd& m) {
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
      for (Eigen::Index c = 0; c < m.cols(); ++c) out.AddEntry(rowOffset + int(r), colOffset + int(c), m(r, c));
    }
  };
  if (out.WantsGradient()) {
    VectorXd g = ext.gradient.head(N);
    for (size_t k = 0; k < _links.size(); ++k) {
      if (_links[k].term == nullptr) continue;
      g.segment(_links[k].term->offset, A[k].cols()) +=
          A[k].transpose() * ext.gradient.segment(_offsets[k], _links[k].Width());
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
  std::map<std::pair<int, int>, MatrixXd> linkBlocks;
  std::map<std::pair<int, int>, VectorXd> linkRows, linkCols;  // (link, real column), (real row, link)
  auto entry = [&](int index) { return _entryAt[size_t(index - N)]; };
  auto within = [&](int index) { return index - _offsets[size_t(entry(index))]; };
  auto width = [&](int k) { return _links[size_t(k)].Width(); };
  for (const Eigen::Triplet<double>& e : ext.Triplets()) {
    const int r = e.row(), c = e.col();
    if (r < N && c < N) {
      out.AddEntry(r, c, e.value());
    } else if (r >= N && c >= N) {
      const int a = entry(r), b = entry(c);
      auto [it, inserted] = linkBlocks.try_emplace({a, b}, MatrixXd::Zero(width(a), width(b)));
      it->second(within(r), within(c)) += e.value();
    } else if (r >= N) {
      auto [it, inserted] = linkRows.try_emplace({entry(r), c}, VectorXd::Zero(width(entry(r))));
      it->second[within(r)] += e.value();
    } else {
      auto [it, inserted] = linkCols.try_emplace({r, entry(c)}, VectorXd::Zero(width(entry(c))));
      it->second[within(c)] += e.value();
    }
  }
  // (a welded body's link or node has no coordinates: its A has no columns)
  for (const auto& [key, block] : linkBlocks) {
    const MatrixXd& Ar = A[size_t(key.first)];
    const MatrixXd& Ac = A[size_t(key.second)];
    if (Ar.cols() == 0 || Ac.cols() == 0) continue;
    addDense(_links[size_t(key.first)].term->offset, _links[size_t(key.second)].term->offset,
             Ar.transpose() * block * Ac);
  }
  for (const auto& [key, column] : linkRows) {
    const MatrixXd& Ar = A[size_t(key.first)];
    if (Ar.cols() == 0) continue;
    addDense(_links[size_t(key.first)].term->offset, key.second, Ar.transpose() * column);
  }
  for (const auto& [key, row] : linkCols) {
    const MatrixXd& Ac = A[size_t(key.second)];
    if (Ac.cols() == 0) continue;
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

void ArticulatedLinkContacts::ReportSurface(
    const Vector& u, const std::vector<RigidPose>& poses,
    const std::function<void(const Side&, const SoftSurfaceContactTerm&, const ContactPair&, const solver::Vec3&)>& sink)
    const {
  if (!_surface) return;
  std::vector<RigidPose> extended;
  Vector ue;
  Extend(u, poses, extended, ue, nullptr);
  _surface->Report(extended, [&](const SoftSurfaceContactTerm& t, const ContactPair& pair, const solver::Vec3& f) {
    sink(SideOf(t.node), t, pair, f);
  });
}

}  // namespace kelvo::energies
