// Prefab files: reading (with the entry that failed named in the message), writing, path
// resolution, nested prefabs and shape files.

#include <cmath>
#include <filesystem>
#include <mutex>
#include <new>
#include <stdexcept>
#include <set>
#include <type_traits>
#include <vector>

#include "kelvo_core/reflect/json.h"
#include "kelvo_core/reflect/reflect.h"
#include "kelvo_core/utils/atomic_file.h"
#include "kelvo_core/utils/file_utils.h"
#include "api/prefab_internal.h"

namespace kelvo::prefab {

namespace fs = std::filesystem;

namespace detail {

// `file` need not end in a NUL, so it is printed through its length with '%.*s'. An empty name
// stands for JSON text, which makes this usable before and after a prefab has a source file.
std::string DescribeSource(std::string_view file) {
  return file.empty() ? std::string("prefab (JSON text)") : FormatString("prefab file '%.*s'", int(file.size()), file.data());
}

void SetError(Error& error, std::string text, const char* file, int line) {
  SetErrorText(error, std::move(text), file, line);
}

}  // namespace detail

using detail::DescribeSource;
using detail::IsValidScale;

namespace {

using SReflect::JsonArray;
using SReflect::JsonObject;
using SReflect::JsonValue;

// With this flag a member name that the prefab types do not know counts as a problem, so a
// misspelt entry is refused instead of silently dropped. ReadPrefabText and ReadsCleanly must use
// the same flags, or the search for the bad entry could disagree with the read that failed.
constexpr SReflect::DeserializeFlags kReadFlags = SReflect::ReportUnknownFields;

// One step of the way from the document's root to an entry: a member name or a list index.
struct PathStep {
  // Holds the member name when `isIndex` is false; for a list step it stays empty and `index` is
  // used instead.
  std::string key;
  size_t index = 0;
  bool isIndex = false;
};

// Joins the steps into the text shown in messages: a dot goes before a member name unless it comes
// first, and an index gets brackets without a dot. The steps actors, rigid, 2, scale give
// "actors.rigid[2].scale"; an empty path gives "".
std::string FormatPath(const std::vector<PathStep>& path) {
  std::string text;
  for (const PathStep& step : path) {
    if (step.isIndex) {
      text += FormatString("[%zu]", step.index);
    } else {
      if (!text.empty()) text += '.';
      text += step.key;
    }
  }
  return text;
}

// Whether `value`, alone at `path` in an otherwise empty prefab document, reads without a problem.
bool ReadsCleanly(const std::vector<PathStep>& path, const JsonValue& value) {
  JsonValue document = value;
  // Wraps the value from the inside out, last step first. A list step becomes a list with this one
  // element whatever its index was, so for the path actors, rigid, 2 the document is {"actors":
  // {"rigid": [value]}}. Siblings are left out, so a problem found here comes from this value
  // alone.
  for (auto step = path.rbegin(); step != path.rend(); ++step) {
    if (step->isIndex) {
      document = JsonValue(JsonArray{std::move(document)});
    } else {
      JsonObject object;
      object[step->key] = std::move(document);
      document = JsonValue(std::move(object));
    }
  }
  ScenePrefab scratch;
  // Reads into a scratch prefab that is thrown away; only the count of problems matters.
  return SReflect::Deserialize(document, scratch, kReadFlags) == 0;
}

// The deepest entry below `path` that does not read: members of objects and elements of lists
// of objects are tried one by one.
std::vector<PathStep> LocateBadEntry(std::vector<PathStep> path, const JsonValue& value) {
  // Follows the first member that fails on its own and descends into it. When the members all read
  // cleanly alone, the loop ends with `path` as it came in, and the object itself is reported.
  if (value.is<JsonObject>()) {
    for (const auto& [key, member] : value.get<JsonObject>()) {
      path.push_back(PathStep{key, 0, false});
      if (!ReadsCleanly(path, member)) return LocateBadEntry(std::move(path), member);
      // The step is taken back before the next sibling is tried, so `path` again names the
      // container being searched.
      path.pop_back();
    }
  } else if (value.is<JsonArray>()) {
    const JsonArray& items = value.get<JsonArray>();
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is<JsonObject>()) break;  // lists of numbers are fixed-size values: report the list
      path.push_back(PathStep{{}, i, true});
      if (!ReadsCleanly(path, items[i])) return LocateBadEntry(std::move(path), items[i]);
      path.pop_back();
    }
  }
  return path;
}

