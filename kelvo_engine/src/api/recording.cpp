// SceneRecorder and the recording operations of EngineScene.
#include "api/recording.h"

#include <algorithm>
#include <string>
#include <vector>

#include "api/actor_capabilities.h"
#include "base/engine_log.h"
#include "api/scene_impl.h"

namespace kelvo::engine {

namespace {

// Create stores this in the root attributes as format_version, so a change to the column counts or
// dataset names below changes what the number stands for in files already written.
constexpr int64_t kFormatVersion = 1;

// Rows are kept flat, without separators: row r of a three-column dataset is entries 3r to 3r+2. A
// vector that got more or fewer than three numbers for one row would shift every row after it.
void AppendReal3(std::vector<double>& out, const Real3& v) { out.insert(out.end(), v.begin(), v.end()); }

// The root transform and centre-of-mass velocities of a dynamic actor as one row of a state table.
template <typename State>
void AppendDynamicRow(State& state, int64_t step, const Actor& actor) {
  // State is a template parameter because the row type, SceneRecorder::Rows::State, is private and
  // a free function cannot name it. Each call adds one entry to step and handle, three to position
  // and to both velocities, and four to rotation in the order x, y, z, w, so all columns keep the
  // same row count.
  const TransformRT pose = actor.GetRootTransform();
  const Quaternion& q = pose.rotation;
  Error ignored;
  state.step.push_back(step);
  state.handle.push_back(int64_t(actor.GetHandle().value));
  AppendReal3(state.position, pose.translation);
  state.rotation.insert(state.rotation.end(), {q.x, q.y, q.z, q.w});
  AppendReal3(state.linearVelocity, actor.GetLinearVelocity(ignored));
  AppendReal3(state.angularVelocity, actor.GetAngularVelocity(ignored));
}

// One step of an articulated actor: its creation the first time it is seen; with the dynamic state,
// a row of the dynamic state table and its joint pose and velocities; with the target state, its
// pose controller's target pose and tracking gains (when it has a pose controller).
template <typename State>
void RecordArticulated(AppendFile& file, const RecordingParams& params, int64_t step, bool first, const Actor& actor,
                       size_t dofs, size_t links, State& dynamicState, Error& error) {
  // Unlike the dynamic state row, which is gathered in memory, the datasets under this group are
  // appended to the file at once, while actors are still being visited. Each actor needs its own
  // group because the row width follows its DoF count.
  const std::string group = "actors/" + std::to_string(actor.GetHandle().value);
  if (first) {
    file.SetAttribute(group, "name", actor.GetName(), error);
    file.SetAttribute(group, "handle", int64_t(actor.GetHandle().value), error);
    file.SetAttribute(group, "type", "ARTICULATED", error);
    file.SetAttribute(group, "is_static", int64_t(0), error);
    file.SetAttribute(group, "created_step", step, error);
  }
  Actor& mutableActor = const_cast<Actor&>(actor);  // the getters below only read
  std::vector<double> values(dofs);
  Error ignored;
  if (params.recordDynamicActorState) {
    AppendDynamicRow(dynamicState, step, actor);
    // An actor without DoFs has no joint columns, so it gets no joint_state datasets at all, only
    // its row in the shared dynamic state table.
    if (dofs > 0) {
      file.Append(group + "/joint_state/step", Span<const int64_t>(&step, 1), 1, error);
      mutableActor.GetArticulatedPose(PySpan<double>(Span<double>(values.data(), dofs)), ignored);
      file.Append(group + "/joint_state/pose", Span<const double>(values.data(), dofs), dofs, error);
      mutableActor.GetArticulatedJointVelocities(PySpan<double>(Span<double>(values.data(), dofs)), ignored);
      file.Append(group + "/joint_state/velocities", Span<const double>(values.data(), dofs), dofs, error);
    }
  }
  // Tested at every step, so an actor may have fewer target rows than the recording has steps. The
  // targets/step dataset is what ties each row to its step.
  if (params.recordTargetState && mutableActor.HasArticulatedPoseController(ignored)) {
    PoseControllerParams gains;  // pre-sized: one entry per link
    for (DynamicArray<PoseTrackingParams>* a : {&gains.linkPosTracking, &gains.linkRotTracking, &gains.jointTracking}) {
      a->Resize(links);
    }
    mutableActor.GetArticulatedPoseControllerParams(gains, ignored);
    std::vector<double> tracking;
    // Flattens the gains link by link into nine numbers: stiffness, damping and saturation for
    // position, then for rotation, then for the joint. With 2 links the row has 18 columns, and
    // link 1 starts at column 9. The row width is passed as tracking.size(), so it depends on the
    // number of links staying the same.
    for (size_t l = 0; l < gains.jointTracking.size(); ++l) {
      for (const PoseTrackingParams* t : {&gains.linkPosTracking[l], &gains.linkRotTracking[l], &gains.jointTracking[l]}) {
        tracking.insert(tracking.end(), {t->stiffness, t->damping, t->saturation});
      }
    }
    file.Append(group + "/targets/step", Span<const int64_t>(&step, 1), 1, error);
    if (dofs > 0) {
      mutableActor.GetArticulatedTargetPose(PySpan<double>(Span<double>(values.data(), dofs)), ignored);
      file.Append(group + "/targets/pose", Span<const double>(values.data(), dofs), dofs, error);
    }
    if (!tracking.empty()) {
      file.Append(group + "/targets/tracking", Span<const double>(tracking.data(), tracking.size()), tracking.size(),
                  error);
    }
  }
}

}  // namespace

std::unique_ptr<SceneRecorder> SceneRecorder::Create(std::string_view path, const RecordingParams& params,
                                                     Error& error) {
  std::unique_ptr<AppendFile> file = CreateAppendFileH5(path, error);
  if (!file) return nullptr;
  file->SetAttribute("", "format", "kelvo scene recording", error);
  file->SetAttribute("", "format_version", kFormatVersion, error);
  // The switches are stored as 0 or 1 under "params", so that a reader can tell a table that was
  // switched off from one that got no rows.
  const std::pair<const char*, bool> switches[] = {
      {"record_actor_meshes", params.recordActorMeshes},
      {"record_actor_local_to_global_map", params.recordActorLocalToGlobalMap},
      {"record_actor_mass_matrix", params.recordActorMassMatrix},
      {"record_target_state", params.recordTargetState},
      {"record_dynamic_actor_state", params.recordDynamicActorState},
      {"record_static_actor_state", params.recordStaticActorState},
      {"record_contact_points", params.recordContactPoints},
      {"record_node_contact_forces", params.recordNodeContactForces},
      {"record_sdf_distances", params.recordSdfDistances}};
  for (const auto& [name, value] : switches) file->SetAttribute("params", name, int64_t(value), error);
  // Flushing before the first step makes a file that cannot be written fail here, where the caller
  // still gets an error, and not during the simulation. On failure the local unique_ptr destroys
  // the file object.
  file->Flush(error);
  if (!error.IsOK()) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SceneRecorder>(new SceneRecorder(std::move(file), params));
}

// Runs once per handle, from RecordActor. The attributes describe the actor as it is at the step
// when it is first seen, and created_step is that step, so it is 0 for actors that existed before
// the recording began.
void SceneRecorder::RecordCreation(const Actor& actor, const ShapeData& shape, const ActorRecorder::Nodes* nodes,
                                   const std::string& group, Error& error) {
  _file->SetAttribute(group, "name", actor.GetName(), error);
  _file->SetAttribute(group, "handle", int64_t(actor.GetHandle().value), error);
  _file->SetAttribute(group, "type", nodes != nullptr ? nodes->type : "RIGID", error);
  _file->SetAttribute(group, "is_static", int64_t(actor.IsStatic()), error);
  _file->SetAttribute(group, "created_step", _step, error);
  if (_params.recordActorMeshes && !shape.coordinates.empty() && shape.nodesPerElement > 0) {
    _file->Append(group + "/mesh/vertices", Span<const double>(shape.coordinates.data(), shape.coordinates.size()), 3,
                  error);
    // The connectivity is held as 32-bit indices while the integer datasets are appended from
    // int64_t spans, so the indices are widened into a copy first. A row is one element,
    // nodesPerElement indices wide.
    const std::vector<int64_t> elements(shape.connectivity.begin(), shape.connectivity.end());
    _file->Append(group + "/mesh/elements", Span<const int64_t>(elements.data(), elements.size()),
                  size_t(shape.nodesPerElement), error);
  }
  // Static actors get their attributes and mesh but no mass data.
  if (!_params.recordActorMassMatrix || actor.IsStatic()) return;
  if (nodes != nullptr) {
    // The lumped mass matrix: one mass per node.
    _file->Append(group + "/node_masses", Span<const double>(nodes->masses.data(), nodes->masses.size()), 1, error);
    return;
  }
  // The rigid mass matrix over (translation, rotation): diag(m, m, m) and the inertia tensor about
  // the centre of mass in the actor's axes.
  Error ignored;
  // The inertia is a symmetric tensor given by its six distinct entries in the order xx, xy, xz,
  // yy, yz, zz. That is why I[1], I[2] and I[4] each appear twice in the lower right block of the
  // row-major 6 by 6 matrix.
  const double m = actor.GetMass(ignored);
  const Real6 I = actor.GetRigidMomentOfInertiaLocal(ignored);
  const double matrix[36] = {m, 0, 0, 0,    0,    0,    0, m, 0, 0,    0,    0,    0, 0, m, 0,    0,    0,
                             0, 0, 0, I[0], I[1], I[2], 0, 0, 0, I[1], I[3], I[4], 0, 0, 0, I[2], I[4], I[5]};
  _file->Append(group + "/mass_matrix", Span<const double>(matrix, 36), 6, error);
}

void SceneRecorder::RecordActor(const EngineScene& scene, Actor& actor, const ShapeData& shape, uint32_t contactId,
                                const ActorRecorder::Nodes* nodes, Rows& rows, Error& error) {
  const int64_t handle = int64_t(actor.GetHandle().value);
  // The insert succeeds only the first time a handle is seen, so an actor added in the middle of a
  // recording gets its creation data at its first recorded step and not again.
  if (_known.insert(actor.GetHandle().value).second) {
    RecordCreation(actor, shape, nodes, "actors/" + std::to_string(handle), error);
  }
  const bool dynamic = !actor.IsStatic();
  if (dynamic && _params.recordDynamicActorState) {
    AppendDynamicRow(rows.dynamicState, _step, actor);
  } else if (!dynamic && _params.recordStaticActorState) {
    Rows::State& state = rows.staticState;
    const TransformRT pose = actor.GetRootTransform();
    const Quaternion& q = pose.rotation;
    state.step.push_back(_step);
    state.handle.push_back(handle);
    AppendReal3(state.position, pose.translation);
    state.rotation.insert(state.rotation.end(), {q.x, q.y, q.z, q.w});
  }
  if (nodes != nullptr && _params.recordDynamicActorState) {
    // Per node: its displacement in the local frame and its velocity in world frame.
    Error ignored;
    const PySpan<const double> displacements = actor.GetDisplacements(ignored);
    // The subscript creates the table's rows on first use; actors that name the same table share
    // them and are told apart by the handle in the first id column.
    Rows::Nodes& out = rows.nodes[nodes->table];
    // The bound stops at the shorter of the two arrays, so a row is written only when both halves
    // exist. With 12 displacement numbers and 9 velocity numbers, n = 2 passes (9 <= 9) and n = 3
    // fails (12 <= 9), giving three rows.
    for (size_t n = 0; n < displacements.size / 3 && 3 * n + 3 <= nodes->velocities.size(); ++n) {
      out.step.push_back(_step);
      out.ids.insert(out.ids.end(), {handle, int64_t(n)});
      out.values.insert(out.values.end(), displacements.data + 3 * n, displacements.data + 3 * n + 3);
      out.values.insert(out.values.end(), nodes->velocities.begin() + 3 * n, nodes->velocities.begin() + 3 * n + 3);
    }
  }
  // Static actors add no contact, node force or SDF rows of their own. Node forces need three
  // things together: node data, a node kind that has such forces, and the recording switch.
  if (dynamic) RecordContacts(scene, handle, contactId, nodes != nullptr && nodes->nodeForces && _params.recordNodeContactForces,
                                rows);
}

void SceneRecorder::RecordContacts(const EngineScene& scene, int64_t handle, const ContactSide& side, bool nodeForces,
                                   Rows& rows) {
  // Points and node forces come from one CollectContacts call. An output that is not wanted is
  // passed as null, so its local container stays empty and its loop below adds nothing.
  if (_params.recordContactPoints || nodeForces) {
    std::vector<ContactPoint> points;
    std::map<int32_t, Real3> forces;
    ContactCollection collection;
    collection.points = _params.recordContactPoints ? &points : nullptr;
    collection.nodeForces = nodeForces ? &forces : nullptr;
    CollectContacts(scene, side, Real3{{0.0, 0.0, 0.0}}, collection);
    for (const ContactPoint& p : points) {
      rows.contactStep.push_back(_step);
      // The recorded actor's handle comes first, ahead of the two handles of the contact pair, so
      // the rows can be filtered by the actor that reported them. These five ids and the 23 values
      // below must match the widths that RecordStep passes for "contacts".
      rows.contactIds.insert(rows.contactIds.end(), {handle, int64_t(p.actorA.value), int64_t(p.actorB.value),
                                                     int64_t(p.sampleIndex), int64_t(p.elementIndex)});
      // One row is 23 numbers: the distance, seven vectors of three, and the integration weight (1
      // + 21 + 1).
      rows.contactValues.push_back(p.distance);
      for (const Real3* v : {&p.posA, &p.posB, &p.normal, &p.force, &p.pointVelocityA, &p.pointVelocityB,
                             &p.parametricCoords}) {
        AppendReal3(rows.contactValues, *v);
      }
      rows.contactValues.push_back(p.intWeight);
    }
    // The map is ordered by node index, so an actor's force rows come out in ascending node order.
    for (const auto& [node, force] : forces) {
      rows.nodeForceStep.push_back(_step);
      rows.nodeForceIds.insert(rows.nodeForceIds.end(), {handle, int64_t(node)});
      AppendReal3(rows.nodeForceValues, force);
    }
  }
  if (_params.recordSdfDistances) {
    // Goes over the held samples directly, independent of the contact points above, so either
    // switch works without the other. A row has seven values: distance, position and normal.
    ForEachHeldSample(scene, side, [&](const physics::ContactSample& s) {
      rows.sdfStep.push_back(_step);
      rows.sdfIds.insert(rows.sdfIds.end(), {handle, int64_t(s.sample)});
      rows.sdfValues.push_back(s.distance);
      AppendReal3(rows.sdfValues, s.position);
      AppendReal3(rows.sdfValues, s.normal);
    });
  }
}

void SceneRecorder::WriteState(const char* group, const Rows::State& state, bool velocities, Error& error) {
  const std::string g(group);
  _file->Append(g + "/step", Span<const int64_t>(state.step.data(), state.step.size()), 1, error);
  _file->Append(g + "/handle", Span<const int64_t>(state.handle.data(), state.handle.size()), 1, error);
  _file->Append(g + "/position", Span<const double>(state.position.data(), state.position.size()), 3, error);
  _file->Append(g + "/rotation", Span<const double>(state.rotation.data(), state.rotation.size()), 4, error);
  // Static rows never fill the velocity columns, so those datasets are left out for them instead
  // of being written with a row count that disagrees with the step column.
  if (!velocities) return;
  _file->Append(g + "/linear_velocity", Span<const double>(state.linearVelocity.data(), state.linearVelocity.size()),
                3, error);
  _file->Append(g + "/angular_velocity",
                Span<const double>(state.angularVelocity.data(), state.angularVelocity.size()), 3, error);
}

// The three datasets are tied together by row number only, so they must be appended together. Two
// rows of the SDF table, for example, are 2 steps, 4 ids and 14 values.
void SceneRecorder::WriteTable(const std::string& group, const std::vector<int64_t>& step,
                               const std::vector<int64_t>& ids, size_t idColumns, const std::vector<double>& values,
                               size_t valueColumns, Error& error) {
  _file->Append(group + "/step", Span<const int64_t>(step.data(), step.size()), 1, error);
  _file->Append(group + "/ids", Span<const int64_t>(ids.data(), ids.size()), idColumns, error);
  _file->Append(group + "/values", Span<const double>(values.data(), values.size()), valueColumns, error);
}

// Being nested, it can reach the recorder's private members. It holds only references to locals of
// one RecordStep call, so it must not outlive that call.
class SceneRecorder::StepRows final : public ActorRecorder {
 public:
  StepRows(SceneRecorder& recorder, const EngineScene& scene, Rows& rows, Error& error)
      : _recorder(recorder), _scene(scene), _rows(rows), _error(error) {}

