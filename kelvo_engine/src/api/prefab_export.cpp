// Exporting a live scene, or one actor, as a prefab folder:
//   <outputDir>/<exportName>/<exportName>.kelvo_scene
//   <outputDir>/<exportName>/generated_assets/<mesh>.kelvo.h5
// Every file is first written next to its target under a staging name; only when all of them
// are written are they renamed into place, the prefab file last. Mesh files take names no file of
// the folder has, so until the prefab file is replaced the folder holds the previous export
// unchanged: a failure before that removes the staged files, and an export killed before that
// leaves only extra files. The previous prefab file's meshes are removed once it is replaced.

#include <unistd.h>

#include <any>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <type_traits>
#include <vector>

#include "energies/rigid_coordinates.h"
#include "api/engine_articulated_actor.h"
#include "api/engine_constraint.h"
#include "base/engine_log.h"
#include "kelvo_core/model/model_utils.h"
#include "kelvo_core/utils/atomic_file.h"
#include "api/prefab_internal.h"
#include "api/scene_impl.h"

namespace kelvo::prefab {

namespace fs = std::filesystem;

namespace {

using engine::EngineActor;
using engine::EngineArticulatedActor;
using engine::EngineConstraint;
using engine::EngineSoftActor;
using engine::ShapeData;
using engine::ShapeKind;

bool IsMeshShape(const ShapeData& shape) {
  return shape.kind == ShapeKind::eTriangleMesh || shape.kind == ShapeKind::eTetrahedralMesh;
}

bool IsZero(const Real3& v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; }

// A name usable as a file name: anything but letters, digits, '-', '_' and '.' becomes '_'.
std::string FileNameOf(const std::string& name) {
  std::string out = name.empty() ? std::string("actor") : name;
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) c = '_';
  }
  if (out.front() == '.') out.front() = '_';
  return out;
}

// `base`, or `base` followed by the smallest number that makes it unused ("box", "box1", ...).
std::string Unique(const std::string& base, std::set<std::string>& used) {
  std::string name = base;
  for (int n = 1; used.count(name); ++n) name = base + std::to_string(n);
  used.insert(name);
  return name;
}

// The model of a mesh shape as it was built: its main mesh and the rest it came with.
ModelData ModelOf(const ShapeData& shape) {
  ModelData model = shape.model;
  MeshData mesh;
  mesh.nodesPerElement = shape.nodesPerElement;
  mesh.coordinates.Assign(shape.coordinates.data(), shape.coordinates.data() + shape.coordinates.size());
  mesh.connectivity.Assign(shape.connectivity.data(), shape.connectivity.data() + shape.connectivity.size());
  mesh.skinning = shape.skinning;
  model.mesh = std::move(mesh);
  return model;
}

// The file names, within generated_assets, of the mesh files a prefab's own actors use.
std::set<std::string> GeneratedMeshFiles(const ScenePrefab& prefab) {
  const std::string prefix = "./" + std::string(kGeneratedAssetsFolder) + "/";
  std::set<std::string> files;
  auto add = [&](const DynamicString& path) {
    const std::string_view p(path.data(), path.size());
    if (p.size() > prefix.size() && p.substr(0, prefix.size()) == prefix &&
        p.find('/', prefix.size()) == std::string_view::npos) {
      files.emplace(p.substr(prefix.size()));
    }
  };
  auto addArticulated = [&](const ArticulatedActorPrefab& actor) {
    for (const ArticulatedLinkPrefab& link : actor.links) add(link.shapeFile);
    if (actor.skin) add(actor.skin->shapeFile);
  };
  for (const RigidActorPrefab& actor : prefab.actors.rigid) add(actor.shapeFile);
  for (const SoftActorPrefab& actor : prefab.actors.soft) add(actor.shapeFile);
  for (const ArticulatedActorPrefab& actor : prefab.actors.articulated) addArticulated(actor);
  for (const SoftSkinnedActorPrefab& actor : prefab.actors.softSkinned) {
    addArticulated(actor.skeletonParams);
    for (const SoftActorPrefab& soft : actor.softParams) add(soft.shapeFile);
  }
  return files;
}

