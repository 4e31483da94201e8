#include "energies/contact.h"

#include <algorithm>
#include <cmath>

#include "energies/contact_laws.h"
#include "kelvo_core/utils/task_scheduler.h"
#include "physics/shape.h"
#include "solver/chunks.h"

namespace kelvo::energies {

namespace {

using solver::Mat3d;

// Terms per chunk of the parallel loops over the terms (fixed: the same chunks for any worker count).
constexpr size_t kTermChunk = 256;
using solver::Vec3;

}  // namespace

void SetPairCoefficients(const ContactParams& pa, const ContactParams& pb, bool colliderStatic, double area,
                         ContactTerm& t) {
  auto mean = [](double a, double b) { return std::sqrt(a * b); };
  const double penalty = colliderStatic ? pa.penaltyCoefficient : mean(pa.penaltyCoefficient, pb.penaltyCoefficient);
  t.stiffness = penalty * area;
  t.threshold = pb.GetPenaltyThresholdDist(false);
  t.smoothing = pb.penaltySmoothingHalfDistance;
  t.maxAlignment = pb.maxAlignmentNormals;
  t.colliderNormalForFriction = pb.frictionWithColliderNormal;
  t.friction = mean(pa.coulombFrictionCoefficient, pb.coulombFrictionCoefficient);
  t.falloff = colliderStatic ? pa.frictionFalloffVel : mean(pa.frictionFalloffVel, pb.frictionFalloffVel);
  t.viscousFriction = mean(pa.viscousFrictionCoefficient, pb.viscousFrictionCoefficient);
  t.normalDamping = mean(pa.normalViscousDampingCoefficient, pb.normalViscousDampingCoefficient);
}

Contacts::Gap Contacts::Measure(const ContactTerm& t, const std::vector<RigidPose>& poses) const {
  return Measure(t, poses[t.colliding], poses[t.collider]);
}

Contacts::Gap Contacts::Measure(const ContactTerm& t, const RigidPose& a, const RigidPose& b) const {
  Gap gap;
  const Vec3 p = a.Point(t.r);
  gap.colliderOffset = b.R.transpose() * (p - b.x);
  const Vec3 local = gap.colliderOffset + t.colliderCom;
  Real3 gradient;
  gap.distance = t.shape->SignedDistance(Real3{{local.x(), local.y(), local.z()}}, gradient) - t.radius;
  gap.normal = b.R * Vec3(gradient[0], gradient[1], gradient[2]);
  if (t.sphereSample) {
    gap.hasAlignment = true;
    gap.alignment = -1.0;
  } else if (t.hasNormal) {
    gap.hasAlignment = true;
    gap.alignment = (a.R * t.sampleNormal).dot(gap.normal);
  }
  if (t.explicitNormals && t.started) {
    gap.hasAlignment = t.startHasAlignment;
    gap.alignment = t.startAlignment;
  }
  gap.active = !gap.hasAlignment || gap.alignment <= t.maxAlignment;
  return gap;
}

Vec3 Contacts::FrictionNormal(const ContactTerm& t, const Gap& gap, const std::vector<RigidPose>& poses) {
  if (!t.colliderNormalForFriction && t.hasNormal) return -(poses[t.colliding].R * t.sampleNormal);
  return gap.normal;
}

double Contacts::Fade(const ContactTerm& t, const Gap& gap) {
  if (t.fadeFriction && gap.hasAlignment && t.maxAlignment + 1.0 > 0.0) {
    return std::clamp((t.maxAlignment - gap.alignment) / (t.maxAlignment + 1.0), 0.0, 1.0);
  }
  return 1.0;
}

void Contacts::LagTerm(ContactTerm& t, const std::vector<RigidPose>& poses) const {
  const Gap gap = Measure(t, poses);
  t.lambda = gap.active ? t.stiffness * PolyReLU(t.threshold - gap.distance, t.smoothing).force : 0.0;
  // Explicit normals keep the friction plane and fade of the stage start.
  if (t.explicitNormals && t.started) return;
  t.frictionNormal = FrictionNormal(t, gap, poses);
  t.fade = Fade(t, gap);
}

void Contacts::Start(const std::vector<RigidPose>& poses) {
  solver::ForEachIndex(_terms.size(), kTermChunk, [&](size_t i) {
    ContactTerm& t = _terms[i];
    const RigidPose& a = poses[t.colliding];
    const RigidPose& b = poses[t.collider];
    t.started = false;
    LagTerm(t, poses);
    const Gap gap = Measure(t, poses);
    t.startAlignment = gap.alignment;
    t.startHasAlignment = gap.hasAlignment;
    t.started = true;
    t.frictionPoint = t.r;
    if (t.sphereSample) t.frictionPoint = t.r - t.radius * (a.R0.transpose() * t.frictionNormal);
    t.colliderPoint = b.R0.transpose() * (a.StartPoint(t.frictionPoint) - b.x0);
  });
}

bool Contacts::Lag(const std::vector<RigidPose>& poses) {
  if (!_implicit) return false;
  solver::ForEachIndex(_terms.size(), kTermChunk, [&](size_t i) { LagTerm(_terms[i], poses); });
  return !_terms.empty();
}

template <typename Sink>
void Contacts::Visit(size_t begin, size_t end, const std::vector<RigidPose>& poses, Sink&& sink) const {
  const double h = _h;
  for (size_t index = begin; index < end; ++index) {
    const ContactTerm& t = _terms[index];
    const RigidPose& a = poses[t.colliding];
    const RigidPose& b = poses[t.collider];
    const Gap gap = Measure(t, poses);
    if (gap.active) {
      const PenaltyValue v = PolyReLU(t.threshold - gap.distance, t.smoothing);
      if (v.force > 0.0 || v.energy > 0.0) {
        const Vec3 g = -t.stiffness * v.force * gap.normal;
        const Mat3d H = (t.stiffness * v.stiffness) * gap.normal * gap.normal.transpose();
        sink(t, a, t.r, b, gap.colliderOffset, t.stiffness * v.energy, g, H, Vec3::Zero());
      }
    }
    if (!(t.lambda > 0.0)) continue;
    // The friction plane and fade are lagged: from the stage start with explicit normals, else from
    // the last lag (the stage start, or the iterate under an implicit normal force).
    const double mu = t.friction * t.fade;
    if (!(mu > 0.0) && !(t.viscousFriction > 0.0) && !(t.normalDamping > 0.0)) continue;

    // Relative displacement of the sample over the step, and its tangential part.
    const Vec3 moved = (a.Point(t.frictionPoint) - a.StartPoint(t.frictionPoint)) -
                       (b.Point(t.colliderPoint) - b.StartPoint(t.colliderPoint));
    const Vec3& n = t.frictionNormal;
    const Mat3d T = Mat3d::Identity() - n * n.transpose();
    const Vec3 slip = T * moved;
    const double y = slip.norm();
    double energy = 0.0;
    Vec3 g = Vec3::Zero();
    Mat3d H = Mat3d::Zero();
    if (mu > 0.0) {
      const double eps = std::max(t.falloff * h, 1e-12 * h);
      const FrictionValue f = Coulomb(y, eps, _model);
      const double scale = mu * t.lambda;
      energy += scale * f.energy;
      g += scale * f.forceOverSlip * slip;
      // The fitted Hessian is isotropic in the tangent plane; the exact one has f1' along the
      // slip (both are positive semi-definite for these regularisations).
      H += scale * f.forceOverSlip * T;
      if (!_fittedFrictionHessian && y > 0.0) {
        const Vec3 s = slip / y;
        H += scale * (f.slope - f.forceOverSlip) * s * s.transpose();
      }
    }
    if (t.viscousFriction > 0.0) {
      const double c = t.viscousFriction * t.lambda / h;
      energy += 0.5 * c * slip.squaredNorm();
      g += c * slip;
      H += c * T;
    }
    if (t.normalDamping > 0.0) {
      const double c = t.normalDamping * t.lambda / h;
      const double vn = n.dot(moved);
      energy += 0.5 * c * vn * vn;
      g += c * vn * n;
      H += c * n * n.transpose();
    }
    // The potential's reaction acts at the collider's point that started under the sample, which
    // has slipped away from the sample by `shift`.
    const Vec3 shift = a.Point(t.frictionPoint) - b.Point(t.colliderPoint);
    sink(t, a, t.frictionPoint, b, t.colliderPoint, energy, g, H, shift);
  }
}

void Contacts::Add(const Vector& u, const std::vector<RigidPose>& poses, Assembly& out) const {
  auto assemble = [&](size_t begin, size_t end, Assembly& into) {
    Visit(begin, end, poses,
          [&into](const ContactTerm&, const RigidPose& a, const Vec3& ra, const RigidPose& b, const Vec3& rb,
                  double energy, const Vec3& g, const Mat3d& H, const Vec3&) {
            into.energy += energy;
            actors::AddPointPairTerm(into, a, ra, b, rb, g, H);
          });
  };
  // Fixed chunks of terms, each assembled on its own (in parallel on the scheduler installed on this
  // thread) and merged in chunk order: the same bits for any number of workers.
  constexpr size_t kChunk = kTermChunk;
  const size_t numChunks = (_terms.size() + kChunk - 1) / kChunk;
  if (numChunks <= 1) {
    assemble(0, _terms.size(), out);
    return;
  }
  // The parts keep their storage from one evaluation to the next.
  std::vector<Assembly>& parts = _parts;
  if (parts.size() < numChunks) parts.resize(numChunks);
  ParallelForN("contact assembly", int(numChunks), 1, [&](int c) {
    parts[size_t(c)].Reset(int(u.size()), out.Want(), true);
    assemble(size_t(c) * kChunk, std::min(_terms.size(), size_t(c + 1) * kChunk), parts[size_t(c)]);
  });
  for (size_t c = 0; c < numChunks; ++c) out.Merge(parts[c]);
}

void Contacts::AddPairForces(const std::vector<RigidPose>& poses, std::vector<solver::Vec3>& forces,
                             std::vector<solver::Vec3>& couples) const {
  for (size_t i = 0; i < _terms.size(); ++i) {
    const ContactTerm& term = _terms[i];
    if (poses[term.colliding].offset < 0 || poses[term.collider].offset < 0) continue;  // against a fixed body
    Visit(i, i + 1, poses,
          [&](const ContactTerm& t, const RigidPose&, const Vec3&, const RigidPose&, const Vec3&, double,
              const Vec3& g, const Mat3d&, const Vec3& shift) {
            forces[t.colliding] -= g;
            forces[t.collider] += g;
            couples[t.collider] += shift.cross(g);  // moves the reaction onto the sample
          });
  }
}

void Contacts::Report(const std::vector<RigidPose>& poses,
                      const std::function<void(const ContactTerm&, const Vec3&, double, const Vec3&, const Vec3&)>&
                          sink) const {
  // The forces are evaluated in parallel, the sink is called in term order.
  struct Acting {
    size_t term;
    Vec3 force;
    Gap gap;
  };
  const std::vector<Acting> acting =
      solver::GatherChunks<Acting>(_terms.size(), kTermChunk, [&](size_t begin, size_t end, std::vector<Acting>& out) {
        for (size_t i = begin; i < end; ++i) {
          Vec3 force = Vec3::Zero();
          bool acts = false;
          Visit(i, i + 1, poses,
                [&](const ContactTerm&, const RigidPose&, const Vec3&, const RigidPose&, const Vec3&, double,
                    const Vec3& g, const Mat3d&, const Vec3&) {
                  force -= g;
                  acts = true;
                });
          if (acts) out.push_back(Acting{i, force, Measure(_terms[i], poses)});
        }
      });
  for (const Acting& a : acting) {
    const ContactTerm& t = _terms[a.term];
    sink(t, poses[t.colliding].Point(t.r), a.gap.distance, a.gap.normal, a.force);
  }
}

double Contacts::MaxStepFraction(const std::vector<RigidPose>& from, const std::vector<RigidPose>& to) const {
  const double fraction = solver::MinOver(_terms.size(), kTermChunk, 1.0, [&](size_t i) {
    const ContactTerm& t = _terms[i];
    auto local = [&](const std::vector<RigidPose>& poses) {
      const RigidPose& a = poses[t.colliding];
      const RigidPose& b = poses[t.collider];
      return Vec3(b.R.transpose() * (a.Point(t.r) - b.x) + t.colliderCom);
    };
    const Vec3 y0 = local(from), y1 = local(to);
    const double length = (y1 - y0).norm();
    if (!(length > 0.0)) return 1.0;
    auto distance = [&](const Vec3& y) {
      Real3 gradient;
      return t.shape->SignedDistance(Real3{{y.x(), y.y(), y.z()}}, gradient) - t.radius;
    };
    const double slack = std::max(0.1 * t.smoothing, 1e-4);
    const double limit = std::min(distance(y0), t.threshold - 2.0 * t.smoothing) - slack;
    // Advances along the path by the clearance (never past the collider); stops at the whole move.
    double s = 0.0;
    for (int iteration = 0; iteration < 200 && s < 1.0; ++iteration) {
      const double clearance = distance(y0 + s * (y1 - y0)) - limit;
      if (!(clearance > 1e-9 * (1.0 + length))) break;  // reached the limit depth
      s += clearance / length;
    }
    return s;
  });
  return std::max(fraction, 0.0);
}

int Contacts::CountActive(const std::vector<RigidPose>& poses) const {
  const size_t numChunks = (_terms.size() + kTermChunk - 1) / kTermChunk;
  std::vector<int> counts(numChunks, 0);
  solver::ForChunks(_terms.size(), kTermChunk, [&](size_t begin, size_t end) {
    int count = 0;
    for (size_t i = begin; i < end; ++i) {
      const Gap gap = Measure(_terms[i], poses);
      if (gap.active && _terms[i].threshold - gap.distance > 0.0) ++count;
    }
    counts[begin / kTermChunk] = count;
  });
  int total = 0;
  for (int c : counts) total += c;
  return total;
}

}  // namespace kelvo::energies
