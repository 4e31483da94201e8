// Test systems for the linear solvers: a 3D vector Laplacian (elasticity-like 3x3 node blocks), a chain of
// rigid-body-like 6x6 blocks joined by springs, independent actors, and a shifted (indefinite) Laplacian.
#pragma once

#include <Eigen/SparseLU>
#include <random>
#include <functional>
#include <vector>

#include "kelvo_core/utils/task_scheduler.h"
#include "solver/linear_solver.h"

namespace kelvo::solver::testing {

struct TestSystem {
  SparseMatrix A;
  LinearSystemLayout layout;
  Vector b;
};

inline SparseMatrix FromTriplets(int n, const std::vector<Eigen::Triplet<double>>& t) {
  SparseMatrix A(n, n);
  A.setFromTriplets(t.begin(), t.end());
  A.makeCompressed();
  return A;
}

inline Vector RandomVector(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vector v(n);
  for (int i = 0; i < n; ++i) v[i] = u(rng);
  return v;
}

// 7-point Laplacian on an m^3 grid (Dirichlet boundary), each node coupling `dofs` components through
// C = I + 0.3 (ones - I) (positive definite), plus `shift` times the identity. `floating`: the boundary is free
// (each diagonal weight the node's number of neighbours), so without a shift the matrix is singular.
inline TestSystem BlockLaplacian(int m, int dofs, double shift = 0.0, bool floating = false) {
  const int nodes = m * m * m, n = nodes * dofs;
  Eigen::MatrixXd C = Eigen::MatrixXd::Constant(dofs, dofs, 0.3);
  C.diagonal().setOnes();
  std::vector<Eigen::Triplet<double>> t;
  auto id = [m](int x, int y, int z) { return (z * m + y) * m + x; };
  auto add = [&](int i, int j, double w) {
    for (int a = 0; a < dofs; ++a) {
      for (int c = 0; c < dofs; ++c) t.emplace_back(i * dofs + a, j * dofs + c, w * C(a, c));
    }
  };
  for (int z = 0; z < m; ++z) {
    for (int y = 0; y < m; ++y) {
      for (int x = 0; x < m; ++x) {
        const int i = id(x, y, z);
        const int inside = (x > 0) + (x + 1 < m) + (y > 0) + (y + 1 < m) + (z > 0) + (z + 1 < m);
        add(i, i, floating ? double(inside) : 6.0);
        const int nb[3][3] = {{x + 1, y, z}, {x, y + 1, z}, {x, y, z + 1}};
        for (const auto& q : nb) {
          if (q[0] < m && q[1] < m && q[2] < m) {
            add(i, id(q[0], q[1], q[2]), -1.0);
            add(id(q[0], q[1], q[2]), i, -1.0);
          }
        }
      }
    }
  }
  for (int i = 0; i < n; ++i) t.emplace_back(i, i, -shift);
  TestSystem s;
  s.A = FromTriplets(n, t);
  s.layout.blockSizes.assign(static_cast<size_t>(nodes), dofs);
  s.b = RandomVector(n, 7);
  return s;
}

// `bodies` rigid-body-like actors (a random SPD 6x6 mass block each). With `coupled`, springs join each body to the
// next and every fifth body to the one seven further on (a spring between i and j adds K to both diagonal blocks
// and -K to both off-diagonal ones).
inline TestSystem RigidChain(int bodies, bool coupled, unsigned seed = 3) {
  const int n = 6 * bodies;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto randomSpd = [&](double diag) {
    Eigen::MatrixXd R(6, 6);
    for (int i = 0; i < 36; ++i) R.data()[i] = u(rng);
    Eigen::MatrixXd S = R * R.transpose();
    S.diagonal().array() += diag;
    return S;
  };
  std::vector<Eigen::Triplet<double>> t;
  auto block = [&](int bi, int bj, const Eigen::MatrixXd& K, double sign) {
    for (int a = 0; a < 6; ++a) {
      for (int c = 0; c < 6; ++c) t.emplace_back(6 * bi + a, 6 * bj + c, sign * K(a, c));
    }
  };
  for (int i = 0; i < bodies; ++i) block(i, i, randomSpd(1.0), 1.0);
  if (coupled) {
    auto spring = [&](int i, int j) {
      const Eigen::MatrixXd K = randomSpd(0.5) * 20.0;
      block(i, i, K, 1.0);
      block(j, j, K, 1.0);
      block(i, j, K, -1.0);
      block(j, i, K, -1.0);
    };
    for (int i = 0; i + 1 < bodies; ++i) spring(i, i + 1);
    for (int i = 0; i + 7 < bodies; i += 5) spring(i, i + 7);
  }
  TestSystem s;
  s.A = FromTriplets(n, t);
  s.layout.blockSizes.assign(static_cast<size_t>(bodies), 6);
  for (int i = 0; i <= bodies; ++i) s.layout.actorOffsets.push_back(6 * i);
  s.b = RandomVector(n, seed + 1);
  return s;
}

inline Vector DirectSolution(const SparseMatrix& A, const Vector& b) {
  Eigen::SparseMatrix<double> columns = A;
  Eigen::SparseLU<Eigen::SparseMatrix<double>> lu(columns);
  return lu.solve(b);
}

inline double TrueResidual(const SparseMatrix& A, const Vector& b, const Vector& x) { return (b - A * x).norm(); }

}  // namespace kelvo::solver::testing
