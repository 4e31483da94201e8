// The core library's one door to the HDF5 library: the process-wide HDF5 lock, the conversion of HDF5 exceptions
// into an Error, and the creation and opening of files and groups. Private to the core library.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/group_rw.h"
#include "kelvo_core/utils/log.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// The HDF5 memory type of a scalar element type.
template <typename T>
const H5::PredType& NativeType() {
  if constexpr (std::is_same_v<T, uint8_t>) return H5::PredType::NATIVE_UINT8;
  else if constexpr (std::is_same_v<T, int32_t>) return H5::PredType::NATIVE_INT32;
  else if constexpr (std::is_same_v<T, int64_t>) return H5::PredType::NATIVE_INT64;
  else if constexpr (std::is_same_v<T, uint64_t>) return H5::PredType::NATIVE_UINT64;
  else if constexpr (std::is_same_v<T, float>) return H5::PredType::NATIVE_FLOAT;
  else if constexpr (std::is_same_v<T, double>) return H5::PredType::NATIVE_DOUBLE;
  else static_assert(sizeof(T) == 0, "no HDF5 type for this element type");
}

// Turns off HDF5's printing of its error stack on standard error (on by default, per thread in a
// thread-safe HDF5): failures are reported through Error, with the reason the stack holds.
void SilenceHdf5ErrorPrinting();

// The HDF5 lock for a scope. Messages logged while it is held are delivered once it is released
// (DeferredLogScope): a log callback may be Python code waiting for the interpreter lock, which a
// thread waiting for this lock may hold. Every HDF5 call runs under one, so taking it also makes
// sure HDF5 prints nothing.
class Hdf5Lock {
 public:
  explicit Hdf5Lock(std::recursive_mutex& mutex) : _lock(mutex) { SilenceHdf5ErrorPrinting(); }

 private:
  DeferredLogScope _logs;  // declared first: it ends after the lock is released
  std::lock_guard<std::recursive_mutex> _lock;
};

// Logs "HDF5 EXCEPTION: <detail>" on the ERROR channel (when enabled) and records
// "HDF5 EXCEPTION (see log for details)".
void HandleHdf5Exception(const H5::Exception& exception, Error& error);

// Creates (or truncates) the file, making missing parent folders; link creation order is tracked and indexed.
// A failure records "Failed to create HDF5 file '<path>': <HDF5's reason>".
H5::H5File CreateHdf5File(std::string_view path, Error& error);
// Opens the file read-only. A failure records "File not found" or "Failed to open HDF5 file '<path>': <HDF5's
// reason>".
H5::H5File OpenHdf5File(std::string_view path, Error& error);
// Opens an HDF5 file image read-only, in place: the bytes are neither copied nor freed and must outlive the file.
H5::H5File OpenHdf5FileImage(Span<const char> data, Error& error);
// Creates a child group whose links remember their creation order.
H5::Group CreateHdf5Group(const H5::H5Location& parent, const char* name, Error& error);

}  // namespace kelvo
