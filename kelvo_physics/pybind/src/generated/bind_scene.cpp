// The class Scene: its identity (handle and name) and its debug drawing. A Scene object points
// to the engine's scene and owns nothing; a destroyed scene is an inert tombstone.
#include "generated/registration.h"
#include "kelvo/scene.h"

#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace kelvo {

namespace {
using SceneClass = py::class_<Scene, std::unique_ptr<Scene, py::nodelete>>;
}  // namespace

void DeclareSceneTypes(py::module_& m, ClassHandleRegistry& registry) {
  SceneClass cls(m, "Scene",
                 "A collection of actors and constraints that is stepped to advance the simulation.\n\nSee Also:\n    "
                 ":func:`~ranvilor.physics.create_scene`, :func:`~ranvilor.physics.destroy_scene`");
  AddClassHandle<Scene>(registry, cls);
}

void DefineSceneTypes(py::module_& m, ClassHandleRegistry& registry) {
  auto cls = GetClass<Scene, std::unique_ptr<Scene, py::nodelete>>(registry);
  cls.def("get_handle", &Scene::GetHandle,
          "Get the scene handle.\n\nReturns:\n    The scene's handle. Handles are safe to store and remain valid "
          "throughout the\n    scene's lifespan; :func:`~ranvilor.physics.get_scene` looks the scene up from it.");
  cls.def(
      "get_name", [](const Scene& self) -> std::optional<std::string> {
        const char* name = self.GetName();
        return name ? std::optional<std::string>(name) : std::nullopt;
      },
      "Get the name of the scene.");
  cls.def("get_debug_draw", &Scene::GetDebugDraw,
          "Get the debug draw interface for this scene.\n\nReturns:\n    Reference to the "
          ":class:`~ranvilor.physics.DebugDraw` interface.",
          py::return_value_policy::reference);
}

}  // namespace kelvo
