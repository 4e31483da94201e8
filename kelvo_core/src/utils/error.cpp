#include "kelvo_core/utils/error.h"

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