// Checks in order: UTF-8, JSON syntax, an object at the root, then the fields. A failure sets
// `error` and returns an empty prefab, so callers look at `error` rather than at the result.
// `file` serves only to name the source in messages.
ScenePrefab ReadPrefabText(std::string_view text, std::string_view file, Error& error) {
  // Every string of a prefab reaches Python as str: text that is not UTF-8 is refused here.
  const size_t badByte = FindInvalidUtf8(text);
  if (badByte != std::string_view::npos) {
    KELVO_PREFAB_ERROR(error, "The %s is not UTF-8 text (byte %zu).", DescribeSource(file).c_str(), badByte);
    return {};
  }
  JsonValue json;
  std::string parseError = SReflect::ParseJson(text, json);
  if (!parseError.empty()) {
    // The message names the place, never the text found there (the file may be any file at all).
    const size_t near = parseError.find(" near:");
    if (near != std::string::npos) parseError.erase(near);
    KELVO_PREFAB_ERROR(error, "The %s is not valid JSON: %s", DescribeSource(file).c_str(), parseError.c_str());
    return {};
  }
  if (!json.is<JsonObject>()) {
    KELVO_PREFAB_ERROR(error, "The %s does not hold a JSON object.", DescribeSource(file).c_str());
    return {};
  }
  ScenePrefab prefab;
  if (SReflect::Deserialize(json, prefab, kReadFlags) != 0) {
    // The search reads parts of the document again many times over, which is acceptable because it
    // runs only after the whole document has failed to read.
    const std::string entry = FormatPath(LocateBadEntry({}, json));
    KELVO_PREFAB_ERROR(error, "The %s has an entry that cannot be read: '%s' (wrong type, unknown name or bad value).",
                       DescribeSource(file).c_str(), entry.c_str());
    return {};
  }
  return prefab;
}

std::string ResolvedPath(std::string_view input, std::string_view root, std::string_view prefabFile) {
  const DynamicString full = GetPrefabFullPath(input, root, prefabFile);
  return std::string(full.data(), full.size());
}

// Adds the size of `path` (0 when it cannot be queried: its reader reports that) to `total`; false,
// leaving `total` as it was, when the sum would pass `limit`.
bool ChargeFile(const std::string& path, uint64_t limit, uint64_t& total) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(fs::path(path), ec);
  const uint64_t bytes = ec ? 0 : uint64_t(size);
  // Testing `bytes > limit` first keeps `limit - bytes` from wrapping around, and comparing
  // against the difference avoids an overflow in `total + bytes`. With a limit of 256 MiB and a
  // total of 200 MiB, a file of 56 MiB still fits exactly, while one of 57 MiB is refused.
  if (bytes > limit || total > limit - bytes) return false;
  total += bytes;
  return true;
}

// What the nested prefabs of one load have taken so far: instances and bytes of prefab files.
struct NestedBudget {
  // Counts references as they are loaded, so a file referenced twice counts twice.
  size_t instances = 0;
  uint64_t bytes = 0;
};

// The identity of a prefab file for cycle detection.
std::string FileIdentity(const std::string& path) {
  std::error_code ec;
  // Resolves symbolic links and ".." where the path exists, so that two spellings of one file
  // compare equal. If that fails, the path is made absolute and normalized by its text alone.
  fs::path canonical = fs::weakly_canonical(fs::path(path), ec);
  return ec ? fs::absolute(fs::path(path), ec).lexically_normal().string() : canonical.string();
}

