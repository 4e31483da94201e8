#include "kelvo_core/utils/error.h"

#include <mutex>
#include <set>

#include "kelvo_core/utils/format.h"

namespace {
std::string ErrorText(const kelvo::Error& error) {
  if (error.message == nullptr) return "OK";
  // The message is an argument, never a format: percent signs reach the text unchanged.
  return kelvo::FormatString("%s(%d): %s", error.file ? error.file : "", error.line, error.message);
}
}  // namespace

KelvoErrorException::KelvoErrorException(const kelvo::Error& error) : std::runtime_error(ErrorText(error)) {}

KelvoErrorException::~KelvoErrorException() = default;

namespace kelvo {

void SetErrorText(Error& error, std::string text, const char* file, int line) {
  if (!error.IsOK()) return;
  static auto* mutex = new std::mutex;
  static auto* texts = new std::set<std::string>;  // never freed: errors keep pointers into it
  std::lock_guard<std::mutex> lock(*mutex);
  error.Set(texts->insert(std::move(text)).first->c_str(), file, line);
}

bool CheckCount(size_t given, size_t expected, const char* what, Error& error, const char* file, int line) {
  if (given == expected) return true;
  SetErrorText(error, FormatString("%s: expected %zu, given %zu.", what, expected, given), file, line);
  return false;
}

}  // namespace kelvo