// Files written under staging names, moved into place by Commit and removed otherwise.
class StagedFiles {
 public:
  ~StagedFiles() {
    std::error_code ec;
    for (const auto& [staged, target] : _files) fs::remove(staged, ec);
  }
  std::string Stage(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    std::string staged = target + FormatString(".%d.%u.staged", int(getpid()), counter.fetch_add(1));
    _files.emplace_back(staged, target);
    return staged;
  }
  // Renames every staged file over its target, in staging order, once every target is known to
  // be replaceable (absent or not a folder).
  void Commit(Error& error) {
    for (const auto& [staged, target] : _files) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(target, ec))) {
        KELVO_PREFAB_ERROR(error, "Cannot write the exported file '%s': a folder of that name is in the way.",
                           target.c_str());
        return;
      }
    }
    for (auto& [staged, target] : _files) {
      std::error_code ec;
      fs::rename(staged, target, ec);
      if (ec) {
        KELVO_PREFAB_ERROR(error, "Cannot move the exported file '%s' into place: %s", target.c_str(),
                           ec.message().c_str());
        return;
      }
      staged.clear();
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> _files;
};

// What the setters of a constraint change, read back into its creation record: the gains, and
// the targets that the record holds (a point, a rigid target, a rotation, a joint's coordinate or
// rotation). A target that was not
// changed keeps the record's own value, so an unchanged constraint is exported bit for bit.
void CurrentGains(const EngineConstraint::Setup& setup, ConstraintParams& params) {
  params.stiffness = setup.model->gains.stiffness;
  params.damping = setup.model->gains.damping;
  params.saturation = setup.model->gains.saturation;
}
Real3 PointTarget(const EngineConstraint::Setup& setup) {
  const auto& rb = static_cast<const energies::PointPairModel&>(*setup.model).rb;
  return Real3{{rb.x(), rb.y(), rb.z()}};
}
void CurrentValues(const EngineConstraint::Setup& setup, ConstraintParams& params) { CurrentGains(setup, params); }
void CurrentValues(const EngineConstraint::Setup& setup, RigidPivotPositionConstraintParams& params) {
  CurrentGains(setup, params);
  params.targetPosition = PointTarget(setup);
}
void CurrentValues(const EngineConstraint::Setup& setup, DeformableNodePositionConstraintParams& params) {
  CurrentGains(setup, params);
  params.position = PointTarget(setup);
}
void CurrentValues(const EngineConstraint::Setup& setup, RigidPivotToRigidTargetConstraintParams& params) {
  CurrentGains(setup, params);
  const TransformRT& target = setup.rigidTarget;
  if (!(target == TransformRT{Normalize(params.targetTransform.rotation), params.targetTransform.translation})) {
    params.targetTransform = target;
  }
}
void CurrentValues(const EngineConstraint::Setup& setup, RigidPivotRotationConstraintParams& params) {
  CurrentGains(setup, params);
  const solver::Mat3d& target = static_cast<const energies::RotationPairModel&>(*setup.model).target;
  const Real3& v = params.targetRotation;
  if (target != bodies::ExpRotation(solver::Vec3(v[0], v[1], v[2]))) {
    const Eigen::Quaterniond q(target);
    params.targetRotation = ToRotationVector(Quaternion{q.x(), q.y(), q.z(), q.w()});
  }
}

void CurrentValues(const EngineConstraint::Setup& setup, ArticulatedSingleDofTargetConstraintParams& params) {
  CurrentGains(setup, params);
  params.targetValue = static_cast<const energies::CoordinateModel&>(*setup.model).target;
}
void CurrentValues(const EngineConstraint::Setup& setup, Articulated3dRotationTargetConstraintParams& params) {
  CurrentGains(setup, params);
  const solver::Mat3d& target = static_cast<const energies::RotationPairModel&>(*setup.model).target;
  const Quaternion& q = params.target;
  if (target != Eigen::Quaterniond(q.w, q.x, q.y, q.z).normalized().toRotationMatrix()) {
    const Eigen::Quaterniond turned(target);
    params.target = Quaternion{turned.x(), turned.y(), turned.z(), turned.w()};
  }
}

struct ExportedActor {
  const Actor* actor = nullptr;
  std::string name;  // unique within the export
};

