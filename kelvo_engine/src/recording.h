#pragma once
// The recorder of a scene: appends, after every step, what its RecordingParams select to an HDF5
// file of growing tables, flushed after each step (layout: docs/RECORDING.md).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/scene_records.h"
#include "kelvo_core/utils/append_file.h"

namespace kelvo::engine {

class EngineScene;
class EngineActor;

class SceneRecorder {
 public:
  // A recorder over a new file at path (replacing the file there only once it is written); null
  // with the error set when the file cannot be made.
  static std::unique_ptr<SceneRecorder> Create(std::string_view path, const RecordingParams& params, Error& error);

  // Appends one step (of length dt [s]) of the scene; a failure is logged and recording goes on.
  void RecordStep(EngineScene& scene, double dt);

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
  };
  void RecordCreation(const EngineActor& actor, const std::string& group, Error& error);
  void RecordActor(const EngineActor& actor, Rows& rows, Error& error);
  void WriteState(const char* group, const Rows::State& state, bool velocities, Error& error);

  std::unique_ptr<AppendFile> _file;
  RecordingParams _params;
  int64_t _step = 0;
  std::set<uint64_t> _known;  // actors whose creation is recorded, by handle value
};

}  // namespace kelvo::engine
