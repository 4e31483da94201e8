// The HDF5 model file: reading from a path or from bytes, writing, and the overwrite check.
#pragma once

#include <string_view>

#include "kelvo_core/records/data_records.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// True when the bytes start an HDF5 file (at least 5 bytes whose first four are 0x89 'H' 'D' 'F').
bool IsHdf5Data(Span<const char> data);

namespace model {

ModelData LoadFromH5File(std::string_view path, Error& error);
ModelData LoadFromH5Bytes(Span<const char> data, Error& error);
void SaveToH5File(const ModelDataView& data, std::string_view path, Error& error);
// Logs a warning when overwriting the file at path would lose data this writer does not write; never fails.
void WarnIfH5OverwriteLosesData(std::string_view path);

}  // namespace model
}  // namespace kelvo