// Writes the prefab of `actors` (and of the contact filter, when given) to the export folder.
class Exporter {
 public:
  Exporter(std::string_view exportName, std::string_view outputDir, Error& error) : _error(error) {
    const std::string name(exportName);
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      KELVO_PREFAB_ERROR(error, "The export name '%s' is not a valid folder name.", name.c_str());
      return;
    }
    const std::string dir(outputDir);
    if (dir.empty() || dir.find('\0') != std::string::npos) {
      KELVO_PREFAB_ERROR(error, "The output folder path is empty or holds a NUL character.");
      return;
    }
    _folder = fs::path(dir) / name;
    _prefabFile = _folder / (name + std::string(kPrefabFileExtension));
    std::error_code ec;
    fs::create_directories(_folder / std::string(kGeneratedAssetsFolder), ec);
    if (ec) {
      KELVO_PREFAB_ERROR(error, "Cannot create the export folder '%s': %s",
                         (_folder / std::string(kGeneratedAssetsFolder)).c_str(), ec.message().c_str());
    }
  }

  // The path, as the prefab stores it, of the mesh file of `shape` (written once per shape).
  std::string MeshFile(const ShapeData& shape, const std::string& actorName) {
    auto it = _meshFiles.find(&shape);
    if (it != _meshFiles.end()) return it->second;
    // A name no file of the folder has yet: a mesh the present prefab file refers to is never
    // written over, so an export stopped before its prefab file is in place leaves a consistent one.
    std::string file, target;
    std::error_code ec;
    do {
      file = Unique(FileNameOf(actorName), _usedFiles) + std::string(kGeneratedMeshExtension);
      target = (_folder / std::string(kGeneratedAssetsFolder) / file).string();
    } while (fs::exists(fs::symlink_status(target, ec)));
    Error saveError;
    model::SaveToFile(ModelOf(shape), _staged.Stage(target), FileFormat::H5, saveError);
    if (!saveError.IsOK()) {
      KELVO_PREFAB_ERROR(_error, "Cannot write the mesh file '%s': %s", target.c_str(), saveError.message);
    }
    const std::string stored = "./" + std::string(kGeneratedAssetsFolder) + "/" + file;
    _meshFiles.emplace(&shape, stored);
    return stored;
  }

  // The entry of an actor: its creation parameters with its present pose, contact parameters, contact
  // layer and (soft) material, its exported name and its mesh file.
  template <typename Entry, typename EngineActorType>
  Entry MakeEntry(const EngineActorType& actor, const std::string& name, const std::string& meshName) {
    Entry entry;
    static_cast<std::remove_cvref_t<decltype(actor.GetCreationParams())>&>(entry) = actor.GetCreationParams();
    entry.shape = ShapeHandle{};
    entry.worldFromLocal = TransformRT{};
    entry.name = DynamicString(name.data(), name.size());
    entry.contact = actor.GetContactParams(_error);
    const std::string_view layer = actor.GetContactLayer();
    entry.layer = DynamicString(layer.data(), layer.size());
    const TransformRT root = actor.GetRootTransform();
    entry.rotation = root.rotation;
    entry.translation = root.translation;
    const std::string file = MeshFile(actor.GetShapeData(), meshName);
    entry.shapeFile = DynamicString(file.data(), file.size());
    if constexpr (std::is_same_v<Entry, SoftActorPrefab>) entry.material = actor.GetSoftMaterialParams(_error);
    return entry;
  }

  // A dynamic rigid actor also keeps its present velocities (when moving or given at creation).
  void AddRigid(const EngineActor& actor, const std::string& name) {
    RigidActorPrefab entry = MakeEntry<RigidActorPrefab>(actor, name, name);
    if (!actor.IsStatic()) {
      const Real3 linear = actor.GetLinearVelocity(_error);
      const Real3 angular = actor.GetAngularVelocity(_error);
      if (entry.linearVelocity || !IsZero(linear)) entry.linearVelocity = linear;
      if (entry.angularVelocity || !IsZero(angular)) entry.angularVelocity = angular;
    }
    _prefab.actors.rigid.PushBack(std::move(entry));
  }

  // A soft actor is exported in its rest shape, in its actor frame.
  void AddSoft(const EngineSoftActor& actor, const std::string& name) {
    _prefab.actors.soft.PushBack(MakeEntry<SoftActorPrefab>(actor, name, name));
  }

  // An articulated actor is exported as created (its joints in their creation pose, with their
  // creation velocities) at its present root transform, one mesh file per link shape, with its
  // pose controller's present gains.
  void AddArticulated(EngineArticulatedActor& actor, const std::string& name) {
    _prefab.actors.articulated.PushBack(ArticulatedEntry(actor, name));
    AddController(actor, name);
  }

  // A soft-skinned actor: its skeleton as an articulated actor, and each nested soft actor in its
  // rest shape, given in the skeleton's root frame as it was created.
  void AddSoftSkinned(EngineArticulatedActor& actor, const std::string& name) {
    const SoftSkinnedActorParams& creation = actor.GetSkinnedCreationParams();
    SoftSkinnedActorPrefab entry;
    entry.skeletonParams = ArticulatedEntry(actor, name);
    entry.softAttachLinks = creation.softAttachLinks;
    entry.enableCollidingLinks = creation.enableCollidingLinks;
    entry.hasGravity = creation.hasGravity;
    entry.hasInertia = creation.hasInertia;
    entry.hasStress = creation.hasStress;
    for (ActorHandle handle : actor.NestedSoftActors()) {
      const auto* soft = dynamic_cast<const EngineSoftActor*>(actor.GetScene()->GetActor(handle));
      if (!soft) continue;  // nested soft actors live as long as their owner
      const std::string softName = soft->GetName();
      SoftActorPrefab flesh = MakeEntry<SoftActorPrefab>(*soft, softName, name + "_" + softName);
      flesh.rotation = Quaternion{};
      flesh.translation = Real3{};
      flesh.hasGravity = false;  // the soft-skinned actor's own flag applies
      entry.softParams.PushBack(std::move(flesh));
    }
    _prefab.actors.softSkinned.PushBack(std::move(entry));
    AddController(actor, name);
  }

  // A constraint is exported from the record it was created from with its present gains and
  // targets, its actors by exported name; one on an actor that is not exported is left out with a
  // warning.
  void AddConstraint(const EngineConstraint& constraint, const std::map<uint64_t, std::string>& names) {
    const std::any& creation = constraint.GetCreationParams();
    detail::ForEachConstraintKind([&](auto kind) {
      using Kind = decltype(kind);
      const auto* params = std::any_cast<typename Kind::Params>(&creation);
      if (!params) return;
      auto& list = _prefab.constraints.*Kind::list;
      std::remove_cvref_t<decltype(list[0])> entry;
      static_cast<typename Kind::Params&>(entry) = *params;
      CurrentValues(constraint.GetSetup(), static_cast<typename Kind::Params&>(entry));
      const auto handles = Kind::GetHandles(*params);
      const auto entryNames = Kind::Names(entry);
      for (size_t n = 0; n < handles.size(); ++n) {
        auto it = names.find(handles[n].value);
        if (it == names.end()) {
          KELVO_ENGINE_LOG_WARNING("Export: a %s constraint acts on an actor that is not exported; it is left out.",
                                   Kind::name);
          return;
        }
        *entryNames[n] = DynamicString(it->second.data(), it->second.size());
      }
      Kind::SetHandles(entry, {});
      list.PushBack(std::move(entry));
    });
  }

  ScenePrefab& Prefab() { return _prefab; }

  // Writes the prefab file and moves every staged file into place, the prefab file last; then
  // removes the mesh files of the prefab file it replaced that the new one does not use.
  void Write() {
    if (!_error.IsOK()) return;
    const std::string text = detail::PrefabJsonText(_prefab, _error);
    if (!_error.IsOK()) return;
    const std::string target = _prefabFile.string();
    const std::string failure = SaveFileAtomically(_staged.Stage(target), text);
    if (!failure.empty()) {
      KELVO_PREFAB_ERROR(_error, "Cannot write the prefab file '%s': %s", target.c_str(), failure.c_str());
      return;
    }
    std::set<std::string> replaced;
    std::error_code ec;
    if (fs::is_regular_file(_prefabFile, ec)) {
      Error readError;
      replaced = GeneratedMeshFiles(ShallowLoadFromFile(target, readError));
    }
    _staged.Commit(_error);
    if (!_error.IsOK()) return;
    for (const std::string& file : GeneratedMeshFiles(_prefab)) replaced.erase(file);
    for (const std::string& file : replaced) fs::remove(_folder / std::string(kGeneratedAssetsFolder) / file, ec);
  }

 private:
  // The creation record with the present root transform and joint inertia.
  ArticulatedActorPrefab ArticulatedEntry(EngineArticulatedActor& actor, const std::string& name) {
    const ArticulatedActorParams& creation = actor.GetCreationParams();
    const PySpan<const double> inertia = actor.GetArticulatedJointInertiaParams(_error);
    ArticulatedActorPrefab entry;
    entry.name = DynamicString(name.data(), name.size());
    const TransformRT root = actor.GetRootTransform();
    entry.rotation = root.rotation;
    entry.translation = root.translation;
    entry.cycles = creation.cycles;
    entry.jointVelocities = creation.jointVelocities;
    for (size_t j = 0; j < creation.joints.size(); ++j) {
      ArticulatedJointPrefab out;
      static_cast<ArticulatedJointParams&>(out) = creation.joints[j];
      if (j < inertia.size && (out.inertia || inertia.data[j] != 0.0)) out.inertia = inertia.data[j];
      entry.joints.PushBack(std::move(out));
    }
    for (size_t l = 0; l < creation.links.size(); ++l) {
      ArticulatedLinkPrefab link;
      static_cast<ArticulatedLinkParams&>(link) = creation.links[l];
      link.shape = ShapeHandle{};
      if (const ShapeData* shape = actor.GetLinkShapes()[l].get()) {
        const std::string file = MeshFile(*shape, name + "_" + std::string(link.name.data(), link.name.size()));
        link.shapeFile = DynamicString(file.data(), file.size());
      }
      entry.links.PushBack(std::move(link));
    }
    return entry;
  }

  // The actor's pose controller, when it has one, with its present gains.
  void AddController(EngineArticulatedActor& actor, const std::string& name) {
    if (!actor.HasArticulatedPoseController(_error)) return;
    const size_t links = actor.GetCreationParams().links.size();
    PoseControllerParams params;  // read into arrays sized to the links
    params.linkPosTracking.Resize(links);
    params.linkRotTracking.Resize(links);
    params.jointTracking.Resize(links);
    actor.GetArticulatedPoseControllerParams(params, _error);
    PoseControllerPrefab controller;
    controller.articulatedActor = DynamicString(name.data(), name.size());
    controller.linkPosTracking = std::move(params.linkPosTracking);
    controller.linkRotTracking = std::move(params.linkRotTracking);
    controller.jointTracking = std::move(params.jointTracking);
    _prefab.controllers.PushBack(std::move(controller));
  }

  Error& _error;
  fs::path _folder;
  fs::path _prefabFile;
  ScenePrefab _prefab;
  StagedFiles _staged;
  std::map<const ShapeData*, std::string> _meshFiles;
  std::set<std::string> _usedFiles;
};

