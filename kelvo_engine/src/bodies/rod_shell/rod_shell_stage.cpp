#include "bodies/rod_shell/rod_shell_stage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "bodies/node_stage.h"
#include "bodies/soft/soft_stage.h"
#include "collision/point_cloud.h"
#include "energies/soft_contact.h"
#include "energies/rigid_coordinates.h"
#include "solver/eigen_convert.h"
#include "bodies/rod_shell/rod_shell_energy.h"

namespace kelvo::bodies {

namespace {

namespace st = energies::stencils;

// The start tangent and material axis of rod element k of `body` with node positions `positions` and
// material axes `frames`.
st::RodElementStart ElementStartOf(const physics::RodShellBody& body, const double* positions, const double* frames,
                                   size_t k) {
  const int32_t a = body.elements[2 * k], b = body.elements[2 * k + 1];
  st::RodElementStart s;
  s.t0 = (Eigen::Map<const Vec3>(positions + 3 * size_t(b)) - Eigen::Map<const Vec3>(positions + 3 * size_t(a))).normalized();
  s.m0 = Eigen::Map<const Vec3>(frames + 3 * k);
  return s;
}

// The element's tangent at node positions `positions`.
Vec3 ElementTangent(const physics::RodShellBody& body, const double* positions, size_t k) {
  const int32_t a = body.elements[2 * k], b = body.elements[2 * k + 1];
  return (Eigen::Map<const Vec3>(positions + 3 * size_t(b)) - Eigen::Map<const Vec3>(positions + 3 * size_t(a))).normalized();
}

// The start axis of rod element k carried to its tangent at node positions `positions` and turned by
// `twist`, then made exactly unit and perpendicular again.
Vec3 CarriedAxis(const physics::RodShellBody& body, const st::RodElementStart& start, const double* positions, size_t k,
                 double twist) {
  const int32_t a = body.elements[2 * k], b = body.elements[2 * k + 1];
  const Vec3 d = Eigen::Map<const Vec3>(positions + 3 * size_t(b)) - Eigen::Map<const Vec3>(positions + 3 * size_t(a));
  energies::jet::V3<double> t, m1;
  st::RodMaterialAxis<double>({0.0, 0.0, 0.0}, {d.x(), d.y(), d.z()}, twist, start, t, m1);
  const Vec3 tv(t.x, t.y, t.z);
  const Vec3 m(m1.x, m1.y, m1.z);
  return (m - m.dot(tv) * tv).normalized();
}

// The closest point of element e of `body` (node positions `x`) to p: its nodes' weights (2 of a
// segment, 3 of a triangle) and the point.
Vec3 ClosestElementPoint(const physics::RodShellBody& body, const std::vector<double>& x, int32_t e, const Vec3& p,
                         double* weights) {
  const int k = body.NodesPerElement();
  const int32_t* nodes = &body.elements[size_t(k) * size_t(e)];
  const Vec3 a = body.Node(x, nodes[0]), b = body.Node(x, nodes[1]);
  if (k == 2) {
    const double t = physics::ClosestSegmentParameter(p, a, b);
    weights[0] = 1.0 - t;
    weights[1] = t;
    return a + t * (b - a);
  }
  const Vec3 c = body.Node(x, nodes[2]);
  const Vec3 w = energies::ClosestTrianglePoint(p, a, b, c);
  for (int i = 0; i < 3; ++i) weights[i] = w[i];
  return w[0] * a + w[1] * b + w[2] * c;
}

// The unit normal from element e towards a sample on it: a triangle's face normal, or any direction
// across a segment.
Vec3 ElementNormal(const physics::RodShellBody& body, int32_t e) {
  const int k = body.NodesPerElement();
  const int32_t* nodes = &body.elements[size_t(k) * size_t(e)];
  const Vec3 a = body.Node(body.positions, nodes[0]), d = body.Node(body.positions, nodes[1]) - a;
  Vec3 n = k == 3 ? d.cross(body.Node(body.positions, nodes[2]) - a) : d.cross(Vec3::UnitX());
  if (k == 2 && n.squaredNorm() < 1e-6 * d.squaredNorm()) n = d.cross(Vec3::UnitY());
  return n.squaredNorm() > 0.0 ? Vec3(n.normalized()) : Vec3(Vec3::UnitY());
}

// A point of a rod or shell at node positions `x`.
Vec3 PointOf(const physics::RodShellBody& body, const std::vector<double>& x, const physics::RodShellPoint& p) {
  Vec3 q = Vec3::Zero();
  for (int i = 0; i < p.count; ++i) q += p.weights[i] * body.Node(x, p.nodes[i]);
  return q;
}

// An element holding every node of point p (a point at a node: any element of that node).
int32_t ElementOfPoint(const physics::RodShellBody& body, const physics::RodShellPoint& p) {
  const int k = body.NodesPerElement();
  for (int32_t e = 0; e < body.NumElements(); ++e) {
    const int32_t* nodes = &body.elements[size_t(k) * size_t(e)];
    bool all = true;
    for (int i = 0; i < p.count; ++i) all = all && std::find(nodes, nodes + k, p.nodes[i]) != nodes + k;
    if (all) return e;
  }
  return 0;
}

// x + h v moves every node along a straight line, which stretches a shell's triangle that turns within
// the step by the square of its turn; with membranes far stiffer than their nodes' inertia over a step,
// Newton then spends iterations pulling that stretch back out. A few Jacobi passes over the triangles'
// sides give each side back its length at the stage start: each pass moves a side's free ends along it
// by their inverse masses, and every node by the sum of its sides' moves over its number of triangles
// (twice their mean: each node has two sides in each), all from the same positions, so that the start
// keeps the mesh's symmetries whatever the order of its triangles; held nodes stay. A touching body
// starts from x + h v as before (AddContactTerms). A rod's start stays x + h v: there the passes save no
// iteration (a rod's solve is bounded by the residual-norm line search, not by its start).
void KeepSideLengths(const physics::RodShellBody& body, const std::vector<int>& offsets, solver::Vector& u) {
  constexpr int kPasses = 10;
  if (body.IsRod() || body.triangles.empty()) return;
  const size_t numNodes = size_t(body.NumNodes());
  std::vector<double> moves(3 * numNodes);
  std::vector<int> count(numNodes, 0);  // triangles per node
  auto at = [&](int32_t n) {
    const int o = offsets[size_t(n)];
    return Vec3(body.Node(body.positions, n) + (o >= 0 ? Vec3(u.segment<3>(o)) : Vec3::Zero()));
  };
  auto weight = [&](int32_t n) {
    const double m = body.nodeMass[size_t(n)];
    return offsets[size_t(n)] >= 0 && m > 0.0 ? 1.0 / m : 0.0;
  };
  for (const physics::ShellTriangleTerm& t : body.triangles) {
    for (int32_t n : t.nodes) count[size_t(n)] += 1;
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    std::fill(moves.begin(), moves.end(), 0.0);
    for (const physics::ShellTriangleTerm& t : body.triangles) {
      for (int i = 0; i < 3; ++i) {
        const int32_t a = t.nodes[i], b = t.nodes[(i + 1) % 3];
        const double wa = weight(a), wb = weight(b);
        const Vec3 e = at(b) - at(a);
        const double now = e.norm();
        if (!(wa + wb > 0.0) || !(now > 0.0)) continue;
        const Vec3 c = (now - (body.Node(body.positions, b) - body.Node(body.positions, a)).norm()) / (now * (wa + wb)) * e;
        Eigen::Map<Vec3>(&moves[3 * size_t(a)]) += wa * c;
        Eigen::Map<Vec3>(&moves[3 * size_t(b)]) -= wb * c;
      }
    }
    for (size_t n = 0; n < numNodes; ++n) {
      if (offsets[n] >= 0 && count[n] > 0) u.segment<3>(offsets[n]) += Eigen::Map<const Vec3>(&moves[3 * n]) / count[n];
    }
  }
}

}  // namespace

RodSkinPoint::RodSkinPoint(const physics::RodShellBody& body, const physics::RodVisualSample& sample,
                           const std::vector<int>& offsets, const std::vector<int>& twistOffsets)
    : _body(&body), _sample(&sample) {
  for (const physics::RodSkinTerm& t : sample.terms) {
    for (int end = 0; end < 2; ++end) {
      const int o = offsets[size_t(body.elements[2 * size_t(t.element) + size_t(end)])];
      for (int i = 0; i < 3; ++i) _coordinates.push_back(o >= 0 ? o + i : -1);
    }
    _coordinates.push_back(twistOffsets[size_t(t.element)]);
    _starts.push_back(body.ElementStart(t.element));
  }
}

Vec3 RodSkinPoint::Evaluate(const double* u, double* jacobian) const {
  using J = energies::jet::Jet<7, 1>;
  const physics::RodShellBody& body = *_body;
  auto coordinate = [u](int c) { return u != nullptr && c >= 0 ? u[c] : 0.0; };
  Vec3 x = Vec3::Zero();
  for (size_t k = 0; k < _sample->terms.size(); ++k) {
    const physics::RodSkinTerm& term = _sample->terms[k];
    const int* columns = &_coordinates[7 * k];
    J node[2][3];
    for (int end = 0; end < 2; ++end) {
      const Vec3 start = body.Node(body.positions, body.elements[2 * size_t(term.element) + size_t(end)]);
      for (int i = 0; i < 3; ++i) node[end][i] = J::Variable(start[i] + coordinate(columns[3 * end + i]), 3 * end + i);
    }
    const st::V3<J> a{node[0][0], node[0][1], node[0][2]}, b{node[1][0], node[1][1], node[1][2]};
    st::V3<J> t, m1;
    st::RodMaterialAxis(a, b, J::Variable(coordinate(columns[6]), 6), _starts[k], t, m1);
    const st::V3<J> m2 = st::Cross(t, m1);
    const st::V3<J> p = term.atStart * a + term.atEnd * b + term.axis1 * m1 + term.axis2 * m2;
    const J* rows[3] = {&p.x, &p.y, &p.z};
    for (int i = 0; i < 3; ++i) {
      x[i] += rows[i]->v;
      for (int j = 0; j < 7; ++j) jacobian[3 * (7 * k + size_t(j)) + size_t(i)] = rows[i]->g[j];
    }
  }
  return x;
}

Vec3 RodSkinPoint::StartVelocity(const double* jacobian) const {
  const physics::RodShellBody& body = *_body;
  Vec3 v = Vec3::Zero();
  for (size_t k = 0; k < _sample->terms.size(); ++k) {
    const int32_t element = _sample->terms[k].element;
    for (int j = 0; j < 7; ++j) {
      const double rate = j < 6 ? body.velocities[3 * size_t(body.elements[2 * size_t(element) + size_t(j / 3)]) + size_t(j % 3)]
                                : body.twistRates[size_t(element)];
      v += rate * Eigen::Map<const Vec3>(jacobian + 3 * (7 * k + size_t(j)));
    }
  }
  return v;
}

void RodSkinPoint::LinearNodes(node_stage::SampleSite& site) const {
  std::vector<std::pair<int32_t, double>> weights;  // node, weight
  for (const physics::RodSkinTerm& t : _sample->terms) {
    for (int end = 0; end < 2; ++end) {
      const int32_t node = _body->elements[2 * size_t(t.element) + size_t(end)];
      const double w = end == 0 ? t.atStart : t.atEnd;
      auto it = std::find_if(weights.begin(), weights.end(), [node](const auto& e) { return e.first == node; });
      if (it == weights.end()) {
        weights.emplace_back(node, w);
      } else {
        it->second += w;
      }
    }
  }
  std::stable_sort(weights.begin(), weights.end(),
                   [](const auto& p, const auto& q) { return std::fabs(p.second) > std::fabs(q.second); });
  site.count = int(std::min<size_t>(weights.size(), 3));
  for (int k = 0; k < site.count; ++k) {
    site.nodes[k] = weights[size_t(k)].first;
    site.weights[k] = weights[size_t(k)].second;
  }
  site.element = -1;
}

void KeepOnePerDirection(std::vector<ElementCandidate>& found) {
  std::sort(found.begin(), found.end(), [](const ElementCandidate& p, const ElementCandidate& q) {
    return p.gap < q.gap || (p.gap == q.gap && p.element < q.element);
  });
  std::vector<ElementCandidate> kept;
  for (const ElementCandidate& c : found) {
    if (std::any_of(kept.begin(), kept.end(), [&](const ElementCandidate& m) { return m.normal.dot(c.normal) > 0.5; })) {
      continue;
    }
    kept.push_back(c);
  }
  found = std::move(kept);
}

namespace {

ElementPoint Between(const ElementPoint& p, const ElementPoint& q, double t) {
  ElementPoint r;
  for (int i = 0; i < 3; ++i) r.bary[i] = p.bary[i] + t * (q.bary[i] - p.bary[i]);
  r.x = p.x + t * (q.x - p.x);
  return r;
}

}  // namespace

void ClipToRegion(const Vec3* corners, int count, double measure, const std::vector<HalfSpace>& region,
                  std::vector<ElementPoint>& out) {
  out.clear();
  const int k = count;
  std::vector<ElementPoint> part(static_cast<size_t>(k));
  std::vector<ElementPoint> next;
  for (int i = 0; i < k; ++i) {
    part[size_t(i)].bary[i] = 1.0;
    part[size_t(i)].x = corners[i];
  }
  // Each plane cuts away what lies outside it (Sutherland-Hodgman; a segment is an open chain).
  for (size_t plane = 0; plane < region.size() && !part.empty(); ++plane) {
    const HalfSpace& half = region[plane];
    auto side = [&](const ElementPoint& p) { return half.inward.dot(p.x - half.point); };
    next.clear();
    const size_t size = part.size();
    const size_t links = k == 2 ? size - 1 : size;
    for (size_t i = 0; i < links; ++i) {
      const ElementPoint &p = part[i], &q = part[(i + 1) % size];
      const double sp = side(p), sq = side(q);
      if (sp >= 0.0 && (k == 3 || i == 0)) next.push_back(p);
      if ((sp >= 0.0) != (sq >= 0.0)) next.push_back(Between(p, q, sp / (sp - sq)));
      if (sq >= 0.0 && k == 2) next.push_back(q);
    }
    part.swap(next);
  }
  if (k == 2) {
    if (part.size() != 2) return;
    const double fraction = std::abs(part[1].bary[1] - part[0].bary[1]);
    for (ElementPoint& p : part) p.share = 0.5 * fraction * measure;
  } else {
    if (part.size() < 3) return;
    // (fractions of the element: areas in its barycentric plane, whose whole is 1/2)
    for (size_t i = 1; i + 1 < part.size(); ++i) {
      const ElementPoint &p = part[0], &q = part[i], &r = part[i + 1];
      const double fraction = std::abs((q.bary[1] - p.bary[1]) * (r.bary[2] - p.bary[2]) -
                                       (q.bary[2] - p.bary[2]) * (r.bary[1] - p.bary[1]));
      for (ElementPoint* c : {&part[0], &part[i], &part[i + 1]}) c->share += fraction * measure / 3.0;
    }
  }
  for (const ElementPoint& p : part) {
    if (p.share > 0.0) out.push_back(p);
  }
}

size_t ColliderItems::Size() const {
  return _body.colliderPoints.empty() ? size_t(_body.NumElements()) : _body.colliderPoints.size();
}

const int32_t* ColliderItems::Nodes(size_t e, int& count) const {
  if (!_body.colliderPoints.empty()) {
    count = _body.colliderPoints[e].count;
    return _body.colliderPoints[e].nodes;
  }
  count = _body.NodesPerElement();
  return &_body.elements[size_t(count) * e];
}

Vec3 ColliderItems::Closest(const std::vector<double>& x, size_t e, const Vec3& p, double* weights) const {
  if (_body.colliderPoints.empty()) return ClosestElementPoint(_body, x, int32_t(e), p, weights);
  const physics::RodShellPoint& q = _body.colliderPoints[e];
  std::copy(q.weights, q.weights + 3, weights);
  return PointOf(_body, x, q);
}

Vec3 ColliderItems::Across(size_t e) const {
  return ElementNormal(_body, _body.colliderPoints.empty() ? int32_t(e) : ElementOfPoint(_body, _body.colliderPoints[e]));
}

void HashItems(const ColliderItems& items, physics::SpatialHash& hash) {
  const physics::RodShellBody& body = items.Body();
  std::vector<physics::SpatialHash::Box> boxes(items.Size());
  for (size_t e = 0; e < boxes.size(); ++e) {
    physics::SpatialHash::Box& box = boxes[e];
    if (items.ArePoints()) {
      box.lo = box.hi = PointOf(body, body.positions, body.colliderPoints[e]);
      continue;
    }
    int count = 0;
    const int32_t* nodes = items.Nodes(e, count);
    box.lo = box.hi = body.Node(body.positions, nodes[0]);
    for (int j = 1; j < count; ++j) {
      box.lo = box.lo.cwiseMin(body.Node(body.positions, nodes[j]));
      box.hi = box.hi.cwiseMax(body.Node(body.positions, nodes[j]));
    }
  }
  hash.Build(std::move(boxes), body.spatialHashLoadFactor);
}

void RodShellStage::Layout(std::vector<RigidPose>& poses, int& numDofs, solver::LinearSystemLayout& layout) {
  for (size_t index = 0; index < _bodies.size(); ++index) {
    physics::RodShellBody* body = &_bodies[index];
    if (!body->alive) continue;
    Entry entry;
    entry.body = body;
    entry.index = uint32_t(index);
    entry.firstPose = int(poses.size());
    if (body->IsRod() || std::find(body->fixed.begin(), body->fixed.end(), 0) != body->fixed.end()) {
      layout.actorOffsets.push_back(numDofs);
    }
    const int32_t numNodes = body->NumNodes();
    entry.offsets.assign(size_t(numNodes), -1);
    for (int32_t n = 0; n < numNodes; ++n) {
      RigidPose p;
      p.point = true;
      p.x0 = body->Node(body->positions, n);
      p.x = p.x0;
      if (!body->fixed[size_t(n)]) {
        p.offset = numDofs;
        entry.offsets[size_t(n)] = numDofs;
        layout.blockSizes.push_back(3);
        numDofs += 3;
      }
      poses.push_back(p);
    }
    // The contact samples: a node's is its node pose; a point inside an element is a blended pose of
    // the element's nodes, with no coordinates of its own.
    const size_t numSamples = body->cloudSamples.size();
    entry.samplePositions.resize(3 * numSamples);
    entry.sampleVelocities.resize(3 * numSamples);
    for (size_t j = 0; j < numSamples; ++j) {
      const physics::RodShellPoint& q = body->cloudSamples[j];
      const Vec3 x = PointOf(*body, body->positions, q), v = PointOf(*body, body->velocities, q);
      for (int c = 0; c < 3; ++c) {
        entry.samplePositions[3 * j + size_t(c)] = x[c];
        entry.sampleVelocities[3 * j + size_t(c)] = v[c];
      }
      if (j < size_t(numNodes)) continue;
      poses.push_back(node_stage::BlendedPose(q.count, q.nodes, q.weights, entry.offsets, body->positions));
    }
    if (body->IsRod()) {
      for (int32_t e = 0; e < body->NumElements(); ++e) {
        if (body->twistHeld[size_t(e)]) {
          entry.twistOffsets.push_back(-1);
          continue;
        }
        entry.twistOffsets.push_back(numDofs);
        layout.blockSizes.push_back(1);
        ++numDofs;
      }
      LayoutVisualSamples(entry, poses);
    }
    _entries.push_back(std::move(entry));
  }
}

void RodShellStage::LayoutVisualSamples(Entry& entry, std::vector<RigidPose>& poses) {
  // The visual samples: skinned points with no coordinates of their own; their places and velocities
  // at the stage start.
  const physics::RodShellBody& body = *entry.body;
  const size_t count = body.visualSamples.size();
  entry.firstVisual = int(poses.size());
  entry.skins.clear();
  entry.skins.reserve(count);  // (the poses keep their addresses)
  entry.visualPositions.resize(3 * count);
  entry.visualVelocities.resize(3 * count);
  std::vector<double> jacobian;
  for (size_t k = 0; k < count; ++k) {
    const RodSkinPoint& skin = entry.skins.emplace_back(body, body.visualSamples[k], entry.offsets, entry.twistOffsets);
    RigidPose p;
    p.point = true;
    p.skin = &skin;
    for (int c : skin.Coordinates()) {
      if (c >= 0) {
        p.offset = c;
        break;
      }
    }
    // (the Jacobian at the start, for the velocity: the pose's own is set with its iterate)
    jacobian.resize(3 * skin.Coordinates().size());
    p.x0 = p.x = skin.Evaluate(nullptr, jacobian.data());
    const Vec3 v = skin.StartVelocity(jacobian.data());
    for (int c = 0; c < 3; ++c) {
      entry.visualPositions[3 * k + size_t(c)] = p.x0[c];
      entry.visualVelocities[3 * k + size_t(c)] = v[c];
    }
    poses.push_back(std::move(p));
  }
}

void RodShellStage::Start(const physics::StageSetup& setup, const std::vector<RigidPose>&, solver::Vector& u, solver::Vector& weights) {
  const double h = setup.h;
  for (const Entry& e : _entries) {
    const physics::RodShellBody& body = *e.body;
    for (size_t n = 0; n < e.offsets.size(); ++n) {
      const int o = e.offsets[n];
      if (o < 0) continue;
      // x + h v: a free fall would stretch the stiff elements next to held nodes far beyond
      // what the step will end with.
      u.segment<3>(o) = h * body.Node(body.velocities, int32_t(n));
      weights.segment<3>(o).setConstant(1.0 / body.nodeMass[n]);
    }
    KeepSideLengths(body, e.offsets, u);
    for (size_t k = 0; k < e.twistOffsets.size(); ++k) {
      if (e.twistOffsets[k] < 0) continue;
      u[e.twistOffsets[k]] = h * body.twistRates[k];
      weights[e.twistOffsets[k]] = 1.0 / body.twistInertia[k];
    }
  }
}

std::unique_ptr<energies::Energy> RodShellStage::MakeEnergy(const physics::StageSetup& setup, const std::vector<RigidPose>& poses) {
  const double h = setup.h;
  const Real3& gravity = setup.gravity;
  if (_entries.empty()) return nullptr;
  std::vector<energies::RodShellBodyTerm> terms;
  for (const Entry& e : _entries) {
    energies::RodShellBodyTerm t;
    t.body = e.body;
    t.firstPose = e.firstPose;
    t.twistOffsets = e.twistOffsets;
    if (e.body->IsRod()) {
      for (int32_t k = 0; k < e.body->NumElements(); ++k) t.starts.push_back(e.body->ElementStart(k));
    }
    t.gravity = ToVec3(gravity);
    terms.push_back(std::move(t));
  }
  return std::make_unique<energies::RodShellEnergy>(std::move(terms), h, poses);
}

void RodShellStage::AddContactSides(const physics::StageSetup& setup, physics::BroadPhase& broad) {
  // Every node and contact sample (a rod's visual samples too), spheres of the body's radius (which its
  // elements meet a soft surface up to a diameter deep: padded by the diameter); its collider is its
  // point cloud, which every kind's samples meet.
  for (const Entry& e : _entries) {
    const physics::RodShellBody& body = *e.body;
    physics::ContactSide side = node_stage::NodeContactSide(
        physics::ContactSideKind::kRodShell, e.index, physics::RodShellContactId(e.index), body.layer, body.contact,
        2.0 * body.radius, setup.h, {&body.positions, &e.samplePositions, &e.visualPositions},
        {&body.velocities, &e.sampleVelocities, &e.visualVelocities});
    side.collider = body.pointCloud;
    side.pointCloud = body.pointCloud;
    broad.Add(side);
  }
}

void RodShellStage::AddContactTerms(const physics::StageSetup& setup, const std::vector<RigidPose>&, solver::Vector& u,
                                    std::vector<energies::ContactTerm>& terms) {
  const double h = setup.h;
  const bool fadeFriction = setup.eval->fadeFriction;
  for (const Entry& e : _entries) {
    const physics::RodShellBody& body = *e.body;
    // The body's contact samples (ForEachContactSample): the points of its contact element type with a
    // share of its measure, as spheres of the body's radius, or a rod's visual-mesh samples, points on its
    // visual surface. Rods and shells are point clouds (or have no collider): the colliders' extra
    // threshold padding applies.
    const bool visual = !body.visualSamples.empty();
    node_stage::NodeSamples samples{body.contact,
                                    visual ? e.visualPositions : e.samplePositions,
                                    visual ? e.visualVelocities : e.sampleVelocities,
                                    visual ? e.firstVisual : e.firstPose,
                                    !visual,
                                    visual ? 0.0 : body.radius};
    samples.padThreshold = true;
    auto forSamples = [&](auto visit) {
      ForEachContactSample(e, [&](uint32_t, const physics::RodShellBody&, uint32_t sample, int, const Vec3&,
                                  const Vec3&, bool, double area) { visit(int32_t(sample), area); });
    };
    const int32_t side = setup.broadPhase->SideOf(physics::ContactSideKind::kRodShell, e.index);
    if (node_stage::AddRigidContacts(_filter, _rigid, *setup.broadPhase, side, samples, forSamples, h, fadeFriction,
                                     terms)) {
      node_stage::StartFromVelocities(e.offsets, body.velocities, h, u);
    }
  }
}

bool RodShellStage::SampleOf(int pose, uint32_t& contactId, uint32_t& sample, node_stage::SampleSite* site) const {
  for (const Entry& e : _entries) {
    const int numNodes = e.body->NumNodes();
    const int numPoses = std::max(numNodes, int(e.body->cloudSamples.size()));
    if (pose >= e.firstPose && pose < e.firstPose + numPoses) {
      contactId = physics::RodShellContactId(e.index);
      sample = uint32_t(pose - e.firstPose);
      if (site != nullptr) {
        *site = node_stage::SampleSite{1, {int32_t(sample), 0, 0}, {1.0, 0.0, 0.0}, -1, Real3{{0.0, 0.0, 0.0}}};
        if (int(sample) >= numNodes) {  // a point inside an element: the nodes it blends
          const physics::RodShellPoint& q = e.body->cloudSamples[sample];
          site->count = q.count;
          std::copy(q.nodes, q.nodes + 3, site->nodes);
          std::copy(q.weights, q.weights + 3, site->weights);
        }
      }
      return true;
    }
    if (pose >= e.firstVisual && pose < e.firstVisual + int(e.skins.size())) {
      contactId = physics::RodShellContactId(e.index);
      sample = uint32_t(pose - e.firstVisual);
      if (site != nullptr) e.skins[sample].LinearNodes(*site);
      return true;
    }
  }
  return false;
}

namespace {

// A sample of the point-cloud search: a sphere of its source's radius (a soft sample: a point) about a
// weighted sum of its body's nodes, or a pose of its own (a rod's visual sample, a skinned point; then
// `nodes` and `rest` are the centreline point of its host segment, for the neighbourhood rule of self
// contact).
struct CloudSample {
  int count = 1;
  int32_t nodes[3] = {0, 0, 0};
  double weights[3] = {1.0, 0.0, 0.0};
  Vec3 x = Vec3::Zero(), rest = Vec3::Zero();  // now and in the rest shape
  double area = 0.0;                           // its share of its body [m^2]
  uint32_t index = 0;                          // among its body's samples
  int pose = -1;                               // its own pose, or -1
  bool moves = true;                           // (its own pose) whether it follows any coordinate
};

// Visual sample k of a rod, at pose `pose` and place x, as a sample of the point-cloud search. Its host
// segment is the element that carries the largest share of it; the point there is its share along it.
CloudSample VisualCloudSample(const physics::RodShellBody& body, size_t k, int pose, const Vec3& x,
                              const RodSkinPoint& skin) {
  const physics::RodVisualSample& visual = body.visualSamples[k];
  CloudSample c;
  c.pose = pose;
  c.x = x;
  c.area = visual.area;
  c.index = uint32_t(k);
  c.moves = std::any_of(skin.Coordinates().begin(), skin.Coordinates().end(), [](int o) { return o >= 0; });
  const auto host = std::max_element(visual.terms.begin(), visual.terms.end(), [](const auto& p, const auto& q) {
    return std::fabs(p.atStart) + std::fabs(p.atEnd) < std::fabs(q.atStart) + std::fabs(q.atEnd);
  });
  if (host == visual.terms.end()) return c;
  const double sum = host->atStart + host->atEnd;
  const double along = std::fabs(sum) > 0.0 ? std::clamp(host->atEnd / sum, 0.0, 1.0) : 0.5;
  c.count = 2;
  c.nodes[0] = body.elements[2 * size_t(host->element)];
  c.nodes[1] = body.elements[2 * size_t(host->element) + 1];
  c.weights[0] = 1.0 - along;
  c.weights[1] = along;
  c.rest = c.weights[0] * body.Node(body.restPositions, c.nodes[0]) + c.weights[1] * body.Node(body.restPositions, c.nodes[1]);
  return c;
}

// The bodies whose samples meet the point clouds: rods and shells, and the contact samples of soft bodies.
struct CloudSource {
  uint32_t contactId = 0;
  uint32_t layer = 0;
  const ContactParams* contact = nullptr;
  double radius = 0.0;
  int firstPose = 0;
  const std::vector<int>* offsets = nullptr;  // a rod's or shell's node coordinates (null: a soft body's)
  const physics::RodShellBody* rodShell = nullptr;
  std::vector<CloudSample> samples;
  Vec3 lo = Vec3::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
  double speed = 0.0;

