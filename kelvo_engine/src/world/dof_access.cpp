/*
 * Answers reads and writes of a body's DoFs through the DofAccess interface, so the same code
 * serves whatever body kind stands behind it. Each writing call passes its input through a chain
 * of checks, from array lengths to the kind's own rules, and stops at the first failure with the
 * error set. Conditions and forces are touched only after the last check. Node conditions are
 * turned into plain DoF conditions and take that same path.
 */
#include "world/dof_access.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "bodies/boundary_conditions.h"
#include "solver/physics_math.h"

namespace kelvo::physics::dofs {

namespace {

// Indices in range; strictly increasing where the kind asks for it, or unique when `unique`.
bool CheckIndices(const DofAccess& access, Span<const int> indices, bool unique, Error& error) {
  const int32_t n = access.NumDofs();
  // A negative DoF count would turn into a huge size_t, hence the clamp to zero; every index then
  // fails the range test before `seen` is read.
  std::vector<uint8_t> seen(size_t(std::max(n, 0)), 0);
  for (size_t i = 0; i < indices.size; ++i) {
    if (indices[i] < 0 || indices[i] >= n) {
      KELVO_SET_ERROR(error, "A DoF index is out of range.");
      return false;
    }
    // Equal neighbours fail too, so for an ordered kind this already rules out duplicates,
    // whatever `unique` says.
    if (access.OrderedIndices() && i > 0 && indices[i] <= indices[i - 1]) {
      KELVO_SET_ERROR(error, "The DoF indices must be strictly increasing.");
      return false;
    }
    if (unique && seen[size_t(indices[i])]) {
      KELVO_SET_ERROR(error, "The DoF indices must be unique.");
      return false;
    }
    seen[size_t(indices[i])] = 1;
  }
  return true;
}

// Finite values within the state bound; else `error` names which.
bool CheckValues(Span<const double> values, const char* finiteMessage, Error& error) {
  for (double v : values) {
    if (!std::isfinite(v)) {
      KELVO_SET_ERROR(error, finiteMessage);
      return false;
    }
    if (!(std::fabs(v) <= kMaxStateValue)) {
      KELVO_SET_ERROR(error, kStateTooLarge);
      return false;
    }
  }
  return true;
}

}  // namespace

void GetValues(const DofAccess& access, Span<const int> indices, Span<double> out, Error& error) {
  const size_t wanted = indices.size == 0 ? size_t(access.NumDofs()) : indices.size;
  if (!KELVO_CHECK_COUNT(error, out.size, wanted,
                         "The output array must hold one value per DoF index (all DoFs when no index is given)")) {
    return;
  }
  const int32_t n = access.NumDofs();
  // The whole list is checked before the first write, so a bad index leaves `out` untouched. Order
  // and repeats don't matter for reading.
  for (size_t i = 0; i < indices.size; ++i) {
    if (indices[i] < 0 || indices[i] >= n) {
      KELVO_SET_ERROR(error, "A DoF index is out of range.");
      return;
    }
  }
  for (size_t i = 0; i < wanted; ++i) out[i] = access.Value(indices.size == 0 ? int32_t(i) : indices[i]);
}

void AddConditions(DofAccess& access, Span<const int> indices, Span<const double> values, bool permanent,
                   Error& error) {
  if (!KELVO_CHECK_COUNT(error, values.size, indices.size, "The target values must hold one value per DoF index")) {
    return;
  }
  if (!CheckIndices(access, indices, false, error)) return;
  if (!CheckValues(values, "The target values must be finite.", error)) return;
  if (!access.CheckTargets(indices, values, error)) return;
  // The new entries are tried on a copy, so the kind judges old and new conditions together while
  // the stored ones stay as they are if it refuses.
  BoundaryConditionEntries proposed = access.Conditions();
  proposed.Append(indices, values, permanent);
  if (!access.CanHold(proposed, error)) return;
  access.Conditions().Append(indices, values, permanent);
  access.ApplyConditions();
}

void AddNodeConditions(DofAccess& access, Span<const int> nodes, Span<const double> positions, bool permanent,
                       Error& error) {
  const int stride = access.NodeStride();
  // Besides refusing kinds without nodes, this keeps the division by `stride` below from dividing
  // by zero.
  if (stride == 0) {
    KELVO_SET_ERROR(error, "The operation is not supported by this actor type.");
    return;
  }
  if (positions.size != 3 * nodes.size) {
    KELVO_SET_ERROR(error, "The node positions must hold 3 values per node index.");
    return;
  }
  const int32_t numNodes = access.NumDofs() / stride;
  std::vector<int> indices(3 * nodes.size);
  for (size_t i = 0; i < nodes.size; ++i) {
    if (nodes[i] < 0 || nodes[i] >= numNodes) {
      KELVO_SET_ERROR(error, "A node index is out of range.");
      return;
    }
    // With a stride of 6, node 2 gives DoFs 12, 13 and 14; its other three stay free of new
    // entries. For a kind that wants ordered indices, the nodes must therefore increase as well.
    for (int k = 0; k < 3; ++k) indices[3 * i + size_t(k)] = stride * nodes[i] + k;
  }
  // AddConditions checks the values again, but its message would speak of target values instead of
  // node positions.
  if (!CheckValues(positions, "The node positions must be finite.", error)) return;
  AddConditions(access, Span<const int>(indices.data(), indices.size()), positions, permanent, error);
}

void ClearConditions(DofAccess& access) {
  access.Conditions().Clear();
  access.ApplyConditions();
}

void SetForces(DofAccess& access, Span<const int> indices, Span<const double> values, Error& error) {
  if (!KELVO_CHECK_COUNT(error, values.size, indices.size, "The force values must hold one value per DoF index")) {
    return;
  }
  // Repeats are refused here because the assignment below would keep only the last value given for
  // a DoF.
  if (!CheckIndices(access, indices, true, error)) return;
  if (!CheckValues(values, "The force values must be finite.", error)) return;
  if (!access.CheckForces(indices, error)) return;
  std::vector<double>& forces = access.Forces();
  // An empty vector stands for no force on any DoF, and GetForces reads it back as zeros.
  if (indices.size == 0) {
    forces.clear();
    return;
  }
  // Earlier forces are dropped, not added to: with 4 DoFs, index 2 and value 5 leave 0, 0, 5, 0.
  forces.assign(size_t(access.NumDofs()), 0.0);
  for (size_t i = 0; i < indices.size; ++i) forces[size_t(indices[i])] = values[i];
}

void ClearForces(DofAccess& access) { access.Forces().clear(); }

void GetForces(DofAccess& access, Span<double> out, Error& error) {
  const size_t n = size_t(access.NumDofs());
  if (!KELVO_CHECK_COUNT(error, out.size, n, "The output array must hold one value per DoF (see Actor.get_num_dofs)")) {
    return;
  }
  const std::vector<double>& forces = access.Forces();
  for (size_t i = 0; i < n; ++i) out[i] = forces.empty() ? 0.0 : forces[i];
}

}  // namespace kelvo::physics::dofs
