// Triangle-mesh file readers: OBJ, STL (ASCII and binary), PLY (ASCII, binary little and big endian) and OFF.
// Each yields a model holding one triangle mesh, or records a failure in the error and returns an empty model.
#pragma once

#include <string_view>

#include "kelvo_core/records/data_records.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo::model {

ModelData LoadObjFromFile(std::string_view path, Error& error);
ModelData LoadStlFromFile(std::string_view path, Error& error);
ModelData LoadPlyFromFile(std::string_view path, Error& error);
ModelData LoadOffFromFile(std::string_view path, Error& error);

ModelData LoadObjFromBytes(Span<const char> data, Error& error);
ModelData LoadStlFromBytes(Span<const char> data, Error& error);
ModelData LoadPlyFromBytes(Span<const char> data, Error& error);
ModelData LoadOffFromBytes(Span<const char> data, Error& error);

}  // namespace kelvo::model