// Loads the references of `prefab` (read from `file`, "" for none) and, recursively, theirs.
// `chain` holds the identities of the files being loaded above. Nothing is assigned unless
// every reference loaded.
void LoadReferences(ScenePrefab& prefab, std::string_view file, std::string_view root, bool onlyMissing,
                    std::vector<std::string>& chain, NestedBudget& budget, Error& error) {
  // Tested on entry, before any reference is read, so the recursion stops here even when the files
  // form no cycle. `chain` grows by one for each level of nesting.
  if (int(chain.size()) > detail::kMaxNestingDepth) {
    KELVO_PREFAB_ERROR(error, "The %s nests prefabs deeper than %d levels.", DescribeSource(file).c_str(),
                       detail::kMaxNestingDepth);
    return;
  }
  // Holds the results until the whole list has loaded; an early return below drops them and leaves
  // the handles of `prefab` unchanged.
  std::vector<std::shared_ptr<detail::NestedPrefab>> loaded(prefab.prefabs.size());
  for (size_t i = 0; i < prefab.prefabs.size(); ++i) {
    const PrefabReference& reference = prefab.prefabs[i];
    // A reference that already has a handle is kept as it is, without looking inside it. Its slot
    // in `loaded` stays null.
    if (onlyMissing && reference.internalHandle) continue;
    const std::string where = FormatString("%s, prefabs[%zu] ('%s')", DescribeSource(file).c_str(), i,
                                           reference.name.c_str());
    // Must come before the path is resolved, because GetPrefabFullPath hands an empty path back
    // unchanged.
    if (reference.path.empty()) {
      KELVO_PREFAB_ERROR(error, "In the %s: the path of the nested prefab is empty.", where.c_str());
      return;
    }
    const std::string path = ResolvedPath(reference.path, root, file);
    const std::string identity = FileIdentity(path);
    // Compares only with the files on the way down to this reference, not with those loaded
    // earlier beside it. Two references to the same file in one list are therefore fine, while A
    // referencing B referencing A is refused with the text "A -> B -> A".
    for (const std::string& above : chain) {
      if (above != identity) continue;
      std::string cycle;
      for (const std::string& link : chain) cycle += link + " -> ";
      KELVO_PREFAB_ERROR(error, "In the %s: a prefab must not reference itself, directly or indirectly (%s%s).",
                         where.c_str(), cycle.c_str(), identity.c_str());
      return;
    }
    // Both budgets are charged before the file is opened, so a load over a limit stops without
    // reading that file. `budget` is shared by the whole recursion and is not given back when a
    // branch is done.
    if (++budget.instances > detail::kMaxNestedPrefabsPerLoad) {
      KELVO_PREFAB_ERROR(error, "In the %s: loading '%s' would make more than %zu nested prefab instances.",
                         where.c_str(), path.c_str(), detail::kMaxNestedPrefabsPerLoad);
      return;
    }
    if (!ChargeFile(path, detail::kMaxPrefabBytesPerLoad, budget.bytes)) {
      KELVO_PREFAB_ERROR(error, "In the %s: loading '%s' would read more than %s of prefab files.", where.c_str(),
                         path.c_str(), detail::kPrefabBytesText);
      return;
    }
    auto nested = std::make_shared<detail::NestedPrefab>();
    nested->filePath = path;
    // A separate error lets the message be prefixed with the place of the reference, which the
    // inner reader does not know.
    Error readError;
    nested->prefab = ShallowLoadFromFile(path, readError);
    if (!readError.IsOK()) {
      KELVO_PREFAB_ERROR(error, "In the %s: %s", where.c_str(), readError.message);
      return;
    }
    chain.push_back(identity);
    // `path` becomes the file that "./" paths inside the nested prefab are relative to. Its prefab
    // was only just read and has no loaded references yet, so `onlyMissing` is false whatever the
    // caller asked for.
    LoadReferences(nested->prefab, path, root, false, chain, budget, error);
    // Popped before the error check, so `chain` is balanced on both outcomes.
    chain.pop_back();
    if (!error.IsOK()) return;
    loaded[i] = std::move(nested);
  }
  for (size_t i = 0; i < loaded.size(); ++i) {
    // A null slot is a reference that was skipped as already loaded; it must keep its handle.
    if (loaded[i]) prefab.prefabs[i].internalHandle = std::move(loaded[i]);
  }
}

