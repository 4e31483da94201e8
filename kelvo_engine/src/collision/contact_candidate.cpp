/*
 * Gives a contact reach in which a negative penalty threshold counts as zero.
 */
#include "collision/contact_candidate.h"

#include <algorithm>

namespace kelvo::physics {

double Reach(const ContactParams& c, bool padded) {
  return std::max(c.GetPenaltyThresholdDist(padded), 0.0) + 2.0 * c.penaltySmoothingHalfDistance;
}

}  // namespace kelvo::physics
