#include "solver/linear_solver.h"

#include <Eigen/SparseCholesky>

namespace kelvo::solver {

// Direct factorisation for every kind until the iterative solvers and preconditioners land.
struct LinearSolver::Impl {
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt;
  Eigen::SparseMatrix<double> A;
  LinearSolverParams params;
};

LinearSolver::LinearSolver() : impl_(std::make_unique<Impl>()) {}
LinearSolver::~LinearSolver() = default;

void LinearSolver::Setup(const SparseMatrix& A, const LinearSystemLayout&, const LinearSolverParams& params) {
  impl_->A = A;
  impl_->params = params;
  impl_->ldlt.compute(impl_->A);
}

LinearSolveResult LinearSolver::Solve(const Vector& b, Vector& x, double) {
  LinearSolveResult r;
  r.initialResidualNorm = (b - impl_->A * x).norm();
  if (impl_->ldlt.info() != Eigen::Success) {
    r.notSpd = true;
    r.message = "factorisation failed";
    return r;
  }
  x = impl_->ldlt.solve(b);
  r.iterations = 1;
  r.residualNorm = (b - impl_->A * x).norm();
  r.converged = true;
  return r;
}

}  // namespace kelvo::solver
