#pragma once
// A MuJoCo model and its data for the benchmarks that run a scene in MuJoCo beside ours (only built
// when CMake finds Debian's libmujoco-dev).

#include <mujoco/mujoco.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

// A MuJoCo model read from MJCF text (through a temporary file: this version reads files only).
struct MuJoCoScene {
  mjModel* model = nullptr;
  mjData* data = nullptr;
  std::string error;

  explicit MuJoCoScene(const std::string& mjcf) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("kelvo_bench_mujoco_" + std::to_string(::getpid()) + ".xml");
    std::ofstream(path) << mjcf;
    char message[1000] = "";
    model = mj_loadXML(path.string().c_str(), nullptr, message, int(sizeof(message)));
    std::filesystem::remove(path);
    if (model == nullptr) {
      error = message;
      return;
    }
    data = mj_makeData(model);
    if (data == nullptr) error = "mj_makeData failed";
  }
  ~MuJoCoScene() {
    if (data != nullptr) mj_deleteData(data);
    if (model != nullptr) mj_deleteModel(model);
  }
  MuJoCoScene(const MuJoCoScene&) = delete;
  MuJoCoScene& operator=(const MuJoCoScene&) = delete;
};