void LoadNested(ScenePrefab& prefab, std::string_view rootPath, bool onlyMissing, Error& error) {
  std::vector<std::string> chain;
  const std::string_view file = detail::SourceFile(prefab);
  // The root file goes into the chain first, so that a nested prefab pointing back to it is
  // caught. A prefab from JSON text has no file and starts with an empty chain.
  if (!file.empty()) chain.push_back(FileIdentity(std::string(file)));
  NestedBudget budget;
  LoadReferences(prefab, file, rootPath, onlyMissing, chain, budget, error);
}

// One shape to load: where the handle goes and how the file is baked.
struct ShapeJob {
  // Points into the prefab being loaded and does not own anything. The prefab's lists must not be
  // resized, nor its nested prefabs replaced, between collecting a job and storing its handle.
  ShapeHandle* target;
  std::string path;
  // The final scale, with the actor's, the nested references' and the caller's factors already
  // multiplied in.
  Real3 scale;
  TransformRT transform;
  std::string entry;
};

// The shapes one load reads, with the bytes of their files counted against kMaxShapeBytesPerLoad
// (a file loaded for several actors counts each time).
struct ShapeJobs {
  std::vector<ShapeJob> list;
  uint64_t bytes = 0;

  void Add(ShapeJob job, Error& error) {
    // Does nothing once an error is set, so the first failure is the one reported.
    if (!error.IsOK()) return;
    if (!ChargeFile(job.path, detail::kMaxShapeBytesPerLoad, bytes)) {
      KELVO_PREFAB_ERROR(error, "In the %s: loading the shape file '%s' would read more than %s of shape files.",
                         job.entry.c_str(), job.path.c_str(), detail::kShapeBytesText);
      return;
    }
    list.push_back(std::move(job));
  }
};

// Shape scales: finite and non-zero per axis (a negative one mirrors a rigid shape); soft shapes
// take no mirroring.
bool IsValidShapeScale(const Real3& scale, bool allowMirror) {
  for (int a = 0; a < 3; ++a) {
    // NaN and infinity are refused for both kinds of shape. For example {1, -1, 1} passes only
    // with `allowMirror`, and {1, 0, 1} never does.
    if (!std::isfinite(scale[a]) || scale[a] == 0.0 || (!allowMirror && scale[a] < 0.0)) return false;
  }
  return true;
}

// The shape of one rigid or soft actor (`entry` in messages), at its scale times `scale`.
template <typename ActorPrefab>
void CollectActorShape(ActorPrefab& actor, const std::string& entry, std::string_view file, std::string_view root,
                       double scale, bool onlyMissing, ShapeJobs& jobs, Error& error) {
  constexpr bool kAllowMirror = std::is_same_v<ActorPrefab, RigidActorPrefab>;
  // An actor without a shape file is left before its scale is looked at, so its scale is not
  // checked here.
  if (actor.shapeFile.empty() || (onlyMissing && actor.shape.IsValid())) return;
  if (!IsValidShapeScale(actor.scale, kAllowMirror)) {
    KELVO_PREFAB_ERROR(error, "In the %s: the scale must be finite and %s in every axis.", entry.c_str(),
                       kAllowMirror ? "non-zero" : "strictly positive");
    return;
  }
  // The extra scale applies to the size and to the offset, but not to the rotation. With `scale`
  // 0.5, an actor scale of {1, 2, 1} becomes {0.5, 1, 0.5} and a translation of {2, 0, 0} becomes
  // {1, 0, 0}.
  jobs.Add(ShapeJob{&actor.shape, ResolvedPath(actor.shapeFile, root, file), actor.scale * scale,
                    TransformRT{actor.shapeRotation, actor.shapeTranslation * scale}, entry},
           error);
}

template <typename ActorPrefab>
void CollectActorShapes(DynamicArray<ActorPrefab>& list, const char* listName, std::string_view file,
                        std::string_view root, double scale, bool onlyMissing, ShapeJobs& jobs,
                        Error& error) {
  for (size_t i = 0; i < list.size() && error.IsOK(); ++i) {
    const std::string entry =
        FormatString("%s, actors.%s[%zu] ('%s')", DescribeSource(file).c_str(), listName, i, list[i].name.c_str());
    CollectActorShape(list[i], entry, file, root, scale, onlyMissing, jobs, error);
  }
}

