// Placeholders for the mesh and HDF5 model readers and writer until they land: every call reports that the format
// is not available yet.
#include "kelvo_core/model/model_utils_hdf5.h"
#include "kelvo_core/model/model_utils_meshio.h"

namespace kelvo {

namespace {
// Returns an empty model along with the error, so callers have to look at the error and not at the
// model.
ModelData NotAvailable(Error& error) {
  KELVO_SET_ERROR(error, "This model file format is not available yet.");
  return {};
}
}  // namespace

// Compares the first four bytes with the start of the HDF5 signature and rejects anything shorter
// than five bytes. The cast matters where char is signed, since 0x89 would then be negative and
// never match.
bool IsHdf5Data(Span<const char> data) {
  return data.size >= 5 && static_cast<unsigned char>(data[0]) == 0x89 && data[1] == 'H' && data[2] == 'D' &&
         data[3] == 'F';
}

namespace model {
// The loaders ignore their path or bytes, so no file is opened.
ModelData LoadObjFromFile(std::string_view, Error& e) { return NotAvailable(e); }
ModelData LoadStlFromFile(std::string_view, Error& e) { return NotAvailable(e); }
ModelData LoadPlyFromFile(std::string_view, Error& e) { return NotAvailable(e); }
ModelData LoadOffFromFile(std::string_view, Error& e) { return NotAvailable(e); }
ModelData LoadObjFromBytes(Span<const char>, Error& e) { return NotAvailable(e); }
ModelData LoadStlFromBytes(Span<const char>, Error& e) { return NotAvailable(e); }
ModelData LoadPlyFromBytes(Span<const char>, Error& e) { return NotAvailable(e); }
ModelData LoadOffFromBytes(Span<const char>, Error& e) { return NotAvailable(e); }
ModelData LoadFromH5File(std::string_view, Error& e) { return NotAvailable(e); }
ModelData LoadFromH5Bytes(Span<const char>, Error& e) { return NotAvailable(e); }
// Drops the empty model and writes nothing.
void SaveToH5File(const ModelDataView&, std::string_view, Error& e) { NotAvailable(e); }
// There is nothing to warn about while saving leaves the file untouched.
void WarnIfH5OverwriteLosesData(std::string_view) {}
}  // namespace model
}  // namespace kelvo
