#include "energies/contact_pair.h"

#include <cmath>

#include "collision/point_cloud.h"
#include "energies/soft_contact.h"

namespace kelvo::energies {

namespace {

// The closest point to p of the point, segment or triangle over `count` node positions.
solver::Vec3 ClosestOn(const solver::Vec3* nodes, int count, const solver::Vec3& p) {
  if (count == 2) return nodes[0] + physics::ClosestSegmentParameter(p, nodes[0], nodes[1]) * (nodes[1] - nodes[0]);
  if (count == 3) {
    const solver::Vec3 w = ClosestTrianglePoint(p, nodes[0], nodes[1], nodes[2]);
    return w[0] * nodes[0] + w[1] * nodes[1] + w[2] * nodes[2];
  }
  return nodes[0];
}

}  // namespace

ContactPair ClosestContactPair(const solver::Vec3& sample, const solver::Vec3* own, int ownCount, double ra,
                               const solver::Vec3* nodes, int count, double rb, const solver::Vec3& n) {
  // Projections in turn onto the two convex sets, from the sample: they meet at a closest pair (at once
  // where the sample's element and the separation are square, as for a point).
  solver::Vec3 x = sample;
  solver::Vec3 q = ClosestOn(nodes, count, x);
  const double tolerance = 1e-15 * (1.0 + sample.norm());
  for (int i = 0; i < 200 && ownCount > 1; ++i) {
    const solver::Vec3 next = ClosestOn(own, ownCount, q);
    const bool settled = (next - x).norm() <= tolerance;
    x = next;
    q = ClosestOn(nodes, count, x);
    if (settled) break;
  }
  const solver::Vec3 d = x - q;
  const double length = d.norm();
  ContactPair pair;
  pair.normal = n;
  double centres = d.dot(n);
  if (length > 1e-12 * (1.0 + x.norm())) {
    pair.normal = (d.dot(n) < 0.0 ? -d : d) / length;
    centres = d.dot(pair.normal);
  }
  pair.distance = centres - ra - rb;
  pair.position = x - ra * pair.normal;
  return pair;
}

}  // namespace kelvo::energies
