// Exact factorisations: small dense blocks, and whole systems (dense or sparse by size and density), used by the
// direct solvers and by the preconditioners that solve exactly.
#pragma once

#include <Eigen/Dense>
#include <climits>
#include <memory>
#include <vector>
#include <string>

#include "solver/linear/system.h"

namespace kelvo::solver::linear {

// Dense copy of the diagonal block [begin, begin + size) of A.
Eigen::MatrixXd DiagonalBlock(const SparseMatrix& A, int begin, int size);

// Inverse of a dense symmetric block: Cholesky when it is positive definite, otherwise a pivoted LDLT (notSpd is
// then set). False when the block is singular or not finite.
bool InvertSymmetricBlock(const Eigen::MatrixXd& block, Eigen::MatrixXd& inverse, bool& notSpd);

// Sparse factorisation of a symmetric matrix through CHOLMOD, without pivoting (a fill-reducing ordering only). The
// symbolic analysis (ordering, elimination tree, column counts) is kept while the pattern is unchanged. CHOLMOD
// picks the kind from the analysis: a supernodal LLT (dense updates on the BLAS) where the factor has enough fill
// to gain from it, as for large 3D meshes, else a simplicial LDLT. A matrix on which the LLT fails (not positive
// definite) is factorised by a simplicial LDLT instead, which also handles symmetric indefinite matrices whose
// pivots are not zero; the next few factorisations of that pattern then go straight to it.
class CholmodLdlt {
 public:
  CholmodLdlt();
  ~CholmodLdlt();
  CholmodLdlt(const CholmodLdlt&) = delete;
  CholmodLdlt& operator=(const CholmodLdlt&) = delete;

  // Uses one triangle of A (the one on and above the diagonal).
  bool Factorize(const SparseMatrix& A, bool patternChanged, std::string& error);
  // The symbolic analysis of A's pattern alone (kept for the factorisations that follow): the floating-point
  // operations its factorisation takes, or a negative value when it cannot be analysed.
  double Analyze(const SparseMatrix& A);
  // Whether the last successful factorisation was the supernodal LLT.
  bool Supernodal() const;
  void Solve(const Vector& b, Vector& x) const;
  bool NotSpd() const { return notSpd_; }
  int Analyses() const { return analyses_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool notSpd_ = false;
  int analyses_ = 0;
};

// The diagonal block [begin, begin + size) of A as a matrix of its own. Its pattern, and where each entry comes
// from, are kept while A's pattern stays, so that a later call only copies values.
class DiagonalBlockCopy {
 public:
  // A itself when the block is the whole matrix.
  const SparseMatrix& From(const SparseMatrix& A, int begin, int size, bool samePattern);

 private:
  SparseMatrix matrix_;
  std::vector<int> source_;  // index in A's values of each entry of matrix_
  bool built_ = false;
};

class Preconditioner;

// Inverses of the diagonal blocks of A for a partition: blocks of at most denseLimit rows as dense inverses, larger
// ones up to exactLimit rows as sparse CHOLMOD factorisations, and blocks beyond exactLimit approximately, by an
// incomplete Cholesky factorisation (IC0). Structures are kept while the partition and the pattern stay.
class BlockInverses {
 public:
  BlockInverses();
  ~BlockInverses();
  BlockInverses(const BlockInverses&) = delete;
  BlockInverses& operator=(const BlockInverses&) = delete;

  // False with a message naming the first block that cannot be inverted. notSpd tells whether a block is not
  // positive definite.
  bool Compute(const SparseMatrix& A, const Partition& part, int denseLimit, const SystemInfo& info,
               const char* what, std::string& error, bool& notSpd, int exactLimit = INT_MAX);
  const Partition& Blocks() const { return part_; }
  // Whether every block is inverted exactly (no block is above exactLimit).
  bool Exact() const { return exact_; }
  // out = inverse of block b (or its approximation) times in (both of the block's size).
  void Apply(int b, const double* in, double* out) const;

 private:
  Partition part_;
  int exactLimit_ = INT_MAX;
  bool exact_ = true;
  bool factored_ = false;  // whether a block is factorised or approximated (not inverted densely)
  std::vector<int> dataOffset_;
  std::vector<double> data_;  // dense inverses, one after the other
  std::vector<std::unique_ptr<CholmodLdlt>> sparse_;
  std::vector<std::unique_ptr<Preconditioner>> approximate_;
  std::vector<DiagonalBlockCopy> copies_;  // of the sparse and approximate blocks
};

enum class DirectKind { LDLT, LU };

// A whole-system factorisation. Small or dense systems (at most 64 rows, or a quarter of the entries filled with
// at most 500 rows) use a dense factorisation without pivoting (LDLT, or Doolittle LU); the rest use CHOLMOD
// (LDLT) or Eigen's SparseLU (LU, with its threshold pivoting, which a sparse LU cannot do without).
class DirectFactor {
 public:
  DirectFactor();
  ~DirectFactor();
  DirectFactor(const DirectFactor&) = delete;
  DirectFactor& operator=(const DirectFactor&) = delete;

  // `dense`, when given, holds A's values as dense columns (the dense LDLT copies them from there).
  bool Factorize(const SparseMatrix& A, DirectKind kind, bool patternChanged, std::string& error,
                 const DenseMatrixView* dense = nullptr);
  // Whether a matrix of n rows and `entries` stored entries is factorised dense.
  static bool TakesDense(int n, double entries) {
    return n <= 64 || (n <= 500 && entries >= 0.25 * double(n) * double(n));
  }
  // The dense LDLT of the matrix `dense` holds whole (as Factorize of its compressed rows with `dense` when
  // TakesDense; the caller checks that).
  bool FactorizeDenseLdlt(const DenseMatrixView& dense, std::string& error);
  // The floating-point operations a sparse LDLT factorisation of A takes (its symbolic analysis, kept for the
  // next Factorize of the same pattern), or a negative value when it cannot be analysed.
  double AnalyzeLdlt(const SparseMatrix& A);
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
  // Dense LDLT: D on the diagonal and Lᵀ (unit) above it, column i from row envelope_[i] on (nothing outside the
  // envelopes is read),
  // of the matrix with its rows and columns in reverse order when `reversed_`;
  // dense LU: L (unit) below the diagonal, U on and above it.
  Eigen::MatrixXd factor_;
  std::vector<Eigen::Index> envelope_;
  std::vector<double> pivots_;  // (dense LDLT) D again, contiguous: the factorisation divides by a run of them
  bool reversed_ = false;
  std::unique_ptr<Sparse> sparse_;

  // The dense LDLT of A (its compressed rows, or `dense` when given: A is then not read).
  bool DenseLdltOf(const SparseMatrix* A, const DenseMatrixView* dense, std::string& error);
};

}  // namespace kelvo::solver::linear