// Whether every shape of `actor` is a mesh (a soft-skinned actor's links and its nested soft
// actors); `known` tells whether the actor is of an exported kind.
bool AllMeshShapes(const Actor* actor, bool& known);

class MeshShapes final : public engine::ActorKindVisitor {
 public:
  bool all = false;
  void RigidActor(const EngineActor& actor) override { all = IsMeshShape(actor.GetShapeData()); }
  void SoftActor(const EngineSoftActor& actor) override { all = IsMeshShape(actor.GetShapeData()); }
  void ArticulatedActor(const EngineArticulatedActor& actor) override {
    all = false;
    for (const auto& shape : actor.GetLinkShapes()) {
      if (shape && !IsMeshShape(*shape)) return;
    }
    for (ActorHandle handle : actor.NestedSoftActors()) {
      bool nestedKnown = false;
      if (!AllMeshShapes(actor.GetScene()->GetActor(handle), nestedKnown)) return;
    }
    all = true;
  }
};

bool AllMeshShapes(const Actor* actor, bool& known) {
  const engine::ActorCapabilities* capabilities = engine::CapabilitiesOf(actor);
  known = capabilities != nullptr && capabilities->IsExported();
  if (!known) return false;
  MeshShapes shapes;
  capabilities->Accept(shapes);
  return shapes.all;
}