// The link and skin shapes of one articulated actor, at the actor's scale times `scale`.
void CollectArticulatedShapes(ArticulatedActorPrefab& actor, const std::string& entry, std::string_view file,
                              std::string_view root, double scale, bool onlyMissing, ShapeJobs& jobs,
                              Error& error) {
  // Checked even when no link has a shape file. Being one number for the whole actor, it must be
  // positive; mirroring is possible only through a link's own `shapeScale`.
  if (!IsValidScale(actor.scale)) {
    KELVO_PREFAB_ERROR(error, "In the %s: the scale must be strictly positive and finite.", entry.c_str());
    return;
  }
  // With an actor scale of 2 and `scale` 3, `s` is 6: a link's shape scale {1, -1, 1} becomes {6,
  // -6, 6} and its translation {0.1, 0, 0} becomes {0.6, 0, 0}.
  const double s = actor.scale * scale;
  for (size_t l = 0; l < actor.links.size(); ++l) {
    ArticulatedLinkPrefab& link = actor.links[l];
    if (link.shapeFile.empty() || (onlyMissing && link.shape.IsValid())) continue;
    const std::string linkEntry = FormatString("%s, links[%zu] ('%s')", entry.c_str(), l, link.name.c_str());
    if (!IsValidShapeScale(link.shapeScale, true)) {
      KELVO_PREFAB_ERROR(error, "In the %s: the shape scale must be finite and non-zero in every axis.",
                         linkEntry.c_str());
      return;
    }
    jobs.Add(ShapeJob{&link.shape, ResolvedPath(link.shapeFile, root, file), link.shapeScale * s,
                      TransformRT{link.shapeRotation, link.shapeTranslation * s}, linkEntry},
             error);
    // Add reports a refused file only through `error`, so it has to be looked at before the next
    // link or the skin.
    if (!error.IsOK()) return;
  }
  // The skin has no scale or placement of its own here: it takes the actor's uniform factor and a
  // default transform.
  if (actor.skin && !actor.skin->shapeFile.empty() && !(onlyMissing && actor.skin->shape.IsValid())) {
    jobs.Add(ShapeJob{&actor.skin->shape, ResolvedPath(actor.skin->shapeFile, root, file), Real3{{s, s, s}},
                      TransformRT{}, entry + ", skin"},
             error);
  }
}

// The shapes of soft-skinned actors: the skeleton's as an articulated actor's, and each soft
// entry's at its (uniform) scale times `scale`, in the skeleton's root frame.
void CollectSoftSkinnedShapes(DynamicArray<SoftSkinnedActorPrefab>& list, std::string_view file,
                              std::string_view root, double scale, bool onlyMissing, ShapeJobs& jobs,
                              Error& error) {
  for (size_t i = 0; i < list.size() && error.IsOK(); ++i) {
    SoftSkinnedActorPrefab& actor = list[i];
    const std::string entry = FormatString("%s, actors.softSkinned[%zu] ('%s')", DescribeSource(file).c_str(), i,
                                           actor.skeletonParams.name.c_str());
    CollectArticulatedShapes(actor.skeletonParams, entry, file, root, scale, onlyMissing, jobs, error);
    for (size_t j = 0; j < actor.softParams.size() && error.IsOK(); ++j) {
      SoftActorPrefab& soft = actor.softParams[j];
      const std::string softEntry = FormatString("%s, softParams[%zu] ('%s')", entry.c_str(), j, soft.name.c_str());
      // The comparison is exact and comes before the general scale check, also for entries without
      // a shape file. A NaN is refused here too, since it differs from itself.
      if (soft.scale[0] != soft.scale[1] || soft.scale[0] != soft.scale[2]) {
        KELVO_PREFAB_ERROR(error, "In the %s: the scale must be uniform (three equal values).", softEntry.c_str());
        return;
      }
      CollectActorShape(soft, softEntry, file, root, scale, onlyMissing, jobs, error);
    }
  }
}

