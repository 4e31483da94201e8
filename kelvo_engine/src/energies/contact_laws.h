// The law of one contact, whatever the collider: the PolyReLU penalty of a penetration, the
// regularised Coulomb potential of a slip, viscous friction and normal viscous damping, the cut-off
// and fade by the alignment of the colliding and collider normals, and the choice of the friction
// plane. The contact energies against rigid colliders (contact.h) and against soft surfaces
// (soft_contact.h) and the exact derivatives call these; they differ only in how they find the
// point, the normal and the relative displacement, and in how they carry the results to the poses.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/records/core_enums.h"
#include "solver/assembly.h"

namespace kelvo::energies {

struct PenaltyValue {
  double energy = 0.0, force = 0.0, stiffness = 0.0;
};

// PolyReLU of the penetration x past the threshold, per unit stiffness.
inline PenaltyValue PolyReLU(double x, double s) {
  PenaltyValue v;
  if (!(x > 0.0)) return v;
  if (s <= 0.0) {
    v.energy = 0.5 * x * x;
    v.force = x;
    v.stiffness = 1.0;
  } else if (x < 2.0 * s) {
    v.energy = x * x * x / (12.0 * s);
    v.force = x * x / (4.0 * s);
    v.stiffness = x / (2.0 * s);
  } else {
    v.energy = 2.0 * s * s / 3.0 + 0.5 * (x - s) * (x - s) - 0.5 * s * s;
    v.force = x - s;
    v.stiffness = 1.0;
  }
  return v;
}

struct FrictionValue {
  double energy = 0.0;
  double forceOverSlip = 0.0;  // f1(y) / y
  double slope = 0.0;          // f1'(y)
};

// The regularisation width ε of the Coulomb potential with what its C1 law divides by (1/ε and ε/3),
// formed once where ε is fixed (the same values as formed at every call).
struct FrictionWidth {
  double eps = 0.0, inverse = 0.0, third = 0.0;
  double falloff = 0.0;  // the falloff velocity it was formed for (Of(c, h)), NaN for a bare ε
  static FrictionWidth Of(double eps) {
    return FrictionWidth{eps, 1.0 / eps, eps / 3.0, std::numeric_limits<double>::quiet_NaN()};
  }
};

// Regularised Coulomb potential f0 of the slip y with regularisation width w.eps; the slope f1' only
// with `slope` (a Hessian's).
inline FrictionValue Coulomb(double y, const FrictionWidth& w, CoulombFrictionModel model, bool slope = true) {
  FrictionValue v;
  const double eps = w.eps;
  if (model == CoulombFrictionModel::CINF_REGULARIZED) {
    const double root = std::sqrt(y * y + eps * eps);
    v.energy = root - eps;
    v.forceOverSlip = 1.0 / root;
    if (slope) v.slope = eps * eps / (root * root * root);
  } else if (y < eps) {
    const double inverse = w.inverse, inverse2 = inverse * inverse, y2 = y * y;
    v.energy = y2 * inverse - y2 * y * inverse2 / 3.0 + w.third;
    v.forceOverSlip = 2.0 * inverse - y * inverse2;
    if (slope) v.slope = 2.0 * inverse - 2.0 * y * inverse2;
  } else {
    v.energy = y;
    v.forceOverSlip = 1.0 / y;
  }
  return v;
}
inline FrictionValue Coulomb(double y, double eps, CoulombFrictionModel model, bool slope = true) {
  return Coulomb(y, FrictionWidth::Of(eps), model, slope);
}

// The coefficients of a contact's law, from the two sides' ContactParams (SetPairCoefficients).
struct ContactCoefficients {
  double stiffness = 0.0;  // penalty coefficient times the sample's area [N/m]
  double threshold = 0.0;
  double smoothing = 0.0;
  double maxAlignment = 0.0;
  double friction = 0.0;
  double falloff = 0.0;  // [m/s]
  double viscousFriction = 0.0;
  double normalDamping = 0.0;
  bool fadeFriction = true;
  bool colliderNormalForFriction = true;
  // The fitted friction Hessian takes the force's own slope along the slip well within sticking (Dissipation):
  // the contacts of soft bodies, whose many resting samples would otherwise hold every step's Newton iterations
  // to a linear rate. (Rigid and articulated bodies keep the secant, whose extra stiffness along the slip steadies
  // the way out of deep overlaps.)
  bool slopeWithinSticking = false;
};

// Sets the coefficients of a sample standing for `area` of the colliding surface: the collider's
// threshold, smoothing and normal options; geometric means of the friction and damping
// coefficients; the colliding side's penalty and falloff velocity against a static collider, else
// geometric means. (contact.cpp)
void SetPairCoefficients(const ContactParams& colliding, const ContactParams& collider, bool colliderStatic,
                         double area, ContactCoefficients& t);

// Whether the alignment (cosine) of the colliding and collider normals lets the sample touch: a
// sample without a normal (a node, a sphere's centre) always may.
inline bool AlignmentAllows(const ContactCoefficients& c, bool hasAlignment, double alignment) {
  return !hasAlignment || alignment <= c.maxAlignment;
}

// The factor of the Coulomb coefficient at that alignment: (max - alignment) / (max + 1), clamped to
// [0, 1], when the friction fades; 1 without an alignment.
inline double FrictionFade(const ContactCoefficients& c, bool hasAlignment, double alignment) {
  if (c.fadeFriction && hasAlignment && c.maxAlignment + 1.0 > 0.0) {
    const double above = c.maxAlignment - alignment, range = c.maxAlignment + 1.0;
    // (a quotient past either end is clamped without being formed: x / y >= 1 for x >= y > 0)
    if (above >= range) return 1.0;
    if (above < 0.0) return 0.0;
    return std::clamp(above / range, 0.0, 1.0);
  }
  return 1.0;
}

// The normal of the friction plane: the collider's outward normal, or, without
// `colliderNormalForFriction`, the opposite of the colliding surface's normal when it has one.
inline solver::Vec3 FrictionPlaneNormal(const ContactCoefficients& c, bool hasFace, const solver::Vec3& face,
                                        const solver::Vec3& colliderNormal) {
  if (!c.colliderNormalForFriction && hasFace) return -face;
  return colliderNormal;
}

// The penalty at a distance to the collider along its outward normal, as an energy of the relative
// point (sample less collider point): its gradient g = -k f n and Hessian k f' n nᵀ (when asked).
struct NormalPart {
  bool acts = false;
  double energy = 0.0, force = 0.0;  // force: the normal force [N]
  solver::Vec3 g = solver::Vec3::Zero();
  // (set by NormalPenalty where the Hessian is asked, zero where the part does not act; left unset otherwise: the
  // passes without a Hessian, most of them, would clear its 9 entries for nothing)
  solver::Mat3d H;
};
// The zero 3x3 matrix and the outer product s a aᵀ, entry by entry: (s a_i) a_j, as Eigen's product forms it. (setZero
// and the product loop over the entries and the columns at run time, with their index arithmetic, in the visits
// the law is inline in.)
inline void SetZero3(solver::Mat3d& m) {
  m.col(0) = solver::Vec3::Zero();
  m.col(1) = solver::Vec3::Zero();
  m.col(2) = solver::Vec3::Zero();
}
inline void SetScaledOuter(solver::Mat3d& m, double s, const solver::Vec3& a) {
  const solver::Vec3 sa = s * a;
  m.col(0) = a.x() * sa;
  m.col(1) = a.y() * sa;
  m.col(2) = a.z() * sa;
}
// m = a + b (with `subtract`, a - b), column by column, as SetScaledOuter writes its columns. (Eigen's sum reads a 3x3
// as a run of nine entries, in pairs across the columns' ends: reads that overlap the columns' stores in part, which
// keep the part that holds it out of GCC's scalar replacement.)
inline void SetColumnSum(solver::Mat3d& m, const solver::Mat3d& a, const solver::Mat3d& b, bool subtract = false) {
  if (subtract) {
    m.col(0) = a.col(0) - b.col(0);
    m.col(1) = a.col(1) - b.col(1);
    m.col(2) = a.col(2) - b.col(2);
  } else {
    m.col(0) = a.col(0) + b.col(0);
    m.col(1) = a.col(1) + b.col(1);
    m.col(2) = a.col(2) + b.col(2);
  }
}

inline NormalPart NormalPenalty(const ContactCoefficients& c, double distance, const solver::Vec3& normal,
                                bool hessian) {
  NormalPart part;
  const PenaltyValue v = PolyReLU(c.threshold - distance, c.smoothing);
  if (!(v.force > 0.0 || v.energy > 0.0)) {
    if (hessian) SetZero3(part.H);
    return part;
  }
  part.acts = true;
  part.energy = c.stiffness * v.energy;
  part.force = c.stiffness * v.force;
  part.g = -part.force * normal;
  if (hessian) SetScaledOuter(part.H, c.stiffness * v.stiffness, normal);
  return part;
}

// The elastic normal force [N] the dissipation is scaled by: the penalty's, where the sample touches.
inline double NormalForce(const ContactCoefficients& c, bool active, double distance) {
  return active ? c.stiffness * PolyReLU(c.threshold - distance, c.smoothing).force : 0.0;
}

// The dissipation potential of a contact over a step of length h, as an energy of the relative
// displacement `moved` of the two points that met at the stage start, with the friction plane's
// normal n, the normal force λ and the fade φ of the Coulomb coefficient μ:
//   E = φ μ λ f0(|s|) + ½ (c_v λ / h) |s|² + ½ (c_n λ / h) (n·moved)²,   s = (I - n nᵀ) moved,
// f0 the regularised Coulomb potential of width ε = v_falloff h.
struct DissipationPart {
  // (the fields that start at zero, those the law adds to, first; the others have no default: Dissipation sets each
  // of them for a part that acts, and SetNone() all of them for one that does not: a visit with friction cleared
  // 17 fields to write 11 of them again. A part made otherwise, as a member, is read only where it acts.)
  bool acts = false;
  double energy = 0.0;
  double isotropic = 0.0, alongSlip = 0.0;  // (see H below)
  solver::Vec3 gs = solver::Vec3::Zero();  // dE/ds
  double friction;          // μ λ f0(|s|): dE/dφ
  double frictionOverSlip;  // μ λ f1(|s|)/|s|: d²E/dφ ds = frictionOverSlip s
  double vn;                // n·moved
  double damping;           // c_n λ / h
  double slipNorm;          // |s|
  solver::Vec3 slip;
  solver::Vec3 g;  // dE/dmoved = gs + damping vn n
  // Hs = isotropic I + alongSlip ŝŝᵀ, the Hessian by s (the exact one with f1' along the slip; the fitted one
  // isotropic in the plane, the secant f1/|s|; with c.slopeWithinSticking, the fitted one is the secant only
  // where the force grows along the slip at less than half the secant's rate (towards and past saturation)
  // and exact elsewhere (a contact well within sticking, where Newton's iterations then converge
  // quadratically rather than at the ratio of the two), unless `secant` (the retry of an iteration that
  // failed with the exact one); all positive semi-definite); H = T Hs T + damping n nᵀ by `moved`.
  // (isotropic, alongSlip and H: with `hessian` only; H, as NormalPart's, is left unset without it)
  solver::Mat3d H;
  // The part of a contact that does not act: every field zero but H (unset).
  static DissipationPart None() {
    DissipationPart d;
    d.SetNone();
    return d;
  }
  void SetNone() {
    friction = frictionOverSlip = vn = damping = slipNorm = 0.0;
    slip.setZero();
    g.setZero();
  }
  // Hs, formed where it is asked for (a turning friction normal's terms, the exact derivatives).
  solver::Mat3d SlipHessian() const {
    solver::Mat3d Hs = isotropic * solver::Mat3d::Identity();
    if (alongSlip != 0.0) {
      const solver::Vec3 unit = slip / slipNorm;
      Hs += alongSlip * unit * unit.transpose();
    }
    return Hs;
  }
};
// The width of a contact's Coulomb potential over a step of length h: ε = v_falloff h (at least 1e-12 h).
inline FrictionWidth FrictionWidthOf(const ContactCoefficients& c, double h) {
  FrictionWidth w = FrictionWidth::Of(std::max(c.falloff * h, 1e-12 * h));
  w.falloff = c.falloff;
  return w;
}
// (`width`: FrictionWidthOf(c, h))
inline DissipationPart Dissipation(const ContactCoefficients& c, const FrictionWidth& width, double lambda,
                                   double fade, const solver::Vec3& n, const solver::Vec3& moved, double h,
                                   CoulombFrictionModel model, bool fitted, bool hessian, bool secant = false) {
  using solver::Mat3d;
  using solver::Vec3;
  DissipationPart d;
  const double mu = c.friction * fade;
  if (!(lambda > 0.0) || (!(mu > 0.0) && !(c.viscousFriction > 0.0) && !(c.normalDamping > 0.0))) {
    d.SetNone();
    if (hessian) SetZero3(d.H);
    return d;
  }
  d.acts = true;
  d.vn = n.dot(moved);
  d.slip = moved - d.vn * n;  // (I - n nᵀ) moved
  // (the square root of the squared norm, as norm() takes it, in one instruction: norm()'s sets the value in a vector
  // with a zero beside it first, a register move that valgrind 3.19 does not decode in one of its encodings)
  const double y = std::sqrt(d.slip.squaredNorm());
  d.slipNorm = y;
  if (mu > 0.0) {
    const FrictionValue f = Coulomb(y, width, model, hessian && y > 0.0);
    const bool along =
        hessian && y > 0.0 && (!fitted || (c.slopeWithinSticking && !secant && f.slope >= 0.5 * f.forceOverSlip));
    const double scale = mu * lambda;
    d.friction = c.friction * lambda * f.energy;
    d.frictionOverSlip = c.friction * lambda * f.forceOverSlip;
    d.energy += scale * f.energy;
    d.gs += scale * f.forceOverSlip * d.slip;
    if (hessian) d.isotropic += scale * f.forceOverSlip;
    if (along) d.alongSlip += scale * (f.slope - f.forceOverSlip);
  } else {
    d.friction = d.frictionOverSlip = 0.0;
  }
  if (c.viscousFriction > 0.0) {
    const double cv = c.viscousFriction * lambda / h;
    d.energy += 0.5 * cv * d.slip.squaredNorm();
    d.gs += cv * d.slip;
    if (hessian) d.isotropic += cv;
  }
  d.damping = 0.0;
  if (c.normalDamping > 0.0) {
    d.damping = c.normalDamping * lambda / h;
    d.energy += 0.5 * d.damping * d.vn * d.vn;
  }
  d.g = d.gs + d.damping * d.vn * n;
  if (hessian) {
    Vec3 unit = Vec3::Zero();
    if (d.alongSlip != 0.0) unit = d.slip / y;
    // T Hs T + damping n nᵀ = isotropic T + alongSlip ŝŝᵀ + damping n nᵀ (the slip lies in the plane).
    Mat3d along, normal;
    SetScaledOuter(along, d.alongSlip, unit);
    SetScaledOuter(normal, d.isotropic - d.damping, n);
    SetColumnSum(d.H, along, normal, true);
    d.H(0, 0) += d.isotropic;
    d.H(1, 1) += d.isotropic;
    d.H(2, 2) += d.isotropic;
  }
  return d;
}
inline DissipationPart Dissipation(const ContactCoefficients& c, double lambda, double fade, const solver::Vec3& n,
                                   const solver::Vec3& moved, double h, CoulombFrictionModel model, bool fitted,
                                   bool hessian, bool secant = false) {
  return Dissipation(c, FrictionWidthOf(c, h), lambda, fade, n, moved, h, model, fitted, hessian, secant);
}

}  // namespace kelvo::energies
