// Test-only companion module: reaches binding helpers that no bound function of the module
// exercises on its own yet (the span argument casters, the class registry's failures).
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <type_traits>

#include "kelvo/diffsim_records.h"
#include "kelvo/experimental_records.h"
#include "kelvo/scene_records.h"
#include "kelvo_core/records/core_records.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/debug.h"
#include "py_span.h"
#include "pybind_helpers.h"

namespace py = pybind11;

namespace {

struct Declared {};

// (values, data address) of a read-only span the caster made of the argument.
template <typename T>
py::tuple Describe(kelvo::PySpan<const T> span) {
  py::list values;
  for (const T& v : span) values.append(py::cast(v));
  return py::make_tuple(values, reinterpret_cast<uintptr_t>(span.data));
}

// The value a writable probe writes into element i.
template <typename E>
E Filled(size_t i) {
  const double x = static_cast<double>(i);
  if constexpr (std::is_same_v<E, double>) {
    return x + 0.25;
  } else if constexpr (std::is_same_v<E, kelvo::Real2>) {
    return kelvo::Real2{x, -x};
  } else {
    kelvo::TransformRT t;
    t.translation = kelvo::Real3{x, 2 * x, 3 * x};
    return t;
  }
}

// Probes of the span argument casters, one pair of functions per element type. `during`, when
// given, runs while the caster holds the argument (before the span is read or written).
template <typename E>
void DefReadProbe(py::module_& m, const char* name) {
  m.def(
      name,
      [](kelvo::PySpan<const E> span, const py::object& during) {
        if (!during.is_none()) during();
        return Describe<E>(span);
      },
      py::arg("span"), py::arg("during") = py::none());
}
// Writes Filled<E>(i) into every element; returns (size, data address).
template <typename E>
void DefFillProbe(py::module_& m, const char* name) {
  m.def(
      name,
      [](kelvo::PySpan<E> span, const py::object& during) {
        if (!during.is_none()) during();
        for (size_t i = 0; i < span.size; ++i) span.data[i] = Filled<E>(i);
        return py::make_tuple(span.size, reinterpret_cast<uintptr_t>(span.data));
      },
      py::arg("span"), py::arg("during") = py::none());
}

// Runs `f` with assertion reports silenced and returns the text of the std::runtime_error it throws.
template <typename F>
std::string FailureText(F f) {
  kelvo::SetAssertCallback([](const char*, const char*, const char*, int) { return false; });
  std::string text;
  try {
    f();
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  kelvo::SetAssertCallback({});
  return text;
}

// Calls f(record) with the core record that `obj` holds; TypeError for anything else.
template <typename F, typename T, typename... Rest>
py::object WithRecord(py::handle obj, F&& f, kelvo::RecordList<T, Rest...>) {
  if (py::isinstance<T>(obj)) return f(obj.cast<T&>());
  if constexpr (sizeof...(Rest) > 0) {
    return WithRecord(obj, std::forward<F>(f), kelvo::RecordList<Rest...>{});
  } else {
    throw py::type_error("not a core record");
  }
}

// The records with a JSON form: the core parameter records, the data records and the scene records.
using JsonRecords = kelvo::RecordList<
    kelvo::ArticulatedCycleJoint, kelvo::RoutingElement, kelvo::Box, kelvo::Plane, kelvo::Sphere, kelvo::GridSdfParams,
    kelvo::LinearElasticMaterialParams, kelvo::StVenantKirchhoffMaterialParams, kelvo::NeoHookeanMaterialParams,
    kelvo::ActiveAnisoArapMaterialParams, kelvo::ActiveNeoHookeanMaterialParams, kelvo::ArapMaterialParams,
    kelvo::ActiveShapeTargetingArapMaterialParams, kelvo::SoftMaterialParams, kelvo::ContactParams,
    kelvo::ArticulatedJointFrictionParams, kelvo::ArticulatedDofInfo, kelvo::SaturationHessianParams,
    kelvo::ExperimentalEvalParams, kelvo::NonLinearSolverParams, kelvo::LinearSolverParams, kelvo::CoordinateSpace,
    kelvo::BlendingData, kelvo::SkinningData, kelvo::MeshData, kelvo::GridSdfData, kelvo::ModelData,
    kelvo::PerElementSoftMaterialData, kelvo::BoundarySubsamplingParams, kelvo::SolverParams, kelvo::RecenteringParams,
    kelvo::RigidActorParams, kelvo::PerformanceStats, kelvo::SolverStats, kelvo::RecordingParams,
    kelvo::experimental::LinearTransmissionParams, kelvo::experimental::SpatialTendonParams,
    kelvo::experimental::DisplacementControlActuatorParams, kelvo::experimental::ForceControlActuatorParams,
    kelvo::experimental::McKibbenActuatorParams, kelvo::experimental::IKSolverParams,
    kelvo::experimental::RodMaterialParams, kelvo::experimental::PointCloudColliderParams,
    kelvo::experimental::RodActorParams, kelvo::experimental::ShellMaterialParams,
    kelvo::experimental::ShellActorParams, kelvo::experimental::DebugStats,
    kelvo::experimental::ExperimentalSoftActorParams, kelvo::experimental::ExperimentalSoftSkinnedActorParams,
    kelvo::diffsim::BackPropagationSolverParams, kelvo::diffsim::BackPropagationSceneStats>;

}  // namespace

PYBIND11_MODULE(kelvo_test_probes, m) {
  DefReadProbe<int>(m, "int_span");
  DefReadProbe<double>(m, "real_span");
  DefReadProbe<unsigned char>(m, "byte_span");
  DefReadProbe<kelvo::Real3>(m, "real3_span");
  DefReadProbe<kelvo::TransformRT>(m, "transform_span");
  DefReadProbe<kelvo::ArticulatedJointFrictionParams>(m, "friction_span");
  DefFillProbe<double>(m, "fill_real_span");
  DefFillProbe<kelvo::Real2>(m, "fill_real2_span");
  DefFillProbe<kelvo::TransformRT>(m, "fill_transform_span");
  // The cheapest call that returns a TransformRT (the reference of the scene benchmark).
  m.def("identity_transform", []() { return kelvo::TransformRT{}; });
  // A span over static memory, as the engine returns them.
  m.def("static_real_span", []() {
    static const double values[] = {1.0, 2.0, 3.0};
    return kelvo::PySpan<const double>(values, 3);
  });
  m.def("registry_duplicate", []() {
    return FailureText([] {
      kelvo::ClassHandleRegistry registry;
      kelvo::AddClassHandle<Declared>(registry, py::type::of(py::int_(0)));
      kelvo::AddClassHandle<Declared>(registry, py::type::of(py::int_(0)));
    });
  });
  m.def("registry_missing", []() {
    return FailureText([] {
      kelvo::ClassHandleRegistry registry;
      kelvo::GetClassHandle<Declared>(registry);
    });
  });
  // The JSON text of a core record through its reflection description.
  m.def("record_json", [](py::handle obj) {
    return WithRecord(
        obj, [](const auto& record) -> py::object { return py::str(SReflect::ToJsonString(record, true)); },
        JsonRecords{});
  });
  // Reads JSON text into a core record in place; returns the number of problems reported.
  m.def("record_from_json", [](py::handle obj, const std::string& text) {
    return WithRecord(
        obj,
        [&](auto& record) -> py::object {
          SReflect::JsonValue json;
          const std::string error = SReflect::ParseJson(text, json);
          if (!error.empty()) throw std::runtime_error(error);
          return py::int_(SReflect::Deserialize(json, record,
                                                SReflect::ReportMissingFields | SReflect::ReportUnknownFields));
        },
        JsonRecords{});
  });
  // Marks a ModelData as read from a file with experimental data (Python cannot set the flag).
  m.def("set_experimental_data_detected", [](kelvo::ModelData& model) { model.experimentalDataDetected = true; });
}
