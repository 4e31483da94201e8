#pragma once

// A contact candidate: a sample of one body that may touch the geometry of another within a step,
// and how far from a collider a sample starts to feel it (the penalty threshold and the smoothing
// layer).

#include <cstdint>

#include "kelvo_core/records/contact_params.h"

namespace kelvo::physics {

struct ContactCandidate {
  uint32_t colliding = 0;  // the body the sample belongs to (the sample source)
  uint32_t collider = 0;   // the body whose geometry it may touch
  uint32_t sample = 0;     // index among the colliding body's samples
};

// With `padded`, for samples that take the extra threshold padding (their body has collider type NONE
// or POINT_CLOUD).
double Reach(const ContactParams& contact, bool padded = false);

}  // namespace kelvo::physics
