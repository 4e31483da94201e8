// Model-file loading: a 10^6-triangle OBJ through the model reader against tinyobjloader alone (the reader's
// own share is checking the faces and copying into the mesh), the same mesh as binary STL and binary PLY, and
// the HDF5 model file (load and save). Hand-run:
//
//   build/benchmarks/bench_model_files [--benchmark_filter=...]
//
// The files are written once into $KELVO_BENCH_DIR (default /tmp/kelvo_bench_model_files) and kept, so that
// benchmarks/bench_model_h5.py can time h5py reading the same datasets of model.h5 afterwards.
#include <benchmark/benchmark.h>
#include <tiny_obj_loader.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/cpp/core/geometry/mesh_fixtures.h"
#include "kelvo_core/model/model_utils_hdf5.h"
#include "kelvo_core/model/model_utils_meshio.h"

using namespace kelvo;

namespace {

// Creates the folder if needed and accepts an existing one; if it cannot be created,
// create_directories throws.
std::filesystem::path Folder() {
  const char* env = std::getenv("KELVO_BENCH_DIR");
  std::filesystem::path folder = env ? env : "/tmp/kelvo_bench_model_files";
  std::filesystem::create_directories(folder);
  return folder;
}

const fixtures::SurfaceMesh& Torus() {
  static const fixtures::SurfaceMesh s = fixtures::Torus(1000, 500);  // 10^6 triangles, 5 * 10^5 nodes
  return s;
}

// The torus with four-weight skinning: what a skinned soft-body model file typically holds.
const ModelData& Model() {
  static const ModelData model = [] {
    ModelData m;
    MeshData& mesh = m.mesh.emplace();
    mesh.nodesPerElement = 3;
    for (const Real3& p : Torus().x) mesh.coordinates.AppendRange(p.data, p.data + 3);
    for (const Int3& t : Torus().t) mesh.connectivity.AppendRange(t.data, t.data + 3);
    SkinningData& skinning = mesh.skinning.emplace();
    skinning.weightsPerNode = 4;
    for (size_t i = 0; i < Torus().x.size(); ++i) {
      for (int k = 0; k < 4; ++k) {
        // Four different indices per node, since the offsets 0, 7, 14 and 21 stay below 64: node 0
        // gets 0, 7, 14, 21 and node 60 gets 60, 3, 10, 17. The four weights of 0.25 add up to 1.
        skinning.indices.PushBack(static_cast<int32_t>((i + k * 7) % 64));
        skinning.weights.PushBack(0.25);
      }
    }
    return m;
  }();
  return model;
}

// Returns the path of a file in Folder(), calling write only when the file does not exist yet. A
// file kept from an earlier run is used as it is, so delete it after changing its writer. The
// writer is a plain function pointer, so a lambda passed here cannot capture anything.
std::string WriteOnce(const char* name, void (*write)(std::FILE*)) {
  const std::string path = (Folder() / name).string();
  if (!std::filesystem::exists(path)) {
    // Written under another name and renamed when done, so a run stopped midway leaves only the
    // .partial file, which the next run overwrites, and not a cut-off file that passes the check
    // above.
    const std::string partial = path + ".partial";
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    write(f);
    std::fclose(f);
    std::filesystem::rename(partial, path);
  }
  return path;
}

const std::string& ObjPath() {
  static const std::string path = WriteOnce("torus.obj", [](std::FILE* f) {
    // 17 significant digits bring a double back exactly when it is read.
    for (const Real3& p : Torus().x) std::fprintf(f, "v %.17g %.17g %.17g\n", p[0], p[1], p[2]);
    // OBJ counts vertices from 1, so triangle (0, 1, 2) is written as "f 1 2 3".
    for (const Int3& t : Torus().t) std::fprintf(f, "f %d %d %d\n", t[0] + 1, t[1] + 1, t[2] + 1);
  });
  return path;
}

const std::string& StlPath() {
  static const std::string path = WriteOnce("torus.stl", [](std::FILE* f) {
    // The rest of the 80 bytes is zero. The text must not begin with "solid", which marks an ASCII
    // STL.
    char header[80] = "binary torus";
    std::fwrite(header, 1, 80, f);
    const uint32_t n = static_cast<uint32_t>(Torus().t.size());
    std::fwrite(&n, 4, 1, f);
    for (const Int3& t : Torus().t) {
      // Floats 0 to 2 are the normal, left at zero; coordinate j of corner k goes to 3 + 3k + j,
      // so y of corner 2 is float 10.
      float record[12] = {};
      for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j) record[3 + 3 * k + j] = static_cast<float>(Torus().x[size_t(t[k])][j]);
      }
      const uint16_t attribute = 0;
      // Two writes give the 50 bytes of an STL record, 48 and 2; a struct of both would be padded
      // to 52. For 10^6 triangles the file has 84 + 50 * 10^6 bytes.
      std::fwrite(record, 4, 12, f);
      std::fwrite(&attribute, 2, 1, f);
    }
  });
  return path;
}

