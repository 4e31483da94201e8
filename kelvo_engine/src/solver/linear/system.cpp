/*
 * Turns a system layout into row partitions and holds the stop tests for iterative solves.
 * MakePartitions checks block sizes and actor offsets against the row count and writes them as
 * offsets, which RangeOfRows inverts into a lookup by row. The tests keep no state: true means
 * stop, with the outcome written into the caller's result.
 */
#include "solver/linear/system.h"

#include "base/engine_log.h"

namespace kelvo::solver::linear {

// Offsets {0, 2, 5} give {0, 0, 1, 1, 1}; an empty range owns no row.
std::vector<int> Partition::RangeOfRows() const {
  std::vector<int> of(static_cast<size_t>(offsets.back()));
  for (int i = 0; i < Count(); ++i) {
    for (int r = Begin(i); r < Begin(i) + Size(i); ++r) of[static_cast<size_t>(r)] = i;
  }
  return of;
}

// A failure leaves info partly filled, so LinearSolver passes a spare SystemInfo and swaps it in
// only after success.
bool MakePartitions(int n, const LinearSystemLayout& layout, SystemInfo& info, std::string& error) {
  info.n = n;
  info.blocks.offsets.assign(1, 0);
  if (layout.blockSizes.empty()) {
    for (int i = 1; i <= n; ++i) info.blocks.offsets.push_back(i);
  } else {
    long long end = 0;
    for (int size : layout.blockSizes) {
      if (size <= 0) {
        error = "the layout has a block of size " + std::to_string(size);
        return false;
      }
      end += size;
      // Stopping here keeps the cast to int in range; the error then reports the sum up to this
      // block.
      if (end > n) break;
      info.blocks.offsets.push_back(static_cast<int>(end));
    }
    if (end != n) {
      error = "the block sizes of the layout add up to " + std::to_string(end) + ", not to the size " +
              std::to_string(n) + " of the system";
      return false;
    }
  }
  if (layout.actorOffsets.empty()) {
    info.actors.offsets = {0, n};
  } else {
    const std::vector<int>& a = layout.actorOffsets;
    bool ok = a.size() >= 2 && a.front() == 0 && a.back() == n;
    // Equal neighbours pass, so an actor may have no rows.
    for (size_t i = 1; ok && i < a.size(); ++i) ok = a[i] >= a[i - 1];
    if (!ok) {
      error = "the actor offsets of the layout do not rise from 0 to the size " + std::to_string(n) + " of the system";
      return false;
    }
    info.actors.offsets = a;
  }
  return true;
}

bool StopsAt(const StopRule& stop, double norm, int iteration, int maxIter, LinearSolveResult& result,
             bool residualMet) {
  if (stop.Converged(norm) && residualMet) {
    result.converged = true;
    return true;
  }
  // A NaN norm fails the convergence comparison and ends here.
  if (stop.Diverged(norm)) {
    result.diverged = true;
    result.message = "the residual diverged";
    return true;
  }
  if (iteration >= maxIter) {
    result.message = "reached the iteration limit";
    return true;
  }
  return false;
}

bool PreconditionerBreaksDown(double rz, LinearSolveResult& result) {
  // Written this way round, the test also catches NaN.
  if (rz > 0.0) return false;
  result.notSpd = true;
  result.message = "the preconditioner is not positive definite";
  return true;
}

bool CurvatureStops(double curvature, bool abortIfNotSpd, LinearSolveResult& result) {
  if (curvature > 0.0) return false;
  result.notSpd = true;
  // A finite negative curvature without abortIfNotSpd only sets notSpd, and the solve goes on.
  if (abortIfNotSpd || curvature == 0.0 || !std::isfinite(curvature)) {
    result.message = "the matrix is not positive definite (non-positive curvature)";
    return true;
  }
  return false;
}

// 30 rows give 100, 3000 give 6000, 8000 give 10000.
int AutoMaxIter(int n) { return std::clamp(2 * n, 100, 10000); }

void LogIteration(const IterativeSettings& s, int iteration, double norm) {
  if (s.verbosity >= VerbosityLevel::VERBOSE) {
    KELVO_ENGINE_LOG(LogChannel::VERBOSE, "%s iteration %d: residual norm %.6e", s.name, iteration, norm);
  }
}

}  // namespace kelvo::solver::linear
