// Exact factorisations: small dense blocks, and whole systems (dense or sparse by size and density), used by the
// direct solvers and by the preconditioners that solve exactly.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <string>

#include "solver/linear/system.h"

namespace kelvo::solver::linear {

// Dense copy of the diagonal block [begin, begin + size) of A.
Eigen::MatrixXd DiagonalBlock(const SparseMatrix& A, int begin, int size);

// Inverse of a dense symmetric block: Cholesky when it is positive definite, otherwise a pivoted LDLT (notSpd is
// then set). False when the block is singular or not finite.
bool InvertSymmetricBlock(const Eigen::MatrixXd& block, Eigen::MatrixXd& inverse, bool& notSpd);

// Sparse LDLT of a symmetric matrix through CHOLMOD, without pivoting (a fill-reducing ordering only), so it also
// factorises symmetric indefinite matrices whose pivots are not zero. The symbolic analysis (ordering, elimination
// tree, column counts) is kept while the pattern is unchanged. Always the simplicial factorisation: CHOLMOD's
// supernodal one runs on the BLAS, and with Debian's reference BLAS it was about 40 times slower on a 3000-DoF 3D
// system (3.4 s against 0.09 s).
class CholmodLdlt {
 public:
  CholmodLdlt();
  ~CholmodLdlt();
  CholmodLdlt(const CholmodLdlt&) = delete;
  CholmodLdlt& operator=(const CholmodLdlt&) = delete;

  // Uses one triangle of A (the one on and above the diagonal).
  bool Factorize(const SparseMatrix& A, bool patternChanged, std::string& error);
  void Solve(const Vector& b, Vector& x) const;
  bool NotSpd() const { return notSpd_; }
  int Analyses() const { return analyses_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool notSpd_ = false;
  int analyses_ = 0;
};

// Exact inverses of the diagonal blocks of A for a partition: blocks of at most denseLimit rows as dense inverses,
// larger ones as sparse CHOLMOD factorisations. Structures are kept while the partition and the pattern stay.
class BlockInverses {
 public:
  BlockInverses();
  ~BlockInverses();
  BlockInverses(const BlockInverses&) = delete;
  BlockInverses& operator=(const BlockInverses&) = delete;

  // False with a message naming the first singular block. notSpd tells whether a block is not positive definite.
  bool Compute(const SparseMatrix& A, const Partition& part, int denseLimit, const SystemInfo& info,
               const char* what, std::string& error, bool& notSpd);
  const Partition& Blocks() const { return part_; }
  // out = inverse of block b times in (both of the block's size).
  void Apply(int b, const double* in, double* out) const;

 private:
  Partition part_;
  std::vector<int> dataOffset_;
  std::vector<double> data_;  // dense inverses, one after the other
  std::vector<std::unique_ptr<CholmodLdlt>> sparse_;
};

enum class DirectKind { LDLT, LU };

// A whole-system factorisation. Small or dense systems (at most 64 rows, or a quarter of the entries filled with
// at most 2000 rows) use a dense factorisation without pivoting (LDLT, or Doolittle LU); the rest use CHOLMOD
// (LDLT) or Eigen's SparseLU (LU, with its threshold pivoting, which a sparse LU cannot do without).
class DirectFactor {
 public:
  DirectFactor();
  ~DirectFactor();
  DirectFactor(const DirectFactor&) = delete;
  DirectFactor& operator=(const DirectFactor&) = delete;

  bool Factorize(const SparseMatrix& A, DirectKind kind, bool patternChanged, std::string& error);
  void Solve(const Vector& b, Vector& x) const;
  bool NotSpd() const;
  bool IsDense() const { return dense_; }
  // Symbolic analyses run so far (sparse paths only).
  int Analyses() const;

 private:
  struct Sparse;
  DirectKind kind_ = DirectKind::LDLT;
  bool dense_ = false;
  bool notSpd_ = false;
  Eigen::MatrixXd factor_;  // dense: L (unit, below the diagonal) with D or U on and above it
  std::unique_ptr<Sparse> sparse_;
};

}  // namespace kelvo::solver::linear
