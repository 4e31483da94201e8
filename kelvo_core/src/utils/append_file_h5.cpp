/*
 * Records growing tables of doubles or 64-bit integers in an HDF5 file, with attributes on its
 * groups. CreateAppendFileH5 makes the file under a temporary name, flushes it and renames it into
 * place. From then on the operations run through Guarded, which takes the HDF5 mutex and turns
 * library exceptions into an Error. A dataset is created at its first append and remembered in
 * _datasets with its row counts; Flush marks the rows written so far, and Rollback shrinks each
 * dataset to its last mark.
 */
#include <H5Cpp.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "hdf5_utils.h"
#include "kelvo_core/utils/append_file.h"
#include "kelvo_core/utils/format.h"

namespace kelvo {

namespace {

// HDF5 requires chunked storage for a dataset that can grow. The room check in AppendRows also
// uses this as its margin for a partly filled chunk.
constexpr hsize_t kRowsPerChunk = 64;

// Free space kept on the file's disk beyond every append: what flushing, taking rows back and closing
// write. The library cannot be relied on once a write has failed for want of space (closing such a file
// can fail and then crash), so appends stop short of a full disk instead.
constexpr uint64_t kReservedDiskBytes = uint64_t(256) << 10;

class AppendFileH5 final : public AppendFile {
 public:
  AppendFileH5(H5::H5File file, std::string path)
      : _file(std::make_unique<H5::H5File>(std::move(file))), _path(std::move(path)) {}
  ~AppendFileH5() override {
    Hdf5Lock lock(GetHdf5Mutex());
    try {
      // Dataset handles go first, because by default HDF5 keeps a file open underneath while
      // objects in it are still open.
      _datasets.clear();
      _file->close();
    } catch (const H5::Exception&) {
      // A file whose closing failed must not be closed again (the library would crash): it is left open.
      (void)_file.release();
    }
  }

  void Append(std::string_view path, Span<const double> values, size_t rowSize, Error& error) override {
    AppendRows(path, values, rowSize, error);
  }
  void Append(std::string_view path, Span<const int64_t> values, size_t rowSize, Error& error) override {
    AppendRows(path, values, rowSize, error);
  }

  void SetAttribute(std::string_view path, std::string_view name, std::string_view text, Error& error) override {
    Guarded(error, [&] {
      H5::Group group = Group(path);
      // The type is exactly as long as the text, so "abc" takes 3 bytes without a terminator. HDF5
      // has no strings of size zero, so empty text becomes a single NUL byte.
      const H5::StrType type(H5::PredType::C_S1, text.empty() ? 1 : text.size());
      H5::Attribute attribute = Attribute(group, name, type, H5::DataSpace(H5S_SCALAR));
      const std::string padded = text.empty() ? std::string(1, '\0') : std::string(text);
      attribute.write(type, padded.data());
    });
  }
  void SetAttribute(std::string_view path, std::string_view name, int64_t value, Error& error) override {
    Guarded(error, [&] {
      H5::Group group = Group(path);
      Attribute(group, name, H5::PredType::NATIVE_INT64, H5::DataSpace(H5S_SCALAR))
          .write(H5::PredType::NATIVE_INT64, &value);
    });
  }
  void SetAttribute(std::string_view path, std::string_view name, Span<const double> values,
                    Error& error) override {
    Guarded(error, [&] {
      H5::Group group = Group(path);
      const hsize_t n = values.size;
      Attribute(group, name, H5::PredType::NATIVE_DOUBLE, H5::DataSpace(1, &n))
          .write(H5::PredType::NATIVE_DOUBLE, values.data);
    });
  }

  void Flush(Error& error) override {
    Guarded(error, [&] { _file->flush(H5F_SCOPE_GLOBAL); });
    if (!error.IsOK()) return;
    // The marks move only after a successful flush; after a failed one, Rollback still returns to
    // the earlier rows.
    for (auto& [path, table] : _datasets) table.flushedRows = table.rows;
  }

  void Rollback(Error& error) override {
    Guarded(error, [&] {
      for (auto& [path, table] : _datasets) {
        if (table.rows == table.flushedRows) continue;
        // With 100 rows flushed and 130 present, the dataset shrinks back to 100. One created
        // since the last flush has a mark of 0, so it stays in the file but becomes empty. For a
        // one-dimensional dataset only the first entry is read.
        const hsize_t dims[2] = {table.flushedRows, table.rowSize};
        table.dataset.extend(dims);
        // Updated table by table, so if a later extend throws, the counts of those already shrunk
        // still match the file.
        table.rows = table.flushedRows;
      }
      _file->flush(H5F_SCOPE_GLOBAL);
    });
  }

 private:
  struct Table {
    H5::DataSet dataset;
    size_t rowSize = 1;
    hsize_t rows = 0;
    hsize_t flushedRows = 0;  // the rows of the last successful Flush
    bool isDouble = true;
  };

  template <typename F>
  void Guarded(Error& error, F&& f) {
    // An error that is already set turns the call into a no-op, so a Rollback after a failed
    // Append needs a fresh Error.
    if (!error.IsOK()) return;
    Hdf5Lock lock(GetHdf5Mutex());
    try {
      f();
    } catch (const H5::Exception& e) {
      HandleHdf5Exception(e, error);
    }
  }

  // The group at path, made (with its missing ancestors) when absent; "" is the root.
  H5::Group Group(std::string_view path) {
    H5::Group group = _file->openGroup("/");
    size_t start = 0;
    while (start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      const std::string part(path.substr(start, end - start));
      // Empty parts are skipped, so "/runs//a" and "runs/a" reach the same group.
      if (!part.empty()) group = group.exists(part) ? group.openGroup(part) : group.createGroup(part);
      start = end + 1;
    }
    return group;
  }

