// Module constants, defined early (before the handles) and late (after everything else).
#include <numbers>

#include "bindings/registration.h"
#include "kelvo_core/math/value_types.h"
#include "kelvo_core/records/core_records.h"

namespace kelvo {

namespace {

// Each constant is a new object that owns a copy of its value.
template <typename V>
void SetConstant(py::module_& m, const char* name, const V& value) {
  // The explicit copy policy matters because most arguments are temporaries, such as the Real3
  // built in the call, which die at the end of that statement. A reference policy would leave the
  // module attribute pointing at dead storage. For class types py::cast also needs the Python
  // class to be registered already, or it throws while the module is loading.
  m.attr(name) = py::cast(value, py::return_value_policy::copy);
}

}  // namespace

void DefineConstants(py::module_& m, ClassHandleRegistry& registry) {
  // Evaluates to about 6.2832, so MINUS2_PI_PLUS2_PI below holds the pair (-6.2832, 6.2832), lower
  // bound first as in UNIT_INTERVAL.
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  SetConstant(m, "REAL3_ZEROS", Real3{{0.0, 0.0, 0.0}});
  SetConstant(m, "REAL3_ONES", Real3{{1.0, 1.0, 1.0}});
  SetConstant(m, "REAL3_X_AXIS", Real3{{1.0, 0.0, 0.0}});
  SetConstant(m, "REAL3_Y_AXIS", Real3{{0.0, 1.0, 0.0}});
  SetConstant(m, "REAL3_Z_AXIS", Real3{{0.0, 0.0, 1.0}});
  SetConstant(m, "MINUS2_PI_PLUS2_PI", Real2{{-kTwoPi, kTwoPi}});
  SetConstant(m, "UNIT_INTERVAL", Real2{{0.0, 1.0}});
  SetConstant(m, "MESH_DATA_SPACE_DIM", 3);
  SetConstant(m, "GRID_SDF_DEFAULT_BOUNDARY_PADDING", GRID_SDF_DEFAULT_BOUNDARY_PADDING);
  SetConstant(m, "DEFAULT_DENSITY", DEFAULT_DENSITY);
  SetConstant(m, "DEFAULT_REL_STEP_TOL", DEFAULT_REL_STEP_TOL);
  SetConstant(m, "AUTO_LINEAR_SOLVER_MAX_ITER", AUTO_LINEAR_SOLVER_MAX_ITER);
}

void DefineLateConstants(py::module_& m, ClassHandleRegistry& registry) {
  SetConstant(m, "DEFAULT_BACK_PROPAGATION_EPS_FINITE_DIFF", DEFAULT_BACK_PROPAGATION_EPS_FINITE_DIFF);
  SetConstant(m, "TRANSFORM_RT_IDENTITY", TRANSFORM_RT_IDENTITY);
  SetConstant(m, "QUATERNION_IDENTITY", QUATERNION_IDENTITY);
  // The braces value-initialize the record, so Python sees the defaults declared in GridSdfParams
  // itself and no second list has to be kept in step.
  SetConstant(m, "GRID_SDF_PARAMS_DEFAULT", GridSdfParams{});
}

}  // namespace kelvo
