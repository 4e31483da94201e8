// The points a contact between a sample and an element reports: a sample lies on an element of its own
// body (a node, a segment or a triangle) thickened by ra (0: a point of a surface), the collider's element
// is a node, segment or triangle thickened by rb. The pair is where the two come closest, the element's point under x taken at the poses reported (not
// the pairing of the step's start, which the term keeps over the step: beside the element's edges or
// across a tilted segment, stepping back from the sample along that start normal misses the element's
// surface). The normal lies along their separation, turned to agree with the term's normal (a sample
// whose point lies behind the element's point along it is inside), so that the collider's point is
// position - normal * distance and both points lie on their surfaces.
#pragma once

#include "solver/assembly.h"

namespace kelvo::energies {

struct ContactPair {
  solver::Vec3 position = solver::Vec3::Zero();  // on the sample's sphere
  solver::Vec3 normal = solver::Vec3::UnitY();   // unit, from the element towards the sample
  double distance = 0.0;                         // signed gap between the two surfaces [m]
};

// The pair of a sample at `sample` on its own element (the point, segment or triangle over `ownCount` node
// positions `own`) thickened by ra, and the collider's element over `count` (1 to 3) node positions `nodes`
// thickened by rb, with the term's normal n (used where the two elements meet).
ContactPair ClosestContactPair(const solver::Vec3& sample, const solver::Vec3* own, int ownCount, double ra,
                               const solver::Vec3* nodes, int count, double rb, const solver::Vec3& n);

}  // namespace kelvo::energies
