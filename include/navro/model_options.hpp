// model_options: everything that defines a new model, checked as a whole before anything is
// allocated. The engine models are built from it; every refusal names the parameter and value.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "limits.hpp"

namespace navro {

struct model_options {
    unsigned V = 0;
    unsigned K = 0;
    double alpha = 0.1;
    double beta = 0.01;
    double gamma = 0.0;
    double g_sigma = 0.5;
    bool auto_topics = false;
    // Every draw of a seeded model follows from this value; without one the model takes
    // fresh entropy when it is built.
    std::optional<std::uint64_t> seed;
    // Cells the pose index makes room for up front; it grows past that as cells arrive.
    std::size_t expected_cells = 0;

    // Throws std::invalid_argument for the first parameter that cannot make a working model.
    // The priors are stored in single precision, so they are checked as they will be stored:
    // an alpha that overflows a float is as useless as an infinite one.
    void validate() const {
        if (V < 1) fail("V must be at least 1, got " + std::to_string(V));
        if (K < MIN_K || K > MAX_K)
            fail("K must be between " + std::to_string(MIN_K) + " and " + std::to_string(MAX_K) + ", got " +
                 std::to_string(K));
        positive("alpha", alpha);
        positive("beta", beta);
        non_negative("gamma", gamma);
        non_negative("g_sigma", g_sigma);
        float const betaV = static_cast<float>(static_cast<double>(static_cast<float>(beta)) * V);
        if (!std::isfinite(betaV)) fail("beta * V must be finite in single precision, got beta = " + text(beta));
        if (auto_topics && static_cast<float>(gamma) == 0.0f)
            fail("auto_topics needs gamma > 0: gamma is the weight of the topic held open for growth");
    }

    static void check_g_sigma(double value) { non_negative("g_sigma", value); }

private:
    [[noreturn]] static void fail(std::string const& message) { throw std::invalid_argument(message); }
    static std::string text(double value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }
    static void positive(char const* name, double value) {
        float const stored = static_cast<float>(value);
        if (!std::isfinite(stored) || !(stored > 0.0f))
            fail(std::string(name) + " must be a finite number > 0, got " + text(value));
    }
    static void non_negative(char const* name, double value) {
        float const stored = static_cast<float>(value);
        if (!std::isfinite(stored) || !(stored >= 0.0f))
            fail(std::string(name) + " must be a finite number >= 0, got " + text(value));
    }
};

}  // namespace navro
