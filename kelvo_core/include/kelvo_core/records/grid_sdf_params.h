/*
 * Collects the settings that decide how finely a signed-distance grid samples a mesh and how far
 * it extends beyond it, along with the reflection tables that name and document them. The mode
 * picks a reference length, resolutionDelta scales it to an upper limit on the voxel size, and
 * minGridResolution puts a floor under the cell count. No grid is computed here; the struct only
 * carries values. Each table is kept in step with its type by hand, so a change to one needs the
 * matching change in the other.
 */
#pragma once

// Resolution and bounds of a signed-distance grid baked for a closed surface mesh.

#include <cstdint>

#include "kelvo_core/math/value_types.h"
#include "kelvo_core/reflect/reflect.h"

namespace kelvo {

// The mesh measurement that, scaled by GridSdfParams::resolutionDelta, gives the largest voxel size.
enum class GridSdfResolutionMode : int32_t {
  // The enumerators count up from 0 without explicit values, so inserting or reordering modes
  // changes the numbers of those after them.
  LARGEST_AXIS,
  SMALLEST_AXIS,
  MEAN_AXIS,
  LARGEST_EDGE,
  SMALLEST_EDGE,
  MEAN_EDGE,
  // Turns resolutionDelta from a factor into a length: 0.25 then means voxels of up to 0.25 m, so
  // the default delta rarely suits this mode.
  EXPLICIT,
  // Must stay last, since its value, now 7, equals the number of modes only while it follows them
  // all.
  COUNT
};

inline constexpr double GRID_SDF_DEFAULT_BOUNDARY_PADDING = 0.005;

struct GridSdfParams {
  GridSdfResolutionMode resolutionMode = GridSdfResolutionMode::MEAN_EDGE;
  // One factor per axis. In the default mode, a mean edge length of 0.04 m gives a voxel size
  // limit of 0.04 * 0.25 = 0.01 m on each axis.
  Real3 resolutionDelta{{0.25, 0.25, 0.25}};
  // Applies on both sides of the box, so a mesh 0.1 m wide gets a grid 0.1 + 2 * 0.005 = 0.11 m
  // wide.
  double boundaryPaddingDist = GRID_SDF_DEFAULT_BOUNDARY_PADDING;  // [m]
  // Takes effect when the mesh is small or the voxels are coarse. A grid 0.11 m wide with a limit
  // of 0.03 m needs 0.11 / 0.03 = 3.7, rounded up to 4 cells; the floor raises that to 6, and the
  // voxels shrink to about 0.018 m.
  Int3 minGridResolution{{6, 6, 6}};

  // Compares exactly, without a tolerance, so a padding distance that differs by rounding makes
  // two records unequal.
  friend bool operator==(const GridSdfParams&, const GridSdfParams&) = default;
};

}  // namespace kelvo

template <>
struct SReflect::EnumTable<kelvo::GridSdfResolutionMode> {
  using E = kelvo::GridSdfResolutionMode;
  static constexpr const char* name = "kelvo::GridSdfResolutionMode";
  static constexpr const char* doc =
      "The maximum voxel size for an SDF will be determined by one of these\nmeasurements scaled by "
      ":attr:`~ranvilor.physics.GridSdfParams.resolution_delta`.";
  // COUNT is listed with a null first name, unlike the real modes, because it is a tally and not a
  // choice.
  static constexpr auto values = Fields(
      Value(E::LARGEST_AXIS, "LargestAxis", "LARGEST_AXIS",
            "Use the largest dimension of the mesh's axis-aligned bounding box (AABB) as\n    reference."),
      Value(E::SMALLEST_AXIS, "SmallestAxis", "SMALLEST_AXIS",
            "Use the smallest dimension of the mesh's AABB as reference."),
      Value(E::MEAN_AXIS, "MeanAxis", "MEAN_AXIS", "Use the average of all three AABB dimensions as reference."),
      Value(E::LARGEST_EDGE, "LargestEdge", "LARGEST_EDGE", "Use the largest edge length in the mesh as reference."),
      Value(E::SMALLEST_EDGE, "SmallestEdge", "SMALLEST_EDGE",
            "Use the smallest edge length in the mesh as reference."),
      Value(E::MEAN_EDGE, "MeanEdge", "MEAN_EDGE", "Use the average edge length in the mesh as reference."),
      Value(E::EXPLICIT, "Explicit", "EXPLICIT",
            "Use :attr:`~ranvilor.physics.GridSdfParams.resolution_delta` to set the maximum\n    voxel size in "
            "meters (no scaling based on the features of the mesh nor AABB)."),
      Value(E::COUNT, nullptr, "COUNT", "Total number of resolution modes."));
};

