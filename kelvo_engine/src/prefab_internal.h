#pragma once
// What the prefab files (prefab_io.cpp, prefab_instantiate.cpp, prefab_export.cpp) share.

#include <memory>
#include <string>
#include <string_view>

#include "kelvo/prefab.h"
#include "kelvo_core/utils/format.h"

namespace kelvo::prefab::detail {

// What PrefabReference::internalHandle holds once the reference is loaded: the nested prefab
// (itself possibly holding loaded references) and the file it came from.
struct NestedPrefab {
  ScenePrefab prefab;
  std::string filePath;
};

inline const NestedPrefab* LoadedNested(const PrefabReference& reference) {
  return static_cast<const NestedPrefab*>(reference.internalHandle.get());
}

// The file a prefab was read from ("" for JSON text or a prefab built in code).
inline std::string_view SourceFile(const ScenePrefab& prefab) {
  return prefab.internalText ? std::string_view(*prefab.internalText) : std::string_view();
}

// "prefab file 'x'" or "prefab (JSON text)": how messages name a prefab.
std::string DescribeSource(std::string_view file);

// Records a failure with a message that outlives the call (kelvo::Error keeps only a pointer).
void SetError(Error& error, std::string text, const char* file, int line);
#define KELVO_PREFAB_ERROR(error, ...) \
  ::kelvo::prefab::detail::SetError((error), ::kelvo::FormatString(__VA_ARGS__), __FILE__, __LINE__)

// Nested prefabs deeper than this are refused (a bound on recursion for hostile files).
inline constexpr int kMaxNestingDepth = 32;

// Shapes of the prefab and of its loaded nested prefabs, at `scale` times each reference's
// scale; `onlyMissing` skips actors whose shape is already loaded.
void LoadShapesScaled(ScenePrefab& prefab, std::string_view rootPath, Context* context, double scale,
                      bool onlyMissing, Error& error);

// A prefab from a file, with nested prefabs and shapes (shapes at `scale`).
ScenePrefab LoadFullyScaled(std::string_view prefabPath, std::string_view rootPath, Context* context, double scale,
                            Error& error);

}  // namespace kelvo::prefab::detail
