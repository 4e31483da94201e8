#pragma once

// Every core record and enumeration, and the list of the core records in the order in which
// the module declares them.

#include "kelvo_core/records/articulated_records.h"
#include "kelvo_core/records/contact_params.h"
#include "kelvo_core/records/coordinate_space.h"
#include "kelvo_core/records/core_enums.h"
#include "kelvo_core/records/data_records.h"
#include "kelvo_core/records/grid_sdf_params.h"
#include "kelvo_core/records/implicit_shapes.h"
#include "kelvo_core/records/material_params.h"
#include "kelvo_core/records/solver_params.h"

namespace kelvo {

template <typename... T>
struct RecordList {};

using CoreParameterRecords =
    RecordList<ArticulatedCycleJoint, RoutingElement, Box, Plane, Sphere, GridSdfParams, LinearElasticMaterialParams,
               StVenantKirchhoffMaterialParams, NeoHookeanMaterialParams, ActiveAnisoArapMaterialParams,
               ActiveNeoHookeanMaterialParams, ArapMaterialParams, ActiveShapeTargetingArapMaterialParams,
               SoftMaterialParams, ContactParams, ArticulatedJointFrictionParams, ArticulatedDofInfo,
               SaturationHessianParams, ExperimentalEvalParams, NonLinearSolverParams, LinearSolverParams,
               CoordinateSpace>;

}  // namespace kelvo
