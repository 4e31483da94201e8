// Writer and reader of hierarchical data: nested named groups holding typed n-dimensional datasets and attributes.
// Their one implementation stores everything in an HDF5 file (group_rw_h5.cpp); callers see only these
// interfaces and the factories below, so nothing outside the core library includes HDF5's headers.
//
// Location rules, shared by both sides: the current location is the file's root until a group is entered, else
// the innermost entered group. Attributes go to (or are looked up on) the dataset most recently written or read in
// the current group, or the group itself while none has been: attributes written right after entering a group
// belong to the group, those written after a dataset belong to that dataset.
//
// Every HDF5 call runs under GetHdf5Mutex(), a process-wide recursive mutex (the HDF5 library is built without
// thread safety). Callers may hold it across a sequence of operations; each operation takes it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_core/utils/allocator.h"
#include "kelvo_core/utils/debug.h"
#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/format.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

// The lock that serialises every HDF5 call of the process.
std::recursive_mutex& GetHdf5Mutex();

// Leaves the group its EnterGroup entered when it ends (with an error record of its own; a failure is reported
// through the assertion hook). An empty scope (the caller's error was already set, or the group could not be
// opened) leaves nothing.
template <typename RW>
class GroupScope {
 public:
  GroupScope() = default;
  explicit GroupScope(RW* owner) : _owner(owner) {}
  GroupScope(GroupScope&& other) noexcept : _owner(std::exchange(other._owner, nullptr)) {}
  GroupScope& operator=(GroupScope&&) = delete;
  GroupScope(const GroupScope&) = delete;
  GroupScope& operator=(const GroupScope&) = delete;
  ~GroupScope() {
    if (!_owner) return;
    Error error;
    _owner->ExitGroup(error);
    if (!error.IsOK() && ReportAssertionFailure(error.file, error.line, "error.IsOK()",
                                                FormatString("%s", error.message).c_str())) {
      DebugBreakIfAttached();
    }
  }
  bool IsActive() const { return _owner != nullptr; }

 private:
  RW* _owner = nullptr;
};

class GroupWriter;
class GroupReader;
using GroupWriterScope = GroupScope<GroupWriter>;
using GroupReaderScope = GroupScope<GroupReader>;

class GroupWriter {
 public:
  virtual ~GroupWriter() = default;
  // Deflate level of the datasets written from now on, clamped to 0..9; 0 writes contiguous, unfiltered datasets.
  virtual void SetCompressionLevel(int level) = 0;
  // Creates the child group in the current location and makes it current. The scope is live even when creation
  // failed (the failure is in the error), so that leaving stays paired.
  virtual GroupWriterScope EnterGroup(std::string_view name, Error& error) = 0;
  // A dataset of fixed-length, zero-padded strings (element size: longest string + 1).
  virtual void WriteDataset(std::string_view name, Span<const std::string> data, Span<const uint64_t> dims,
                            Error& error) = 0;
  virtual void WriteDataset(std::string_view name, Span<const uint8_t> data, Span<const uint64_t> dims,
                            Error& error) = 0;
  virtual void WriteDataset(std::string_view name, Span<const int32_t> data, Span<const uint64_t> dims,
                            Error& error) = 0;
  virtual void WriteDataset(std::string_view name, Span<const float> data, Span<const uint64_t> dims,
                            Error& error) = 0;
  virtual void WriteDataset(std::string_view name, Span<const double> data, Span<const uint64_t> dims,
                            Error& error) = 0;
  // Numeric attributes: scalar for one value, one-dimensional otherwise.
  virtual void WriteAttribute(std::string_view name, const double* values, size_t count, Error& error) = 0;
  virtual void WriteAttribute(std::string_view name, const float* values, size_t count, Error& error) = 0;
  virtual void WriteAttribute(std::string_view name, const uint64_t* values, size_t count, Error& error) = 0;
  virtual void WriteAttribute(std::string_view name, const int32_t* values, size_t count, Error& error) = 0;
  // A scalar fixed-length string attribute holding the text without a terminating zero (empty text: one zero byte).
  virtual void WriteAttribute(std::string_view name, const char* text, size_t length, Error& error) = 0;
  virtual void ExitGroup(Error& error) = 0;
  // Writes everything buffered so far to the file and reports a failure (a full disk, say) in the error.
  virtual void Flush(Error& error) = 0;
};

