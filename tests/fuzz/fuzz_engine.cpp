// libFuzzer entry for the engine models: every input is one run of engine_ops.hpp; a broken
// invariant aborts with its description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine_ops.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    try {
        navro_fuzz::run_engine_operations(data, size);
    } catch (navro_fuzz::invariant_violation const& violation) {
        std::fprintf(stderr, "invariant violated: %s\n", violation.what.c_str());
        std::abort();
    }
    return 0;
}
