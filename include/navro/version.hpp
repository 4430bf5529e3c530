// The library's version, for code that builds against it. It matches the version of the
// Python package, whose pyproject.toml holds the one written release number; the CMake
// configure step refuses to go on when the two differ.
#pragma once

#define NAVRO_VERSION_MAJOR 0
#define NAVRO_VERSION_MINOR 1
#define NAVRO_VERSION_PATCH 0
// The same three numbers as one string, "MAJOR.MINOR.PATCH".
#define NAVRO_VERSION "0.1.0"