bool IsSoftSkinned(const Actor* actor) {
  int link = -1;
  const EngineArticulatedActor* articulated = engine::ArticulationOwnerOf(actor, link);
  return articulated != nullptr && link < 0 && !articulated->NestedSoftActors().empty();
}

// The exportable actors of a scene (rigid, soft, articulated and soft-skinned actors with mesh
// shapes), in creation order, with unique names; actors with implicit shapes are left out with a
// warning. The soft actors nested in a soft-skinned actor go with it (excluding one of them alone
// excludes nothing).
std::vector<ExportedActor> CollectActors(Scene& scene, Span<const ActorHandle> exclude) {
  std::set<uint64_t> excluded;
  for (const ActorHandle& handle : exclude) excluded.insert(handle.value);
  std::vector<ExportedActor> actors;
  std::set<std::string> used;
  scene.ForEachActor([&](Actor* actor) {
    // Nested soft and link actors go with their articulated actor.
    if (excluded.count(actor->GetHandle().value) || actor->IsNestedSoftActor() || actor->IsNestedLinkActor()) return;
    bool known = false;
    if (!AllMeshShapes(actor, known)) {
      if (!known) {
        KELVO_ENGINE_LOG_WARNING("Export: the actor '%s' is of a kind that is not exported; it is left out.",
                                 actor->GetName());
        return;
      }
      KELVO_ENGINE_LOG_WARNING("Export: the actor '%s' has an implicit (non-mesh) shape; it is left out.",
                               actor->GetName());
      return;
    }
    const std::string name = actor->GetName();
    actors.push_back(ExportedActor{actor, Unique(name.empty() ? std::string("actor") : name, used)});
  });
  return actors;
}

