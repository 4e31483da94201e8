// Actor methods for deformable state, meshes, node data, volume queries, DoFs, boundary conditions
// and external forces (added to the Actor class by DefineActorTypes).
#include "actor_holders.h"
#include "engine_methods.h"
#include "bindings/registration.h"
#include "held_view.h"
#include "kelvo/actor.h"
#include "kelvo/context.h"
#include "py_span.h"
#include "python_callable.h"

namespace kelvo {

namespace {

using pyb::EngineMethod;
using ActorClass = py::class_<Actor, ActorRef<Actor>>;
using NodeFunction = PythonFunction<void(int, const NdArray<double, 3>&)>;

// These macros paste into a neighbouring string literal at compile time, so they must stand beside
// literals and cannot follow a variable. The leading blank line ends the preceding section, so the
// text before the macro should not end in a newline of its own.
#define KELVO_DEF_RAISES "\n\nRaises:\n    :class:`~ranvilor.physics.Error`: If an error occurs."
// The argument must itself be a quoted literal: KELVO_DEF_REF("get_mesh") joins into a reference
// to Actor.get_mesh. The tilde makes Sphinx display just the last part of the path.
#define KELVO_DEF_REF(name) ":meth:`~ranvilor.physics.Actor." name "`"
// For setters that overwrite node state. BDF2 builds a step from two earlier states, and after a
// jump those no longer belong to the motion, so one single-step backward Euler step has to rebuild
// the history.
#define KELVO_DEF_RESETS                                                                              \
  "\n\nNote:\n    Resets multi-step time integrators, e.g. BDF2 falls back to backward Euler\n    in the " \
  "first time step after this method is called."
// The argument is the enumerator's name as a literal. It becomes the link text while the link
// target stays the enum class, so a misspelt name still links and goes unnoticed. It belongs on
// getters whose results are produced by a simulation step.
#define KELVO_DEF_QUERY(type)                                                                                \
  "\n\nNote:\n    The query type :class:`" type " <ranvilor.physics.QueryType>` must be registered\n    with " \
  KELVO_DEF_REF("register_query") " before the simulation step; results are\n    available after the step "  \
  "completes. The actor must support that query type."

// A mesh view of the actor's reference shape together with a shared owner of the shape's data: the
// actor lets its shape go when destroyed, and the view stays readable as long as it lives.
template <MeshDataView (Actor::*Get)() const>
pyb::HeldView<MeshDataView> ActorMeshView(const Actor& self) {
  // The mesh getters are bound directly instead of through EngineMethod, so the guard is called by
  // hand, before the first use of the actor.
  pyb::GuardAccess(self);
  // The getter is a template argument, not a runtime one, so each instantiation is a plain
  // function whose address can be handed to pybind11 without a capturing lambda.
  MeshDataView view = (self.*Get)();
  // A shared_ptr to const void still runs the deleter it was created with, so the view can keep
  // the data alive without this code naming the data's type. It stays null unless the block below
  // fills it.
  std::shared_ptr<const void> owner;
  // An empty view points at nothing that needs keeping, so the shape is not requested for it.
  // Either array is enough: a view with coordinates but no connectivity still gets an owner.
  if (view.coordinates.size != 0 || view.connectivity.size != 0) {
    // This error concerns the owner and not the view that was already read, so it is tested below
    // and not thrown.
    Error error{};
    // The handle is local to this block and therefore cannot be what keeps the data alive for
    // Python. The pointer obtained from it on the next line is what leaves the function.
    const ShapeHandle shape = self.GetReferenceShape(error);
    // The tests run left to right: a handle from a failed call is never passed on, and the context
    // is dereferenced only after the null check.
    if (error.IsOK() && GetContext() != nullptr) owner = GetContext()->RetainShapeData(shape);
  }
  // View and owner leave in one object, so Python cannot hold the arrays while dropping their
  // owner. Moving the shared_ptr hands over the reference without touching its count.
  return pyb::HeldView<MeshDataView>(std::move(view), std::move(owner));
}

// Each instantiation registers the same Python name for another volume type, which pybind11 treats
// as an overload. At call time it tries the overloads in order of registration and takes the first
// whose arguments convert, so a Sphere is rejected by the Aabb and Obb versions and lands on its
// own.
template <typename Volume>
void DefineVolumeQuery(ActorClass& cls, const char* doc) {
  // A lambda is used because the engine expects the inner function object, not the Python wrapper.
  // The wrapper is taken by value, so it lives until the synchronous query has returned.
  cls.def(
      "query_nodes_in_volume_local",
      [](Actor& self, const Volume& volume, bool boundaryOnly, NodeFunction callback) {
        // Comes first so that the guard has run before the engine reads the actor or calls back
        // into Python.
        pyb::GuardAccess(self);
        Error error{};
        // The engine calls back during this call, once for each node it finds, so no result list
        // is built here. Python code that wants a list has to append to it inside the callback.
        self.QueryNodesInVolumeLocal(volume, boundaryOnly, callback.function, error);
        // The engine reports failure through the out parameter. Without this check, a query on an
        // unsupported actor could look to Python like one that found no nodes.
        ThrowIfError(error);
      },
      py::arg("volume"), py::arg("boundary_only"), py::arg("callback"), doc);
}

// A macro and not a function, because the text is assembled from adjacent literals. Both arguments
// must be literals too: passing "Sphere" as the type gives "volume (Sphere)" in the argument list.
// The shared wording keeps the overloads' help texts in step.
#define KELVO_VOLUME_DOC(first, type)                                                                            \
  first "\n\nArgs:\n    volume (" type "): The volume in the actor's local frame.\n    boundary_only (bool): If " \
        "true, only boundary nodes are considered.\n    callback (Callable[[int, Real3], None]): Called for each "   \
        "node found with\n        its index (ordering of " KELVO_DEF_REF("get_mesh") ") and its current\n        "  \
        "position [m] in the actor's local frame." KELVO_DEF_RAISES                                               \
        "\n\nNote:\n    Only soft actors are supported.\n\nWarning:\n    This is a synchronous call and may be "     \
        "expensive."

}  // namespace

// Adds to a class object that the caller has already created. pybind11 writes each signature into
// the docstring while def runs, so parameter and return types not yet registered at that moment
// appear under their C++ names. The py::arg names are part of the Python interface: renaming one
// breaks callers that pass it by keyword.
void DefineActorDeformableMethods(ActorClass& cls) {
  // The member pointer is a template argument, so the method must be unambiguous: adding a C++
  // overload of the same name to Actor would stop this line from compiling until the intended one
  // is selected with a cast.
  cls.def("get_recentering_params", EngineMethod<&Actor::GetRecenteringParams>(),
          "Gets the recentering parameters of the actor.\n\nReturns:\n    The recentering parameters.\n\nNote:\n    "
          "Recentering is only supported for soft actors (not soft-skinned ones); for\n    other actor types default "
          "parameters with use_recentering set to false\n    are returned.\n\nSee Also:\n    "
          ":class:`~ranvilor.physics.RecenteringParams`,\n    " KELVO_DEF_REF("set_recentering_params"));
  // When annotations are given, pybind11 checks at compile time that there is one py::arg per
  // Python argument, so a parameter added to the engine method also needs a name here.
  cls.def("set_recentering_params", EngineMethod<&Actor::SetRecenteringParams>(), py::arg("params"),
          "Set the recentering parameters of the actor.\n\nWhen enabled for a soft actor, the root transform "
          "automatically moves as the\nactor's \"rigid pivot\" (typically near the center of mass) moves.\n\nArgs:\n"
          "    params (RecenteringParams): The recentering parameters." KELVO_DEF_RAISES
          "\n\nNote:\n    Only supported for soft actors (not soft-skinned).\n\nNote:\n    The velocity getters "
          "need recentering for accurate results on soft actors.");
  // A mesh of 4 nodes takes 12 values. The values are offsets, not positions: a node at rest at x
  // = 1.0 given 0.1 ends up at x = 1.1, for which set_node_positions_local would be given 1.1.
  cls.def("set_displacements", EngineMethod<&Actor::SetDisplacements>(), py::arg("displacements"),
          "Set the node displacements in the actor's local frame, relative to reference\n(rest) positions.\n\nArgs:\n"
          "    displacements (ArrayLikeReal): Displacements [m] in the actor's local frame;\n        its length must be "
          "3 x the number of nodes." KELVO_DEF_RAISES
          "\n\nNote:\n    Only soft actors are supported. Node velocities are unchanged; nodes held\n    by boundary "
          "conditions keep their targets." KELVO_DEF_RESETS "\n\nSee Also:\n    " KELVO_DEF_REF(
              "get_displacements") ",\n    " KELVO_DEF_REF("set_node_positions_local"));
  // As the result is a copy, editing it in Python leaves the actor unchanged until it is passed to
  // set_soft_material_params.
  cls.def("get_soft_material_params", EngineMethod<&Actor::GetSoftMaterialParams>(),
          "Get the material parameters of a soft actor.\n\nReturns:\n    A copy of the material "
          "parameters." KELVO_DEF_RAISES "\n\nNote:\n    Only soft actors are supported.\n\nSee Also:\n    " KELVO_DEF_REF(
              "set_soft_material_params") ",\n    " KELVO_DEF_REF("get_density"));
  cls.def("set_soft_material_params", EngineMethod<&Actor::SetSoftMaterialParams>(), py::arg("params"),
          "Set the material parameters of a soft actor.\n\nArgs:\n    params (SoftMaterialParams): The material "
          "parameters." KELVO_DEF_RAISES
          "\n\nNote:\n    Only soft actors are supported. The node masses follow the new density.\n\nNote:\n    If the "
          ":class:`ELASTIC_ENERGY <ranvilor.physics.QueryType>` query is active, this\n    call invalidates the "
          "elastic energy baseline: one simulation step must\n    complete before " KELVO_DEF_REF("get_elastic_energy")
          " returns valid\n    results.\n\nSee Also:\n    " KELVO_DEF_REF("get_soft_material_params") ",\n    "
          ":func:`~ranvilor.physics.experimental.set_soft_material_params_field`,\n    " KELVO_DEF_REF("set_density"));
  // A free function whose first parameter is the actor binds as a method. It is used here in place
  // of EngineMethod because the result has to carry an owner for the arrays.
  cls.def("get_mesh", &ActorMeshView<&Actor::GetMesh>,
          "Get a view of the actor's reference simulation mesh.\n\nReturns:\n    The tetrahedral mesh of a soft actor; "
          "for rigid actors with a mesh\n    shape the compact surface of "
          KELVO_DEF_REF("get_surface_mesh") "; an empty view\n    otherwise. Reference positions in the actor's "
          "local frame.\n\nNote:\n    The returned view remains valid until the actor is destroyed.");
  // Leaving out interior nodes renumbers the rest, so a node index from this mesh must not be used
  // with get_mesh, or with the indices that the volume queries report.
  cls.def("get_surface_mesh", &ActorMeshView<&Actor::GetSurfaceMesh>,
          "Get a view of the actor's reference surface mesh.\n\nReturns:\n    A compact triangle mesh of the actor's "
          "surface (interior and\n    unreferenced nodes excluded), or an empty view. Reference positions in\n    the "
          "actor's local frame.\n\nNote:\n    The returned view remains valid until the actor is destroyed.");
  // The owner again comes from the actor's reference shape, the same source as for the other two
  // mesh views.
  cls.def("get_visual_mesh", &ActorMeshView<&Actor::GetVisualMesh>,
          "Get a view of the actor's reference visual mesh.\n\nReturns:\n    The visual triangle mesh, or an empty "
          "view.\n\nNote:\n    The returned view remains valid until the actor is destroyed.");
  // The order is register the query, complete a step, then read. A surface mesh of 8 nodes yields
  // 24 values, with node i starting at index 3*i.
  cls.def("get_surface_mesh_node_positions_local", EngineMethod<&Actor::GetSurfaceMeshNodePositionsLocal>(),
          "Get the current position of the nodes (reference + displacements) of the surface\nmesh in the actor's "
          "local frame.\n\nReturns:\n    Positions [m], 3 values per node of " KELVO_DEF_REF(
              "get_surface_mesh") "." KELVO_DEF_RAISES KELVO_DEF_QUERY("SURFACE_NODE_POSITIONS"));
  // Larger triangles count for more: a node shared by a triangle of area 3 facing +z and one of
  // area 1 facing +x sums to (1, 0, 3), which normalizes to about (0.316, 0, 0.949).
  cls.def("get_surface_mesh_node_normals_local", EngineMethod<&Actor::GetSurfaceMeshNodeNormalsLocal>(),
          "Get the normal direction for each node of the surface mesh in the actor's local\nframe.\n\nReturns:\n    "
          "Unit normals, 3 values per node, the normalized area-weighted sum of\n    the adjacent triangle "
          "normals." KELVO_DEF_RAISES KELVO_DEF_QUERY("SURFACE_NODE_NORMALS"));
  // Two calls on one actor give handles with different numbers, so comparing the numbers cannot
  // tell whether two actors share a shape. ActorMeshView goes through the same engine method.
  cls.def("get_reference_shape", EngineMethod<&Actor::GetReferenceShape>(),
          "Get a new :class:`~ranvilor.physics.ShapeHandle` referencing the same shape data\nused to create this "
          "actor.\n\nReturns:\n    A new handle to the actor's shape data. Its numeric value differs from\n    the "
          "handle originally used to create the actor: it is a new request to\n    keep the shape data in memory, and the "
          "shape remains valid as long as\n    any handle, actor or file cache entry references it." KELVO_DEF_RAISES
          "\n\nNote:\n    The returned handle is reference-counted and releases its reference\n    automatically when "
          "destroyed; :func:`~ranvilor.physics.release_shape` is\n    named for interfaces without automatic "
          "release.\n\nSee Also:\n    :func:`~ranvilor.physics.release_shape`,\n    "
          ":func:`~ranvilor.physics.load_shape_from_file`");
  cls.def("get_contact_layer", EngineMethod<&Actor::GetContactLayer>(),
          "Get the name of the contact layer of the actor.\n\nReturns:\n    The contact layer name, or an empty string "
          "if the actor has no contact\n    layer.\n\nSee Also:\n    " KELVO_DEF_REF("set_contact_layer") ",\n    "
          ":meth:`~ranvilor.physics.Scene.enable_layer_contact_asymmetric`,\n    "
          ":meth:`~ranvilor.physics.Scene.enable_layer_contact_symmetric`");
  // No exception is documented for a name that is ignored or refused, so a caller who needs
  // certainty should read the layer back with get_contact_layer.
  cls.def("set_contact_layer", EngineMethod<&Actor::SetContactLayer>(), py::arg("layer"),
          "Set the name of the contact layer of the actor.\n\nArgs:\n    layer (str): Contact layer name to set."
          "\n\nNote:\n    Supported for rigid, soft, rod and shell actors; the other actor types\n    have no contact "
          "layer of their own and ignore it. A scene has at most 32\n    contact layers: a new name past them is logged "
          "as an error and the\n    actor keeps its layer.\n\nSee Also:\n    " KELVO_DEF_REF("get_contact_layer")
          ",\n    :meth:`~ranvilor.physics.Scene.enable_layer_contact_asymmetric`,\n    "
          ":meth:`~ranvilor.physics.Scene.enable_layer_contact_symmetric`");
  // This count is the buffer size that get_external_forces needs, and that get_dof_values needs
  // when it is given no indices.
  cls.def("get_num_dofs", EngineMethod<&Actor::GetNumDofs>(),
          "Get the number of degrees of freedom (DoFs) of the actor.\n\nReturns:\n    The number of DoFs.\n\nNote:\n"
          "    Returns zero for actors without degrees of freedom (for example static\n    actors).");
  // The caller supplies the buffer, so one array can be reused from step to step. On a rigid actor
  // with 6 DoFs, the indices [2, 5] need room for 2 values and an empty index array needs room for
  // 6.
  cls.def("get_dof_values", EngineMethod<&Actor::GetDofValues>(), py::arg("dof_indices"), py::arg("out_dof_values"),
          "Get the current value of the actor's degrees of freedom (DoFs) corresponding to\nthe specified "
          "indices.\n\nArgs:\n    dof_indices (ArrayLikeInt): Indices in [0, get_num_dofs()); an empty array\n        "
          "asks for all DoFs.\n    out_dof_values (ArrayLikeReal): Output buffer of the size of dof_indices\n        "
          "(get_num_dofs() when dof_indices is empty)." KELVO_DEF_RAISES
          "\n\nNote:\n    Not supported for static actors, even when both spans are empty.\n\nSee Also:\n    "
          KELVO_DEF_REF("get_num_dofs"));
  // pybind11 merges the overloads' texts into one numbered docstring, in the order of these three
  // calls.
  DefineVolumeQuery<Aabb>(cls, KELVO_VOLUME_DOC("Find the actor's nodes that are inside an axis-aligned bounding box (AABB).", "Aabb"));
  DefineVolumeQuery<Obb>(cls, KELVO_VOLUME_DOC("Find the actor's nodes that are inside an oriented bounding box (OBB).", "Obb"));
  DefineVolumeQuery<Sphere>(cls, KELVO_VOLUME_DOC("Find the actor's nodes that are inside a sphere.", "Sphere"));
  // An upper bound cannot rule out contact: a reported 0.5 m outside the bounding box of an SDF
  // collider means the surface is at most that far away, and it may be much closer.
  cls.def("get_points_distance_to_surface", EngineMethod<&Actor::GetPointsDistanceToSurface>(),
          py::arg("points_world"), py::arg("out_distances"),
          "Query the signed distance to the closest point on the actor's surface.\n\nArgs:\n    points_world "
          "(ArrayLikeReal3): Point cloud in world frame.\n    out_distances (ArrayLikeReal): Receives the distances [m] in "
          "the order\n        of the points; it must have the same size as the points. Negative\n        values mean "
          "inside." KELVO_DEF_RAISES
          "\n\nNote:\n    The actor must have a collider: rigid actors measure against their\n    collider's shape, soft "
          "actors against their current (deformed) surface.\n\nNote:\n    For actors with an SDF collider the distance "
          "is only correct inside the\n    actor's bounding box; outside it is an upper bound based on the "
          "triangle\n    inequality. A soft actor's SDF collider is a grid of its rest shape\n    carried through its "
          "elements: exact at rest, first order under\n    deformation.\n\nNote:\n    Not supported for the "
          "experimental POINT_CLOUD collider type, nor for\n    articulated, rod or shell actors.");
  cls.def("get_aabb_local", EngineMethod<&Actor::GetAabbLocal>(),
          "Get an axis-aligned bounding box (AABB) that contains the full volume of the\nactor, in the actor's local "
          "frame.\n\nReturns:\n    The bounding box in the actor's local frame." KELVO_DEF_RAISES);
  // Not the local box moved into place, since its sides follow the world axes: a unit cube turned
  // 45 degrees about z measures 1 across in its local frame but needs about 1.414 along world x
  // and y.
  cls.def("get_aabb_world", EngineMethod<&Actor::GetAabbWorld>(),
          "Get an axis-aligned bounding box (AABB) that contains the full volume of the\nactor, in world "
          "frame.\n\nReturns:\n    The bounding box in world frame." KELVO_DEF_RAISES);
  // Clears both parts of the state together. Passing zeros to set_displacements alone would return
  // the nodes to rest positions but leave them moving at their old velocities.
  cls.def("set_zero_displacements_and_velocities", EngineMethod<&Actor::SetZeroDisplacementsAndVelocities>(),
          "Set all local displacement and velocity DoFs to zero." KELVO_DEF_RAISES
          "\n\nNote:\n    Only soft actors are supported; nodes held by boundary conditions keep\n    their "
          "targets." KELVO_DEF_RESETS);
  // Entry F_ij of element e is at e*9 + i*3 + j, so F_12 of element 2 is at 18 + 3 + 2 = 23. An
  // undeformed element gives the identity: 1, 0, 0, 0, 1, 0, 0, 0, 1.
  cls.def("get_elements_deformation_gradient", EngineMethod<&Actor::GetElementsDeformationGradient>(),
          "Get the deformation gradient of each element.\n\nReturns:\n    9 values per element; F of element e starts "
          "at index e*9, row-major:\n    F_00, F_01, F_02, F_10, F_11, F_12, F_20, F_21, F_22." KELVO_DEF_RAISES
              KELVO_DEF_QUERY("ELEMENTS_DEFORMATION_GRADIENT"));
  // Moving a node this way gives it no velocity, however far it jumps.
  cls.def("set_node_positions_local", EngineMethod<&Actor::SetNodePositionsLocal>(), py::arg("positions_local"),
          "Set the current position of each node (reference + displacements) in the actor's\nlocal frame.\n\nArgs:\n"
          "    positions_local (ArrayLikeReal): Positions [m], 3 per node, in the local\n        frame." KELVO_DEF_RAISES
          "\n\nNote:\n    Only soft actors are supported. Node velocities are unchanged; nodes held\n    by boundary "
          "conditions keep their targets." KELVO_DEF_RESETS);
  // Restoring a saved state takes this call as well as set_node_positions_local, because that one
  // leaves the velocities alone.
  cls.def("set_node_velocities_local", EngineMethod<&Actor::SetNodeVelocitiesLocal>(), py::arg("velocities_local"),
          "Set the current velocity of each node in the actor's local frame.\n\nArgs:\n    velocities_local "
          "(ArrayLikeReal): Velocities [m/s], 3 per node." KELVO_DEF_RAISES
          "\n\nNote:\n    Only soft actors are supported; nodes held by boundary conditions stay at\n    "
          "rest." KELVO_DEF_RESETS);
  // Unreferenced nodes are kept here, unlike in the compact surface mesh, so the indices match
  // get_visual_mesh directly.
  cls.def("get_visual_mesh_node_positions_local", EngineMethod<&Actor::GetVisualMeshNodePositionsLocal>(),
          "Get the current position (reference + displacements) of the nodes of the visual\nmesh in the actor's local "
          "frame.\n\nReturns:\n    Positions [m], 3 values per node of " KELVO_DEF_REF(
              "get_visual_mesh") " (nodes that no\n    visual triangle references included)." KELVO_DEF_RAISES
              KELVO_DEF_QUERY("VISUAL_NODE_POSITIONS"));
  // Code that normalizes these again must skip the zero entries, or it divides by zero.
  cls.def("get_visual_mesh_node_normals_local", EngineMethod<&Actor::GetVisualMeshNodeNormalsLocal>(),
          "Get the normal direction to each node of the visual mesh in the actor's local\nframe.\n\nReturns:\n    "
          "Unit normals, 3 values per node; zero for visual nodes that no visual\n    triangle "
          "references." KELVO_DEF_RAISES KELVO_DEF_QUERY("VISUAL_NODE_NORMALS"));
  // Entries are not merged: holding DoFs 0, 1 and 2 in two separate calls yields six indices. The
  // length therefore counts entries, not distinct DoFs.
  cls.def("get_boundary_condition_dof_indices", EngineMethod<&Actor::GetBoundaryConditionDofIndices>(),
          "Get the DoF indices that are constrained by boundary conditions.\n\nReturns:\n    The DoF indices of every "
          "entry, in the order added (repeats included).\n\nNote:\n    Adding or clearing boundary conditions may "
          "invalidate the returned view.\n\nSee Also:\n    " KELVO_DEF_REF(
              "get_boundary_condition_dof_values_world") ",\n    " KELVO_DEF_REF("add_boundary_condition_dofs_world"));
  // Fetch this array and the index array together, with no adding or clearing in between, since
  // they are matched by position alone. An entry's position is also no lasting identifier, because
  // clearing may move the permanent ones.
  cls.def("get_boundary_condition_dof_values_world", EngineMethod<&Actor::GetBoundaryConditionDofValuesWorld>(),
          "Get the target values of DoFs fixed by boundary conditions.\n\nReturns:\n    The target values, 1-to-1 "
          "with " KELVO_DEF_REF("get_boundary_condition_dof_indices") ".\n\nNote:\n    Adding or clearing boundary "
          "conditions may invalidate the returned view;\n    permanent entries may change positions after "
          KELVO_DEF_REF("clear_boundary_conditions") ".");
  // On a rigid actor, [2] alone may hold the height, but [3] alone breaks the all-or-none rule for
  // rotation. A target turned 90 degrees about z is the rotation vector (0, 0, 1.5708). For a soft
  // actor, two held nodes take six indices and six values.
  cls.def("add_boundary_condition_dofs_world", EngineMethod<&Actor::AddBoundaryConditionDofsWorld>(),
          py::arg("dof_indices"), py::arg("dof_values_world"),
          "Add boundary conditions to specified DoFs.\n\nArgs:\n    dof_indices (ArrayLikeInt): The DoFs to constrain.\n"
          "    dof_values_world (ArrayLikeReal): Target values, one per index." KELVO_DEF_RAISES
          "\n\nNote:\n    Soft actors: 3 consecutive DoFs per node, target x, y, z position [m]\n    in world frame; "
          "all 3 of a node must be given together.\n\nNote:\n    Rigid actors: 6 DoFs; indices 0 to 2 hold the "
          "world-space center-of-mass\n    position [m], indices 3 to 5 the world-from-local orientation as a\n    "
          "rotation vector (axis times angle [rad]), all or none of the 3 rotation\n    DoFs. The indices of one call "
          "must be strictly increasing. Held DoFs stay\n    at their targets, at rest.\n\nNote:\n    Not supported "
          "for static actors nor in differentiable scenes.\n\nNote:\n    Boundary conditions can be cleared with "
          KELVO_DEF_REF("clear_boundary_conditions") ".\n\nWarning:\n    Each call adds entries; to update a boundary "
          "condition, clear and add again.");
  // Suited to targets that never change, since clear-then-add cannot update them. Calling it with
  // 3 DoFs in each of 100 steps leaves 300 entries for the rest of the actor's life.
  cls.def("add_boundary_condition_dofs_world_permanent", EngineMethod<&Actor::AddBoundaryConditionDofsWorldPermanent>(),
          py::arg("dof_indices"), py::arg("dof_values_world"),
          "Add permanent boundary conditions to specified DoFs.\n\nArgs:\n    dof_indices (ArrayLikeInt): The DoFs to "
          "constrain.\n    dof_values_world (ArrayLikeReal): Target values, one per index." KELVO_DEF_RAISES
          "\n\nNote:\n    The same as " KELVO_DEF_REF("add_boundary_condition_dofs_world") " (DoF layout and\n    "
          "supported actors) except that these boundary conditions cannot be cleared.\n\nWarning:\n    Permanent boundary conditions stay for the actor's lifetime and\n    "
          KELVO_DEF_REF("clear_boundary_conditions") " cannot remove them. Adding one to the\n    same DoF more than once "
          "is legal but strongly discouraged: the duplicates\n    can never be cleared and irreversibly grow the per-step "
          "cost. Add each\n    permanent boundary condition only once.");
  // Takes node indices where the DoF variants take DoF indices: holding 2 nodes means 2 indices
  // and 6 values here, against 6 indices and 6 values there.
  cls.def("add_boundary_condition_nodes_world_permanent",
          EngineMethod<&Actor::AddBoundaryConditionNodesWorldPermanent>(), py::arg("node_indices"),
          py::arg("node_positions_world"),
          "Add permanent world-space boundary conditions for specified nodes.\n\nArgs:\n    node_indices "
          "(ArrayLikeInt): Indices of the nodes to hold.\n    node_positions_world (ArrayLikeReal): Their target "
          "positions [m] in world\n        frame, 3 values per node." KELVO_DEF_RAISES
          "\n\nNote:\n    Only soft actors are supported.\n\nWarning:\n    Add each permanent boundary condition "
          "only once.");
  // The current deformation plays no part in the target: with a root transform that only shifts by
  // (0, 0, 2), a node with reference coordinate (1, 0, 0) is held at (1, 0, 2), wherever it has
  // been displaced to.
  cls.def("add_boundary_condition_constrained_nodes_at_rest",
          EngineMethod<&Actor::AddBoundaryConditionConstrainedNodesAtRest>(),
          "Fix the \"constrained nodes\" at their world-space reference positions." KELVO_DEF_RAISES
          "\n\nNote:\n    Only soft and shell actors are supported, and not in differentiable\n    scenes. Applies to the "
          "constrained nodes that the\n    actor's mesh "
          "specifies (no effect without any); each target is the node's\n    reference coordinate transformed by the "
          "actor's root transform.\n\nWarning:\n    Calling it repeatedly without clearing re-adds the same "
          "entries.");
  // With 10 constrained nodes, a second call leaves 20 node entries that clear_boundary_conditions
  // cannot reduce.
  cls.def("add_boundary_condition_constrained_nodes_at_rest_permanent",
          EngineMethod<&Actor::AddBoundaryConditionConstrainedNodesAtRestPermanent>(),
          "Permanently fix the \"constrained nodes\" at their world-space reference\npositions." KELVO_DEF_RAISES
          "\n\nNote:\n    Only soft and shell actors are supported, and not in differentiable\n    "
          "scenes.\n\nWarning:\n    Each call adds a permanent boundary "
          "condition for every constrained node,\n    so call it at most once.");
  // There is no selective removal, so changing one target means adding the other clearable entries
  // again. Copy what is needed out of the getters' arrays before this call, as they may be invalid
  // afterwards.
  cls.def("clear_boundary_conditions", EngineMethod<&Actor::ClearBoundaryConditions>(),
          "Remove all clearable boundary conditions previously added.\n\nNote:\n    Permanent entries stay but may "
          "change positions in the spans returned by\n    the getters, which this call may invalidate.");
  // Replacing is the opposite of how boundary conditions behave, which accumulate. Setting 5 N on
  // DoF 0 and then 3 N on DoF 1 in a second call leaves just the 3 N, so forces meant to act
  // together must go into one call.
  cls.def("set_external_forces_on_dofs", EngineMethod<&Actor::SetExternalForcesOnDofs>(), py::arg("dof_indices"),
          py::arg("force_values"),
          "Set external forces on specified DoFs.\n\nArgs:\n    dof_indices (ArrayLikeInt): Unique DoF indices "
          "(strictly increasing\n        for rigid actors).\n    force_values (ArrayLikeReal): Forces [N] on "
          "translation DoFs and torques\n        [N·m] on rotation DoFs, world frame." KELVO_DEF_RAISES
          "\n\nNote:\n    Only rigid actors are supported here. The call replaces all previously set\n    external "
          "forces; empty arrays are equivalent to " KELVO_DEF_REF("clear_external_forces") ".");
  cls.def("clear_external_forces", EngineMethod<&Actor::ClearExternalForces>(),
          "Remove all the external forces previously added.\n\nSee Also:\n    " KELVO_DEF_REF(
              "set_external_forces_on_dofs"));
  // The setter takes index and value pairs, while this returns one slot per DoF: after setting 3 N
  // on DoF 1 of a 6-DoF rigid actor, the buffer reads 0, 3, 0, 0, 0, 0.
  cls.def("get_external_forces", EngineMethod<&Actor::GetExternalForces>(), py::arg("out_forces"),
          "Get the external forces currently set on this actor as a dense array over all\nDoFs.\n\nArgs:\n    "
          "out_forces (ArrayLikeReal): Output array of get_num_dofs() values; DoFs\n        without an external force "
          "receive zero." KELVO_DEF_RAISES);
}

}  // namespace kelvo
