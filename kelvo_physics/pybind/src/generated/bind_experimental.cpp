// The experimental submodule: the control-type enumeration, the experimental records and the
// module functions. Each record is its field table; the binder does the rest.
#include <pybind11/stl.h>

#include "engine_functions.h"
#include "generated/registration.h"
#include "kelvo/actor.h"
#include "kelvo/experimental.h"
#include "kelvo/scene.h"
#include "record_binder.h"

namespace kelvo {

namespace {

using namespace experimental;

using NewtonEulerTermsClass = py::class_<NewtonEulerTerms, std::unique_ptr<NewtonEulerTerms, py::nodelete>>;

// Example for the formula: e = 0.5 gives alpha = 0.5 * 3.25 / (0.5 * 2.3333) = 1.3929, so an
// impact at 2 m/s needs c = 0.6964 s/m. At e = 1 the factor (1 - e) makes both alpha and c zero,
// which is the undamped end of the range.
constexpr const char* kCalibrateDoc =
    "Calibrate the normal viscous damping coefficient for a target coefficient of\nrestitution (CoR).\n\n"
    "With the damping coefficient c and the impact velocity v, alpha = c * v and the\napproximate coefficient of "
    "restitution e satisfy\nalpha = (1 - e) * (1 + a*e) / (e * (1 + b*e)) with a = 9/2 and b = 8/3. The\nfunction "
    "evaluates alpha for the requested e and returns c = alpha / v. As e\napproaches 0, alpha approaches 1/e, so c "
    "diverges for fully inelastic\ncollisions.\n\n"
    "Args:\n    cor (float): Target coefficient of restitution. Must be finite and in the\n        interval (0, 1].\n"
    "    impact_velocity (float): Impact velocity [m/s]. Must be finite and positive.\n\n"
    "Returns:\n    The normal viscous damping coefficient [s/m], for\n    "
    ":attr:`~ranvilor.physics.ContactParams.normal_viscous_damping_coefficient`.\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.\n\n"
    "See Also:\n    :func:`~ranvilor.physics.experimental.effective_coefficient_of_restitution`";

constexpr const char* kEffectiveDoc =
    "Get the effective coefficient of restitution of a normal viscous damping\ncoefficient at an impact velocity.\n\n"
    "This is the exact inverse of\n:func:`~ranvilor.physics.experimental.calibrate_normal_viscous_damping_coefficient`"
    ":\nwith alpha = c * v, A = a + b*alpha and B = alpha + 1 - a (a = 9/2, b = 8/3), it\nreturns the positive root "
    "e = (-B + sqrt(B^2 + 4A)) / (2A).\n\n"
    "Args:\n    normal_viscous_damping_coefficient (float): Damping coefficient [s/m].\n        Must be finite and "
    "non-negative.\n    impact_velocity (float): Impact velocity [m/s]. Must be finite and positive.\n\n"
    "Returns:\n    The effective coefficient of restitution, in (0, 1].\n\n"
    "Raises:\n    :class:`~ranvilor.physics.Error`: If an error occurs.";

}  // namespace

// First of two passes: the classes are created here and get their fields and methods in
// DefineExperimentalTypes. Keeping the passes apart lets a signature written in the second one
// name any class of the first, whatever their order. The enumeration is bound here alone and has
// no step in the second pass.
void DeclareExperimentalTypes(py::module_& m, ClassHandleRegistry& registry) {
  py::module_ sub = m.def_submodule("experimental");
  pyb::BindEnum<ControlType>(sub);
  pyb::DeclareRecord<LinearTransmissionParams>(sub, registry);
  pyb::DeclareRecord<SpatialTendonParams>(sub, registry);
  pyb::DeclareRecord<DisplacementControlActuatorParams>(sub, registry);
  pyb::DeclareRecord<ForceControlActuatorParams>(sub, registry);
  pyb::DeclareRecord<McKibbenActuatorParams>(sub, registry);
  pyb::DeclareRecord<IKSolverParams>(sub, registry);
  // Engine objects: the Python object never deletes them; their destroy function does.
  NewtonEulerTermsClass newtonEuler(sub, "NewtonEulerTerms");
  // The local class object ends with this function; the registry entry is how the second pass
  // finds the class again.
  AddClassHandle<NewtonEulerTerms>(registry, newtonEuler);
  pyb::DeclareRecord<RodMaterialParams>(sub, registry);
  pyb::DeclareRecord<PointCloudColliderParams>(sub, registry);
  pyb::DeclareRecord<RodActorParams>(sub, registry);
  pyb::DeclareRecord<ShellMaterialParams>(sub, registry);
  pyb::DeclareRecord<ShellActorParams>(sub, registry);
  pyb::DeclareRecord<DebugStats>(sub, registry);
  pyb::DeclareRecord<ExperimentalSoftActorParams>(sub, registry);
  pyb::DeclareRecord<ExperimentalSoftSkinnedActorParams>(sub, registry);
}

void DefineExperimentalTypes(py::module_& m, ClassHandleRegistry& registry) {
  // Yields the module created by the declaration pass, since def_submodule reuses a name that is
  // already imported.
  py::module_ sub = m.def_submodule("experimental");
  pyb::DefineRecord<LinearTransmissionParams>(registry);
  pyb::DefineRecord<SpatialTendonParams>(registry);
  pyb::DefineRecord<DisplacementControlActuatorParams>(registry);
  pyb::DefineRecord<ForceControlActuatorParams>(registry);
  pyb::DefineRecord<McKibbenActuatorParams>(registry);
  pyb::DefineRecord<IKSolverParams>(registry);
  // The holder type has to repeat the one in NewtonEulerTermsClass, because py::class_ with the
  // default holder is a different type and would delete the engine's object. A trailing Error&
  // parameter is supplied by the wrapper and gets no py::arg; pybind11 rejects a definition whose
  // names do not match the argument count.
  GetClass<NewtonEulerTerms, std::unique_ptr<NewtonEulerTerms, py::nodelete>>(registry).def(
      "compute", pyb::EngineMethod<&NewtonEulerTerms::Compute>(), py::arg("dt"), py::arg("q"), py::arg("dq"),
      py::arg("out_m"), py::arg("out_c"), py::arg("out_j"), py::arg("out_jt_f"));
  pyb::DefineRecord<RodMaterialParams>(registry);
  pyb::DefineRecord<PointCloudColliderParams>(registry);
  pyb::DefineRecord<RodActorParams>(registry);
  pyb::DefineRecord<ShellMaterialParams>(registry);
  pyb::DefineRecord<ShellActorParams>(registry);
  pyb::DefineRecord<DebugStats>(registry);
  pyb::DefineRecord<ExperimentalSoftActorParams>(registry);
  pyb::DefineRecord<ExperimentalSoftSkinnedActorParams>(registry);

  // Module functions, in the submodule's order.
  sub.def("restore_state_from_scene", pyb::EngineFunction<&RestoreStateFromScene>(), py::arg("scene_to"),
          py::arg("scene_from"), py::arg("handle_from"));
  sub.def("apply_improved_convergence_settings", pyb::EngineFunction<&ApplyImprovedConvergenceSettings>(),
          py::arg("scene"));
  // Any sized iterable of actors (None entries are null) for either list.
  sub.def(
      "get_contact_force_world_batch",
      [](const std::vector<Actor*>& actors, const std::vector<Actor*>& colliders) {
        Error error{};
        // The spans view the two vectors without copying; the vectors belong to the argument
        // casters and live until the call returns. The const on the inner pointer is needed:
        // Actor* const* converts to const Actor* const*, while Actor** would not convert to const
        // Actor**.
        const double force = GetContactForceWorldBatch(Span<const Actor* const>(actors.data(), actors.size()),
                                                       Span<const Actor* const>(colliders.data(), colliders.size()),
                                                       error);
        // Checked before the return, so that a failed call raises instead of handing its number to
        // Python.
        ThrowIfError(error);
        return force;
      },
      py::arg("actors"), py::arg("colliders"));
  // The params stand between actor and index here, while the getter below takes the index second;
  // positional callers depend on both orders.
  sub.def("set_soft_material_params_field", pyb::EngineFunction<&SetSoftMaterialParamsField>(), py::arg("actor"),
          py::arg("params"), py::arg("element_index"));
  sub.def("get_soft_material_params_field", pyb::EngineFunction<&GetSoftMaterialParamsField>(), py::arg("actor"),
          py::arg("element_index"));
  sub.def("create_soft_actor", pyb::EngineFunction<&CreateSoftActor>(), py::arg("scene"), py::arg("params"),
          py::arg("experimental_params"));
  sub.def("create_newton_euler_terms", pyb::WithContext<&CreateNewtonEulerTerms>(), py::arg("robot"));
  // With the nodelete holder, dropping the last Python reference frees nothing, so an object from
  // create_newton_euler_terms has to come back through this call. The Python wrapper itself
  // survives it and must not be used for compute afterwards.
  sub.def("destroy_newton_euler_terms", pyb::WithContext<&DestroyNewtonEulerTerms>(),
          py::arg("newton_euler_terms"));
  sub.def("is_valid_newton_euler_terms", pyb::WithContext<&IsValidNewtonEulerTerms>(),
          py::arg("newton_euler_terms"));
  sub.def("create_rod_actor", pyb::EngineFunction<&CreateRodActor>(), py::arg("scene"), py::arg("params"));
  sub.def("generate_tubular_rod_model_data", pyb::EngineFunction<&GenerateTubularRodModelData>(), py::arg("nodes"),
          py::arg("element_frame_axes"), py::arg("radius"), py::arg("num_cross_section_segments"),
          py::arg("is_closed_loop"));
  sub.def("create_shell_actor", pyb::EngineFunction<&CreateShellActor>(), py::arg("scene"), py::arg("params"));
  sub.def("shell_material_params_from3d_isotropic", pyb::EngineFunction<&ShellMaterialParamsFrom3dIsotropic>(),
          py::arg("youngs_modulus3d"), py::arg("poissons_ratio3d"), py::arg("density3d"), py::arg("thickness"));
  sub.def("calibrate_normal_viscous_damping_coefficient",
          pyb::EngineFunction<&CalibrateNormalViscousDampingCoefficient>(), kCalibrateDoc, py::arg("cor"),
          py::arg("impact_velocity"));
  // Undoes the calibration only at the same impact velocity. Example: c = 0.6964 s/m was
  // calibrated for 0.5 at 2 m/s; at 4 m/s alpha doubles to 2.7857 and the result drops to about
  // 0.32.
  sub.def("effective_coefficient_of_restitution", pyb::EngineFunction<&EffectiveCoefficientOfRestitution>(),
          kEffectiveDoc, py::arg("normal_viscous_damping_coefficient"), py::arg("impact_velocity"));
  sub.def("get_debug_stats", pyb::EngineFunction<&GetDebugStats>(), py::arg("scene"));
}

}  // namespace kelvo