// Adds each actor it is handed to the prefab under its name.
class PrefabEntries final : public engine::ActorKindVisitor {
 public:
  PrefabEntries(Exporter& exporter, const std::string& name) : _exporter(exporter), _name(name) {}
  void RigidActor(const EngineActor& actor) override { _exporter.AddRigid(actor, _name); }
  void SoftActor(const EngineSoftActor& actor) override { _exporter.AddSoft(actor, _name); }
  void ArticulatedActor(const EngineArticulatedActor& articulated) override {
    // The controller is read through the actor's (non-const) query calls; nothing is changed.
    auto& actor = const_cast<EngineArticulatedActor&>(articulated);
    if (IsSoftSkinned(&actor)) {
      _exporter.AddSoftSkinned(actor, _name);
    } else {
      _exporter.AddArticulated(actor, _name);
    }
  }

 private:
  Exporter& _exporter;
  const std::string& _name;
};

void AddActor(Exporter& exporter, const ExportedActor& exported) {
  const engine::ActorCapabilities* capabilities = engine::CapabilitiesOf(exported.actor);
  if (capabilities == nullptr || !capabilities->IsExported()) return;
  PrefabEntries entries(exporter, exported.name);
  capabilities->Accept(entries);
}

// The disabled pairs of the scene's filters among the exported actors and the scene's layers.
ContactFilter ExportContactFilter(Scene& scene, const std::vector<ExportedActor>& actors) {
  ContactFilter filter;
  std::vector<std::string> layers{""};
  scene.EnumerateContactLayerNames([&](std::string_view name) { layers.emplace_back(name); });
  DynamicArray<LayerContactEntry> layerEntries;
  for (const std::string& a : layers) {
    for (const std::string& b : layers) {
      if (scene.IsLayerContactEnabled(a, b)) continue;
      LayerContactEntry entry;
      entry.enable = false;
      entry.layers = {DynamicString(a.data(), a.size()), DynamicString(b.data(), b.size())};
      layerEntries.PushBack(std::move(entry));
    }
  }
  if (!layerEntries.empty()) filter.layerContactAsymmetric = std::move(layerEntries);

  auto* engineScene = dynamic_cast<engine::EngineScene*>(&scene);
  const physics::PhysicsWorld* world = engineScene ? engineScene->GetWorld() : nullptr;
  DynamicArray<ActorContactEntry> actorEntries;
  for (const ExportedActor& a : actors) {
    uint32_t idA = 0, idB = 0;
    if (!engine::EngineScene::ContactIdOf(a.actor, idA)) continue;
    for (const ExportedActor& b : actors) {
      if (!world || !engine::EngineScene::ContactIdOf(b.actor, idB) || world->IsBodyContactEnabled(idA, idB)) continue;
      ActorContactEntry entry;
      entry.enable = false;
      entry.actors = {DynamicString(a.name.data(), a.name.size()), DynamicString(b.name.data(), b.name.size())};
      actorEntries.PushBack(std::move(entry));
    }
  }
  if (!actorEntries.empty()) filter.actorContactAsymmetric = std::move(actorEntries);
  return filter;
}