  void Add(const CloudSample& s, double speed) {
    lo = lo.cwiseMin(s.x);
    hi = hi.cwiseMax(s.x);
    this->speed = std::max(this->speed, speed);
    samples.push_back(s);
  }
};

// The points of the term between `sample` (of source A) and the element candidate `c` of a rod's or a
// shell's items: the sample's side (its own skinned pose, or its nodes by their weights) and the element's
// nodes by minus their weights. False when no coordinate of either side moves (no term).
bool SetCloudTermPoints(const CloudSource& A, const CloudSample& sample, const ColliderItems& items,
                        const ElementCandidate& c, int firstPose, const std::vector<int>& offsets,
                        energies::PointCloudContactTerm& t) {
  int count = 0;
  const int32_t* nodes = items.Nodes(size_t(c.element), count);
  bool moves = false;
  if (sample.pose >= 0) {  // (its own pose: the skinned point carries the rows to its coordinates)
    t.sampleCount = 1;
    t.poses[0] = sample.pose;
    t.weights[0] = 1.0;
    moves = sample.moves;
  } else {
    t.sampleCount = sample.count;
    for (int i = 0; i < sample.count; ++i) {
      t.poses[i] = A.firstPose + sample.nodes[i];
      t.weights[i] = sample.weights[i];
      moves = moves || A.offsets == nullptr || (*A.offsets)[size_t(sample.nodes[i])] >= 0;
    }
  }
  t.count = t.sampleCount + count;
  for (int j = 0; j < count; ++j) {
    const int32_t node = nodes[j];
    t.poses[t.sampleCount + j] = firstPose + node;
    t.weights[t.sampleCount + j] = -c.weights[j];
    moves = moves || offsets[size_t(node)] >= 0;
  }
  return moves;
}

// The soft bodies as sources of samples against point clouds: their contact samples on their boundary
// triangles.
void AddSoftSources(const SoftStage& soft, std::vector<CloudSource>& sources) {
  soft.ForEachBody([&](uint32_t id, const physics::SoftBody& body, int firstPose) {
    CloudSource src;
    src.contactId = physics::SoftContactId(id);
    src.layer = body.layer;
    src.contact = &body.contact;
    src.firstPose = firstPose;
    for (size_t k = 0; k < body.NumSamples(); ++k) {
      CloudSample c;
      c.count = 3;
      body.SampleNodes(k, c.nodes, c.weights);
      c.x = c.rest = physics::ToEigen(body.SamplePoint(k, body.positions));
      c.area = body.samples->weights[k];
      c.index = uint32_t(k);
      src.Add(c, physics::ToEigen(body.SamplePoint(k, body.velocities)).norm());
    }
    if (!src.samples.empty()) sources.push_back(std::move(src));
  });
}

// The part of element e of `body` inside every half-space of `region` (ClipToRegion).
void ClipElement(const physics::RodShellBody& body, int32_t e, const std::vector<HalfSpace>& region,
                 std::vector<ElementPoint>& out) {
  const int k = body.NodesPerElement();
  const int32_t* nodes = &body.elements[size_t(k) * size_t(e)];
  const Vec3 corners[3] = {body.Node(body.positions, nodes[0]), body.Node(body.positions, nodes[1]),
                           k == 3 ? body.Node(body.positions, nodes[2]) : Vec3(Vec3::Zero())};
  ClipToRegion(corners, k, k == 2 ? body.stretches[size_t(e)].restLength : body.triangles[size_t(e)].area, region,
               out);
}

// The broad phase's side of a rod's, shell's or soft body's contact id.
int32_t NodeSideOf(const physics::BroadPhase& broad, uint32_t contactId) {
  return physics::IsRodShellContactId(contactId)
             ? broad.SideOf(physics::ContactSideKind::kRodShell, contactId & ~physics::kRodShellContactTag)
             : broad.SideOf(physics::ContactSideKind::kSoft, contactId & ~physics::kSoftContactTag);
}

// Whether the broad phase pairs the sides of contact ids `a` and `b` (the same side: with itself) and the
// samples of `a` meet the collider of `b`.
bool NodeSamplesMeet(const physics::BroadPhase& broad, const physics::ContactFilter& filter, uint32_t a, uint32_t b) {
  const int32_t sa = NodeSideOf(broad, a), sb = NodeSideOf(broad, b);
  if (sa < 0 || sb < 0 || (sa != sb && !broad.Paired(uint32_t(sa), uint32_t(sb)))) return false;
  return physics::SamplesMeet(broad.Side(uint32_t(sa)), broad.Side(uint32_t(sb)), filter);
}

// The box of node positions `x` and the fastest speed of `v` (3 values per node).
struct NodeBox {
  Vec3 lo = Vec3::Constant(std::numeric_limits<double>::infinity()), hi = -lo;
  double speed = 0.0;
};
NodeBox NodeBoxOf(const std::vector<double>& x, const std::vector<double>& v) {
  NodeBox b;
  for (size_t n = 0; 3 * n + 2 < x.size(); ++n) {
    const Vec3 p = Eigen::Map<const Vec3>(&x[3 * n]);
    b.lo = b.lo.cwiseMin(p);
    b.hi = b.hi.cwiseMax(p);
    b.speed = std::max(b.speed, Eigen::Map<const Vec3>(&v[3 * n]).norm());
  }
  return b;
}

}  // namespace

namespace {

// A soft body's surface as the rods and shells meet it: its faces in a spatial hash, and its edges with the
// two faces on them (-1: an open edge).
struct SurfaceFaces {
  struct Edge {
    int32_t nodes[2];
    int32_t faces[2];
  };
  physics::SpatialHash hash;
  std::vector<Edge> edges;
  std::vector<int32_t> faceEdges;  // 3 per face: its edge opposite no node, in order (node i to i + 1)
  std::vector<uint32_t> seen;      // per edge: the element pass that last met it

