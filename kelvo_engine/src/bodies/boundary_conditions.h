#pragma once
// The boundary-condition entries of a body: (DoF, target value) pairs in the order added, each
// clearable or permanent. The effective target of a DoF is its last clearable entry, else its last
// permanent one. The listings are handed out as views: their storage comes from the default
// allocator, so a view taken earlier still reads valid memory after the storage is outgrown or the
// body is gone (kelvo_core/utils/memory_holds.h).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kelvo_core/utils/memory_holds.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::physics {

struct BoundaryConditionEntries {
  ViewVector<int> dofs;
  ViewVector<double> values;
  std::vector<uint8_t> permanent;

  // Appends the entries (the caller has checked them).
  void Append(Span<const int> newDofs, Span<const double> newValues, bool isPermanent) {
    dofs.insert(dofs.end(), newDofs.begin(), newDofs.end());
    values.insert(values.end(), newValues.begin(), newValues.end());
    permanent.insert(permanent.end(), newDofs.size, uint8_t(isPermanent));
  }

  // Removes the clearable entries; the permanent ones keep their order.
  void Clear() {
    size_t kept = 0;
    for (size_t i = 0; i < dofs.size(); ++i) {
      if (!permanent[i]) continue;
      dofs[kept] = dofs[i];
      values[kept] = values[i];
      permanent[kept] = 1;
      ++kept;
    }
    dofs.resize(kept);
    values.resize(kept);
    permanent.resize(kept);
  }

  // Per DoF of `numDofs`: whether it has an effective target (`held`), and that target.
  void Effective(size_t numDofs, std::vector<uint8_t>& held, std::vector<double>& target) const {
    // 0: no entry, 1: permanent, 2: clearable; the later entry of the same rank wins.
    held.assign(numDofs, 0);
    target.assign(numDofs, 0.0);
    for (size_t i = 0; i < dofs.size(); ++i) {
      const size_t dof = size_t(dofs[i]);
      const uint8_t rank = permanent[i] ? 1 : 2;
      if (dof >= numDofs || rank < held[dof]) continue;
      held[dof] = rank;
      target[dof] = values[i];
    }
  }

  PySpan<const int> DofView() const { return PySpan<const int>(Span<const int>(dofs.data(), dofs.size())); }
  PySpan<const double> ValueView() const {
    return PySpan<const double>(Span<const double>(values.data(), values.size()));
  }
};

}  // namespace kelvo::physics
