#include "energies/soft_contact.h"

#include <algorithm>
#include <cmath>

namespace kelvo::energies {

using solver::Vec3;

Vec3 ClosestTrianglePoint(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  // Voronoi regions of the vertices, then of the edges, then the face (Ericson, Real-Time
  // Collision Detection, 5.1.5).
  const Vec3 ab = b - a, ac = c - a, ap = p - a;
  const double d1 = ab.dot(ap), d2 = ac.dot(ap);
  if (d1 <= 0.0 && d2 <= 0.0) return Vec3(1.0, 0.0, 0.0);
  const Vec3 bp = p - b;
  const double d3 = ab.dot(bp), d4 = ac.dot(bp);
  if (d3 >= 0.0 && d4 <= d3) return Vec3(0.0, 1.0, 0.0);
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
    const double v = d1 / (d1 - d3);
    return Vec3(1.0 - v, v, 0.0);
  }
  const Vec3 cp = p - c;
  const double d5 = ab.dot(cp), d6 = ac.dot(cp);
  if (d6 >= 0.0 && d5 <= d6) return Vec3(0.0, 0.0, 1.0);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
    const double w = d2 / (d2 - d6);
    return Vec3(1.0 - w, 0.0, w);
  }
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return Vec3(0.0, 1.0 - w, w);
  }
  const double denominator = va + vb + vc;
  if (!(denominator > 0.0)) return Vec3(1.0, 0.0, 0.0);  // a degenerate triangle: its first corner
  const double v = vb / denominator, w = vc / denominator;
  return Vec3(1.0 - v - w, v, w);
}

BlendFace FaceOfBlend(const RigidPose& p, bool derivatives) {
  if (p.blendCount != 3) return BlendFace{};
  return FaceOfTriangle(p.blendNodes[0], p.blendNodes[1], p.blendNodes[2], derivatives);
}

BlendFace FaceOfTriangle(const Vec3& x0, const Vec3& x1, const Vec3& x2, bool derivatives) {
  BlendFace f;
  const Vec3 e1 = x1 - x0, e2 = x2 - x0;
  const Vec3 m = e1.cross(e2);
  const double length = m.norm();
  if (!(length > 0.0) || !std::isfinite(length)) return f;
  f.valid = true;
  f.n = m / length;
  if (!derivatives) return f;
  // dm = [x2 - x1]x dx0 - [e2]x dx1 + [e1]x dx2
  const solver::Mat3d P = (solver::Mat3d::Identity() - f.n * f.n.transpose()) / length;
  f.by[0] = P * bodies::Skew(x2 - x1);
  f.by[1] = -P * bodies::Skew(e2);
  f.by[2] = P * bodies::Skew(e1);
  return f;
}

namespace {

// The surface's frame D at its nodes: the triangle's edges and unit normal (`face`, with its
// derivatives when asked), or the element's edges; false when it is degenerate.
bool SurfaceFrameAt(const Vec3* x, int count, bool derivatives, solver::Mat3d& D, BlendFace& face) {
  if (count == 3) {
    face = FaceOfTriangle(x[0], x[1], x[2], derivatives);
    if (!face.valid) return false;
    D.col(0) = x[1] - x[0];
    D.col(1) = x[2] - x[0];
    D.col(2) = face.n;
  } else if (count == 4) {
    for (int c = 0; c < 3; ++c) D.col(c) = x[c + 1] - x[0];
  } else {
    return false;
  }
  const double det = D.determinant();
  const double scale = D.col(0).norm() * D.col(1).norm() * D.col(2).norm();
  return std::isfinite(det) && std::abs(det) > 1e-12 * scale;
}

}  // namespace

bool SurfaceNormalFrame(const Vec3* nodes, int count, const Vec3& normal, Vec3& inFrame) {
  solver::Mat3d D;
  BlendFace face;
  if (!SurfaceFrameAt(nodes, count, false, D, face)) return false;
  inFrame = D.transpose() * normal;
  return std::isfinite(inFrame.squaredNorm());
}

