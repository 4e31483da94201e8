#include "kelvo_core/utils/file_utils.h"

#include <system_error>

namespace kelvo {

namespace {

// Why a path could not be opened as a file: "not found" answers of the status query become "File
// not found", an existing path "Failed to open file for reading"; other failures throw.
void RecordOpenFailure(const std::filesystem::path& path, Error& error) {
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::status(path, code);
  if (code && code != std::errc::no_such_file_or_directory && code != std::errc::not_a_directory &&
      code != std::errc::filename_too_long && code != std::errc::invalid_argument) {
    throw std::filesystem::filesystem_error("Failed to query the file status", path, code);
  }
  if (std::filesystem::exists(status)) {
    KELVO_SET_ERROR(error, "Failed to open file for reading");
  } else {
    KELVO_SET_ERROR(error, "File not found");
  }
}

}  // namespace

OpenedFile OpenFileForReading(const std::filesystem::path& path, Error& error) {
  OpenedFile file;
  if (path.empty()) KELVO_SET_ERROR(error, "Empty file path");
  if (!error.IsOK()) return file;
  // A directory opens as a stream on this platform but cannot be read: refuse it up front.
  std::error_code code;
  if (std::filesystem::is_directory(path, code)) {
    KELVO_SET_ERROR(error, "Failed to open file for reading");
    return file;
  }
  file.stream.open(path, std::ios::in | std::ios::ate | std::ios::binary);
  if (!file.stream.is_open()) {
    RecordOpenFailure(path, error);
    return file;
  }
  const std::streamoff size = file.stream.tellg();
  file.stream.seekg(0, std::ios::beg);
  if (size < 0 || !file.stream) {  // not a seekable file (a pipe, a device)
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