// Collects jobs for this prefab and then for its loaded nested prefabs, without reading a shape
// file. It may already replace nested handles (see below), even if a later step fails.
void CollectShapes(ScenePrefab& prefab, std::string_view file, std::string_view root, double scale, bool onlyMissing,
                   int depth, ShapeJobs& jobs, Error& error) {
  if (depth > detail::kMaxNestingDepth) {
    KELVO_PREFAB_ERROR(error, "The %s nests prefabs deeper than %d levels.", DescribeSource(file).c_str(),
                       detail::kMaxNestingDepth);
    return;
  }
  CollectActorShapes(prefab.actors.rigid, "rigid", file, root, scale, onlyMissing, jobs, error);
  if (error.IsOK()) CollectActorShapes(prefab.actors.soft, "soft", file, root, scale, onlyMissing, jobs, error);
  for (size_t i = 0; i < prefab.actors.articulated.size() && error.IsOK(); ++i) {
    ArticulatedActorPrefab& actor = prefab.actors.articulated[i];
    const std::string entry =
        FormatString("%s, actors.articulated[%zu] ('%s')", DescribeSource(file).c_str(), i, actor.name.c_str());
    CollectArticulatedShapes(actor, entry, file, root, scale, onlyMissing, jobs, error);
  }
  if (error.IsOK()) CollectSoftSkinnedShapes(prefab.actors.softSkinned, file, root, scale, onlyMissing, jobs, error);
  for (size_t i = 0; i < prefab.prefabs.size() && error.IsOK(); ++i) {
    PrefabReference& reference = prefab.prefabs[i];
    auto* nested = static_cast<detail::NestedPrefab*>(reference.internalHandle.get());
    if (!nested) continue;  // shapes of nested prefabs load once those prefabs are loaded
    // Copying a ScenePrefab shares its nested prefabs, so writing shapes through a shared handle
    // would change the other copy as well. The copy is made before any `target` pointer into it is
    // taken. Deeper nested prefabs are then shared between the two copies, and the recursion
    // separates them in the same way.
    if (reference.internalHandle.use_count() > 1) {
      // Shared with a copy of this prefab: its shapes are this copy's own from now on.
      reference.internalHandle = std::make_shared<detail::NestedPrefab>(*nested);
      nested = static_cast<detail::NestedPrefab*>(reference.internalHandle.get());
    }
    if (!IsValidScale(reference.scale)) {
      KELVO_PREFAB_ERROR(error, "In the %s, prefabs[%zu] ('%s'): the scale must be strictly positive and finite.",
                         DescribeSource(file).c_str(), i, reference.name.c_str());
      return;
    }
    // Scales multiply on the way down: a reference of scale 2 holding one of scale 0.5 loads the
    // innermost shapes at 1 times the root's scale. `file` changes to the nested file, while
    // `root` stays the same for the whole load.
    CollectShapes(nested->prefab, nested->filePath, root, scale * reference.scale, onlyMissing, depth + 1, jobs, error);
  }
}

}  // namespace

// A path starting with "/" is kept. One starting with "./" is taken from the folder of the prefab
// file, or from the root if there is no such file; others are taken from the root. With the prefab
// file "/p/q/main.json" and the root "/r", "./a.json" gives "/p/q/a.json" and "a.json" gives
// "/r/a.json". The result is only joined text: ".." is not resolved and the disk is not consulted.
DynamicString GetPrefabFullPath(std::string_view inputPath, std::string_view rootForRelativePath,
                                std::string_view prefabFilePath) {
  auto join = [](std::string_view folder, std::string_view rest) {
    DynamicString out(folder.data(), folder.size());
    // Adds a separator only where one is missing, so the roots "/r" and "/r/" give the same
    // result.
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(rest.data(), rest.size());
    return out;
  };
  if (inputPath.empty() || inputPath.front() == '/') return DynamicString(inputPath.data(), inputPath.size());
  if (inputPath.substr(0, 2) == "./") {
    const std::string_view rest = inputPath.substr(2);
    if (!prefabFilePath.empty()) {
      const size_t slash = prefabFilePath.find_last_of('/');
      // A prefab file name without a slash lies in the current folder, so the rest of the path is
      // already right by itself.
      return slash == std::string_view::npos ? DynamicString(rest.data(), rest.size())
                                             : join(prefabFilePath.substr(0, slash + 1), rest);
    }
    return rootForRelativePath.empty() ? DynamicString(rest.data(), rest.size()) : join(rootForRelativePath, rest);
  }
  return rootForRelativePath.empty() ? DynamicString(inputPath.data(), inputPath.size())
                                     : join(rootForRelativePath, inputPath);
}