SurfaceNormal SurfaceNormalOf(const Vec3* nodes, int count, const Vec3& inFrame, bool derivatives) {
  SurfaceNormal s;
  solver::Mat3d D;
  BlendFace face;
  if (!SurfaceFrameAt(nodes, count, derivatives, D, face)) return s;
  const solver::Mat3d inverseTransposed = D.inverse().transpose();
  const Vec3 g = inverseTransposed * inFrame;
  const double length = g.norm();
  if (!(length > 0.0) || !std::isfinite(length)) return s;
  s.valid = true;
  s.n = g / length;
  if (!derivatives) return s;
  // Dᵀ g = c: dg = -D⁻ᵀ (dDᵀ g), whose row r is g · d(column r); dn = (I - n nᵀ) dg / |g|.
  const solver::Mat3d A = -((solver::Mat3d::Identity() - s.n * s.n.transpose()) / length) * inverseTransposed;
  const int edges = count == 3 ? 2 : 3;
  for (int k = 0; k < count; ++k) {
    solver::Mat3d M = solver::Mat3d::Zero();
    for (int r = 0; r < edges; ++r) M.row(r) = ((k == r + 1 ? 1.0 : 0.0) - (k == 0 ? 1.0 : 0.0)) * g.transpose();
    if (count == 3) M.row(2) = g.transpose() * face.by[k];
    s.by[k] = A * M;
  }
  return s;
}

void AddBlendFaceGradient(solver::Assembly& out, const RigidPose& p, const BlendFace& face, const Vec3& v) {
  if (!face.valid) return;
  for (int k = 0; k < p.blendCount; ++k) {
    if (p.blendOffsets[k] < 0) continue;
    bodies::Vec6 g;
    g << face.by[k].transpose() * v, Vec3::Zero();
    out.AddGradientEntries(p.blendOffsets[k], g, 3);
  }
}

void AddBlendSlipBlocks(solver::Assembly& out, const RigidPose* const* sides, const bodies::Mat36* jd, int count,
                        const BlendFace& face, double normalSign, const Vec3& n, const Vec3& delta,
                        const solver::Mat3d& slipHessian, double damping, const solver::Mat3d* const* pointNormals) {
  using bodies::Mat36;
  // The coordinates the blocks reach: each node of a blended pose (its weight of the pose's dδ, and
  // for the turning face its node's dn), or a pose's own.
  struct Coordinates {
    int offset = -1, size = 3;
    Mat36 js, jr;  // ds/dq; d(n·δ)/dq in the first row
  };
  constexpr int kMost = 16;
  Coordinates c[kMost];
  int numCoordinates = 0;
  const solver::Mat3d T = solver::Mat3d::Identity() - n * n.transpose();
  const solver::Mat3d slipByNormal = -n.dot(delta) * solver::Mat3d::Identity() - n * delta.transpose();
  auto append = [&](int offset, int size, const Mat36& byDelta, const Mat36* byNormal) {
    if (offset < 0 || numCoordinates == kMost) return;
    Coordinates& q = c[numCoordinates++];
    q.offset = offset;
    q.size = size;
    q.js = T * byDelta;
    q.jr.setZero();
    q.jr.row(0) = n.transpose() * byDelta;
    if (byNormal != nullptr) {
      q.js += slipByNormal * *byNormal;
      q.jr.row(0) += delta.transpose() * *byNormal;
    }
  };
  for (int i = 0; i < count; ++i) {
    const RigidPose& p = *sides[i];
    if (p.blendCount > 0) {
      for (int k = 0; k < p.blendCount; ++k) {
        Mat36 byNormal = Mat36::Zero();
        if (i == 0 && face.valid) byNormal.leftCols<3>() = normalSign * face.by[k];
        append(p.blendOffsets[k], 3, Mat36(p.blendWeights[k] * jd[i]), &byNormal);
      }
    } else if (pointNormals != nullptr && pointNormals[i] != nullptr && p.point) {
      Mat36 byNormal = Mat36::Zero();
      byNormal.leftCols<3>() = *pointNormals[i];
      append(p.offset, 3, jd[i], &byNormal);
    } else {
      append(p.offset, p.point ? 3 : 6, jd[i], nullptr);
    }
  }
  for (int i = 0; i < numCoordinates; ++i) {
    const Eigen::Matrix<double, 6, 3> jsH = c[i].js.transpose() * slipHessian;
    for (int j = 0; j < numCoordinates; ++j) {
      const bodies::Mat6 block =
          jsH * c[j].js + damping * c[i].jr.row(0).transpose() * c[j].jr.row(0);
      out.AddEntries(c[i].offset, c[j].offset, block, c[i].size, c[j].size);
    }
  }
}