  void Build(const physics::SoftBody& body) {
    const size_t numFaces = body.surfaceTriangles.size() / 3;
    std::vector<physics::SpatialHash::Box> boxes(numFaces);
    std::map<std::pair<int32_t, int32_t>, int32_t> index;
    edges.clear();
    faceEdges.assign(3 * numFaces, -1);
    for (size_t f = 0; f < numFaces; ++f) {
      const int32_t* nodes = &body.surfaceTriangles[3 * f];
      boxes[f].lo = boxes[f].hi = NodeOf(body, nodes[0]);
      for (int i = 0; i < 3; ++i) {
        boxes[f].lo = boxes[f].lo.cwiseMin(NodeOf(body, nodes[i]));
        boxes[f].hi = boxes[f].hi.cwiseMax(NodeOf(body, nodes[i]));
        const int32_t u = nodes[i], v = nodes[(i + 1) % 3];
        const auto key = std::make_pair(std::min(u, v), std::max(u, v));
        auto found = index.find(key);
        if (found == index.end()) {
          found = index.emplace(key, int32_t(edges.size())).first;
          edges.push_back(Edge{{u, v}, {int32_t(f), -1}});
        } else {
          edges[size_t(found->second)].faces[1] = int32_t(f);
        }
        faceEdges[3 * f + size_t(i)] = found->second;
      }
    }
    seen.assign(edges.size(), 0);
    hash.Build(std::move(boxes), 1.0);
  }
  static Vec3 NodeOf(const physics::SoftBody& body, int32_t n) { return Eigen::Map<const Vec3>(&body.positions[3 * size_t(n)]); }
  // Face f's unit outward normal (zero for a degenerate face) and twice its area.
  static Vec3 Normal(const physics::SoftBody& body, size_t f, double& twiceArea) {
    const int32_t* nodes = &body.surfaceTriangles[3 * f];
    const Vec3 a = NodeOf(body, nodes[0]);
    const Vec3 m = (NodeOf(body, nodes[1]) - a).cross(NodeOf(body, nodes[2]) - a);
    twiceArea = m.norm();
    return twiceArea > 0.0 ? Vec3(m / twiceArea) : Vec3(Vec3::Zero());
  }
};

// A point-cloud term's law: the pair's coefficients (energies::SetPairCoefficients), its stiffness for
// the term's area, and the collider's penalty threshold.
void SetPointCloudLaw(const energies::ContactTerm& pair, double threshold, energies::PointCloudContactTerm& t) {
  t.stiffness = pair.stiffness * t.area;
  t.threshold = threshold;
  t.smoothing = pair.smoothing;
  t.friction = pair.friction;
  t.falloff = pair.falloff;
  t.viscousFriction = pair.viscousFriction;
  t.normalDamping = pair.normalDamping;
}

// The terms between the points of one element of rod or shell A and the surface of soft body B: a
// term between point p of the element and the surface point that `count` surface nodes make with
// `weights`, along `normal`, kept when its gap lies within (-depth, limit).
struct ElementSurfaceTerms {
  const physics::RodShellBody& A;
  const physics::SoftBody& B;
  int firstPoseA, firstPoseB;  // of node 0 of each body
  uint32_t idA, idB;
  double limit, depth, lengthScale;
  energies::ContactTerm pair;  // (the pair's coefficients, as against a collider that moves)
  std::vector<energies::PointCloudContactTerm>& terms;
  const int32_t* elementNodes = nullptr;
  int k = 0;  // nodes per element

