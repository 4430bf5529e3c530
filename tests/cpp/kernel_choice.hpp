// The copies of the sweep kernel a test can run, and a scope that makes sweep_words take one.
#pragma once

#include <string>
#include <vector>

#include <navro/sampling/dispatch.hpp>

namespace kernel_choice {

enum class Kernel { portable, avx2 };

inline std::vector<Kernel> available_kernels() {
    std::vector<Kernel> kernels{Kernel::portable};
#if NAVRO_AVX2_KERNEL
    if (navro::detail::avx2_kernel_supported()) kernels.push_back(Kernel::avx2);
#endif
    return kernels;
}

inline std::string kernel_name(Kernel kernel) { return kernel == Kernel::avx2 ? "avx2" : "portable"; }

// Makes sweep_words take the given copy while it lives.
struct UsingKernel {
    explicit UsingKernel(Kernel kernel) {
        navro::sweep_kernel_choice = kernel == Kernel::avx2 ? navro::sweep_kernel::automatic : navro::sweep_kernel::portable;
    }
    ~UsingKernel() { navro::sweep_kernel_choice = navro::sweep_kernel::automatic; }
    UsingKernel(UsingKernel const&) = delete;
    UsingKernel& operator=(UsingKernel const&) = delete;
};

}  // namespace kernel_choice