const std::string& PlyPath() {
  static const std::string path = WriteOnce("torus.ply", [](std::FILE* f) {
    std::fprintf(f,
                 "ply\nformat binary_little_endian 1.0\nelement vertex %zu\nproperty double x\nproperty double y\n"
                 "property double z\nelement face %zu\nproperty list uchar int vertex_indices\nend_header\n",
                 Torus().x.size(), Torus().t.size());
    // Raw memory goes out here, so the types must match the header above and the machine must be
    // little-endian: 24 bytes per vertex, then 13 per face, a count byte and three 4-byte indices.
    for (const Real3& p : Torus().x) std::fwrite(p.data, 8, 3, f);
    for (const Int3& t : Torus().t) {
      const unsigned char three = 3;
      std::fwrite(&three, 1, 1, f);
      std::fwrite(t.data, 4, 3, f);
    }
  });
  return path;
}

// Unlike the other files, this one is saved anew on the first call in each run, without a check
// for an existing file. A failed save is printed and the path is returned all the same.
const std::string& H5Path() {
  static const std::string path = [] {
    const std::string p = (Folder() / "model.h5").string();
    Error error;
    model::SaveToH5File(MakeView(Model()), p, error);
    if (!error.IsOK()) std::fprintf(stderr, "saving %s failed: %s\n", p.c_str(), error.message);
    return p;
  }();
  return path;
}

// Times load(path, error), where load is any callable returning ModelData. The path is an
// argument, so its file is written before the loop starts. Each result is destroyed within its
// iteration, so freeing it is timed too.
template <typename Load>
void RunLoad(benchmark::State& state, const std::string& path, Load load) {
  for (auto _ : state) {
    Error error;
    ModelData data = load(path, error);
    if (!error.IsOK()) state.SkipWithError(error.message);
    benchmark::DoNotOptimize(data);
  }
  state.counters["MB"] = double(std::filesystem::file_size(path)) / 1e6;
}

void BM_ObjModelReader(benchmark::State& state) { RunLoad(state, ObjPath(), model::LoadObjFromFile); }

void BM_ObjTinyObjLoaderAlone(benchmark::State& state) {
  tinyobj::ObjReaderConfig config;
  config.triangulate = true;
  config.triangulation_method = "simple";
  // With colours on, tinyobjloader fills in a default colour for vertices that have none, as here,
  // which would add work.
  config.vertex_color = false;
  for (auto _ : state) {
    tinyobj::ObjReader reader;
    if (!reader.ParseFromFile(ObjPath(), config)) state.SkipWithError("tinyobjloader failed");
    benchmark::DoNotOptimize(reader.GetAttrib().vertices.data());
  }
}

void BM_StlBinaryModelReader(benchmark::State& state) { RunLoad(state, StlPath(), model::LoadStlFromFile); }
void BM_PlyBinaryModelReader(benchmark::State& state) { RunLoad(state, PlyPath(), model::LoadPlyFromFile); }
void BM_H5ModelLoad(benchmark::State& state) { RunLoad(state, H5Path(), model::LoadFromH5File); }

void BM_H5ModelSave(benchmark::State& state) {
  // A file of its own, so that saving does not touch the model.h5 that the load benchmark reads.
  const std::string path = (Folder() / "model_save.h5").string();
  for (auto _ : state) {
    Error error;
    model::SaveToH5File(MakeView(Model()), path, error);
    if (!error.IsOK()) state.SkipWithError(error.message);
  }
}

}  // namespace

// Fixed iteration counts keep the run short and its length predictable; the reported time is the
// mean over them.
BENCHMARK(BM_ObjModelReader)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ObjTinyObjLoaderAlone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StlBinaryModelReader)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlyBinaryModelReader)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_H5ModelLoad)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_H5ModelSave)->Unit(benchmark::kMillisecond)->Iterations(3);
