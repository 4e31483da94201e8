#pragma once
// The recorder of a scene: appends, after every step, what its RecordingParams select to an HDF5
// file of growing tables, flushed after each step (layout: docs/RECORDING.md).

#include <cstdint>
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
class EngineSoftActor;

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
    Nodes softNodes, rodShellNodes;  // node states
    std::vector<int64_t> nodeForceStep, nodeForceIds;
    std::vector<double> nodeForceValues;
  };
  // A node actor (soft, rod or shell): its type name, the lumped masses and world velocities of its
  // nodes (3 per node), the node state table its rows go to and whether it has node contact forces
  // (rods have none).
  struct NodeActor {
    const char* type;
    bool nodeForces;
    const std::vector<double>& masses;
    const std::vector<double>& velocities;
    Rows::Nodes& rows;
  };
  // An actor's rows (a rigid actor, or a node actor when `nodes` is given); `contactId` is its body's
  // contact id (world/world.h).
  void RecordCreation(const Actor& actor, const ShapeData& shape, const NodeActor* nodes, const std::string& group,
                      Error& error);
  void RecordActor(const EngineScene& scene, Actor& actor, const ShapeData& shape, uint32_t contactId,
                   const NodeActor* nodes, Rows& rows, Error& error);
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
  bool _anySoft = false;      // a soft actor was seen: its tables are written from then on
  bool _anyRodShell = false;  // likewise for rods and shells
};

}  // namespace kelvo::engine