namespace {

// A term's points at some poses: the sample (at `sampleOffset` of its pose) and the surface nodes,
// with their signs in the relative point x_sample - sum_i w_i x_i.
struct TermPoints {
  int n = 0;  // 1 + the term's surface nodes
  const RigidPose* p[5] = {};
  double sign[5] = {};
};
TermPoints PointsOf(const SoftSurfaceContactTerm& t, const std::vector<RigidPose>& poses) {
  TermPoints m;
  m.n = 1 + t.count;
  m.p[0] = &poses[t.node];
  m.sign[0] = 1.0;
  for (int k = 0; k < t.count; ++k) {
    m.p[k + 1] = &poses[t.surface[k]];
    m.sign[k + 1] = -t.weights[k];
  }
  return m;
}

// The surface point under the sample: now, or at the start.
Vec3 SurfacePoint(const SoftSurfaceContactTerm& t, const TermPoints& m, bool start) {
  Vec3 q = Vec3::Zero();
  for (int i = 1; i < m.n; ++i) q -= m.sign[i] * (start ? m.p[i]->StartPoint(Vec3::Zero()) : m.p[i]->x);
  return q;
}

// The gap along the surface's normal at the poses (or at their start).
double GapOf(const SoftSurfaceContactTerm& t, const TermPoints& m, bool start) {
  const Vec3 p = start ? m.p[0]->StartPoint(t.offset) : m.p[0]->Point(t.offset);
  return t.normal.dot(p - SurfacePoint(t, m, start)) - t.radius;
}

// The surface nodes at the poses (or at their start).
void SurfaceNodesOf(const SoftSurfaceContactTerm& t, const TermPoints& m, bool start, Vec3 (&x)[4]) {
  for (int k = 0; k < t.count && k < 4; ++k) x[k] = start ? m.p[k + 1]->StartPoint(Vec3::Zero()) : m.p[k + 1]->x;
}

}  // namespace

std::unique_ptr<SoftSurfaceContacts> SoftSurfaceContacts::Started(std::vector<SoftSurfaceContactTerm> terms, double h,
                                                                 const ExperimentalEvalParams& eval,
                                                                 const std::vector<RigidPose>& poses) {
  if (terms.empty()) return nullptr;
  auto energy = std::make_unique<SoftSurfaceContacts>(std::move(terms), h, eval);
  energy->Start(poses);
  return energy;
}

void SoftSurfaceContacts::Start(const std::vector<RigidPose>& poses) {
  for (SoftSurfaceContactTerm& t : _terms) {
    const TermPoints m = PointsOf(t, poses);
    const RigidPose& a = *m.p[0];
    // The face normal's alignment with the surface's, at the start.
    const Vec3 face = a.R0 * t.sampleNormal;
    const double alignment = face.dot(t.normal);
    t.active = AlignmentAllows(t, t.hasNormal, alignment);
    t.lambda = NormalForce(t, t.active, GapOf(t, m, true));
    t.fade = FrictionFade(t, t.hasNormal, alignment);
    t.frictionNormal = FrictionPlaneNormal(t, t.hasNormal, face, t.normal);
    // (a sphere's friction acts at its surface point under the contact, which rolls with it)
    t.frictionOffset = t.offset;
    if (t.radius > 0.0 && !a.point) t.frictionOffset -= t.radius * (a.R0.transpose() * t.frictionNormal);
    // The surface's normal in its frame at the start, which carries it over the stage.
    if (t.surfaceNormalTurns && !_explicitNormals) {
      Vec3 x[4];
      SurfaceNodesOf(t, m, true, x);
      t.surfaceNormalTurns = SurfaceNormalFrame(x, t.count, t.normal, t.surfaceNormalInFrame);
    }
  }
}

