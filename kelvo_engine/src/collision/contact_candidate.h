#pragma once

// A contact candidate: a sample of one body that may touch the geometry of another within a step
// (within the reach of collision/broad_phase.h SampleReach).

#include <cstdint>

#include "kelvo_core/records/contact_params.h"

namespace kelvo::physics {

struct ContactCandidate {
  uint32_t colliding = 0;  // the body the sample belongs to (the sample source)
  uint32_t collider = 0;   // the body whose geometry it may touch
  uint32_t sample = 0;     // index among the colliding body's samples
};

}  // namespace kelvo::physics
