# Every external library comes from Debian's packages.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(HDF5 REQUIRED COMPONENTS C CXX HL)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(tinyobjloader CONFIG REQUIRED)
find_path(PICOJSON_INCLUDE_DIR picojson.h REQUIRED)

add_library(kelvo_hdf5 INTERFACE)
target_include_directories(kelvo_hdf5 SYSTEM INTERFACE ${HDF5_INCLUDE_DIRS})
target_compile_definitions(kelvo_hdf5 INTERFACE ${HDF5_DEFINITIONS})
target_link_libraries(kelvo_hdf5 INTERFACE ${HDF5_LIBRARIES} ${HDF5_HL_LIBRARIES} ZLIB::ZLIB)

add_library(kelvo_picojson INTERFACE)
target_include_directories(kelvo_picojson SYSTEM INTERFACE ${PICOJSON_INCLUDE_DIR})

if(KELVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KELVO_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# SuiteSparse CHOLMOD (Debian's libsuitesparse-dev): the engine's sparse LDLT.
find_path(CHOLMOD_INCLUDE_DIR cholmod.h PATH_SUFFIXES suitesparse REQUIRED)
find_library(CHOLMOD_LIBRARY cholmod REQUIRED)
find_library(SUITESPARSECONFIG_LIBRARY suitesparseconfig REQUIRED)
add_library(kelvo_cholmod INTERFACE)
target_include_directories(kelvo_cholmod SYSTEM INTERFACE ${CHOLMOD_INCLUDE_DIR}/..)
target_link_libraries(kelvo_cholmod INTERFACE ${CHOLMOD_LIBRARY} ${SUITESPARSECONFIG_LIBRARY})
# Debian's CHOLMOD runs OpenMP regions inside its supernodal factorisation; the engine keeps them on the calling
# thread (solver/linear/direct.cpp), which takes two calls of the OpenMP runtime CHOLMOD already loads.
find_library(KELVO_GOMP_LIBRARY NAMES gomp libgomp.so.1)
if(KELVO_GOMP_LIBRARY)
  target_link_libraries(kelvo_cholmod INTERFACE ${KELVO_GOMP_LIBRARY})
  target_compile_definitions(kelvo_cholmod INTERFACE KELVO_HAVE_GOMP)
endif()
