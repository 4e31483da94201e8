// Core enumerations and record classes. Each record is its field table plus the departures listed
// next to its definition below (equality, methods); the binder does the rest.
#include "bindings/registration.h"
#include "kelvo_core/records/core_records.h"
#include "record_binder.h"

namespace kelvo {

namespace {

using pyb::DefineRecord;

using pyb::kEquality;

// Checks the space and raises Error when it is not valid.
void ValidateCoordinateSpace(const CoordinateSpace& space) {
  // The braces give error a defined starting state, so ThrowIfError has something valid to read
  // even if Validate writes nothing for a good space.
  Error error{};
  CoordinateSpace::Validate(space, error);
  // Validate reports through its out parameter, which Python callers would have no use for.
  // Turning the result into an exception here lets the bound validate method return None on
  // success and raise on failure.
  ThrowIfError(error);
}

}  // namespace

// The data records and their views, in declaration order.
using DataAndViewRecords =
    RecordList<BlendingData, BlendingDataView, SkinningData, SkinningDataView, MeshData, MeshDataView, GridSdfData,
               GridSdfDataView, ModelData, ModelDataView, PerElementSoftMaterialData, PerElementSoftMaterialDataView>;

// The unnamed RecordList argument carries no data and exists only so that T can be deduced from
// the list. The fold over the comma operator runs DefineRecord once for each type, in list order,
// and drops the class object each call returns. Code that wants to add methods to one of these
// classes therefore has to fetch it again with GetClass.
template <typename... T>
void DefineDataRecords(ClassHandleRegistry& registry, RecordList<T...>) {
  (DefineRecord<T>(registry, kEquality), ...);
}

// These three texts are shared by both instantiations of DefineMeshCounts, so the owning mesh and
// its view show the same help in Python. Wording that fits just one of the two does not belong
// here.
constexpr const char* kNumNodesDoc = "Return the number of nodes.\n\nReturns:\n    Number of nodes.";
constexpr const char* kNumElementsDoc = "Return the number of elements.\n\nReturns:\n    Number of elements.";
constexpr const char* kIsEmptyDoc = "Return true if the mesh is empty.\n\nReturns:\n    True if the mesh is empty.";

// Works for a type that has GetNumNodes, GetNumElements and IsEmpty, and fails to compile for
// another. The class must already have been declared in the registry, because GetClass looks it up
// there and the new methods are attached to that same Python class.
template <typename Mesh>
void DefineMeshCounts(ClassHandleRegistry& registry) {
  GetClass<Mesh>(registry)
      .def("get_num_nodes", &Mesh::GetNumNodes, kNumNodesDoc)
      .def("get_num_elements", &Mesh::GetNumElements, kNumElementsDoc)
      .def("is_empty", &Mesh::IsEmpty, kIsEmptyDoc);
}

// First of two phases. Declaring creates the Python classes without their members; DefineCoreTypes
// fills them in later. pybind11 writes the Python type names into a method's signature when the
// method is defined, so types used in signatures should be registered by then. The split lets
// records refer to each other in any order.
void DeclareCoreTypes(py::module_& m, ClassHandleRegistry& registry) {
  pyb::BindEnums(m, CoreEnums{});
  pyb::DeclareRecords(m, registry, CoreParameterRecords{});
  // The same list drives DefineDataRecords below, so a type added to DataAndViewRecords is both
  // declared and defined with equality. The remaining records in this function's counterpart each
  // have their own DefineRecord call, and a new one needs a line there too.
  pyb::DeclareRecords(m, registry, DataAndViewRecords{});
}

// Second phase, to be run after DeclareCoreTypes with the same registry, since DefineRecord and
// GetClass work on classes that are already registered.
void DefineCoreTypes(py::module_& m, ClassHandleRegistry& registry) {
  // Equality is chosen record by record through the kEquality argument. Dropping it changes what
  // == means for Python users of that record.
  DefineRecord<ArticulatedCycleJoint>(registry, kEquality);
  DefineRecord<RoutingElement>(registry, kEquality);
  DefineRecord<Box>(registry, kEquality);
  DefineRecord<Plane>(registry, kEquality);
  DefineRecord<Sphere>(registry, kEquality);
  // From here on several parameter records are defined without kEquality, so value comparison is
  // not requested for them. Python code that needs to compare two of them has to compare their
  // fields.
  DefineRecord<GridSdfParams>(registry);
  DefineRecord<LinearElasticMaterialParams>(registry);
  DefineRecord<StVenantKirchhoffMaterialParams>(registry);
  DefineRecord<NeoHookeanMaterialParams>(registry);

  // DefineRecord returns the class object, so the extra methods can be chained onto it. By the
  // documented formula, y is the elevation axis: theta 0 and phi 0 give (1, 0, 0), while phi π/2
  // gives (0, 1, 0) for every theta. At that pole the azimuth cannot be recovered from the
  // direction, so angles do not always survive a round trip through compute_fiber_direction and
  // get_theta.
  DefineRecord<ActiveAnisoArapMaterialParams>(registry)
      .def("get_theta", &ActiveAnisoArapMaterialParams::GetTheta,
           "Returns the azimuthal angle (θ) [rad] from the stored fiber direction.\n\nReturns:\n    The azimuthal "
           "angle.\n\nSee Also:\n    "
           ":meth:`~ranvilor.physics.ActiveAnisoArapMaterialParams.compute_fiber_direction`,\n    "
           ":meth:`~ranvilor.physics.ActiveAnisoArapMaterialParams.get_phi`")
      .def("get_phi", &ActiveAnisoArapMaterialParams::GetPhi,
           "Returns the elevation angle (φ) [rad] from the stored fiber direction.\n\nReturns:\n    The elevation "
           "angle.\n\nSee Also:\n    "
           ":meth:`~ranvilor.physics.ActiveAnisoArapMaterialParams.compute_fiber_direction`,\n    "
           ":meth:`~ranvilor.physics.ActiveAnisoArapMaterialParams.get_theta`")
      .def_static("compute_fiber_direction", &ActiveAnisoArapMaterialParams::ComputeFiberDirection,
                  py::arg("theta"), py::arg("phi"),
                  "Computes the fiber direction unit vector from spherical angles.\n\nArgs:\n    theta (float): "
                  "Azimuthal angle (θ) [rad].\n    phi (float): Elevation angle (φ) [rad].\n\nReturns:\n    Unit "
                  "vector: (cos(φ)cos(θ), sin(φ), cos(φ)sin(θ)).");

  DefineRecord<ActiveNeoHookeanMaterialParams>(registry);
  DefineRecord<ArapMaterialParams>(registry);
  DefineRecord<ActiveShapeTargetingArapMaterialParams>(registry);
  DefineRecord<SoftMaterialParams>(registry);

  // The argument has a name but no default, so Python callers must state whether they want the
  // padding, as in get_penalty_threshold_dist(add_padding=True).
  DefineRecord<ContactParams>(registry).def(
      "get_penalty_threshold_dist", &ContactParams::GetPenaltyThresholdDist, py::arg("add_padding"),
      "Get the total contact detection threshold.\n\nArgs:\n    add_padding (bool): If true, includes\n        "
      ":attr:`~ranvilor.physics.ContactParams.penalty_threshold_extra_padding`.\n\nReturns:\n    Total contact "
      "detection threshold [m].");

  DefineRecord<ArticulatedJointFrictionParams>(registry, kEquality);

  // The flattened array holds a joint's translational DoFs first and its rotational ones right
  // after. With offset 6, trans_size 3 and rot_size 3, the documented results are 6 for the
  // translational offset, 9 for the rotational offset and 6 for the size. With trans_size 0 both
  // offsets are equal.
  DefineRecord<ArticulatedDofInfo>(registry)
      .def("get_trans_offset", &ArticulatedDofInfo::GetTransOffset,
           "Offset of this joint's translational DoFs in the flattened DoF array.\n\nReturns:\n    The translational "
           "DoF offset (equal to\n    :attr:`~ranvilor.physics.ArticulatedDofInfo.offset`).")
      .def("get_rot_offset", &ArticulatedDofInfo::GetRotOffset,
           "Offset of this joint's rotational DoFs in the flattened DoF array.\n\nReturns:\n    The rotational DoF "
           "offset\n    (:attr:`~ranvilor.physics.ArticulatedDofInfo.offset` +\n    "
           ":attr:`~ranvilor.physics.ArticulatedDofInfo.trans_size`).")
      .def("get_size", &ArticulatedDofInfo::GetSize,
           "Total number of DoFs for this joint.\n\nReturns:\n    The total DoF count "
           "(:attr:`~ranvilor.physics.ArticulatedDofInfo.trans_size`\n    + "
           ":attr:`~ranvilor.physics.ArticulatedDofInfo.rot_size`).");

  // The factory is static, so Python calls it on the class:
  // SaturationHessianParams.all(True).all_true() is True, and clearing any one flag afterwards
  // makes all_true() return False.
  DefineRecord<SaturationHessianParams>(registry)
      .def_static("all", &SaturationHessianParams::All, py::arg("value"),
                  "Construct with all three flags set to the given value.\n\nArgs:\n    value (bool): Value assigned "
                  "to all three flags.\n\nReturns:\n    A :class:`~ranvilor.physics.SaturationHessianParams` with "
                  "every flag set to\n    ``value``.")
      .def("all_true", &SaturationHessianParams::AllTrue,
           "Return true iff all three flags are true.\n\nReturns:\n    True iff all three flags are true.");

  DefineRecord<ExperimentalEvalParams>(registry);
  DefineRecord<NonLinearSolverParams>(registry);
  DefineRecord<LinearSolverParams>(registry);

  // Data records and views: all have equality; the conversions come from their tables.
  DefineDataRecords(registry, DataAndViewRecords{});
  // The count methods are added after the record definitions because DefineDataRecords keeps no
  // class objects. Both the owning mesh and its view get them, so Python code can query either in
  // the same way.
  DefineMeshCounts<MeshData>(registry);
  DefineMeshCounts<MeshDataView>(registry);
  // Which array supplies the count depends on the type field, as the help text explains. An ARAP
  // field with 100 arap_stiffness entries reports 100 even if poisson_ratio is empty, so type has
  // to be set to match the filled arrays before the count means anything.
  GetClass<PerElementSoftMaterialData>(registry).def(
      "get_num_elements", &PerElementSoftMaterialData::GetNumElements,
      "Number of elements described by this per-element material field.\n\nDerived from the per-element array "
      "appropriate to\n:attr:`~ranvilor.physics.PerElementSoftMaterialData.type`:\n"
      ":attr:`~ranvilor.physics.PerElementSoftMaterialData.arap_stiffness` for the\nARAP-family materials (:class:`ARAP "
      "<ranvilor.physics.SoftMaterialType>` and\n:class:`ACTIVE_SHAPE_TARGETING_ARAP "
      "<ranvilor.physics.SoftMaterialType>`), and\n:attr:`~ranvilor.physics.PerElementSoftMaterialData.poisson_ratio` "
      "for the\nLame-based materials.\n\nReturns:\n    Number of elements.");

  // The validate method binds the free function above; pybind11 passes the Python object as its
  // first argument, so it acts as self. The direction getters answer in the space's own axes: for
  // the OpenGL preset, with Z pointing backward, forward is (0, 0, -1), and for the default
  // preset, with Y pointing left, right is (0, -1, 0).
  DefineRecord<CoordinateSpace>(registry, kEquality)
      .def("validate", &ValidateCoordinateSpace,
           "Validate that :attr:`~ranvilor.physics.CoordinateSpace.axes` is a complete\nconvention and "
           ":attr:`~ranvilor.physics.CoordinateSpace.units_per_meter` is\nfinite and positive.\n\nRaises:\n    "
           ":class:`~ranvilor.physics.Error`: If an error occurs.")
      .def_static("default", &CoordinateSpace::Default,
                  "Return Ranvilor Physics' default coordinate space convention.\n\nReturns:\n    X-forward, Y-left, "
                  "Z-up, in meters.")
      .def_static("unreal", &CoordinateSpace::Unreal,
                  "Return Unreal Engine's coordinate space convention.\n\nReturns:\n    X-forward, Y-right, Z-up, in "
                  "centimeters.")
      .def_static("unity", &CoordinateSpace::Unity,
                  "Return Unity's coordinate space convention.\n\nReturns:\n    X-right, Y-up, Z-forward, in meters.")
      .def_static("open_gl", &CoordinateSpace::OpenGl,
                  "Return OpenGL's coordinate space convention.\n\nReturns:\n    X-right, Y-up, Z-backward, in "
                  "meters.")
      .def_static("filament", &CoordinateSpace::Filament,
                  "Return Filament's coordinate space convention.\n\nReturns:\n    X-right, Y-up, Z-backward, in "
                  "meters.")
      .def("get_right", &CoordinateSpace::GetRight,
           "Return the unit vector pointing right, in this space's own coordinates.\n\nReturns:\n    The unit "
           "vector pointing right, in this space's own coordinates.")
      .def("get_up", &CoordinateSpace::GetUp,
           "Return the unit vector pointing up, in this space's own coordinates.\n\nReturns:\n    The unit vector "
           "pointing up, in this space's own coordinates.")
      .def("get_forward", &CoordinateSpace::GetForward,
           "Return the unit vector pointing forward, in this space's own coordinates.\n\nReturns:\n    The unit "
           "vector pointing forward, in this space's own coordinates.");
}

}  // namespace kelvo
