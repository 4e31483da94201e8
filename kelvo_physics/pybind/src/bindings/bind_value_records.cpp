// Value records: actor, solver, step, statistics and recording records. Each record is its field
// table plus the departures listed below (equality, methods); the binder does the rest.
#include "bindings/registration.h"
#include "kelvo/articulated_shape_info.h"
#include "kelvo/contact_records.h"
#include "kelvo/pose_controller_records.h"
#include "kelvo/scene.h"
#include "record_binder.h"

namespace kelvo {

namespace {

using pyb::kEquality;

}  // namespace

// Gives the engine's plain data records their Python classes in two steps that share the class
// registry. The first step creates the classes and enters them there; the second finds them
// through the registry and completes them, so it has to run later. RegisterBindings runs the first
// step of every binding file and creates the container classes before any second step starts, so
// fields can refer to classes from other files.
void DeclareValueRecordTypes(py::module_& m, ClassHandleRegistry& registry) {
  pyb::DeclareRecords(m, registry, SceneRecords{});
  pyb::DeclareRecord<ContactPoint>(m, registry);
  pyb::DeclareRecord<NodeContactForce>(m, registry);
  pyb::DeclareRecord<SdfDistances>(m, registry);
  pyb::DeclareRecord<PoseControllerParams>(m, registry);
  pyb::DeclareRecord<PoseConstraintInfo>(m, registry);
  pyb::DeclareRecord<ArticulatedShapeInfo>(m, registry);
}

void DefineValueRecordTypes(py::module_& m, ClassHandleRegistry& registry) {
  pyb::DefineRecord<BoundarySubsamplingParams>(registry, kEquality);
  pyb::DefineRecord<SolverParams>(registry, kEquality);
  pyb::DefineRecord<RecenteringParams>(registry);
  pyb::DefineRecord<StepInfo>(registry);
  pyb::DefineRecord<ArticulatedShapeInfo>(registry);
  pyb::DefineRecord<RigidActorParams>(registry, kEquality);
  pyb::DefineRecord<PerformanceStats>(registry, kEquality);
  pyb::DefineRecord<SolverStats>(registry, kEquality);
  pyb::DefineRecord<RecordingParams>(registry).def_static(
      "all", &RecordingParams::All, py::arg("enabled") = true,
      "Return :class:`~ranvilor.physics.RecordingParams` with all boolean options set\nto the given value.\n\nArgs:\n"
      "    enabled (bool): True to enable all options (maximum data), false to disable\n        (minimum data).\n\n"
      "Returns:\n    The initialized :class:`~ranvilor.physics.RecordingParams`.");
  pyb::DefineRecord<ContactPoint>(registry);
  pyb::DefineRecord<NodeContactForce>(registry);
  pyb::DefineRecord<SdfDistances>(registry);
  pyb::DefineRecord<PoseControllerParams>(registry, kEquality)
      .def(py::init([](int numLinks) {
             // A negative count would only make the loops below run zero times and return unfilled
             // arrays, so it becomes a Python ValueError here. Zero is accepted and adds no
             // entries.
             if (numLinks < 0) throw py::value_error("num_links must be non-negative.");
             PoseControllerParams p;
             // The list holds pointers because copies would be filled and dropped, leaving `p`
             // unchanged. Filling all three in one loop keeps their lengths equal: num_links = 3
             // adds 3 entries to each, 9 in all.
             for (auto* a : {&p.linkPosTracking, &p.linkRotTracking, &p.jointTracking}) {
               for (int i = 0; i < numLinks; ++i) a->PushBack(PoseTrackingParams{});
             }
             return p;
           }),
           py::arg("num_links"),
           "Create parameters whose three tracking arrays hold `num_links` default\n(zero-gain) entries, ready "
           "to be filled by\n:meth:`~ranvilor.physics.Actor.get_articulated_pose_controller_params`.\n\nArgs:\n"
           "    num_links (int): The number of links of the articulated actor.");
  pyb::DefineRecord<PoseConstraintInfo>(registry);
}

}  // namespace kelvo