Scene* LiveScene(const Scene* scene, Error& error) {
  if (!scene) {
    KELVO_SET_ERROR(error, "The scene is None.");
    return nullptr;
  }
  Scene* live = const_cast<Scene*>(scene);
  live->CheckAccess(error);
  auto* engineScene = dynamic_cast<engine::EngineScene*>(live);
  if (error.IsOK() && (!engineScene || engineScene->IsDestroyed())) KELVO_SET_ERROR(error, "The scene has been destroyed.");
  return error.IsOK() ? live : nullptr;
}

}  // namespace

void ExportSceneExcluding(const Scene* scene, std::string_view exportName, std::string_view outputDir,
                          Span<const ActorHandle> excludeActors, Error& error) {
  if (!error.IsOK()) return;
  Scene* live = LiveScene(scene, error);
  if (!live) return;
  const std::vector<ExportedActor> actors = CollectActors(*live, excludeActors);
  Exporter exporter(exportName, outputDir, error);
  for (size_t i = 0; i < actors.size() && error.IsOK(); ++i) AddActor(exporter, actors[i]);
  if (!error.IsOK()) return;
  std::map<uint64_t, std::string> names;
  for (const ExportedActor& actor : actors) names.emplace(actor.actor->GetHandle().value, actor.name);
  live->ForEachConstraint([&](Constraint* constraint) {
    if (const auto* engineConstraint = dynamic_cast<const EngineConstraint*>(constraint)) {
      exporter.AddConstraint(*engineConstraint, names);
    }
  });
  ContactFilter filter = ExportContactFilter(*live, actors);
  if (filter.layerContactAsymmetric || filter.actorContactAsymmetric) exporter.Prefab().contactFilter = std::move(filter);
  SceneParams settings;
  settings.gravity = live->GetGravity();
  settings.solver = live->GetSolverParams();
  exporter.Prefab().scene = std::move(settings);
  exporter.Write();
}

void ExportScene(const Scene* scene, std::string_view exportName, std::string_view outputDir, Error& error) {
  ExportSceneExcluding(scene, exportName, outputDir, Span<const ActorHandle>(), error);
}

void ExportActor(const Actor* actor, std::string_view exportName, std::string_view outputDir, Error& error) {
  if (!error.IsOK()) return;
  if (!actor) {
    KELVO_SET_ERROR(error, "The actor is None.");
    return;
  }
  const engine::ActorCapabilities* capabilities = engine::CapabilitiesOf(actor);
  if (capabilities == nullptr || !capabilities->IsExported()) {
    KELVO_SET_ERROR(error, "Only rigid, soft and articulated actors can be exported on their own.");
    return;
  }
  if (capabilities->IsDestroyed()) {
    KELVO_SET_ERROR(error, "The actor has been destroyed.");
    return;
  }
  if (IsSoftSkinned(actor) || actor->IsNestedSoftActor()) {
    KELVO_SET_ERROR(error, "Soft-skinned actors (and the soft actors nested in them) cannot be exported on their "
                           "own; export the scene instead.");
    return;
  }
  actor->GetScene()->CheckAccess(error);  // not while another thread steps its scene
  if (!error.IsOK()) return;
  bool known = false;
  if (!AllMeshShapes(actor, known)) {
    KELVO_SET_ERROR(error, "The actor has an implicit (non-mesh) shape, which is not exported.");
    return;
  }
  Exporter exporter(exportName, outputDir, error);
  if (!error.IsOK()) return;
  AddActor(exporter, ExportedActor{actor, std::string(exportName)});
  exporter.Write();
}

}  // namespace kelvo::prefab
