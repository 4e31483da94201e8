// Rotation gradients: the local (Lie), rotation-vector and quaternion forms map into each other
// and agree with central finite differences, near the identity and near a half turn included.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "kelvo_core/math/rotation_gradients.h"

namespace test_rotation_gradients {

namespace {

using kelvo::Quaternion;
using kelvo::Real3;
namespace rg = kelvo::rotation_gradients;

constexpr double kPi = std::numbers::pi;

// A smooth, non-linear loss of a rotation.
double Loss(const Quaternion& q) {
  const Real3 a = kelvo::Rotate(q, Real3{{0.3, -1.2, 0.8}});
  const Real3 b = kelvo::Rotate(q, Real3{{1.0, 0.5, -0.25}});
  return kelvo::Dot(a, Real3{{0.7, 0.1, -0.4}}) + 0.5 * b[0] * b[1] + 0.25 * a[2] * a[2];
}

// Rotation vectors of the table: the identity, tiny and small angles on both sides of the series
// threshold, general ones, and angles just below and at a half turn.
std::vector<Real3> RotationVectors() {
  const Real3 axis = kelvo::Normalize(Real3{{0.36, -0.48, 0.8}});
  std::vector<Real3> out;
  for (double angle : {0.0, 1e-9, 1e-4, 0.0499, 0.0501, 0.6, 2.0, kPi - 1e-3, kPi - 1e-7, kPi}) {
    out.push_back(angle * axis);
  }
  out.push_back(Real3{{kPi, 0.0, 0.0}});
  return out;
}

// d f(x + h e_i) / dh for i = 0..n-1 by central differences.
std::vector<double> CentralDifferences(int n, const std::function<double(int, double)>& f) {
  const double h = 1e-5;
  std::vector<double> g(n);
  for (int i = 0; i < n; ++i) g[i] = (f(i, h) - f(i, -h)) / (2 * h);
  return g;
}

Real3 Unit(int i, double h) {
  Real3 e{{0.0, 0.0, 0.0}};
  e[i] = h;
  return e;
}

Real3 LieGradient(const Quaternion& q) {
  const auto g = CentralDifferences(3, [&](int i, double h) { return Loss(q * kelvo::FromRotationVector(Unit(i, h))); });
  return Real3{{g[0], g[1], g[2]}};
}

TEST(RotationGradients, LieAndRotationVectorMatchFiniteDifferencesAndInvert) {
  for (const Real3& r : RotationVectors()) {
    const Quaternion q = kelvo::FromRotationVector(r);
    const Real3 gLie = LieGradient(q);
    const auto gRot = CentralDifferences(3, [&](int i, double h) { return Loss(kelvo::FromRotationVector(r + Unit(i, h))); });
    const Real3 converted = rg::LieToRotationVector(r, gLie);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(converted[i], gRot[i], 1e-8) << "angle " << kelvo::Length(r);
    const Real3 back = rg::RotationVectorToLie(r, converted);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], gLie[i], 1e-12 * (1 + std::fabs(gLie[i])));
    // Both ways round on an arbitrary vector.
    const Real3 g{{0.9, -2.0, 0.3}};
    const Real3 round = rg::LieToRotationVector(r, rg::RotationVectorToLie(r, g));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(round[i], g[i], 1e-12);
  }
}

// The closed forms and their series agree where they meet, and the Jacobian is its inverse's
// inverse over the whole range up to a half turn.
TEST(RotationGradients, JacobianSeriesAndClosedFormsAgree) {
  const Real3 axis = kelvo::Normalize(Real3{{1.0, 2.0, -2.0}});
  for (double angle : {0.04999999, 0.05, 0.05000001, 0.3, 1.7, kPi}) {
    const rg::Mat3 j = rg::RightJacobian(angle * axis);
    const rg::Mat3 inv = rg::InverseRightJacobian(angle * axis);
    for (int i = 0; i < 3; ++i) {
      for (int k = 0; k < 3; ++k) {
        double sum = 0.0;
        for (int m = 0; m < 3; ++m) sum += j.m[i][m] * inv.m[m][k];
        EXPECT_NEAR(sum, i == k ? 1.0 : 0.0, 1e-13) << angle;
      }
    }
  }
}

TEST(RotationGradients, QuaternionMatchesFiniteDifferencesAndInverts) {
  for (const Real3& r : RotationVectors()) {
    for (double sign : {1.0, -1.0}) {  // both quaternions of each rotation
      const Quaternion u = kelvo::FromRotationVector(r);
      const Quaternion q{sign * u.x, sign * u.y, sign * u.z, sign * u.w};
      const Real3 gLie = LieGradient(q);
      // Lie -> quaternion: the gradient of the loss of the normalized quaternion.
      const auto gQuat = CentralDifferences(4, [&](int i, double h) {
        double p[4] = {q.x, q.y, q.z, q.w};
        p[i] += h;
        return Loss(kelvo::Normalize(Quaternion{p[0], p[1], p[2], p[3]}));
      });
      const Quaternion converted = rg::LieToQuaternion(q, gLie);
      const double c[4] = {converted.x, converted.y, converted.z, converted.w};
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(c[i], gQuat[i], 1e-8) << "angle " << kelvo::Length(r);
      const Real3 back = rg::QuaternionToLie(q, converted);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], gLie[i], 1e-12 * (1 + std::fabs(gLie[i])));

      // Quaternion -> Lie for a function of the raw components (not a function of the rotation).
      auto raw = [](const Quaternion& p) { return 0.3 * p.x - 1.1 * p.y + 0.2 * p.z * p.w + 0.7 * p.w * p.w; };
      const Quaternion grad{0.3, -1.1, 0.2 * q.w, 0.2 * q.z + 1.4 * q.w};
      const auto expected =
          CentralDifferences(3, [&](int i, double h) { return raw(q * kelvo::FromRotationVector(Unit(i, h))); });
      const Real3 lie = rg::QuaternionToLie(q, grad);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(lie[i], expected[i], 1e-8);
    }
  }
}

}  // namespace

}  // namespace test_rotation_gradients