class GroupReader {
 public:
  virtual ~GroupReader() = default;
  virtual bool HasGroup(std::string_view name) = 0;
  virtual bool HasDataset(std::string_view name) = 0;
  virtual bool HasAttribute(std::string_view name) = 0;
  // Opens the child group and makes it current; a group that cannot be opened gives an empty scope.
  virtual GroupReaderScope EnterGroup(std::string_view name, Error& error) = 0;
  // Child groups / datasets of the current location, in creation order when the file tracks it, else by name.
  virtual DynamicArray<std::string> GetGroupNames(Error& error) = 0;
  virtual DynamicArray<std::string> GetDatasetNames(Error& error) = 0;
  virtual DynamicArray<std::string> GetAttributeNames(Error& error) = 0;
  // Outermost dimension first; empty for a scalar dataset. Refuses a dataset whose element count the file's
  // stored bytes cannot account for, so no caller allocates more than the input justifies.
  virtual DynamicArray<uint64_t> GetDatasetDims(std::string_view name, Error& error) = 0;
  virtual void ReadDataset(std::string_view name, Span<std::string> out, Error& error) = 0;
  virtual void ReadDataset(std::string_view name, Span<uint8_t> out, Error& error) = 0;
  virtual void ReadDataset(std::string_view name, Span<int32_t> out, Error& error) = 0;
  virtual void ReadDataset(std::string_view name, Span<float> out, Error& error) = 0;
  virtual void ReadDataset(std::string_view name, Span<double> out, Error& error) = 0;
  virtual void ReadAttribute(std::string_view name, Span<double> out, Error& error) = 0;
  virtual void ReadAttribute(std::string_view name, Span<float> out, Error& error) = 0;
  virtual void ReadAttribute(std::string_view name, Span<uint64_t> out, Error& error) = 0;
  virtual void ReadAttribute(std::string_view name, Span<int32_t> out, Error& error) = 0;
  // The raw bytes of a fixed-length string attribute; the span must have the attribute's byte size.
  virtual void ReadStringAttribute(std::string_view name, Span<char> out, Error& error) = 0;
  virtual Allocator& GetAllocator() = 0;
  // Element count of an attribute (1 for a scalar); 0 on failure.
  virtual size_t GetAttributeSize(std::string_view name, Error& error) = 0;
  // Byte size of a string attribute; 0 on failure.
  virtual size_t GetStringAttributeLength(std::string_view name, Error& error) = 0;
  virtual void ExitGroup(Error& error) = 0;
};

// A writer over a new HDF5 file at path (parent folders created, an existing file replaced), compression level 6.
// Null when the error was already set or the file could not be created.
std::unique_ptr<GroupWriter> CreateGroupWriterH5(std::string_view path, Error& error);
// A reader over the HDF5 file at path, opened read-only; arrays it returns come from `allocator` (default: the
// default allocator). Null on failure.
std::unique_ptr<GroupReader> OpenGroupReaderH5(std::string_view path, Error& error, Allocator* allocator = nullptr);
// A reader over an HDF5 file image in memory, read in place: the bytes must outlive the reader.
std::unique_ptr<GroupReader> OpenGroupReaderH5FromMemory(Span<const char> data, Error& error,
                                                         Allocator* allocator = nullptr);

// Reads a dataset of rank dims.size into out (resized to the element count) and its dimensions into dims.
// A dataset of another rank records "Dataset has the wrong number of dimensions".
void ReadDatasetWithDims(GroupReader& reader, std::string_view name, DynamicArray<double>& out, Span<uint64_t> dims,
                         Error& error);
void ReadDatasetWithDims(GroupReader& reader, std::string_view name, DynamicArray<int32_t>& out,
                         Span<uint64_t> dims, Error& error);

// Reads an attribute that must hold exactly one value ("Attribute is not a single value" otherwise).
template <typename T>
void ReadSingleAttribute(GroupReader& reader, std::string_view name, T& out, Error& error) {
  if (!error.IsOK()) return;
  if (reader.GetAttributeSize(name, error) != 1) {
    KELVO_SET_ERROR(error, "Attribute is not a single value");
    return;
  }
  reader.ReadAttribute(name, Span<T>(&out, 1), error);
}

}  // namespace kelvo