ScenePrefab ShallowLoadFromFile(std::string_view path, Error& error) {
  if (!error.IsOK()) return {};
  const std::string file(path);
  // An embedded NUL would cut the name short wherever it is passed on as a C string, so that
  // another file than the one asked for could be meant.
  if (file.empty() || file.find('\0') != std::string::npos) {
    KELVO_PREFAB_ERROR(error, "The prefab file path is empty or holds a NUL character.");
    return {};
  }
  // Starts at zero on each call, so this limits the one file; the sum over nested files is kept by
  // LoadReferences.
  uint64_t size = 0;
  if (!ChargeFile(file, detail::kMaxPrefabBytesPerLoad, size)) {
    KELVO_PREFAB_ERROR(error, "The prefab file '%s' is larger than %s.", file.c_str(), detail::kPrefabBytesText);
    return {};
  }
  Error readError;
  const DynamicArray<uint8_t> bytes = ReadFile(fs::path(file), readError);
  if (!readError.IsOK()) {
    KELVO_PREFAB_ERROR(error, "Cannot read the prefab file '%s': %s", file.c_str(), readError.message);
    return {};
  }
  ScenePrefab prefab =
      ReadPrefabText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), file, error);
  if (!error.IsOK()) return {};
  // Remembers the source path, which SourceFile returns later to resolve "./" paths, to detect
  // cycles and to name the prefab in messages. It is set only after a successful read.
  prefab.internalText = DynamicString(file.data(), file.size());
  return prefab;
}

ScenePrefab ShallowLoadFromJsonString(std::string_view json, Error& error) {
  if (!error.IsOK()) return {};
  ScenePrefab prefab = ReadPrefabText(json, {}, error);
  return error.IsOK() ? std::move(prefab) : ScenePrefab{};
}

void LoadNestedPrefabs(ScenePrefab& prefab, std::string_view rootPath, Error& error) {
  if (!error.IsOK()) return;
  LoadNested(prefab, rootPath, false, error);
}

void detail::LoadShapesScaled(ScenePrefab& prefab, std::string_view rootPath, Context* context, double scale,
                              bool onlyMissing, Error& error) {
  if (!error.IsOK()) return;
  if (!context) {
    KELVO_SET_ERROR(error, "Ranvilor Physics is not initialized.");
    return;
  }
  // Works in three steps: collect and check the jobs, load them into `handles`, then store the
  // handles. A failure in either of the first two leaves the shapes already held by `prefab` as
  // they were.
  ShapeJobs shapeJobs;
  CollectShapes(prefab, SourceFile(prefab), rootPath, scale, onlyMissing, 0, shapeJobs, error);
  if (!error.IsOK()) return;
  const std::vector<ShapeJob>& jobs = shapeJobs.list;
  std::vector<ShapeHandle> handles(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    Error loadError;
    handles[i] = context->LoadShapeFromFile(jobs[i].path, jobs[i].scale, jobs[i].transform, loadError);
    if (!loadError.IsOK()) {
      KELVO_PREFAB_ERROR(error, "In the %s: cannot load the shape file '%s': %s", jobs[i].entry.c_str(),
                         jobs[i].path.c_str(), loadError.message);
      return;  // the handles loaded so far are dropped with `handles`
    }
  }
  // `handles[i]` belongs to `jobs[i]`, and nothing can set an error any more at this point.
  for (size_t i = 0; i < jobs.size(); ++i) *jobs[i].target = std::move(handles[i]);
}

void LoadShapes(ScenePrefab& prefab, std::string_view rootPath, Context* context, Error& error) {
  detail::LoadShapesScaled(prefab, rootPath, context, 1.0, false, error);
}

