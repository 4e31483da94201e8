/*
 * Turns a preconditioner type into an object that applies z = M^-1 r, and supplies the in-place
 * solve that families inherit unless they override it.
 */
#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

namespace {

class IdentityPreconditioner final : public Preconditioner {
 public:
  // M is the identity whatever A holds, so nothing is built and NotSpd() stays false even for an
  // indefinite A.
  bool Compute(const SparseMatrix&, const SystemInfo&) override { return true; }
  void Apply(const Vector& r, Vector& z, const Parallel& par) const override {
    // Sized before the loop because the chunks write their segments in parallel, and ApplyInPlace
    // passes an empty vector.
    z.resize(r.size());
    par.ForRows(static_cast<int>(r.size()), [&](int lo, int hi) { z.segment(lo, hi - lo) = r.segment(lo, hi - lo); });
  }
};

}  // namespace

void Preconditioner::ApplyInPlace(double* z, int n) const {
  // A real copy, not a view: the last line overwrites z.
  const Vector r = Eigen::Map<const Vector>(z, n);
  Vector x;
  Apply(r, x, Parallel());
  Eigen::Map<Vector>(z, n) = x;
}

std::unique_ptr<Preconditioner> MakePreconditioner(PreconditionerType type) {
  switch (type) {
    case PreconditionerType::NONE:
      return std::make_unique<IdentityPreconditioner>();
    case PreconditionerType::JACOBI:
    case PreconditionerType::BLOCK_JACOBI:
    case PreconditionerType::PER_ACTOR:
      return MakeBlockDiagonalPreconditioner(type);
    case PreconditionerType::SSOR:
    case PreconditionerType::BLOCK_SSOR:
    case PreconditionerType::COLORED_SSOR:
      return MakeSsorPreconditioner(type);
    case PreconditionerType::ILU0:
    case PreconditionerType::IC0:
      return MakeIncompletePreconditioner(type);
    case PreconditionerType::LU:
    case PreconditionerType::LDLT:
    case PreconditionerType::SYM_INVERSE:
      return MakeDirectPreconditioner(type);
    case PreconditionerType::AMG:
      return MakeAmgPreconditioner();
    default:
      // A type without a case yields null, so callers must test the result.
      return nullptr;
  }
}

}  // namespace kelvo::solver::linear