// Declares neither View nor Data, as the record has no arrays to point at and is passed around as
// a plain value.
template <>
struct SReflect::RecordTable<kelvo::GridSdfParams> {
  using T = kelvo::GridSdfParams;
  static constexpr const char* name = "kelvo::GridSdfParams";
  static constexpr const char* doc =
      "Parameters controlling the resolution of grid-based Signed Distance Fields\n(SDF).\n\nA GridSdf represents the "
      "SDF to a closed surface mesh as a 3D grid where each\nvertex stores the signed distance to the surface mesh. "
      "The SDF grid resolution\nand bounds are controlled by these parameters.";
  static constexpr auto fields = Fields(
      Field(&T::resolutionMode, "resolutionMode", "resolution_mode",
            "Defines the mesh feature used as reference measurement for computing the voxel\nsize.\n\nSee Also:\n    "
            ":attr:`~ranvilor.physics.GridSdfParams.resolution_delta`"),
      Field(&T::resolutionDelta, "resolutionDelta", "resolution_delta",
            "The maximum voxel size will be\n:attr:`~ranvilor.physics.GridSdfParams.resolution_delta` times the "
            "reference\nmeasurement computed using\n:attr:`~ranvilor.physics.GridSdfParams.resolution_mode`.\n\n"
            "Note:\n    The actual voxel size may be smaller because the number of grid cells will\n    be rounded "
            "up to an integer value and clamped to a minimum of\n    "
            ":attr:`~ranvilor.physics.GridSdfParams.min_grid_resolution`.\n\nNote:\n    Increasing "
            ":attr:`~ranvilor.physics.GridSdfParams.resolution_delta` will\n    result in larger voxels. Doing so "
            "will make it harder for the SDF to resolve\n    fine details of the mesh, but it will save memory and "
            "improve SDF generation\n    speed.\n\nNote:\n    Decreasing "
            ":attr:`~ranvilor.physics.GridSdfParams.resolution_delta` will\n    improve the SDF's ability to resolve "
            "fine details, but it will take more\n    memory and more time to generate. This cost scales "
            "proportional to N^3. Use\n    with care.\n\nSee Also:\n    "
            ":attr:`~ranvilor.physics.GridSdfParams.resolution_mode`"),
      Field(&T::boundaryPaddingDist, "boundaryPaddingDist", "boundary_padding_dist",
            "Additional distance (in meters) to expand the mesh's axis-aligned bounding box\n(AABB) when determining "
            "the SDF grid bounds.\n\nThe SDF grid will cover the mesh's AABB expanded by this distance in all\n"
            "directions. This ensures the SDF has valid distance values even slightly outside\nthe mesh's AABB.\n\n"
            "Note:\n    In practice, this value should be greater than the value returned by\n    "
            ":meth:`~ranvilor.physics.ContactParams.get_penalty_threshold_dist`. If the\n    SDF did not have enough "
            "padding, then Kelvo would have to use a less\n    efficient algorithm for collision detection, but it "
            "would still work.\n\nNote:\n    When you load a model and bake a uniform scale value less than 1.0, "
            "the\n    model's pre-computed SDF will also be scaled, resulting in less absolute\n    padding. The "
            "default padding value is larger than the default contact\n    penalty threshold distance for this "
            "reason.\n\nSee Also:\n    :const:`~ranvilor.physics.GRID_SDF_DEFAULT_BOUNDARY_PADDING`",
            Units{"m"}),
      Field(&T::minGridResolution, "minGridResolution", "min_grid_resolution",
            "The minimum grid resolution measured in number of voxels per axis.\n\nNote:\n    This may override the "
            "voxel count (and voxel size) computed using\n    "
            ":attr:`~ranvilor.physics.GridSdfParams.resolution_mode` and\n    "
            ":attr:`~ranvilor.physics.GridSdfParams.resolution_delta`."));
};
