#pragma once
// The actor API's DoF operations over any body kind (world/body.h DofAccess): the checks every kind
// shares (array lengths, index ranges and order, finite values), then the kind's own rules and
// action. A failed call changes nothing.

#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"
#include "world/body.h"

namespace kelvo::physics::dofs {

// Writes the values of `indices` (all DoFs when empty) into `out`.
void GetValues(const DofAccess& access, Span<const int> indices, Span<double> out, Error& error);
// Appends boundary-condition entries (clearable or permanent) and holds the body accordingly.
void AddConditions(DofAccess& access, Span<const int> indices, Span<const double> values, bool permanent,
                   Error& error);
// The same for whole nodes of a node body: node i's 3 position DoFs at 3 values each.
void AddNodeConditions(DofAccess& access, Span<const int> nodes, Span<const double> positions, bool permanent,
                       Error& error);
// Removes the clearable entries (the permanent ones hold again).
void ClearConditions(DofAccess& access);
// Replaces the external forces: the given DoFs take the given values, every other one zero.
void SetForces(DofAccess& access, Span<const int> indices, Span<const double> values, Error& error);
void ClearForces(DofAccess& access);
// Writes the external force of every DoF into `out` (NumDofs values).
void GetForces(DofAccess& access, Span<double> out, Error& error);

}  // namespace kelvo::physics::dofs
