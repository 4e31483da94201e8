// The adjoint of one implicit step (see back_propagation.h for the formulation).

#include "diffsim/back_propagation.h"

#include <Eigen/Geometry>
#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseLU>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "base/engine_log.h"
#include "api/scene_impl.h"

namespace kelvo::diffsim {

using physics::PhysicsWorld;
using SparseMatrix = Eigen::SparseMatrix<double>;

Eigen::Vector3d RelativeRotation(const Quaternion& base, const Quaternion& q) {
  return ToEigen(ToRotationVector(Conjugate(base) * q));
}

void WriteStart(PhysicsWorld::Body& b, const BodyStart& s) {
  b.position = s.position;
  b.rotation = s.rotation;
  b.linearVelocity = s.linearVelocity;
  b.angularVelocity = s.angularVelocity;
  b.force = s.force;
  b.torque = s.torque;
}

BodyStart Perturbed(BodyStart s, int c, double e) {
  const int k = c % 3;
  switch (c / 3) {
    case 0: s.position[k] += e; break;
    case 1: {
      Real3 d{{0.0, 0.0, 0.0}};
      d[k] = e;
      s.rotation = Normalize(s.rotation * FromRotationVector(d));
      break;
    }
    case 2: s.linearVelocity[k] += e; break;
    case 3: s.angularVelocity[k] += e; break;
    case 4: s.force[k] += e; break;
    default: s.torque[k] += e; break;
  }
  return s;
}

double StartScale(const BodyStart& s, int c) {
  const int k = c % 3;
  switch (c / 3) {
    case 0: return std::max(1.0, std::fabs(s.position[k]));
    case 1: return 1.0;
    case 2: return std::max(1.0, std::fabs(s.linearVelocity[k]));
    case 3: return std::max(1.0, std::fabs(s.angularVelocity[k]));
    case 4: return std::max(1.0, std::fabs(s.force[k]));
    default: return std::max(1.0, std::fabs(s.torque[k]));
  }
}

void ReadRigidOutputs(const PhysicsWorld::StageProbe& probe,
                      const std::map<std::pair<uint32_t, uint32_t>, Eigen::Vector3d>& pairWeights, Evaluation& out) {
  const size_t n = probe.offsets.size();
  out.y.assign(n, Output::Zero());
  out.rotation.assign(n, Quaternion{});
  for (size_t i = 0; i < n; ++i) {
    const int o = probe.offsets[i];
    if (o < 0) continue;
    Output& y = out.y[i];
    for (int r = 0; r < 6; ++r) y[r] = probe.gradient[size_t(o + r)];
    const PhysicsWorld::StageProbe::Next& s = probe.next[i];
    y.segment<3>(6) = ToEigen(s.position);
    y.segment<3>(12) = ToEigen(s.linearVelocity);
    y.segment<3>(15) = ToEigen(s.angularVelocity);
    y.segment<3>(18) = ToEigen(probe.contactForce[i]);
    out.rotation[i] = s.rotation;
  }
  for (const auto& p : probe.pairForces) {
    auto it = pairWeights.find({p.body, p.other});
    if (it != pairWeights.end() && probe.offsets[p.body] >= 0) {
      out.y[p.body][21] += it->second.dot(ToEigen(p.force));
    }
  }
}

namespace {

class StepEvaluator {
 public:
  StepEvaluator(PhysicsWorld& world, const PreparedStep& step,
                const std::map<std::pair<uint32_t, uint32_t>, Eigen::Vector3d>& pairWeights)
      : _world(world), _step(step), _pairWeights(pairWeights) {}

  bool Evaluate(const std::vector<double>& u, Evaluation& out, Error& error) {
    _probe.solution = u;
    if (!_world.ProbeImplicitStage(_step.dt, _probe, error)) return false;
    ReadRigidOutputs(_probe, _pairWeights, out);
    return true;
  }
  const PhysicsWorld::StageProbe& Probe() const { return _probe; }
  void SkipCouplings() { _probe.wantCouplings = false; }
  void SkipContactForces() { _probe.wantContactForces = false; }

