/*
 * Refines a small model and reports through the exit code whether its topic weights still sum to
 * the words added.
 */
#include <navro/navro.hpp>

#include <iostream>
#include <vector>

int main() {
    navro::TALVO_t model(50, 4, 0.1, 0.1, 0.0);
    for (int t = 0; t < 10; ++t) model.add_observation({t}, std::vector<int>{1, 2, 3, t});
    navro::parallel_refine(&model, 2);
    auto const weights = model.get_topic_weights();
    int total = 0;
    for (int w : weights) total += w;
    std::cout << "words " << total << "\n";
    // Ten observations of four words each make 40.
    return total == 40 ? 0 : 1;
}
