// A rod element as the end of a constraint (energies/constraint.h, FrameEnd): its material frame,
// the axes (t, m1, m2) as the columns of R with the element's midpoint as x, over the coordinates
// the frame depends on: its two nodes' positions and its twist.
#pragma once

#include <memory>
#include <vector>

#include "bodies/rod_shell/rod_shell_body.h"
#include "energies/constraint.h"

namespace kelvo::bodies {

// The element's frame from the body's current state; `dofs` are its 7 coordinates in the solve
// (first node, second node, twist; -1 where one is not a coordinate).
std::unique_ptr<energies::FrameEnd> MakeRodElementFrameEnd(const physics::RodShellBody& body, int32_t element,
                                                           std::vector<int> dofs);

// The material frame of a rod element now, (t, m1, m2) as columns.
Eigen::Matrix3d RodElementFrame(const physics::RodShellBody& body, int32_t element);

}  // namespace kelvo::bodies
