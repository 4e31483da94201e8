#include "kelvo_core/utils/file_utils.h"

#include <sys/stat.h>

#include <system_error>

namespace kelvo {

namespace {

// Why a path could not be opened as a file: "not found" answers of the status query become "File
// not found", an existing path or any other failure of the query (a symbolic-link loop, no search
// permission on the way) "Failed to open file for reading".
void RecordOpenFailure(const std::filesystem::path& path, Error& error) {
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(path, code);
  const bool notFound = code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory ||
                        code == std::errc::filename_too_long || code == std::errc::invalid_argument;
  if (code && !notFound) {
    KELVO_SET_ERROR(error, "Failed to open file for reading");
  } else if (std::filesystem::exists(status)) {
    KELVO_SET_ERROR(error, "Failed to open file for reading");
  } else {
    KELVO_SET_ERROR(error, "File not found");
  }
}

}  // namespace

void CheckRegularFile(const std::filesystem::path& path, Error& error) {
  if (!error.IsOK()) return;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;  // missing or unreachable: the opening reports it
  if (S_ISREG(info.st_mode)) return;
  if (S_ISDIR(info.st_mode)) {
    KELVO_SET_ERROR(error, "Failed to open file for reading");
  } else {
    KELVO_SET_ERROR(error, "Failed to open file for reading: not a regular file (a pipe, device or socket)");
  }
}

OpenedFile OpenFileForReading(const std::filesystem::path& path, Error& error) {
  OpenedFile file;
  if (path.empty()) KELVO_SET_ERROR(error, "Empty file path");
  // Only regular files are opened: opening a pipe waits for a writer, a device may never end.
  CheckRegularFile(path, error);
  if (!error.IsOK()) return file;
  file.stream.open(path, std::ios::in | std::ios::ate | std::ios::binary);
  if (!file.stream.is_open()) {
    RecordOpenFailure(path, error);
    return file;
  }
  const std::streamoff size = file.stream.tellg();
  file.stream.seekg(0, std::ios::beg);
  if (size < 0 || !file.stream) {  // not seekable after all (replaced since the check)
    file.stream.close();
    KELVO_SET_ERROR(error, "Failed to open file for reading");
    return file;
  }
  file.size = static_cast<int64_t>(size);
  return file;
}

void ReadFileInto(const std::filesystem::path& path, DynamicArray<uint8_t>& out, Error& error) {
  OpenedFile file = OpenFileForReading(path, error);
  if (!error.IsOK()) return;
  out.Resize(static_cast<size_t>(file.size));
  if (file.size > 0) file.stream.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(file.size));
  // A file that shrank meanwhile reads short; one that grew is read up to the size seen at opening.
  if (!file.stream || file.stream.gcount() != static_cast<std::streamsize>(file.size)) {
    if (file.size > 0) {
      KELVO_SET_ERROR(error, "Failed to read file into memory");
      out.Resize(0);
    }
  }
}

DynamicArray<uint8_t> ReadFile(const std::filesystem::path& path, Error& error) {
  DynamicArray<uint8_t> bytes;
  ReadFileInto(path, bytes, error);
  return bytes;
}

}  // namespace kelvo