namespace {

// What the normals decide at the iterate (without explicit normals): the surface's normal, turned with
// its nodes on a soft body's surface; whether the sample touches (but on a sharp corner), the fade and
// the friction plane, with the sample's face turned with its body (a rigid sample's) or its triangle
// at the current nodes (a soft sample's). Otherwise those of the stage start.
struct Normals {
  bool turning = false;       // the sample's face follows its body
  bool surfaceTurns = false;  // the surface's normal follows its nodes (`surface`)
  bool active = true;
  double fade = 1.0;
  Vec3 frictionNormal = Vec3::UnitY();
  Vec3 face = Vec3::Zero();
  Vec3 n = Vec3::UnitY();  // the surface's normal
  SurfaceNormal surface;   // (with its derivatives when asked)
};
Normals NormalsAt(const SoftSurfaceContactTerm& t, const TermPoints& m, bool explicitNormals, bool derivatives) {
  Normals r;
  r.active = t.active;
  r.fade = t.fade;
  r.frictionNormal = t.frictionNormal;
  r.n = t.normal;
  if (explicitNormals) return r;
  const RigidPose& a = *m.p[0];
  if (t.surfaceNormalTurns) {
    Vec3 x[4];
    SurfaceNodesOf(t, m, false, x);
    r.surface = SurfaceNormalOf(x, t.count, t.surfaceNormalInFrame, derivatives);
    r.surfaceTurns = r.surface.valid;
    if (r.surfaceTurns) r.n = r.surface.n;
  }
  Vec3 face = a.R0 * t.sampleNormal;  // (the start's, unless it turns)
  if (t.hasNormal && a.blendCount > 0) {
    const BlendFace blend = FaceOfBlend(a, false);
    r.turning = blend.valid;
    if (blend.valid) face = blend.n;
  } else if (t.hasNormal && !a.point) {
    face = a.Lever(t.sampleNormal);
    r.turning = true;
  }
  if (!r.turning && !r.surfaceTurns) return r;
  r.face = face;
  const double alignment = face.dot(r.n);
  r.active = t.sharpCorner ? t.active : AlignmentAllows(t, t.hasNormal, alignment);
  // (the fade takes the surface's normal of the start: through the surface's nodes, the fade's pull on
  // the alignment at rest, μ λ f0(0) / (max + 1), tilts the surface's triangles by an amount that
  // changes as a resting body's samples pair with other surface points from step to step, and keeps
  // it trembling)
  r.fade = r.turning ? FrictionFade(t, t.hasNormal, face.dot(t.normal)) : t.fade;
  r.frictionNormal = FrictionPlaneNormal(t, t.hasNormal, face, r.n);
  return r;
}

}  // namespace

bool SoftSurfaceContacts::Lag(const std::vector<RigidPose>& poses) {
  if (!_implicit || _terms.empty()) return false;
  for (SoftSurfaceContactTerm& t : _terms) {
    const TermPoints m = PointsOf(t, poses);
    t.lambda = NormalForce(t, NormalsAt(t, m, _explicitNormals, false).active, GapOf(t, m, false));
  }
  return true;
}

