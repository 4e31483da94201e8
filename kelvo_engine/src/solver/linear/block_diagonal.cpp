// Block-diagonal preconditioners: M is the block diagonal of A for a partition of the rows, each block inverted
// exactly. JACOBI uses blocks of one, BLOCK_JACOBI the layout's blocks (6 per rigid body, 3 per node) and PER_ACTOR
// the actors, so that a system of actors that do not touch each other is solved exactly in one iteration. For
// PER_ACTOR, each actor gets the preconditioner that suits its size: actors of at most kDenseActorLimit DoFs (rigid
// bodies, small articulations) a dense inverse, larger ones (soft actors) a sparse CHOLMOD factorisation, and actors
// beyond kExactRows DoFs (large soft actors, whose factors fill in too much) an incomplete Cholesky factorisation,
// with which CG iterates; the solve runs actor by actor in parallel.
#include "solver/linear/direct.h"
#include "solver/linear/preconditioner.h"

namespace kelvo::solver::linear {

namespace {

constexpr int kDenseActorLimit = 96;

class BlockDiagonalPreconditioner final : public Preconditioner {
 public:
  explicit BlockDiagonalPreconditioner(PreconditionerType type) : type_(type) {}

  bool Compute(const SparseMatrix& A, const SystemInfo& info) override {
    if (type_ == PreconditionerType::JACOBI && ones_.Count() != info.n) {
      ones_.offsets.resize(static_cast<size_t>(info.n) + 1);
      for (int i = 0; i <= info.n; ++i) ones_.offsets[static_cast<size_t>(i)] = i;
    }
    const Partition& part = type_ == PreconditionerType::JACOBI         ? ones_
                            : type_ == PreconditionerType::BLOCK_JACOBI ? info.blocks
                                                                        : info.actors;
    const bool perActor = type_ == PreconditionerType::PER_ACTOR;
    const int denseLimit = perActor ? kDenseActorLimit : INT_MAX;
    const char* what = type_ == PreconditionerType::JACOBI         ? "diagonal entry"
                       : type_ == PreconditionerType::BLOCK_JACOBI ? "diagonal block"
                                                                   : "diagonal block of the actor";
    std::string error;
    if (!inverses_.Compute(A, part, denseLimit, info, what, error, notSpd_, perActor ? kExactRows : INT_MAX)) {
      return Fail(error);
    }
    return true;
  }

  void Apply(const Vector& r, Vector& z, const Parallel& par) const override {
    z.resize(r.size());
    const Partition& part = inverses_.Blocks();
    par.For(part.Count(), 256, [&](int b) { inverses_.Apply(b, r.data() + part.Begin(b), z.data() + part.Begin(b)); });
  }

 private:
  PreconditionerType type_;
  Partition ones_;
  BlockInverses inverses_;
};

}  // namespace

std::unique_ptr<Preconditioner> MakeBlockDiagonalPreconditioner(PreconditionerType type) {
  return std::make_unique<BlockDiagonalPreconditioner>(type);
}

}  // namespace kelvo::solver::linear
