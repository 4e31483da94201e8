#pragma once

#include <stdexcept>
#include <string>

#include "kelvo_core/utils/format.h"

namespace kelvo {

// Status record filled by engine and core calls that can fail. A null message means no
// failure; the first failure recorded wins. The record owns none of its texts: they must
// outlive the call (string literals, or storage kept by the callee).
struct Error {
  const char* message = nullptr;
  const char* file = nullptr;
  int line = 0;

  bool IsOK() const { return message == nullptr; }

  // Records a failure unless one is already recorded.
  void Set(const char* msg, const char* srcFile, int srcLine) {
    if (message == nullptr) {
      message = msg;
      file = srcFile;
      line = srcLine;
    }
  }
};

// Records a failure with the caller's source location into an Error reference.
#define KELVO_SET_ERROR(error, msg) (error).Set((msg), __FILE__, __LINE__)

// Records a failure whose text is composed at run time (unless one is already recorded). The text
// is kept for the life of the process, one copy per distinct text, since an Error keeps only a
// pointer.
void SetErrorText(Error& error, std::string text, const char* file, int line);
#define KELVO_SET_ERROR_TEXT(error, ...) \
  ::kelvo::SetErrorText((error), ::kelvo::FormatString(__VA_ARGS__), __FILE__, __LINE__)

// True when an array holds the number of values it must; otherwise records
// "<what>: expected <expected>, given <given>." (`what` without a final period) and returns false.
bool CheckCount(size_t given, size_t expected, const char* what, Error& error, const char* file, int line);
#define KELVO_CHECK_COUNT(error, given, expected, what) \
  ::kelvo::CheckCount((given), (expected), (what), (error), __FILE__, __LINE__)

}  // namespace kelvo

// Thrown by the binding layer after a failed call; its text is "file(line): message", or
// "OK" for a record without a message. Python sees it as kelvo_physics_double.Error.
class KelvoErrorException : public std::runtime_error {
 public:
  explicit KelvoErrorException(const kelvo::Error& error);
  KelvoErrorException(const KelvoErrorException&) = default;
  KelvoErrorException& operator=(const KelvoErrorException&) = default;
  ~KelvoErrorException() override;
};

namespace kelvo {
// Throws KelvoErrorException when the record holds a failure.
inline void ThrowIfError(const Error& error) {
  if (!error.IsOK()) throw KelvoErrorException(error);
}
}  // namespace kelvo