  // (an edge's term, count 2, takes `frameCorner`, the third corner of a face on it, as a point of weight 0 that
  // completes the frame its normal turns with)
  void Add(const ElementPoint& p, int count, const int32_t* surfaceNodes, const double* weights, const Vec3& normal,
           bool colliderPoint, int32_t frameCorner = -1) const {
    energies::PointCloudContactTerm t;
    t.sampleCount = 0;
    int nearest = 0;
    for (int i = 0; i < k; ++i) {
      if (p.bary[i] == 0.0) continue;
      t.poses[t.sampleCount] = firstPoseA + elementNodes[i];
      t.weights[t.sampleCount++] = p.bary[i];
      if (p.bary[i] > p.bary[nearest]) nearest = i;
    }
    t.count = t.sampleCount;
    Vec3 q = Vec3::Zero();
    Vec3 surface[4];
    for (int j = 0; j < count; ++j) {
      t.poses[t.count] = firstPoseB + surfaceNodes[j];
      t.weights[t.count++] = -weights[j];
      surface[std::min(j, 3)] = SurfaceFaces::NodeOf(B, surfaceNodes[j]);
      q += weights[j] * surface[std::min(j, 3)];
    }
    if (count == 2 && frameCorner >= 0) {
      t.poses[t.count] = firstPoseB + frameCorner;
      t.weights[t.count++] = 0.0;
      surface[2] = SurfaceFaces::NodeOf(B, frameCorner);
      t.frameCorner = true;
    }
    t.normal = normal;
    // (the normal turns with the surface within the step)
    energies::TurnFrictionNormalWithSoftSurface(t, surface);
    t.radius = t.sampleRadius = A.radius;
    const double gap = energies::PointCloudGap(t, p.x - q);
    if (!(gap < limit) || !(gap > -depth)) return;
    t.colliderPoint = colliderPoint;
    t.area = p.share * lengthScale;
    SetPointCloudLaw(pair, B.contact.GetPenaltyThresholdDist(true), t);
    t.lambda = energies::PointCloudNormalForce(t, gap);
    t.colliding = idA;
    t.collider = idB;
    t.sample = uint32_t(elementNodes[nearest]);
    terms.push_back(t);
  }
};

}  // namespace

void RodShellStage::AddElementSurfaceContacts(const physics::StageSetup& setup, const SoftStage& soft,
                                              std::vector<energies::PointCloudContactTerm>& terms) const {
  const double h = setup.h;
  std::vector<ElementPoint> points;
  std::vector<HalfSpace> region;
  SurfaceFaces surface;
  uint32_t pass = 0;
  soft.ForEachBody([&](uint32_t id, const physics::SoftBody& B, int firstPose) {
    if (!B.IsCollider()) return;
    const uint32_t idB = physics::SoftContactId(id);
    const NodeBox boxB = NodeBoxOf(B.positions, B.velocities);
    auto node = [&](int32_t n) { return SurfaceFaces::NodeOf(B, n); };
    bool built = false;
    for (const Entry& ea : _entries) {
      const physics::RodShellBody& A = *ea.body;
      const uint32_t idA = physics::RodShellContactId(ea.index);
      // (a body that does not collide has no samples)
      const auto hasShare = [](const physics::RodShellPoint& q) { return q.area > 0.0; };
      // (a rod with visual-mesh contact meets the surfaces with its visual samples: SoftStage)
      if (!A.visualSamples.empty() || std::none_of(A.cloudSamples.begin(), A.cloudSamples.end(), hasShare) ||
          !NodeSamplesMeet(*setup.broadPhase, _filter, idA, idB)) {
        continue;
      }
      // Rods and shells have a point cloud or no collider: the surface's extra threshold padding applies.
      // A point meets a face from at most `limit` outside to `depth` inside (a sphere's diameter past
      // touching: deeper, it is the opposite face's).
      const NodeBox boxA = NodeBoxOf(A.positions, A.velocities);
      const double limit = physics::SampleReach(A.contact, B.contact, true, 2.0 * h * (boxA.speed + boxB.speed));
      const double depth = 2.0 * A.radius + limit;
      const double grow = A.radius + std::max(limit, depth);
      if (((boxA.lo - boxB.hi).array() > grow).any() || ((boxB.lo - boxA.hi).array() > grow).any()) continue;
      if (!built) {
        B.surface->Refit(B);
        surface.Build(B);
        built = true;
      }
      // A rod lumps its traction on its centreline: its penalty takes the colliding length scale.
      const double lengthScale = A.IsRod() ? A.contact.collidingPenaltyLengthScale : 1.0;
      const int k = A.NodesPerElement();
      ElementSurfaceTerms make{A, B, ea.firstPose, firstPose, idA, idB, limit, depth, lengthScale, {}, terms};
      energies::SetPairCoefficients(A.contact, B.contact, false, 1.0, make.pair);
      make.k = k;
      int seed = 0;
      for (int32_t e = 0; e < A.NumElements(); ++e) {
        const int32_t* elementNodes = &A.elements[size_t(k) * size_t(e)];
        make.elementNodes = elementNodes;
        Vec3 lo = A.Node(A.positions, elementNodes[0]), hi = lo;
        for (int i = 1; i < k; ++i) {
          lo = lo.cwiseMin(A.Node(A.positions, elementNodes[i]));
          hi = hi.cwiseMax(A.Node(A.positions, elementNodes[i]));
        }
        ++pass;
        surface.hash.Query(lo - Vec3::Constant(grow), hi + Vec3::Constant(grow), [&](size_t f) {
          const int32_t* faceNodes = &B.surfaceTriangles[3 * f];
          const Vec3 face[3] = {node(faceNodes[0]), node(faceNodes[1]), node(faceNodes[2])};
          double twiceArea = 0.0;
          const Vec3 n = SurfaceFaces::Normal(B, f, twiceArea);
          if (!(twiceArea > 0.0)) return;
          // Over the face: the part of the element in the prism over it meets it along its normal, at its foot
          // there (an SDF collider: at its own closest point, along its normal).
          region.clear();
          for (int i = 0; i < 3; ++i) region.push_back({face[i], n.cross(face[(i + 1) % 3] - face[i])});
          ClipElement(A, e, region, points);
          for (const ElementPoint& p : points) {
            if (B.surface->IsSdf()) {
              physics::SoftSurfaceCollider::Hit hit;
              if (B.surface->Find(B, p.x, limit + A.radius, hit, seed)) {
                make.Add(p, hit.count, hit.nodes, hit.weights, hit.normal, true);
              }
              continue;
            }
            const Vec3 foot = p.x - n.dot(p.x - face[0]) * n;
            const double w1 = std::clamp((foot - face[0]).cross(face[2] - face[0]).dot(n) / twiceArea, 0.0, 1.0);
            const double w2 = std::clamp((face[1] - face[0]).cross(foot - face[0]).dot(n) / twiceArea, 0.0, 1.0 - w1);
            const double w[3] = {1.0 - w1 - w2, w1, w2};
            make.Add(p, 3, faceNodes, w, n, false);
          }
          // Beside a convex edge of the face, outside the prisms of both its faces: the part of a rod's segment
          // there meets the edge along the line from its closest point, by the square of the cosine between
          // them (mesh colliders only). Along the edge the capsule touches it over that length; across it the
          // segment crosses the edge where the two faces' parts meet, and the points of the part beyond it
          // (nearer to the edge than the radius only as spheres, not as a capsule) would brake a block that
          // slides over the segment.
          for (int i = 0; i < 3 && k == 2 && !B.surface->IsSdf(); ++i) {
            const int32_t index = surface.faceEdges[3 * f + size_t(i)];
            SurfaceFaces::Edge& edge = surface.edges[size_t(index)];
            if (surface.seen[size_t(index)] == pass || edge.faces[1] < 0) continue;
            surface.seen[size_t(index)] = pass;
            const Vec3 u = node(edge.nodes[0]), v = node(edge.nodes[1]);
            double other = 0.0;
            const Vec3 n1 = SurfaceFaces::Normal(B, size_t(edge.faces[0]), twiceArea);
            const Vec3 n2 = SurfaceFaces::Normal(B, size_t(edge.faces[1]), other);
            const double length = (v - u).norm();
            if (!(twiceArea > 0.0) || !(other > 0.0) || !(length > 0.0)) continue;
            // (the second face's far corner below the first's plane: a convex edge)
            const int32_t* second = &B.surfaceTriangles[3 * size_t(edge.faces[1])];
            int32_t far = second[0];
            for (int j = 0; j < 3; ++j) {
              if (second[j] != edge.nodes[0] && second[j] != edge.nodes[1]) far = second[j];
            }
            if (!(n1.dot(node(far) - u) < -1e-9 * length)) continue;
            const Vec3 along = (v - u) / length;
            const Vec3 axis = A.Node(A.positions, elementNodes[1]) - A.Node(A.positions, elementNodes[0]);
            const double cosine = axis.norm() > 0.0 ? along.dot(axis) / axis.norm() : 0.0;
            if (!(cosine * cosine > 0.0)) continue;
            // (the edge runs u to v in its first face and v to u in its second: their inward side normals)
            region.assign({{u, -n1.cross(v - u)}, {u, -n2.cross(u - v)}, {u, along}, {v, -along}});
            ClipElement(A, e, region, points);
            for (ElementPoint& p : points) {
              p.share *= cosine * cosine;
              const double s = std::clamp(along.dot(p.x - u) / length, 0.0, 1.0);
              const Vec3 d = p.x - (u + s * (v - u));
              const double distance = d.norm();
              const Vec3 normal = distance > 1e-12 * length ? Vec3(d / distance) : Vec3((n1 + n2).normalized());
              const double w[2] = {1.0 - s, s};
              make.Add(p, 2, edge.nodes, w, normal, false, far);
            }
          }
        });
      }
    }
  });
}

std::unique_ptr<energies::PointCloudContacts> RodShellStage::MakePointCloudContactEnergy(
    const physics::StageSetup& setup, const SoftStage& soft) const {
  const double h = setup.h;
  std::vector<energies::PointCloudContactTerm> terms;
  // The sources: every rod and shell (its samples at its contact element type's points, or a rod's visual
  // samples with visual-mesh contact, and the bounds of all its nodes and samples), then the soft bodies
  // (their contact samples on their boundary triangles).
  std::vector<CloudSource> sources(_entries.size());
  for (size_t i = 0; i < _entries.size(); ++i) {
    const Entry& entry = _entries[i];
    const physics::RodShellBody& body = *entry.body;
    CloudSource& src = sources[i];
    src.contactId = physics::RodShellContactId(entry.index);
    src.layer = body.layer;
    src.contact = &body.contact;
    src.radius = body.radius;
    src.firstPose = entry.firstPose;
    src.offsets = &entry.offsets;
    src.rodShell = &body;
    for (int32_t n = 0; n < body.NumNodes(); ++n) {
      src.lo = src.lo.cwiseMin(body.Node(body.positions, n));
      src.hi = src.hi.cwiseMax(body.Node(body.positions, n));
      src.speed = std::max(src.speed, body.Node(body.velocities, n).norm());
    }
    if (!body.visualSamples.empty()) {
      // Points on its visual surface, no spheres; their area is a share of that surface.
      src.radius = 0.0;
      for (size_t k = 0; k < body.visualSamples.size(); ++k) {
        const Vec3 x = Eigen::Map<const Vec3>(&entry.visualPositions[3 * k]);
        src.Add(VisualCloudSample(body, k, entry.firstVisual + int(k), x, entry.skins[k]),
                Eigen::Map<const Vec3>(&entry.visualVelocities[3 * k]).norm());
      }
      continue;
    }
    // A rod lumps its traction on its centreline: its penalty takes the colliding length scale.
    const double lengthScale = body.IsRod() ? body.contact.collidingPenaltyLengthScale : 1.0;
    for (size_t j = 0; j < body.cloudSamples.size(); ++j) {
      const physics::RodShellPoint& p = body.cloudSamples[j];
      if (!(p.area > 0.0)) continue;
      CloudSample c;
      c.count = p.count;
      std::copy(p.nodes, p.nodes + 3, c.nodes);
      std::copy(p.weights, p.weights + 3, c.weights);
      c.x = PointOf(body, body.positions, p);
      c.rest = PointOf(body, body.restPositions, p);
      c.area = p.area * lengthScale;
      c.index = uint32_t(j);
      src.samples.push_back(c);
    }
  }
  AddSoftSources(soft, sources);
  physics::SpatialHash hash;
  for (size_t b = 0; b < _entries.size(); ++b) {
    const physics::RodShellBody& B = *_entries[b].body;
    const CloudSource& collider = sources[b];
    if (!B.pointCloud || B.NumElements() == 0) continue;
    bool hashed = false;
    const ColliderItems items(B);
    for (size_t a = 0; a < sources.size(); ++a) {
      const CloudSource& A = sources[a];
      const bool self = a == b;
      if ((self && !B.selfContact) || A.samples.empty() ||
          !NodeSamplesMeet(*setup.broadPhase, _filter, A.contactId, collider.contactId)) {
        continue;
      }
      // Rods and shells have no collider but a point cloud: the collider's extra threshold padding applies.
      const double limit = physics::SampleReach(*A.contact, B.contact, true, 2.0 * h * (A.speed + collider.speed));
      const double reach = limit + A.radius + B.radius;
      if (((A.lo - collider.hi).array() > reach).any() || ((collider.lo - A.hi).array() > reach).any()) continue;
      if (!hashed) {
        HashItems(items, hash);
        hashed = true;
      }
      // (its own samples: those within the ratio of twice its radius of the element in the rest shape, from
      // their element's point or a visual sample's host segment's, are its neighbourhood)
      const double exclusion = B.selfContactExclusionRatio * 2.0 * B.radius;
      // (the pair's coefficients, as for every contact: a rod or a shell is never a static actor, held or not)
      energies::ContactTerm pair;
      energies::SetPairCoefficients(*A.contact, B.contact, false, 1.0, pair);
      const Entry& eb = _entries[b];
      for (const CloudSample& sample : A.samples) {
        const Vec3& x = sample.x;
        // The candidates nearest first; a candidate whose normal is within 60 degrees of a nearer one's is the
        // same contact seen from a neighbouring element (a sample over a shared edge or node).
        std::vector<ElementCandidate> found;
        hash.Query(x - Vec3::Constant(reach), x + Vec3::Constant(reach), [&](size_t e) {
          int count = 0;
          const int32_t* nodes = items.Nodes(e, count);
          if (self) {
            for (int i = 0; i < sample.count; ++i) {
              if (sample.weights[i] != 0.0 && std::find(nodes, nodes + count, sample.nodes[i]) != nodes + count) return;
            }
            double w[3];
            if ((sample.rest - items.Closest(B.restPositions, e, sample.rest, w)).norm() < exclusion) return;
          }
          ElementCandidate c;
          c.element = int32_t(e);
          const Vec3 d = x - items.Closest(B.positions, e, x, c.weights);
          const double distance = d.norm();
          c.gap = distance - A.radius - B.radius;
          if (!(c.gap < limit)) return;
          c.normal = distance > 1e-12 * (1.0 + x.norm()) ? Vec3(d / distance) : items.Across(e);
          found.push_back(c);
        });
        KeepOnePerDirection(found);
        for (const ElementCandidate& c : found) {
          energies::PointCloudContactTerm t;
          if (!SetCloudTermPoints(A, sample, items, c, eb.firstPose, eb.offsets, t)) continue;
          t.normal = c.normal;
          t.radius = A.radius + B.radius;
          t.sampleRadius = A.radius;
          t.colliderPoint = items.ArePoints();
          t.area = sample.area;
          SetPointCloudLaw(pair, B.contact.GetPenaltyThresholdDist(true), t);
          t.lambda = energies::PointCloudNormalForce(t, c.gap);
          t.colliding = A.contactId;
          t.collider = collider.contactId;
          t.sample = sample.index;
          terms.push_back(t);
        }
      }
    }
  }
  AddElementSurfaceContacts(setup, soft, terms);
  if (terms.empty()) return nullptr;
  const ExperimentalEvalParams& eval = *setup.eval;
  return std::make_unique<energies::PointCloudContacts>(std::move(terms), h, eval);
}

bool RodShellStage::Finish(const physics::StageSetup& setup, const physics::StageSolution& solution) {
  const solver::Vector& u = solution.u;
  const double h = setup.h;
  bool finite = true;
  for (Entry& e : _entries) {
    const physics::RodShellBody& body = *e.body;
    node_stage::StepNodes(body.positions, e.offsets, u, h, e.positions, e.velocities);
    e.frames = body.frames;
    e.twistRates = body.twistRates;
    for (size_t k = 0; k < e.twistOffsets.size(); ++k) {
      // The start axis carried to the new tangent and turned by the solved twist (a held twist: none).
      const double theta = e.twistOffsets[k] >= 0 ? u[e.twistOffsets[k]] : 0.0;
      const Vec3 m = CarriedAxis(body, body.ElementStart(int32_t(k)), e.positions.data(), k, theta);
      for (int c = 0; c < 3; ++c) e.frames[3 * k + size_t(c)] = m[c];
      e.twistRates[k] = theta / h;
    }
    for (double x : e.positions) finite = finite && std::isfinite(x);
    for (double x : e.velocities) finite = finite && std::isfinite(x);
    for (double x : e.frames) finite = finite && std::isfinite(x);
    for (double x : e.twistRates) finite = finite && std::isfinite(x);
  }
  return finite;
}

std::vector<int> RodShellStage::ElementCoordinates(const physics::RodShellBody* body, int32_t element) const {
  std::vector<int> dofs(7, -1);
  for (const Entry& e : _entries) {
    if (e.body != body || size_t(element) >= e.twistOffsets.size()) continue;
    for (int n = 0; n < 2; ++n) {
      const int o = e.offsets[size_t(body->elements[2 * size_t(element) + size_t(n)])];
      for (int i = 0; i < 3 && o >= 0; ++i) dofs[size_t(3 * n + i)] = o + i;
    }
    dofs[6] = e.twistOffsets[size_t(element)];
  }
  return dofs;
}

void RodShellStage::Commit() {
  // Copied element by element: the arrays keep their addresses.
  for (Entry& e : _entries) {
    node_stage::CommitNodes(e.positions, e.velocities, *e.body);
    std::copy(e.frames.begin(), e.frames.end(), e.body->frames.begin());
    std::copy(e.twistRates.begin(), e.twistRates.end(), e.body->twistRates.begin());
  }
}

void RodShellStates::Read(size_t i, double* state) const {
  const physics::RodShellBody& b = _bodies[i];
  solver::GatherValues({&b.positions, &b.frames, &b.velocities, &b.twistRates}, state);
}

void RodShellStates::Write(size_t i, const double* state) {
  physics::RodShellBody& b = _bodies[i];
  solver::ScatterValues(state, {&b.positions, &b.frames, &b.velocities, &b.twistRates});
}

void RodShellStates::Retract(size_t i, const double* base, const double* tangent, double* config) const {
  const physics::RodShellBody& b = _bodies[i];
  const size_t n = b.positions.size();
  for (size_t k = 0; k < n; ++k) config[k] = base[k] + tangent[k];
  for (size_t k = 0; k < b.twistRates.size(); ++k) {
    const Vec3 m = CarriedAxis(b, ElementStartOf(b, base, base + n, k), config, k, tangent[n + k]);
    for (int c = 0; c < 3; ++c) config[n + 3 * k + size_t(c)] = m[c];
  }
}

void RodShellStates::Difference(size_t i, const double* base, const double* config, double* tangent) const {
  const physics::RodShellBody& b = _bodies[i];
  const size_t n = b.positions.size();
  for (size_t k = 0; k < n; ++k) tangent[k] = config[k] - base[k];
  for (size_t k = 0; k < b.twistRates.size(); ++k) {
    // The angle from the base axis carried to the element's tangent to its axis, about the tangent.
    const st::RodElementStart start = ElementStartOf(b, base, base + n, k);
    const Vec3 t = ElementTangent(b, config, k);
    const energies::jet::V3<double> carried =
        st::Transport<double>({start.t0.x(), start.t0.y(), start.t0.z()}, {t.x(), t.y(), t.z()},
                              {start.m0.x(), start.m0.y(), start.m0.z()});
    const Vec3 u(carried.x, carried.y, carried.z);
    const Vec3 m = Eigen::Map<const Vec3>(config + n + 3 * k);
    tangent[n + k] = std::atan2(u.cross(m).dot(t), u.dot(m));
  }
}

}  // namespace kelvo::bodies
