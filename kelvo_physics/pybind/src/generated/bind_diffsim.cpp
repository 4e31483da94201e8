// The diffsim submodule: the back-propagation records and the module functions.
#include "engine_functions.h"
#include "generated/registration.h"
#include "kelvo/diffsim.h"
#include "record_binder.h"

namespace kelvo {

namespace {

using namespace diffsim;

// Arguments may be given by position as well as by keyword.
constexpr pyb::RecordOptions kPositional{.keywordOnly = false};

// These fragments are macros because the compiler joins adjacent string literals only; a constexpr
// pointer could not be spliced into the texts below.
#define KELVO_DIFFSIM_RAISES "\n\nRaises:\n    :class:`~ranvilor.physics.Error`: If an error occurs."
#define KELVO_DIFFSIM_STATE "    state (TransformRT): The rigid-actor state transform.\n"

// The one conversion that works in place: out_grad is both input and output, so the function is
// bound with two named arguments where the other two have three.
constexpr const char* kLieToRotationVectorDoc =
    "Convert in-place gradient wrt rigid-actor state from local (Lie-parameterized)\nrepresentation to full "
    "rotation-vector representation.\n\nThis conversion is necessary for gradient-based optimization over the "
    "rigid-actor\nstate: the local representation is only valid around the current state.\n\n"
    "Args:\n" KELVO_DIFFSIM_STATE
    "    out_grad (ArrayLikeReal): Gradient of size 6 (3 translation + 3 rotation DoFs):\n        "
    "Lie-parameterized on entry, rotation-vector representation on return." KELVO_DIFFSIM_RAISES;

// Tangent means that the rotation part is orthogonal to the quaternion. At the identity (0, 0, 0,
// 1) in XYZW order, its W entry is therefore 0.
constexpr const char* kLieToQuaternionDoc =
    "Convert gradient wrt rigid-actor state from local (Lie-parameterized) to\nquaternion representation.\n\n"
    "The quaternion gradient is tangent to the unit quaternions: it is the gradient\nof the loss extended to every "
    "non-zero quaternion by normalization.\n\n"
    "Args:\n" KELVO_DIFFSIM_STATE
    "    in_grad (ArrayLikeReal): Lie-parameterized gradient of size 6 (3 translation + 3\n        rotation DoFs).\n"
    "    out_grad (ArrayLikeReal): Quaternion gradient of size 7 (3 translation + 4\n        rotation DoFs, XYZW "
    "order)." KELVO_DIFFSIM_RAISES;

// Example: at the identity quaternion (0, 0, 0, 1), a rotation gradient of (0, 0, 0, 5) lies
// wholly along the quaternion, so its Lie rotation part is (0, 0, 0).
constexpr const char* kQuaternionToLieDoc =
    "Convert gradient wrt rigid-actor state from quaternion to local\n(Lie-parameterized) representation.\n\n"
    "The part of the quaternion gradient along the quaternion itself changes no\nrotation and does not appear in the "
    "result.\n\n"
    "Args:\n" KELVO_DIFFSIM_STATE
    "    in_grad (ArrayLikeReal): Quaternion gradient of size 7 (3 translation + 4\n        rotation DoFs, XYZW "
    "order).\n"
    "    out_grad (ArrayLikeReal): Lie-parameterized gradient of size 6 (3 translation + 3\n        rotation "
    "DoFs)." KELVO_DIFFSIM_RAISES;

#undef KELVO_DIFFSIM_RAISES
#undef KELVO_DIFFSIM_STATE

}  // namespace

// Has to run before DefineDiffsimTypes, which finds both record classes through the registry.
// pybind11 writes signature texts when a function is defined, so a class registered by then
// appears under its Python name.
void DeclareDiffsimTypes(py::module_& m, ClassHandleRegistry& registry) {
  py::module_ sub = m.def_submodule("diffsim");
  pyb::DeclareRecord<BackPropagationSolverParams>(sub, registry);
  pyb::DeclareRecord<BackPropagationSceneStats>(sub, registry);
}

void DefineDiffsimTypes(py::module_& m, ClassHandleRegistry& registry) {
  // def_submodule returns the existing module when the name is already imported, so this is the
  // same diffsim module that the declaration pass filled.
  py::module_ sub = m.def_submodule("diffsim");
  pyb::DefineRecord<BackPropagationSolverParams>(registry, kPositional);
  pyb::DefineRecord<BackPropagationSceneStats>(registry, kPositional);

  // Module functions, in the submodule's order.
  sub.def("convert_rigid_gradient_lie_to_rotation_vector",
          pyb::EngineFunction<&ConvertRigidGradientLieToRotationVector>(), kLieToRotationVectorDoc, py::arg("state"),
          py::arg("out_grad"));
  // The names attach to the C++ parameters by position. Swapping in_grad and out_grad here would
  // still compile, but a keyword call would then hand the size 6 input over as the output.
  sub.def("convert_rigid_gradient_lie_to_quaternion", pyb::EngineFunction<&ConvertRigidGradientLieToQuaternion>(),
          kLieToQuaternionDoc, py::arg("state"), py::arg("in_grad"), py::arg("out_grad"));
  sub.def("convert_rigid_gradient_quaternion_to_lie", pyb::EngineFunction<&ConvertRigidGradientQuaternionToLie>(),
          kQuaternionToLieDoc, py::arg("state"), py::arg("in_grad"), py::arg("out_grad"));
}

}  // namespace kelvo