  void Body(Actor& actor, const ShapeData& shape, uint32_t contactId, const Nodes* nodes) override {
    if (nodes != nullptr) {
      // The table name is noted even when the dynamic state is not recorded, because a non-empty
      // list is also what makes RecordStep write the node contact forces.
      std::vector<std::string>& tables = _recorder._nodeTables;
      if (std::find(tables.begin(), tables.end(), nodes->table) == tables.end()) tables.emplace_back(nodes->table);
    }
    _recorder.RecordActor(_scene, actor, shape, contactId, nodes, _rows, _error);
  }
  void Contacts(const Actor& actor, const ContactSide& side) override {
    _recorder.RecordContacts(_scene, int64_t(actor.GetHandle().value), side, false, _rows);
  }
  void Articulated(const Actor& actor, const Joints* joints) override {
    const bool first = _recorder._known.insert(actor.GetHandle().value).second;
    if (joints != nullptr) {
      RecordArticulated(*_recorder._file, _recorder._params, _recorder._step, first, actor, joints->dofs,
                        joints->links, _rows.dynamicState, _error);
    }
  }

 private:
  SceneRecorder& _recorder;
  const EngineScene& _scene;
  Rows& _rows;
  Error& _error;
};

// First visits all actors to fill Rows, then appends table by table, so a shared table grows by
// one append per step whatever the number of actors. The appends report into one local Error that
// is tested once, after the flush; the caller's error is set only with the final message.
void SceneRecorder::RecordStep(EngineScene& scene, double dt, Error& failure) {
  Error error;
  const double time = scene.GetTotalSimulationTime();
  _file->Append("steps/time", Span<const double>(&time, 1), 1, error);
  _file->Append("steps/time_step", Span<const double>(&dt, 1), 1, error);
  Rows rows;
  // Every actor gives its own rows (the links of dynamic articulated actors their contacts, under
  // the link actors' handles).
  StepRows step(*this, scene, rows, error);
  scene.ForEachActor([&](Actor* actor) {
    if (ActorCapabilities* capabilities = CapabilitiesOf(actor)) capabilities->Record(step);
  });
  if (_params.recordDynamicActorState) WriteState("dynamic_state", rows.dynamicState, true, error);
  if (_params.recordStaticActorState) WriteState("static_state", rows.staticState, false, error);
  if (_params.recordDynamicActorState) {
    for (const std::string& table : _nodeTables) {
      // A table none of whose actors gave rows this step gets an empty entry here and is written
      // with zero rows.
      const Rows::Nodes& nodes = rows.nodes[table];
      WriteTable(table, nodes.step, nodes.ids, 2, nodes.values, 6, error);
    }
  }
  if (_params.recordContactPoints) {
    WriteTable("contacts", rows.contactStep, rows.contactIds, 5, rows.contactValues, 23, error);
  }
  if (_params.recordNodeContactForces && !_nodeTables.empty()) {
    WriteTable("node_contact_forces", rows.nodeForceStep, rows.nodeForceIds, 2, rows.nodeForceValues, 3, error);
  }
  if (_params.recordSdfDistances) {
    WriteTable("sdf_distances", rows.sdfStep, rows.sdfIds, 2, rows.sdfValues, 7, error);
  }
  _file->Flush(error);
  if (!error.IsOK()) {
    // The rollback reports into its own Error so that the message of the write that failed is
    // still there for the text below.
    Error rollback;
    _file->Rollback(rollback);
    KELVO_SET_ERROR(failure, PersistentMessage(FormatString(
                                 "Scene recording: step %lld could not be written (%s); the recording is stopped and "
                                 "its file holds the %lld complete steps before it%s.",
                                 (long long)_step, error.message, (long long)_step,
                                 rollback.IsOK() ? "" : " (taking back the step's partial rows failed too)")));
    return;
  }
  // Counted up only after a successful flush, so the number of the current step equals the number
  // of complete steps in the file: when step 3 fails, steps 0, 1 and 2 are there.
  ++_step;
}

void EngineScene::StartRecording(std::string_view filePath, const RecordingParams& params, Error& error) {
  if (IsDestroyed()) {
    KELVO_SET_ERROR(error, "The scene has been destroyed.");
    return;
  }
  // Because this comes before the new file is made, a start that fails still ends the previous
  // recording and leaves the scene without a recorder.
  _recorder.reset();  // an active recording ends first
  Error failure;
  std::unique_ptr<SceneRecorder> recorder = SceneRecorder::Create(filePath, params, failure);
  if (!recorder) {
    // Adding a null character pointer to a std::string is undefined, hence the fallback text.
    KELVO_SET_ERROR(error, PersistentMessage("Cannot record to \"" + std::string(filePath) + "\": " +
                                             (failure.message ? failure.message : "unknown failure")));
    return;
  }
  _recorder = std::move(recorder);
}

// Each completed step was already flushed, so no rows are waiting to be written. Without a
// recording this does nothing.
void EngineScene::StopRecording() { _recorder.reset(); }

void EngineScene::RecordStep(double dt) {
  if (!_recorder) return;
  Error failure;
  _recorder->RecordStep(*this, dt, failure);
  if (failure.IsOK()) return;
  // After a failure the recorder is dropped, so later steps return at the first test. The error is
  // kept until TakeRecordingFailure fetches it, since this method has no way to report it.
  _recorder.reset();
  _recordingFailure = failure;
}

// Hands a failure over once: the stored error is cleared after the copy, and with nothing stored
// the caller's error is left as it was.
void EngineScene::TakeRecordingFailure(Error& error) {
  if (_recordingFailure.IsOK()) return;
  error.Set(_recordingFailure.message, _recordingFailure.file, _recordingFailure.line);
  _recordingFailure = Error{};
}

}  // namespace kelvo::engine