  static H5::Attribute Attribute(H5::Group& group, std::string_view name, const H5::DataType& type,
                                 const H5::DataSpace& space) {
    const std::string key(name);
    // An HDF5 attribute cannot change its type or shape once made, so an existing one is replaced
    // rather than rewritten.
    if (group.attrExists(key)) group.removeAttr(key);
    return group.createAttribute(key, type, space);
  }

  template <typename T>
  void AppendRows(std::string_view path, Span<const T> values, size_t rowSize, Error& error) {
    if (!error.IsOK()) return;
    // The zero test must come first, as it guards the remainder against division by zero.
    if (rowSize == 0 || values.size % rowSize != 0) {
      KELVO_SET_ERROR(error, "Appended values must be whole rows.");
      return;
    }
    constexpr bool isDouble = std::is_same_v<T, double>;
    Guarded(error, [&] {
      const std::string key(path);
      auto it = _datasets.find(key);
      if (it == _datasets.end()) {
        const size_t slash = key.rfind('/');
        H5::Group group = Group(slash == std::string::npos ? std::string_view() : std::string_view(key).substr(0, slash));
        const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
        // Single-value rows make a one-dimensional dataset, wider rows a two-dimensional one. The
        // arrays below hold two entries either way, and HDF5 reads only the first `rank` of them.
        const int rank = rowSize == 1 ? 1 : 2;
        const hsize_t dims[2] = {0, rowSize};
        const hsize_t maxDims[2] = {H5S_UNLIMITED, rowSize};
        const hsize_t chunk[2] = {kRowsPerChunk, rowSize};
        H5::DSetCreatPropList properties;
        properties.setChunk(rank, chunk);
        Table table;
        table.dataset = group.createDataSet(name, NativeType<T>(), H5::DataSpace(rank, dims, maxDims), properties);
        table.rowSize = rowSize;
        table.isDouble = isDouble;
        // Registered only once creation has succeeded, so a failed creation leaves no entry
        // behind.
        it = _datasets.emplace(key, std::move(table)).first;
      }
      Table& table = it->second;
      if (table.rowSize != rowSize || table.isDouble != isDouble) {
        KELVO_SET_ERROR(error, "A recorded dataset keeps its row size and type.");
        return;
      }
      const hsize_t count = values.size / rowSize;
      // An empty append still gets this far, so it has created the dataset and fixed its row size
      // and type.
      if (count == 0) return;
      // Storage is allocated in whole chunks, hence the extra chunk of rows. Ten rows of 3 doubles
      // ask for (10 + 64) * 3 * 8 = 1776 bytes, on top of the reserve.
      if (!HasRoom((count + kRowsPerChunk) * rowSize * sizeof(T))) {
        KELVO_SET_ERROR(error, "The disk is full.");
        return;
      }
      const int rank = rowSize == 1 ? 1 : 2;
      const hsize_t newDims[2] = {table.rows + count, rowSize};
      table.dataset.extend(newDims);
      // Fetched after extend, because the selection must lie within the new extent. With 100 rows
      // and 28 more, the dataset grows to 128 and the selection covers 28 rows from row 100.
      H5::DataSpace fileSpace = table.dataset.getSpace();
      const hsize_t offset[2] = {table.rows, 0};
      const hsize_t size[2] = {count, rowSize};
      fileSpace.selectHyperslab(H5S_SELECT_SET, size, offset);
      const H5::DataSpace memorySpace(rank, size);
      table.dataset.write(values.data, NativeType<T>(), memorySpace, fileSpace);
      // Counted only after the write, so if it throws, the next append starts at the same row
      // again.
      table.rows += count;
    });
  }

  // Whether the file's disk has `bytes` free beyond kReservedDiskBytes (true when it cannot be asked).
  bool HasRoom(uint64_t bytes) const {
    struct statvfs disk {};
    if (::statvfs(_path.c_str(), &disk) != 0) return true;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    return uint64_t(disk.f_bavail) * uint64_t(disk.f_frsize) >= bytes + kReservedDiskBytes;
  }

  // Held by pointer so that the destructor can let go of it without running H5File's own
  // destructor.
  std::unique_ptr<H5::H5File> _file;
  std::string _path;
  std::map<std::string, Table> _datasets;
};

}  // namespace

std::unique_ptr<AppendFile> CreateAppendFileH5(std::string_view path, Error& error) {
  if (!error.IsOK()) return nullptr;
  if (path.empty()) {
    KELVO_SET_ERROR(error, "The recording path is empty.");
    return nullptr;
  }
  const std::filesystem::path target{std::string(path)};
  std::filesystem::path temporary = target;
  // The temporary file sits beside the target, so the rename stays within one file system; the
  // process id keeps processes apart, as in "run.h5.4711.tmp".
  temporary += FormatString(".%d.tmp", int(getpid()));
  H5::H5File file = CreateHdf5File(temporary.string(), error);
  if (!error.IsOK()) {
    error = Error{};
    KELVO_SET_ERROR(error, "The file cannot be created.");
    return nullptr;
  }
  // The writer gets the final path while the file still has its temporary name; it uses the path
  // only to ask for free space.
  auto writer = std::make_unique<AppendFileH5>(std::move(file), target.string());
  writer->Flush(error);
  std::error_code ec;
  // The open handle follows the file through the rename, so later appends land under the target
  // name.
  if (error.IsOK()) std::filesystem::rename(temporary, target, ec);
  if (!error.IsOK() || ec) {
    // Closes the file before its temporary name is removed.
    writer.reset();
    std::filesystem::remove(temporary, ec);
    error = Error{};
    KELVO_SET_ERROR(error, "The file cannot be written.");
    return nullptr;
  }
  return writer;
}

}  // namespace kelvo