void EnsureFullyLoaded(ScenePrefab& prefab, std::string_view rootPath, Context* context, Error& error) {
  if (!error.IsOK()) return;
  // Nested prefabs come first, because CollectShapes passes over references that are not loaded.
  // If this step fails, the shape step sees `error` and returns at once.
  LoadNested(prefab, rootPath, true, error);
  detail::LoadShapesScaled(prefab, rootPath, context, 1.0, true, error);
}

ScenePrefab detail::LoadFullyScaled(std::string_view prefabPath, std::string_view rootPath, Context* context,
                                    double scale, Error& error) {
  // There is no check between the steps: a failed read gives an empty prefab with no references to
  // load, and LoadShapesScaled returns when `error` is set. The final test then hands back an
  // empty prefab instead of a partly loaded one.
  ScenePrefab prefab = ShallowLoadFromFile(prefabPath, error);
  LoadNested(prefab, rootPath, false, error);
  LoadShapesScaled(prefab, rootPath, context, scale, false, error);
  return error.IsOK() ? std::move(prefab) : ScenePrefab{};
}

ScenePrefab LoadFromFile(std::string_view prefabPath, std::string_view rootPath, Context* context, Error& error) {
  return detail::LoadFullyScaled(prefabPath, rootPath, context, 1.0, error);
}

ScenePrefab LoadFromJsonString(std::string_view json, std::string_view rootPath, Context* context, Error& error) {
  // Such a prefab has no source file, so its own "./" paths are resolved against `rootPath`,
  // whereas those in its nested prefabs still follow their own files.
  ScenePrefab prefab = ShallowLoadFromJsonString(json, error);
  LoadNested(prefab, rootPath, false, error);
  detail::LoadShapesScaled(prefab, rootPath, context, 1.0, false, error);
  return error.IsOK() ? std::move(prefab) : ScenePrefab{};
}

std::string detail::PrefabJsonText(const ScenePrefab& prefab, Error& error) {
  // Turns exceptions from writing into `error`, so callers have one way to see a failure. The
  // specific handlers must stay ahead of the one for std::exception, which would otherwise catch
  // their cases first.
  try {
    std::string text = SReflect::ToJsonString(prefab, true);
    // A string set from Python bytes may be anything; the text must read back as str.
    if (FindInvalidUtf8(text) == std::string_view::npos) return text;
    KELVO_SET_ERROR(error, "The prefab holds a string that is not UTF-8 text.");
  } catch (const std::bad_alloc&) {
    KELVO_SET_ERROR(error, "Out of memory while writing the prefab as JSON text.");
  } catch (const std::overflow_error&) {
    KELVO_SET_ERROR(error, "The prefab holds a non-finite number (NaN or infinity), which JSON cannot hold.");
  } catch (const std::exception&) {
    KELVO_SET_ERROR(error, "The prefab cannot be written as JSON text.");
  }
  return {};
}

void SaveToJsonFile(const ScenePrefab& prefab, std::string_view path, Error& error) {
  if (!error.IsOK()) return;
  const std::string file(path);
  if (file.empty() || file.find('\0') != std::string::npos) {
    KELVO_PREFAB_ERROR(error, "The prefab file path is empty or holds a NUL character.");
    return;
  }
  const std::string text = detail::PrefabJsonText(prefab, error);  // before any write
  if (!error.IsOK()) return;
  // Stays clear when the path has no folder part and the creation is skipped, so the check below
  // passes. A folder that already exists is not an error either.
  std::error_code ec;
  const fs::path parent = fs::path(file).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) {
    KELVO_PREFAB_ERROR(error, "Cannot create the folder of the prefab file '%s': %s", file.c_str(), ec.message().c_str());
    return;
  }
  // Returns the reason as text, with an empty string meaning success.
  const std::string failure = SaveFileAtomically(file, text);
  if (!failure.empty()) {
    KELVO_PREFAB_ERROR(error, "Cannot write the prefab file '%s': %s", file.c_str(), failure.c_str());
  }
}

DynamicString SaveToJsonString(const ScenePrefab& prefab, Error& error) {
  if (!error.IsOK()) return {};
  // On failure the text is empty, so the caller gets an empty string and must look at `error` to
  // know why.
  const std::string text = detail::PrefabJsonText(prefab, error);
  return DynamicString(text.data(), text.size());
}

}  // namespace kelvo::prefab
