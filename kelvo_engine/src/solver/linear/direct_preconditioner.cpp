// Preconditioners that solve exactly, so that the iterative solver converges in one iteration: LU, LDLT, and
// SYM_INVERSE, the symmetric explicit inverse from the LDLT factors (for systems of at most kExplicitInverseLimit
// rows; applying it is a dense product that runs in parallel; larger systems apply the factors instead).
#include "solver/linear/direct.h"
#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

namespace {

constexpr int kExplicitInverseLimit = 500;

class DirectPreconditioner final : public Preconditioner {
 public:
  explicit DirectPreconditioner(PreconditionerType type) : type_(type) {}

  bool Compute(const SparseMatrix& A, const SystemInfo& info) override {
    std::string error;
    const DirectKind kind = type_ == PreconditionerType::LU ? DirectKind::LU : DirectKind::LDLT;
    const bool ok = factor_.Factorize(A, kind, info.patternChanged, error);
    notSpd_ = factor_.NotSpd();
    if (!ok) return Fail(error);
    inverse_.resize(0, 0);
    if (type_ == PreconditionerType::SYM_INVERSE && info.n <= kExplicitInverseLimit) {
      inverse_.resize(info.n, info.n);
      Vector x;
      for (int c = 0; c < info.n; ++c) {  // one solve at a time: a sparse factor's solve keeps workspace
        factor_.Solve(Vector::Unit(info.n, c), x);
        inverse_.col(c) = x;
      }
      inverse_ = (0.5 * (inverse_ + inverse_.transpose())).eval();
    }
    return true;
  }

  void Apply(const Vector& r, Vector& z, const Parallel& par) const override {
    if (inverse_.rows() == 0) {
      factor_.Solve(r, z);
      return;
    }
    z.resize(r.size());
    par.ForRows(static_cast<int>(r.size()), [&](int lo, int hi) {
      z.segment(lo, hi - lo).noalias() = inverse_.middleRows(lo, hi - lo) * r;
    });
  }

 private:
  PreconditionerType type_;
  DirectFactor factor_;
  Eigen::MatrixXd inverse_;
};

}  // namespace

std::unique_ptr<Preconditioner> MakeDirectPreconditioner(PreconditionerType type) {
  return std::make_unique<DirectPreconditioner>(type);
}

}  // namespace kelvo::solver::linear
