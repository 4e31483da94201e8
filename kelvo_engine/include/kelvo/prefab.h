#pragma once

// Prefabs in the engine: loading a ScenePrefab from a file or JSON text (with its nested prefabs
// and shape files), saving it, instantiating it into a scene and exporting a live scene or one
// actor as a prefab folder with generated mesh files.
//
// Paths stored in a prefab take three forms: absolute (used as is), "./..." (relative to the
// folder of the prefab file that holds the path) and any other relative path (relative to the
// caller's root path). A prefab read from JSON text has no file: its "./" paths resolve against
// the root path.
//
// Instantiation is all-or-nothing: every entry is checked (names, kinds, placements, shapes,
// contact filters, and a trial creation in a scratch scene) before the scene is touched, and a
// failure while creating removes what was created. Exports stage every file first and only then
// move them into place, the prefab file last, so a failed export leaves an existing folder as
// it was.

#include <string_view>

#include "kelvo/actor.h"
#include "kelvo/context.h"
#include "kelvo/prefab_records.h"
#include "kelvo/scene.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {
class Constraint;
}

namespace kelvo::prefab {

// What an instantiation created. The pointers are non-owning: they stay valid while the scene
// lives and the objects are not destroyed. Actors of nested prefabs come before those of the
// prefab that includes them (depth-first); within one prefab, in list order per kind.
struct AddToSceneResult {
  DynamicArray<Actor*> actors;
  DynamicArray<Constraint*> constraints;

  DynamicArray<Actor*> Filter(ActorType type) const;
  DynamicArray<Constraint*> Filter(ConstraintType type) const;
};

// The file name of an exported prefab and the folder of its generated meshes.
inline constexpr std::string_view kPrefabFileExtension = ".kelvo_scene";
inline constexpr std::string_view kGeneratedAssetsFolder = "generated_assets";
inline constexpr std::string_view kGeneratedMeshExtension = ".kelvo.h5";

ScenePrefab LoadFromFile(std::string_view prefabPath, std::string_view rootPath, Context* context, Error& error);
ScenePrefab LoadFromJsonString(std::string_view json, std::string_view rootPath, Context* context, Error& error);
void SaveToJsonFile(const ScenePrefab& prefab, std::string_view path, Error& error);
DynamicString SaveToJsonString(const ScenePrefab& prefab, Error& error);

AddToSceneResult AddToScene(const ScenePrefab& prefab, Scene* scene, const PrefabParams& params, Error& error);
AddToSceneResult AddToScene(const ScenePrefab& prefab, Scene* scene, Error& error);
AddToSceneResult AddToScene(std::string_view prefabPath, std::string_view rootPath, Scene* scene,
                            const PrefabParams& params, Error& error);
AddToSceneResult AddToScene(std::string_view prefabPath, std::string_view rootPath, Scene* scene, Error& error);

DynamicString GetPrefabFullPath(std::string_view inputPath, std::string_view rootForRelativePath,
                                std::string_view prefabFilePath);

ScenePrefab ShallowLoadFromFile(std::string_view path, Error& error);
ScenePrefab ShallowLoadFromJsonString(std::string_view json, Error& error);
void LoadNestedPrefabs(ScenePrefab& prefab, std::string_view rootPath, Error& error);
void LoadShapes(ScenePrefab& prefab, std::string_view rootPath, Context* context, Error& error);
void EnsureFullyLoaded(ScenePrefab& prefab, std::string_view rootPath, Context* context, Error& error);

void ExportScene(const Scene* scene, std::string_view exportName, std::string_view outputDir, Error& error);
void ExportSceneExcluding(const Scene* scene, std::string_view exportName, std::string_view outputDir,
                          Span<const ActorHandle> excludeActors, Error& error);
void ExportActor(const Actor* actor, std::string_view exportName, std::string_view outputDir, Error& error);

}  // namespace kelvo::prefab
