// Preconditioners of the iterative linear solvers: z = M^-1 r for an M that approximates A.
#pragma once

#include <memory>
#include <string>

#include "solver/linear/system.h"

namespace kelvo::solver::linear {

class Preconditioner {
 public:
  virtual ~Preconditioner() = default;

  // Builds M for A (structures that depend only on the pattern are kept while info.patternChanged is false).
  // False, with Message(), when M cannot be built for this matrix.
  virtual bool Compute(const SparseMatrix& A, const SystemInfo& info) = 0;
  // z = M^-1 r. par is the scheduler the solver lets the solve use (serial when it is not parallel).
  virtual void Apply(const Vector& r, Vector& z, const Parallel& par) const = 0;
  // z = M^-1 z over the n values at z, serially: by Apply through copies, unless the preconditioner solves in place
  // (IC0 and ILU0: their triangular solves start from a copy of r anyway).
  virtual void ApplyInPlace(double* z, int n) const;

  // Compute met a sign that A is not symmetric positive-definite (a non-positive pivot, a failed Cholesky step).
  bool NotSpd() const { return notSpd_; }
  const std::string& Message() const { return message_; }

 protected:
  bool Fail(std::string message) {
    message_ = std::move(message);
    return false;
  }
  bool notSpd_ = false;
  std::string message_;
};

std::unique_ptr<Preconditioner> MakePreconditioner(PreconditionerType type);

// The families, one file each.
std::unique_ptr<Preconditioner> MakeBlockDiagonalPreconditioner(PreconditionerType type);  // JACOBI, BLOCK_JACOBI, PER_ACTOR
std::unique_ptr<Preconditioner> MakeSsorPreconditioner(PreconditionerType type);  // SSOR, BLOCK_SSOR, COLORED_SSOR
std::unique_ptr<Preconditioner> MakeIncompletePreconditioner(PreconditionerType type);  // ILU0, IC0
std::unique_ptr<Preconditioner> MakeDirectPreconditioner(PreconditionerType type);  // LU, LDLT, SYM_INVERSE
std::unique_ptr<Preconditioner> MakeAmgPreconditioner();

}  // namespace kelvo::solver::linear
