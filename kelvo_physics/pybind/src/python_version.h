#pragma once

#include <string>

namespace kelvo {

// Compares the interpreter's version text (Py_GetVersion, for example "3.11.2 (main, ...)")
// with the "major.minor" version the module was compiled for. The text must begin with the
// compiled version and must not go on with another digit there ("3.11.2" passes for "3.11";
// "3.12.0" and "3.110" do not). Returns "" when compatible, otherwise the import error text.
std::string CheckPythonVersion(const std::string& compiled, const std::string& interpreter);

}  // namespace kelvo
