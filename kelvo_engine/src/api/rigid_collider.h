#pragma once

// The collider an actor asks for (ColliderType), made from its shape: the grid signed distance field
// of a mesh, the stand-ins of the SPHERE and BOX approximations, or none.

#include <memory>

#include "collision/shape.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/geometry/grid_sdf.h"
#include "kelvo_core/records/grid_sdf_params.h"
#include "kelvo_core/utils/error.h"
#include "api/shape_registry.h"

namespace kelvo::engine {

// The grid SDF of a mesh shape's surface (shape frame): the one the shape carries, else one baked from
// its surface with `params`; null with `error` set when neither can be made.
std::shared_ptr<const GridSdf> ShapeGridSdf(const ShapeData& shape, const GridSdfParams& params, Error& error);

// What a rigid body or link is made of for its collider type.
struct RigidCollider {
  ColliderType type = ColliderType::NONE;       // the type chosen (never AUTO)
  std::shared_ptr<const physics::Shape> shape;  // the body's own shape: samples, mass (and its distance)
  std::shared_ptr<const physics::Shape> standIn;  // what others meet instead of the shape (null: the shape)
  bool isCollider = true;                         // false for NONE
  // POINT_CLOUD: the body's samples are its shape's nodes, and only point clouds meet its shape.
  bool pointCloud = false;
  // NONE and POINT_CLOUD: the body's samples take the colliders' penaltyThresholdExtraPadding.
  bool padThreshold = false;
};

// Whose collider is chosen: a rigid actor's or an articulated link's (AUTO gives a link's mesh MESH).
enum class ColliderOwner { kRigidActor, kLink };

// The collider `requested` on `shape`: AUTO gives SPHERE, BOX or PLANE for the implicit shapes and SDF
// for a rigid actor's mesh (MESH for a link's); SDF answers with the grid of `sdf` (the shape's own grid
// when it has one); MESH with the exact distance of the mesh; SPHERE and BOX with stand-ins; NONE with
// no collider; POINT_CLOUD with the shape itself, met by point clouds only (not for a plane, which has
// no nodes). A link's plane takes NONE only (AUTO's PLANE is refused). False with `error` set when the
// type does not suit the shape.
bool ChooseCollider(const ShapeData& shape, ColliderType requested, const GridSdfParams& sdf, ColliderOwner owner,
                    RigidCollider& out, Error& error);

}  // namespace kelvo::engine
