// Test-only companion module: reaches binding helpers that no bound function of the module
// exercises on its own yet (the read-only span casters, the class registry's failures).
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "kelvo_core/records/core_records.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/debug.h"
#include "py_span.h"
#include "pybind_helpers.h"

namespace py = pybind11;

namespace {

struct Declared {};

template <typename T>
py::tuple Describe(kelvo::PySpan<const T> span) {
  py::list values;
  for (const T& v : span) values.append(v);
  return py::make_tuple(values, reinterpret_cast<uintptr_t>(span.data));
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

// The records with a JSON form: the core parameter records and the data records.
using JsonRecords = kelvo::RecordList<
    kelvo::ArticulatedCycleJoint, kelvo::RoutingElement, kelvo::Box, kelvo::Plane, kelvo::Sphere, kelvo::GridSdfParams,
    kelvo::LinearElasticMaterialParams, kelvo::StVenantKirchhoffMaterialParams, kelvo::NeoHookeanMaterialParams,
    kelvo::ActiveAnisoArapMaterialParams, kelvo::ActiveNeoHookeanMaterialParams, kelvo::ArapMaterialParams,
    kelvo::ActiveShapeTargetingArapMaterialParams, kelvo::SoftMaterialParams, kelvo::ContactParams,
    kelvo::ArticulatedJointFrictionParams, kelvo::ArticulatedDofInfo, kelvo::SaturationHessianParams,
    kelvo::ExperimentalEvalParams, kelvo::NonLinearSolverParams, kelvo::LinearSolverParams, kelvo::CoordinateSpace,
    kelvo::BlendingData, kelvo::SkinningData, kelvo::MeshData, kelvo::GridSdfData, kelvo::ModelData,
    kelvo::PerElementSoftMaterialData>;

}  // namespace

PYBIND11_MODULE(kelvo_test_probes, m) {
  // (values, data address) of the span the caster made of the argument.
  m.def("int_span", &Describe<int>);
  // The cheapest call that returns a TransformRT (the reference of the scene benchmark).
  m.def("identity_transform", []() { return kelvo::TransformRT{}; });
  m.def("real_span", &Describe<double>);
  // Calls `during` while the span is held, then returns the span's values.
  m.def("int_span_during", [](kelvo::PySpan<const int> span, const py::function& during) {
    during();
    py::object values = Describe<int>(span)[0];
    return values;
  });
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
