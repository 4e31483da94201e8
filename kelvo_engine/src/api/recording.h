#pragma once
// The recorder of a scene: appends, after every step, what its RecordingParams select to an HDF5
// file of growing tables, flushed after each step (layout: docs/RECORDING.md).

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/contact_results.h"
#include "kelvo/actor.h"
#include "kelvo/scene_records.h"
#include "kelvo_core/utils/append_file.h"

namespace kelvo::engine {

struct ShapeData;

class EngineScene;

// The rows an actor gives to one recorded step: each actor kind hands itself to the members that fit
// it (ActorCapabilities::Record).
class ActorRecorder {
 public:
  // A node actor's nodes (soft, rod or shell): its type name in the recording, whether it has node
  // contact forces, the lumped masses and world velocities of its nodes (3 per node) and the node
  // state table its rows go to (the table appears with the first actor that names it).
  struct Nodes {
    const char* type;
    bool nodeForces;
    const std::vector<double>& masses;
    const std::vector<double>& velocities;
    const char* table;
  };
  // An articulated actor's sizes: its DoFs and links.
  struct Joints {
    size_t dofs;
    size_t links;
  };
  virtual ~ActorRecorder() = default;
  // An actor with state rows of its own and contacts under its body's contact id (world/world.h): a
  // rigid actor, or a node actor when `nodes` is given.
  virtual void Body(Actor& actor, const ShapeData& shape, uint32_t contactId, const Nodes* nodes) = 0;
  // The contacts of a dynamic actor without state rows (a link, whose samples are the side's).
  virtual void Contacts(const Actor& actor, const ContactSide& side) = 0;
  // An articulated actor: its creation once, and its joint state and targets when `joints` is given
  // (its body is found).
  virtual void Articulated(const Actor& actor, const Joints* joints) = 0;
};

class SceneRecorder {
 public:
  // A recorder over a new file at path (replacing the file there only once it is written); null
  // with the error set when the file cannot be made.
  static std::unique_ptr<SceneRecorder> Create(std::string_view path, const RecordingParams& params, Error& error);

  // Appends one step (of length dt [s]) of the scene and flushes. On a failure (a full disk) the step's
  // rows are taken back, so that the file holds the complete steps before it, and `error` is set.
  void RecordStep(EngineScene& scene, double dt, Error& error);

 private:
  SceneRecorder(std::unique_ptr<AppendFile> file, const RecordingParams& params)
      : _file(std::move(file)), _params(params) {}
  // The rows of one step, written table by table once every actor is seen.
  struct Rows {
    struct State {
      std::vector<int64_t> step, handle;
      std::vector<double> position, rotation, linearVelocity, angularVelocity;
    };
    State dynamicState, staticState;
    std::vector<int64_t> contactStep, contactIds;
    std::vector<double> contactValues;
    std::vector<int64_t> sdfStep, sdfIds;
    std::vector<double> sdfValues;
    struct Nodes {
      std::vector<int64_t> step, ids;
      std::vector<double> values;
    };
    std::map<std::string, Nodes> nodes;  // node states, by table
    std::vector<int64_t> nodeForceStep, nodeForceIds;
    std::vector<double> nodeForceValues;
  };
  // The ActorRecorder of one step (recording.cpp).
  class StepRows;
  // An actor's rows (a rigid actor, or a node actor when `nodes` is given); `contactId` is its body's
  // contact id (world/world.h).
  void RecordCreation(const Actor& actor, const ShapeData& shape, const ActorRecorder::Nodes* nodes,
                      const std::string& group, Error& error);
  void RecordActor(const EngineScene& scene, Actor& actor, const ShapeData& shape, uint32_t contactId,
                   const ActorRecorder::Nodes* nodes, Rows& rows, Error& error);
  // The contact point rows (and a node actor's node force rows, with `nodeForces`) and the SDF
  // distance rows of the actor `handle`, whose samples are the side's.
  void RecordContacts(const EngineScene& scene, int64_t handle, const ContactSide& side, bool nodeForces, Rows& rows);
  void WriteState(const char* group, const Rows::State& state, bool velocities, Error& error);
  // Appends the rows of one table of `ids` and `values` columns to group/step, group/ids, group/values.
  void WriteTable(const std::string& group, const std::vector<int64_t>& step, const std::vector<int64_t>& ids,
                  size_t idColumns, const std::vector<double>& values, size_t valueColumns, Error& error);

  std::unique_ptr<AppendFile> _file;
  RecordingParams _params;
  int64_t _step = 0;
  std::set<uint64_t> _known;  // actors whose creation is recorded, by handle value
  // The node state tables seen so far, in the order they appeared: each is written from then on
  // (with node contact forces beside them).
  std::vector<std::string> _nodeTables;
};

}  // namespace kelvo::engine
