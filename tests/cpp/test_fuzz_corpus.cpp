// Replays the stored fuzzing corpus through the same operation decoder the fuzzer uses, so
// every input that once found new behaviour keeps checking the model's invariants here too
// (under the sanitizer builds as well).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/model_ops.hpp"

namespace {

std::filesystem::path corpus_dir() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus";
}

TEST(FuzzCorpus, EveryStoredInputKeepsTheInvariants) {
    ASSERT_TRUE(std::filesystem::is_directory(corpus_dir())) << corpus_dir();
    int replayed = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus_dir())) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> const bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        try {
            navro_fuzz::run_model_operations(bytes.data(), bytes.size());
        } catch (navro_fuzz::invariant_violation const& violation) {
            ADD_FAILURE() << entry.path().filename() << ": " << violation.what;
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
