#pragma once

// Whole-file reading for the model-file readers. Every function does nothing when `error` already
// holds a failure, and records its own failures there.

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "kelvo_core/utils/dynamic_array.h"
#include "kelvo_core/utils/error.h"

namespace kelvo {

// A file opened for binary reading, positioned at its first byte, with its size in bytes. On
// failure the stream is closed and the size is 0.
struct OpenedFile {
  std::ifstream stream;
  int64_t size = 0;
};

// Records a failure when `path` exists but is not a regular file, without opening it (opening a
// pipe waits for a writer, a device may stream without end): "Failed to open file for reading" for a
// directory, the same with ": not a regular file (a pipe, device or socket)" for the others. A path
// that cannot be queried is left to the opening that follows. Every reader of files checks this.
void CheckRegularFile(const std::filesystem::path& path, Error& error);

// Records "Empty file path", "File not found" (the path does not exist) or "Failed to open file for
// reading" (it exists but cannot be read as a file: a directory, no permission, a symbolic-link
// loop; see CheckRegularFile for pipes and devices). Throws nothing of its own.
OpenedFile OpenFileForReading(const std::filesystem::path& path, Error& error);

// Replaces the contents of `out` with the file's bytes (one allocation of the file's size). When
// the read falls short, records "Failed to read file into memory" and leaves `out` empty. When the
// file cannot be opened, `out` is left untouched.
void ReadFileInto(const std::filesystem::path& path, DynamicArray<uint8_t>& out, Error& error);

// The file's bytes in a new array (empty on failure).
DynamicArray<uint8_t> ReadFile(const std::filesystem::path& path, Error& error);

}  // namespace kelvo
