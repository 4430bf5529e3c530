// The interpreter check made before the module is created: 3.11 loads, every other
// version (3.110 and 3.1 included) is refused with the ImportError message.
#include <gtest/gtest.h>

#include <string>

#include "version_check.hpp"

namespace {

class AcceptedVersion : public ::testing::TestWithParam<char const*> {};

TEST_P(AcceptedVersion, LoadsTheModule) {
    // An empty optional means the version is accepted; a refusal carries the message text instead.
    EXPECT_EQ(talvopy::python_version_mismatch(GetParam()), std::nullopt);
}

// Whatever follows the minor version is ignored: a patch number, a release-candidate tag, build
// details, a plus sign or nothing.
INSTANTIATE_TEST_SUITE_P(VersionCheck, AcceptedVersion,
                         ::testing::Values("3.11.7 (main, Dec  8 2023, 18:56:58) [GCC 12.2.0]", "3.11.0", "3.11",
                                           "3.11.10", "3.11.0rc1", "3.11+"));

class RefusedVersion : public ::testing::TestWithParam<char const*> {};

TEST_P(RefusedVersion, GivesTheImportErrorMessage) {
    std::string const running = GetParam();
    // The message repeats the version string whole, build details included. An accepted version
    // would fail here too, since an empty optional equals no string.
    EXPECT_EQ(talvopy::python_version_mismatch(GetParam()),
              "Python version mismatch: module was compiled for Python 3.11, but the interpreter version is "
              "incompatible: " +
                  running + ".");
}

// Both 3.110.0 and 3.111 begin with the characters 3.11, so a plain prefix comparison would
// wrongly let them through.
INSTANTIATE_TEST_SUITE_P(VersionCheck, RefusedVersion,
                         ::testing::Values("3.12.1", "3.110.0", "3.1", "3.10.13 (main)", "3.111", "2.7.18", "4.11.0",
                                           "", "3"));

}  // namespace