 private:
  PhysicsWorld& _world;
  const PreparedStep& _step;
  const std::map<std::pair<uint32_t, uint32_t>, Eigen::Vector3d>& _pairWeights;
  PhysicsWorld::StageProbe _probe;
};

// (plus − minus) / width for body i, the rotation rows relative to the base rotation.
Output Difference(const Evaluation& plus, const Evaluation& minus, const Quaternion& base, size_t i,
                  double width) {
  Output d = (plus.y[i] - minus.y[i]) / width;
  d.segment<3>(9) =
      (RelativeRotation(base, plus.rotation[i]) - RelativeRotation(base, minus.rotation[i])) / width;
  return d;
}

// A distance-2 colouring of the dynamic bodies over `adjacent` (each list holds the body itself):
// two bodies of one colour never act on a common body.
std::vector<int> Colour(const std::vector<std::vector<uint32_t>>& adjacent, const std::vector<int>& offsets,
                        int& numColours) {
  std::vector<int> colour(adjacent.size(), -1);
  numColours = 0;
  std::vector<char> used;
  for (size_t j = 0; j < adjacent.size(); ++j) {
    if (offsets[j] < 0) continue;
    used.assign(size_t(numColours) + 1, 0);
    for (uint32_t i : adjacent[j]) {
      for (uint32_t k : adjacent[i]) {
        if (colour[k] >= 0) used[size_t(colour[k])] = 1;
      }
    }
    int c = 0;
    while (used[size_t(c)]) ++c;
    colour[j] = c;
    numColours = std::max(numColours, c + 1);
  }
  return colour;
}

}  // namespace

bool StepJacobianBlocks(PhysicsWorld& world, const PreparedStep& step, double eps,
                        const std::map<std::pair<uint32_t, uint32_t>, Eigen::Vector3d>& pairWeights,
                        bool contactSeeds, StepJacobians& out, Error& error) {
  if (!error.IsOK()) return false;
  StepEvaluator evaluator(world, step, pairWeights);
  Evaluation base;
  if (!evaluator.Evaluate(step.solution, base, error)) return false;
  const std::vector<int> offsets = evaluator.Probe().offsets;
  evaluator.SkipCouplings();
  // Contact forces are outputs only when a loss reads them.
  if (!contactSeeds) evaluator.SkipContactForces();
  const size_t n = offsets.size();
  out.offsets = offsets;
  out.numDofs = int(step.solution.size());
  out.ju.Clear();
  out.js.Clear();

  std::vector<std::vector<uint32_t>> adjacent(n);
  for (size_t i = 0; i < n; ++i) {
    if (offsets[i] >= 0) adjacent[i].push_back(uint32_t(i));
  }
  for (const auto& [a, b] : evaluator.Probe().couplings) {
    adjacent[a].push_back(b);
    adjacent[b].push_back(a);
  }
  for (auto& list : adjacent) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  int numColours = 0;
  const std::vector<int> colour = Colour(adjacent, offsets, numColours);

  // Moves every body of one colour at a time by ±(its step) along one column, then files the
  // difference of each body's outputs under the one moved body it is coupled to.
  std::vector<double> u = step.solution;
  auto sweep = [&](int columns, int blockColumns, auto&& move, auto&& restore, auto&& width,
                   physics::KeptBlocks<OutputBlock>& blocks) {
    Evaluation plus, minus;
    for (int c = 0; c < numColours; ++c) {
      for (int col = 0; col < columns; ++col) {
        for (int sign : {1, -1}) {
          for (size_t j = 0; j < n; ++j) {
            if (colour[j] == c) move(j, col, 0.5 * sign * width(j, col));
          }
          const bool ok = evaluator.Evaluate(u, sign > 0 ? plus : minus, error);
          restore();
          if (!ok) return false;
        }
        for (size_t i = 0; i < n; ++i) {
          if (offsets[i] < 0) continue;
          for (uint32_t j : adjacent[i]) {
            if (colour[j] != c) continue;
            blocks.At(uint32_t(i), j, kOutputs, blockColumns).col(col) =
                Difference(plus, minus, base.rotation[i], i, width(j, col));
          }
        }
      }
    }
    return true;
  };
  // Columns of the coordinates: the solution moved.
  const bool coordinates = sweep(
      6, 6, [&](size_t j, int col, double e) { u[size_t(offsets[j] + col)] += e; },
      [&]() { u = step.solution; }, [&](size_t, int) { return 2.0 * eps; }, out.ju);
  // Columns of the start state: the bodies moved, the solution kept. The external force and torque
  // act only through the free motion, as the impulses h F and h τ added to the momenta: their columns
  // are the velocity columns times h/m and h I⁻¹ (world axes), so only the first 12 are swept.
  auto startWidth = [&](size_t j, int col) { return 2.0 * eps * StartScale(step.start[j], col); };
  const bool swept =
      coordinates &&
      sweep(
          12, 18,
          [&](size_t j, int col, double e) {
            WriteStart(*world.DynamicBody(physics::BodyId(j)), Perturbed(step.start[j], col, e));
          },
          [&]() {
            for (size_t j = 0; j < n; ++j) {
              if (offsets[j] >= 0) WriteStart(*world.DynamicBody(physics::BodyId(j)), step.start[j]);
            }
          },
          startWidth, out.js);
  if (!swept) return false;
  for (auto& [key, block] : out.js) {
    const PhysicsWorld::Body& b = *world.DynamicBody(physics::BodyId(key.second));
    const Eigen::Matrix3d r = Eigen::Quaterniond(step.start[key.second].rotation.w, step.start[key.second].rotation.x,
                                                 step.start[key.second].rotation.y, step.start[key.second].rotation.z)
                                  .toRotationMatrix();
    Eigen::Matrix3d inverseInertia;
    for (int a = 0; a < 3; ++a) {
      for (int c = 0; c < 3; ++c) inverseInertia(a, c) = b.invInertiaLocal(a, c);
    }
    block.middleCols<3>(12) = block.middleCols<3>(6) * (step.dt * b.invMass);
    block.middleCols<3>(15) = block.middleCols<3>(9) * (step.dt * r * inverseInertia * r.transpose());
  }
  return true;
}

void ExactStepJacobians(const PreparedStep& step,
                        const std::map<std::pair<uint32_t, uint32_t>, Eigen::Vector3d>& pairWeights,
                        bool contactForces, StepJacobians& out) {
  out.offsets = step.offsets;
  out.numDofs = int(step.solution.size());
  out.ju.Clear();
  out.js.Clear();
  auto blocks = [&](uint32_t i, uint32_t j) {
    return std::pair<OutputBlock&, OutputBlock&>(out.ju.At(i, j, kOutputs, 6), out.js.At(i, j, kOutputs, 18));
  };
  for (const auto& [key, block] : step.derivatives->blocks) {
    auto [u, s] = blocks(key.first, key.second);
    u.topRows<18>() = block.leftCols<6>();
    s.topRows<18>() = block.rightCols<18>();
  }
  if (!contactForces) return;
  step.derivatives->ForEachContactForce(
      [&](uint32_t body, uint32_t other, uint32_t column, const Eigen::Matrix<double, 3, 24>& d) {
        auto [u, s] = blocks(body, column);
        u.middleRows<3>(18) += d.leftCols<6>();
        s.middleRows<3>(18) += d.rightCols<18>();
        const auto weight = pairWeights.find({body, other});
        if (weight != pairWeights.end()) {
          u.row(21) += weight->second.transpose() * d.leftCols<6>();
          s.row(21) += weight->second.transpose() * d.rightCols<18>();
        }
      });
}

namespace {

// The largest mismatch of the exact Jacobian blocks against central differences. Entries are compared
// in families of one unit and one body: 3 rows of a body (a vector of its residual or outputs; the pair
// row alone) by 3 columns (a vector of the coordinates or the start state) of any body, each relative
// to the family's largest entry: a rotation's small entries are not measured against a stiff
// translation's, nor a light body's against a heavy one's. A family that nearly vanishes (the new
// linear velocity by the start velocity; a sphere's force by its turn) is measured against the
// round-off its differences carry: a stiff contact's force is exact to about 1e-16 of the body's rows'
// largest entry, divided by the step `eps`.
double ExactMismatch(const StepJacobians& exact, const StepJacobians& differences, double eps) {
  constexpr int kRowGroups = (kOutputs + 2) / 3;
  using Key = std::pair<uint32_t, uint32_t>;
  using Blocks = std::map<Key, OutputBlock>;
  struct Family {
    double scale = 0.0, miss = 0.0;
  };
  // Per (row body, row group): the families of the coordinates (2) and of the start state (6).
  std::map<std::pair<uint32_t, int>, std::array<Family, 8>> families;
  const std::pair<const Blocks*, const Blocks*> pairs[2] = {{&differences.ju, &exact.ju},
                                                            {&differences.js, &exact.js}};
  for (int which = 0; which < 2; ++which) {
    const auto [fd, ex] = pairs[which];
    std::map<Key, bool> keys;
    for (const auto& entry : *fd) keys[entry.first] = true;
    for (const auto& entry : *ex) keys[entry.first] = true;
    for (const auto& [key, unused] : keys) {
      const auto a = ex->find(key), b = fd->find(key);
      const OutputBlock zero = OutputBlock::Zero(kOutputs, which == 0 ? 6 : 18);
      const OutputBlock& x = a != ex->end() ? a->second : zero;
      const OutputBlock& y = b != fd->end() ? b->second : zero;
      for (int rg = 0; rg < kRowGroups; ++rg) {
        const int row = 3 * rg, rows = std::min(3, kOutputs - row);
        std::array<Family, 8>& f = families[{key.first, rg}];
        for (int cg = 0; cg < (which == 0 ? 2 : 6); ++cg) {
          Family& family = f[size_t(which == 0 ? cg : 2 + cg)];
          family.scale = std::max(family.scale, y.block(row, 3 * cg, rows, 3).cwiseAbs().maxCoeff());
          family.miss = std::max(family.miss, (x - y).block(row, 3 * cg, rows, 3).cwiseAbs().maxCoeff());
        }
      }
    }
  }
  double worst = 0.0;
  for (const auto& [key, f] : families) {
    double rowScale = 0.0;
    for (const Family& family : f) rowScale = std::max(rowScale, family.scale);
    for (const Family& family : f) {
      const double reference = std::max(family.scale, std::max(1e-5, 1e-11 / eps) * rowScale);
      if (family.miss > 0.0) {
        worst = std::max(worst, reference > 0.0 ? family.miss / reference : std::numeric_limits<double>::infinity());
      }
    }
  }
  return worst;
}

// The residual's convergence test of the adjoint solve.
bool Converged(const Eigen::VectorXd& r, const Eigen::VectorXd& b, const std::vector<int>& offsets,
               const BackPropagationSolverParams& p, double& norm) {
  norm = r.norm();
  if (p.outerSolverConvergenceMode == NonLinearSolverConvergenceMode::PER_ACTOR_WEIGHTED) {
    for (int o : offsets) {
      if (o < 0) continue;
      const double ri = r.segment<6>(o).norm();
      if (ri > p.outerSolverAbsTol && ri > p.outerSolverRelTol * b.segment<6>(o).norm()) return false;
    }
    return true;
  }
  return norm <= p.outerSolverAbsTol || norm <= p.outerSolverRelTol * b.norm();
}

// The kept factorisation as the Krylov solver's preconditioner (an exact one: the solver converges in
// about one iteration, and its outer corrections catch the factorisation's round-off).
class KeptPreconditioner {
 public:
  void Use(const AdjointFactorisation& f) { _lu = &f.LU(); }
  template <typename Matrix>
  KeptPreconditioner& analyzePattern(const Matrix&) { return *this; }
  template <typename Matrix>
  KeptPreconditioner& factorize(const Matrix&) { return *this; }
  template <typename Matrix>
  KeptPreconditioner& compute(const Matrix&) { return *this; }
  template <typename Rhs>
  Eigen::VectorXd solve(const Rhs& b) const { return _lu->solve(b); }
  Eigen::ComputationInfo info() const { return Eigen::Success; }

