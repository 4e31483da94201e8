// A file of growing tables: datasets, addressed by '/'-separated paths (missing groups are created), that grow by
// whole rows and can be flushed to disk after every append, so that a reader (or the file left behind by a process
// that died) sees every row flushed so far. Its one implementation stores HDF5 chunked, extendible datasets;
// callers never include HDF5's headers. Every call takes GetHdf5Mutex() (group_rw.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "kelvo_core/utils/error.h"
#include "kelvo_core/utils/span.h"

namespace kelvo {

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Appends values.size / rowSize rows to the dataset at path, created on first use with shape (0) for rowSize 1,
  // else (0, rowSize). A dataset's row size and type never change; values.size must be a multiple of rowSize.
  virtual void Append(std::string_view path, Span<const double> values, size_t rowSize, Error& error) = 0;
  virtual void Append(std::string_view path, Span<const int64_t> values, size_t rowSize, Error& error) = 0;
  // Attributes of the group at path (created when missing): a text or a number.
  virtual void SetAttribute(std::string_view path, std::string_view name, std::string_view text, Error& error) = 0;
  virtual void SetAttribute(std::string_view path, std::string_view name, int64_t value, Error& error) = 0;
  virtual void SetAttribute(std::string_view path, std::string_view name, Span<const double> values,
                            Error& error) = 0;
  // Writes everything so far to the file; on success the rows so far are the ones Rollback keeps.
  virtual void Flush(Error& error) = 0;
  // Takes back the rows appended since the last successful Flush (each dataset shrinks to its row count
  // then) and flushes: after a write that failed part-way, the file holds whole flushed units only.
  virtual void Rollback(Error& error) = 0;
};

// A new file that replaces the file at path only once it has been created and written: it is made under a temporary
// name in the same folder and renamed over path. Null with the error set on failure (path untouched).
std::unique_ptr<AppendFile> CreateAppendFileH5(std::string_view path, Error& error);

}  // namespace kelvo
