#pragma once

#include <cstdint>

#include "kelvo_core/math/value_types.h"

namespace kelvo {

// Mesh measurement that serves as the reference length of a grid signed-distance field's
// voxel size (EXPLICIT: the resolution delta is the voxel size itself, in metres).
enum class GridSdfResolutionMode : int32_t {
  LARGEST_AXIS = 0,
  SMALLEST_AXIS = 1,
  MEAN_AXIS = 2,
  LARGEST_EDGE = 3,
  SMALLEST_EDGE = 4,
  MEAN_EDGE = 5,
  EXPLICIT = 6,
  COUNT = 7,
};

// Resolution and bounds of a grid signed-distance field. The record stores any value; the
// grid construction validates it.
struct GridSdfParams {
  GridSdfResolutionMode resolutionMode = GridSdfResolutionMode::MEAN_EDGE;
  Real3 resolutionDelta{{0.25, 0.25, 0.25}};
  double boundaryPaddingDist = 0.005;
  Int3 minGridResolution{{6, 6, 6}};

  friend bool operator==(const GridSdfParams& a, const GridSdfParams& b) {
    return a.resolutionMode == b.resolutionMode && a.resolutionDelta == b.resolutionDelta &&
           a.boundaryPaddingDist == b.boundaryPaddingDist && a.minGridResolution == b.minGridResolution;
  }
  friend bool operator!=(const GridSdfParams& a, const GridSdfParams& b) { return !(a == b); }
};

}  // namespace kelvo