 private:
  const Eigen::SparseLU<SparseMatrix>* _lu = nullptr;
};

// Solves A x = b: outer iterations on the true residual, each correction solved by the inner
// solver (the sparse LU of A for the Newton outer solver, BiCGSTAB preconditioned by it otherwise).
// `factorisation` is A's, kept from the last step when A has its pattern.
bool SolveAdjoint(const SparseMatrix& a, const Eigen::VectorXd& b, const std::vector<int>& offsets,
                  const BackPropagationSolverParams& p, AdjointFactorisation& factorisation, Eigen::VectorXd& x,
                  int& iterations, double& residual) {
  // At least one solve whenever there is something to solve: the zero start is no solution however
  // small the right-hand side is against the absolute tolerance (it would drop the implicit part of
  // the gradient).
  x.setZero(b.size());
  Eigen::VectorXd r = b;
  iterations = 0;
  residual = 0.0;
  if (b.isZero(0.0)) return true;
  if (!factorisation.Factor(a)) return false;
  Eigen::BiCGSTAB<SparseMatrix, KeptPreconditioner> krylov;
  if (!p.useNewtonOuterSolver) {
    krylov.preconditioner().Use(factorisation);
    krylov.compute(a);
    if (krylov.info() != Eigen::Success) return false;
    krylov.setMaxIterations(std::max<Eigen::Index>(20, 2 * b.size()));
  }
  while (iterations < p.outerSolverMaxIter) {
    Eigen::VectorXd d;
    if (p.useNewtonOuterSolver) {
      d = factorisation.LU().solve(r);
    } else {
      // The inner tolerance, or 1e-10 relative when that is tighter: the adjoint is linear in its
      // seed, so an absolute tolerance alone would make a small seed's gradient inexact.
      krylov.setTolerance(std::clamp(p.innerSolverAbsTol / std::max(r.norm(), 1e-300), 1e-16, 1e-10));
      d = krylov.solve(r);
    }
    ++iterations;
    if (!d.allFinite()) return false;
    x += d;
    r = b - a * x;
    if (Converged(r, b, offsets, p, residual)) return true;
  }
  return false;
}

}  // namespace

bool AdjointFactorisation::Factor(const SparseMatrix& a) {
  const auto* outer = a.outerIndexPtr();
  const auto* inner = a.innerIndexPtr();
  const bool samePattern = _analysed && a.rows() == _size && a.isCompressed() &&
                           std::equal(_outer.begin(), _outer.end(), outer, outer + a.outerSize() + 1) &&
                           std::equal(_inner.begin(), _inner.end(), inner, inner + a.nonZeros());
  if (!samePattern) {
    _lu.analyzePattern(a);
    _outer.assign(outer, outer + a.outerSize() + 1);
    _inner.assign(inner, inner + a.nonZeros());
    _size = a.rows();
    _analysed = true;
    ++_analyses;
  }
  _lu.factorize(a);
  ++_factorisations;
  if (_lu.info() != Eigen::Success) {
    _analysed = false;
    return false;
  }
  return true;
}

bool BackPropagation::NeedsWorld() const { return !step.derivatives || params.validateFiniteDiff; }

void BackPropagation::Propagate(PhysicsWorld& world, Error& error) {
  if (!error.IsOK()) return;
  if (world.GetNumArticulatedSlots() > 0 || world.HasRodShellBodies()) {
    PropagateDense(world, *this, error);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  StepJacobians& jac = jacobians;
  const bool contactSeeds =
      !pairSeed.empty() ||
      std::any_of(contactSeed.begin(), contactSeed.end(), [](const Eigen::Vector3d& s) { return !s.isZero(0.0); });
  // The exact derivatives, checked against central differences on request; the central
  // differences alone for a stage without them.
  bool finiteDiffValid = true;
  if (step.derivatives) {
    ExactStepJacobians(step, pairSeed, contactSeeds, jac);
    if (params.validateFiniteDiff) {
      StepJacobians differences;
      if (!StepJacobianBlocks(world, step, params.epsFiniteDiff, pairSeed, contactSeeds, differences, error)) return;
      const double mismatch = ExactMismatch(jac, differences, params.epsFiniteDiff);
      finiteDiffValid = mismatch <= 1e-4;
      if (!finiteDiffValid && params.verbosity >= VerbosityLevel::WARNING) {
        KELVO_ENGINE_LOG_WARNING(
            "Back-propagation: the exact step derivatives miss their central differences by %g (relative).",
            mismatch);
      }
    }
  } else if (!StepJacobianBlocks(world, step, params.epsFiniteDiff, pairSeed, contactSeeds, jac, error)) {
    return;
  }
  const std::vector<int>& offsets = jac.offsets;
  const size_t n = offsets.size();
  if (n != numBodySlots) {
    KELVO_SET_ERROR(error, "The scene's actors changed since reset_back_propagation.");
    return;
  }

  // Weights of the outputs of each body: the new state's adjoint, the contact-force seeds and the
  // already weighted pair forces.
  std::vector<Output>& rho = scratch.rho;
  rho.assign(n, Output::Zero());
  for (size_t i = 0; i < n; ++i) {
    rho[i].segment<12>(6) = adjoint[i];
    rho[i].segment<3>(18) = contactSeed[i];
    rho[i][21] = 1.0;
  }
  const Eigen::Index m = jac.numDofs;
  Eigen::VectorXd b = Eigen::VectorXd::Zero(m);
  std::vector<Eigen::Triplet<double>>& triplets = scratch.triplets;
  triplets.clear();
  // (each block's product made into a fixed-size vector, then added: the sums a temporary of the
  // product's dynamic size would hold, without allocating one per block)
  Vec6 toB;
  for (const auto& [key, block] : jac.ju) {
    const auto [i, j] = key;
    toB.noalias() = block.bottomRows(kOutputs - 6).transpose() * rho[i].tail(kOutputs - 6);
    b.segment<6>(offsets[j]) += toB;
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 6; ++c) {
        if (block(r, c) != 0.0) triplets.emplace_back(offsets[j] + c, offsets[i] + r, block(r, c));  // Kᵀ
      }
    }
  }
  SparseMatrix kt(m, m);
  kt.setFromTriplets(triplets.begin(), triplets.end());
  kt.makeCompressed();

