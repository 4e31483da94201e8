// An articulated joint as the end of a constraint (energies/constraint.h, FrameEnd): one scalar
// coordinate of the joint (a translation component, or the coordinate of a single-DoF joint, which
// keeps a revolute joint's turns) as x[0], or the joint's 3D rotation, the child's joint frame
// relative to the parent's, as R.
#pragma once

#include <memory>

#include "bodies/articulated/articulated_body.h"
#include "energies/constraint.h"

namespace kelvo::bodies {

// `dof`: the joint's coordinate (0-based within the joint), or -1 for its 3D rotation; the caller
// has checked that the joint has it. `bodyOffset`: the body's first coordinate in the solve (-1:
// the body takes no part, the frame stays where the body is).
std::unique_ptr<energies::FrameEnd> MakeJointFrameEnd(const physics::ArticulatedBody& body, int joint, int dof,
                                                      int bodyOffset);

}  // namespace kelvo::bodies