namespace {

// How the dissipation of a term also depends on the iterate through the turning normals (without
// explicit normals): what its gradient takes through the sample's face (a rigid sample's as the world
// moment on its body, a soft sample's triangle's as dE/d(face)) and through the surface's normal (dE/dn
// over the surface nodes), and what its Gauss-Newton Hessian takes through the normal that turns the
// friction plane: the part is E(s, n·δ), s = (I - n nᵀ) δ.
struct FaceTurn {
  Vec3 moment = Vec3::Zero();
  // A soft sample's triangle instead: its face normal's derivatives and dE/d(face).
  bool blended = false;
  BlendFace face;
  Vec3 byFace = Vec3::Zero();
  // The surface's turning normal (null when it does not turn) and dE/dn.
  const SurfaceNormal* surface = nullptr;
  Vec3 bySurface = Vec3::Zero();
  // The normal that turns the plane: none, the sample's face (n = -face) or the surface's.
  enum class Plane { kFixed, kFace, kSurface } plane = Plane::kFixed;
  Vec3 nLocal = Vec3::Zero();  // the friction normal in body axes (a rigid sample's face plane)
  Vec3 n = Vec3::Zero(), delta = Vec3::Zero();
  solver::Mat3d slipHessian = solver::Mat3d::Zero();
  double damping = 0.0;
};

// The term's parts at the poses, each an energy of the relative point with its gradient g and
// Hessian H there: sink(sampleOffset, energy, g, H, turn) for the penalty (at the sample) and the
// dissipation (at the friction point) that act; `turn` (null for the penalty and for normals that do not
// turn) is what the dissipation also does through the turning normals. `want`: the Assembly::Want bits.
template <typename Sink>
void VisitParts(const SoftSurfaceContactTerm& t, const TermPoints& m, double h, bool explicitNormals,
                CoulombFrictionModel model, bool fitted, int want, Sink&& sink) {
  const bool hessian = want & Assembly::kHessian;
  const bool derivatives = want & (Assembly::kGradient | Assembly::kHessian);
  const RigidPose& a = *m.p[0];
  const Normals normals = NormalsAt(t, m, explicitNormals, derivatives);
  if (normals.active) {
    // (the gap is along the normal of the start, as the pairing is, whatever the normals' setting)
    const NormalPart normal = NormalPenalty(t, GapOf(t, m, false), t.normal, hessian);
    if (normal.acts) sink(t.offset, normal.energy, normal.g, normal.H, static_cast<const FaceTurn*>(nullptr));
  }
  if (!(t.lambda > 0.0)) return;
  // The relative displacement over the step of the friction point and the surface point that
  // started under it.
  const Vec3 moved =
      a.Point(t.frictionOffset) - a.StartPoint(t.frictionOffset) - SurfacePoint(t, m, false) + SurfacePoint(t, m, true);
  const Vec3& n = normals.frictionNormal;
  const bool retried = want & Assembly::kFittedSaturation;
  const DissipationPart d = Dissipation(t, t.lambda, normals.fade, n, moved, h, model, fitted || retried, hessian, retried);
  if (!d.acts) return;
  if (!normals.turning && !normals.surfaceTurns) {
    sink(t.frictionOffset, d.energy, d.g, d.H, static_cast<const FaceTurn*>(nullptr));
    return;
  }
  FaceTurn turn;
  turn.blended = normals.turning && a.blendCount > 0;
  if (turn.blended) turn.face = FaceOfBlend(a, true);
  if (normals.surfaceTurns) turn.surface = &normals.surface;
  const double fadeRange = t.maxAlignment + 1.0;
  if (t.hasNormal && t.fadeFriction && fadeRange > 0.0 && normals.fade > 0.0 && normals.fade < 1.0) {
    // dE/d(alignment) = -μ λ f0 / (max + 1), the alignment face·n's turn gradient (n the surface's normal
    // of the start): (R m) × n for a rigid face, n by a triangle's face
    const double slope = -d.friction / fadeRange;
    if (turn.blended) {
      turn.byFace += slope * t.normal;
    } else if (normals.turning) {
      turn.moment += slope * normals.face.cross(t.normal);
    }
  }
  const bool facePlane = !t.colliderNormalForFriction && t.hasNormal;  // (n = -face)
  if (facePlane ? normals.turning : normals.surfaceTurns) {
    // dE/dn = -(n·δ) gs - (n·gs) δ + c (n·δ) δ, n = R nLocal (a triangle's: n = -face), or the surface's
    turn.plane = facePlane ? FaceTurn::Plane::kFace : FaceTurn::Plane::kSurface;
    turn.nLocal = -t.sampleNormal;
    turn.n = n;
    turn.delta = moved;
    turn.slipHessian = d.SlipHessian();
    turn.damping = d.damping;
    const Vec3 byNormal = -d.vn * d.gs - n.dot(d.gs) * moved + d.damping * d.vn * moved;
    if (!facePlane) {
      turn.bySurface += byNormal;
    } else if (turn.blended) {
      turn.byFace -= byNormal;
    } else {
      turn.moment += a.Lever(turn.nLocal).cross(byNormal);
    }
  }
  sink(t.frictionOffset, d.energy, d.g, d.H, &turn);
}

}  // namespace