  const auto solveStart = std::chrono::steady_clock::now();
  Eigen::VectorXd mu;
  int iterations = 0;
  double residual = 0.0;
  const bool converged = SolveAdjoint(kt, b, offsets, params, factorisation, mu, iterations, residual);
  const double solveSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - solveStart).count();
  if (!converged) {
    KELVO_SET_ERROR(error, engine::PersistentMessage("The adjoint solve did not converge (residual " + std::to_string(residual) +
                                             " after " + std::to_string(iterations) +
                                             " outer iterations); the back-propagation state is unchanged."));
    return;
  }

  // dL/ds = (∂y/∂s)ᵀ ρ − (∂g/∂s)ᵀ μ.
  // (each block's difference of products made in place as an expression's temporary makes it: the first product,
  // then the second taken off)
  std::vector<Vec18>& grad = scratch.grad;
  grad.assign(n, Vec18::Zero());
  Vec18 toGrad;
  for (const auto& [key, block] : jac.js) {
    const auto [i, j] = key;
    toGrad.noalias() = block.bottomRows(kOutputs - 6).transpose() * rho[i].tail(kOutputs - 6);
    toGrad.noalias() -= block.topRows(6).transpose() * mu.segment<6>(offsets[i]);
    grad[j] += toGrad;
  }
  for (size_t j = 0; j < n; ++j) {
    adjoint[j] = grad[j].head<12>();
    forceAdjoint[j] = grad[j].tail<6>();
    contactSeed[j].setZero();
  }
  pairSeed.clear();
  prepared = false;
  propagated = true;
  stats.maxOuterIters = iterations;
  stats.residualNorm = residual;
  stats.finiteDiffValid = finiteDiffValid;
  stats.solveDurationSec = solveSeconds;
  stats.totalDurationSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (params.verbosity >= VerbosityLevel::VERBOSE) {
    KELVO_ENGINE_LOG_INFO("Back-propagation: %d outer iterations, residual %g, %.3g s.", iterations, residual,
                          stats.totalDurationSec);
  }
}

}  // namespace kelvo::diffsim
