// The interpreter check made before the module is created: it was built for one CPython
// minor version and refuses every other one, 3.110 included.
#pragma once

#include <cctype>
#include <cstring>
#include <optional>
#include <string>

namespace talvopy {

inline constexpr char compiled_python_version[] = "3.11";

// The ImportError message for an interpreter whose version string is `running`, or nothing
// when the module may load there.
inline std::optional<std::string> python_version_mismatch(char const* running) {
    std::size_t const n = std::strlen(compiled_python_version);
    bool const same_prefix = std::strncmp(running, compiled_python_version, n) == 0;
    bool const longer_minor = same_prefix && std::isdigit(static_cast<unsigned char>(running[n]));
    if (same_prefix && !longer_minor) return std::nullopt;
    return std::string("Python version mismatch: module was compiled for Python ") + compiled_python_version +
           ", but the interpreter version is incompatible: " + running + ".";
}

}  // namespace talvopy