void SoftSurfaceContacts::Add(const Vector&, const std::vector<RigidPose>& poses, Assembly& out) const {
  using bodies::Mat36;
  const int want = out.Want();
  for (const SoftSurfaceContactTerm& t : _terms) {
    const TermPoints m = PointsOf(t, poses);
    // Each part: its energy, its gradient with respect to the relative point (a 3-vector) and the
    // Hessian of that (3x3), pushed through the points' Jacobians.
    VisitParts(t, m, _h, _explicitNormals, _model, _fitted, want,
               [&](const Vec3& offset, double energy, const Vec3& g, const solver::Mat3d& H, const FaceTurn* turn) {
                 out.energy += energy;
                 Mat36 J[5];
                 for (int i = 0; i < m.n; ++i) J[i] = m.sign[i] * m.p[i]->PointJacobian(i == 0 ? offset : Vec3::Zero());
                 if (out.WantsGradient()) {
                   for (int i = 0; i < m.n; ++i) bodies::AddPoseGradient(out, *m.p[i], J[i].transpose() * g);
                   if (turn != nullptr && turn->blended) {
                     AddBlendFaceGradient(out, *m.p[0], turn->face, turn->byFace);
                   } else if (turn != nullptr && !m.p[0]->point) {
                     bodies::Vec6 byTurn;
                     byTurn << Vec3::Zero(), m.p[0]->RJr.transpose() * turn->moment;
                     bodies::AddPoseGradient(out, *m.p[0], byTurn);
                   }
                   if (turn != nullptr && turn->surface != nullptr) {
                     for (int k = 0; k < t.count; ++k) {
                       bodies::Vec6 bySurface;
                       bySurface << turn->surface->by[k].transpose() * turn->bySurface, Vec3::Zero();
                       out.AddGradientEntries(m.p[k + 1]->offset, bySurface, 3);
                     }
                   }
                 }
                 if (!out.WantsHessian()) return;
                 using Plane = FaceTurn::Plane;
                 if (turn != nullptr && turn->plane == Plane::kSurface) {
                   const solver::Mat3d* pointNormals[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
                   for (int k = 0; k < t.count; ++k) pointNormals[k + 1] = &turn->surface->by[k];
                   AddBlendSlipBlocks(out, m.p, J, m.n, BlendFace{}, 1.0, turn->n, turn->delta, turn->slipHessian,
                                      turn->damping, pointNormals);
                   return;
                 }
                 if (turn != nullptr && turn->plane == Plane::kFace && turn->blended) {
                   AddBlendSlipBlocks(out, m.p, J, m.n, turn->face, -1.0, turn->n, turn->delta, turn->slipHessian,
                                      turn->damping);
                   return;
                 }
                 if (turn != nullptr && turn->plane == Plane::kFace) {
                   // Gauss-Newton through the slip s = T δ and the normal move n·δ, the normal turning
                   // with the sample's body: ds = T dδ + (-(n·δ) I - n δᵀ) dn, d(n·δ) = nᵀ dδ + δᵀ dn.
                   const Vec3& n = turn->n;
                   const solver::Mat3d T = solver::Mat3d::Identity() - n * n.transpose();
                   const solver::Mat3d slipByNormal =
                       -n.dot(turn->delta) * solver::Mat3d::Identity() - n * turn->delta.transpose();
                   const solver::Mat3d dn = m.p[0]->TurnColumns(turn->nLocal);
                   Mat36 js[5];
                   Eigen::Matrix<double, 1, 6> jr[5];
                   for (int i = 0; i < m.n; ++i) {
                     js[i] = T * J[i];
                     jr[i] = n.transpose() * J[i];
                   }
                   js[0].rightCols<3>() += slipByNormal * dn;
                   jr[0].rightCols<3>() += turn->delta.transpose() * dn;
                   for (int i = 0; i < m.n; ++i) {
                     const Eigen::Matrix<double, 6, 3> jsH = js[i].transpose() * turn->slipHessian;
                     for (int j = 0; j < m.n; ++j) {
                       bodies::AddPoseBlock(out, *m.p[i], *m.p[j],
                                            jsH * js[j] + turn->damping * jr[i].transpose() * jr[j]);
                     }
                   }
                   return;
                 }
                 for (int i = 0; i < m.n; ++i) {
                   const Eigen::Matrix<double, 6, 3> JiH = J[i].transpose() * H;
                   for (int j = 0; j < m.n; ++j) bodies::AddPoseBlock(out, *m.p[i], *m.p[j], JiH * J[j]);
                 }
               });
  }
}

void SoftSurfaceContacts::Report(
    const std::vector<RigidPose>& poses,
    const std::function<void(const SoftSurfaceContactTerm&, const ContactPair&, const Vec3&)>& sink) const {
  for (const SoftSurfaceContactTerm& t : _terms) {
    const TermPoints m = PointsOf(t, poses);
    Vec3 gradient = Vec3::Zero();
    bool acts = false;
    VisitParts(t, m, _h, _explicitNormals, _model, _fitted, Assembly::kGradient,
               [&](const Vec3&, double, const Vec3& g, const solver::Mat3d&, const FaceTurn*) {
                 gradient += g;
                 acts = true;
               });
    if (!acts) continue;
    const Vec3& normal = t.normal;
    const Vec3 x = m.p[0]->Point(t.offset);
    const double ra = t.radius - t.colliderRadius;
    ContactPair pair;
    if (t.colliderPoint) {
      const Vec3 q = SurfacePoint(t, m, false);
      pair = ClosestContactPair(x, &x, 1, ra, &q, 1, t.colliderRadius, normal);
    } else if (t.count <= 3) {
      Vec3 nodes[3];
      for (int k = 0; k < t.count; ++k) nodes[k] = m.p[k + 1]->x;
      pair = ClosestContactPair(x, &x, 1, ra, nodes, t.count, t.colliderRadius, normal);
    } else {  // (a point inside an element: the term's own)
      pair.normal = normal;
      pair.distance = GapOf(t, m, false);
      pair.position = x - ra * normal;
    }
    sink(t, pair, -gradient);
  }
}

}  // namespace kelvo::energies
