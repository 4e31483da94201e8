/*
 * Measures what the drives act on (link points, rotation errors, transmission displacements, each
 * with an optional derivative by the DoFs) and saves and restores the drives' state as a flat list
 * of doubles. NumStateValues, AppendState and ApplyState share one layout: DoF flags, joint
 * forces, link position flags, link rotation flags, 3 + 9 values per link, then one value per
 * actuator. A change to one of them must be made in all three.
 */
#include "bodies/articulated/articulated_drives.h"

#include <algorithm>
#include <cmath>

namespace kelvo::physics {

namespace {

using bodies::LinkFrame;
using bodies::Mat3d;
using bodies::Vec3;

// Segments shorter than this have no direction: their length's derivative is taken as zero.
constexpr double kMinSegment = 1e-12;

// Writes exactly 0 or 1, the only flag values that ApplyState accepts.
template <typename T>
void AppendFlags(const std::vector<T>& flags, std::vector<double>& out) {
  for (T f : flags) out.push_back(f != 0 ? 1.0 : 0.0);
}

}  // namespace

Vec3 LinkPoint(const LinkFrame& f, const Vec3& local, const bodies::MatX& J, Eigen::MatrixXd* A) {
  const Vec3 p = f.p + f.R * local;
  // The top rows of J move the point f.com and the bottom rows turn the link, so a point off f.com
  // gains ω × (p - com), written here as -Skew(p - com) ω. J is not read when A is null.
  if (A != nullptr) *A = J.topRows<3>() - bodies::Skew(p - f.com) * J.bottomRows<3>();
  return p;
}

Vec3 LinkRotationError(const LinkFrame& f, const Mat3d& local, const Mat3d& target, const bodies::MatX& J,
                       Eigen::MatrixXd* A) {
  const Mat3d R = f.R * local;
  // The error is a rotation vector: a link turned 0.3 rad about z past an identity target gives
  // (0, 0, 0.3).
  const Vec3 e = bodies::LogRotation(target.transpose() * R);
  // R' = R exp(dθ) with dθ = Rᵀ ω moves e by Jr(e)⁻¹ dθ.
  if (A != nullptr) *A = bodies::RightJacobian(e).inverse() * R.transpose() * J.bottomRows<3>();
  return e;
}

double TransmissionDisplacement(const Transmission& t, const bodies::ArticulatedModel& model,
                                const std::vector<bodies::JointState>& states, const std::vector<LinkFrame>& frames,
                                const std::vector<bodies::MatX>* J, Eigen::RowVectorXd* A) {
  if (A != nullptr) A->setZero(model.NumDofs());
  double d = 0.0;
  for (const Transmission::JointTerm& term : t.joints) {
    d += term.coefficient * states[size_t(term.joint)].s;
    // Accumulates, so a joint named by several terms gets the sum of their coefficients.
    if (A != nullptr) (*A)[model.Joint(term.joint).offset] += term.coefficient;
  }
  // Stands in for J when no derivatives are wanted; LinkPoint leaves it unread because A is null
  // then.
  static const bodies::MatX kNone;
  for (const std::vector<Transmission::Waypoint>& line : t.polylines) {
    Vec3 a, b;
    Eigen::MatrixXd Ja, Jb;
    const bool derivatives = A != nullptr && J != nullptr;
    for (size_t i = 0; i < line.size(); ++i) {
      const Transmission::Waypoint& w = line[i];
      b = LinkPoint(frames[size_t(w.link)], w.local, derivatives ? (*J)[size_t(w.link)] : kNone,
                    derivatives ? &Jb : nullptr);
      // The first waypoint only sets the start of a segment: three points 3 and 4 apart add 7 to
      // d, and a line with a single point adds nothing.
      if (i > 0) {
        const Vec3 s = b - a;
        const double length = s.norm();
        d += length;
        if (derivatives && length > kMinSegment) *A += (s / length).transpose() * (Jb - Ja);
      }
      a = b;
      // Keeps this waypoint's Jacobian as the next segment's start without copying; the matrix
      // left in Jb is overwritten by the next LinkPoint.
      Ja.swap(Jb);
    }
  }
  return d;
}

double* ActuatorStateVariable(Transmission::Actuator& actuator) {
  return std::visit(
      [](auto& a) -> double* {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, experimental::DisplacementControlActuatorParams>) {
          return &a.targetDisplacement;
        } else if constexpr (std::is_same_v<A, experimental::ForceControlActuatorParams>) {
          return &a.force;
        } else if constexpr (std::is_same_v<A, experimental::McKibbenActuatorParams>) {
          return &a.pressure;
        } else {
          return nullptr;
        }
      },
      actuator);
}

size_t ArticulatedDrives::NumStateValues() const {
  // Per DoF a flag and a force; per link 2 flags, 3 position and 9 rotation values. For 3 DoFs, 2
  // links and one force actuator that is 6 + 28 + 1 = 35.
  size_t count = 2 * forceControlled.size() + 14 * hasLinkPosition.size();
  for (const Transmission& t : transmissions) count += ActuatorStateVariable(t.actuator) != nullptr ? 1 : 0;
  return count;
}

void ArticulatedDrives::AppendState(std::vector<double>& out) const {
  AppendFlags(forceControlled, out);
  out.insert(out.end(), jointForces.begin(), jointForces.end());
  AppendFlags(hasLinkPosition, out);
  AppendFlags(hasLinkRotation, out);
  for (size_t l = 0; l < hasLinkPosition.size(); ++l) {
    out.insert(out.end(), linkPositions[l].data(), linkPositions[l].data() + 3);
    out.insert(out.end(), linkRotations[l].data(), linkRotations[l].data() + 9);
  }
  for (const Transmission& t : transmissions) {
    if (const double* v = ActuatorStateVariable(t.actuator)) out.push_back(*v);
  }
}

// Checks the flags first and writes only if `apply` is set, so a call without it validates and
// skips past this block. On a bad flag neither the drives nor `values` change. The sizes and
// actuator types must match those at saving, since the list does not record them.
bool ArticulatedDrives::ApplyState(const double*& values, bool apply, Error& error) {
  const size_t n = forceControlled.size(), L = hasLinkPosition.size();
  const double* p = values;
  auto flagsValid = [&](size_t first, size_t count) {
    return std::all_of(p + first, p + first + count, [](double f) { return f == 0.0 || f == 1.0; });
  };
  // The joint forces occupy [n, 2n) between the two flag ranges and may hold other numbers than 0
  // and 1. A NaN flag fails both comparisons and is rejected.
  if (!flagsValid(0, n) || !flagsValid(2 * n, 2 * L)) {
    KELVO_SET_ERROR(error, "The state holds an invalid flag of the articulated drives.");
    return false;
  }
  values += NumStateValues();
  if (!apply) return true;
  for (size_t k = 0; k < n; ++k) forceControlled[k] = p[k] != 0.0 ? 1 : 0;
  std::copy(p + n, p + 2 * n, jointForces.begin());
  p += 2 * n;
  for (size_t l = 0; l < L; ++l) {
    hasLinkPosition[l] = p[l] != 0.0 ? 1 : 0;
    hasLinkRotation[l] = p[L + l] != 0.0 ? 1 : 0;
  }
  p += 2 * L;
  for (size_t l = 0; l < L; ++l) {
    std::copy(p, p + 3, linkPositions[l].data());
    std::copy(p + 3, p + 12, linkRotations[l].data());
    p += 12;
  }
  for (Transmission& t : transmissions) {
    if (double* v = ActuatorStateVariable(t.actuator)) *v = *p++;
  }
  return true;
}

}  // namespace kelvo::physics
