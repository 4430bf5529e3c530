/*
 * Compiles against the library's main header and constructs one small model, checking its topic
 * count.
 */
#include <gtest/gtest.h>
#include <navro/navro.hpp>
#include "version_check.hpp"
TEST(Smoke, Builds) { navro::TALVO_t m(10, 2, 0.1, 0.1, 0.0); EXPECT_EQ(m.K, 2u); }
