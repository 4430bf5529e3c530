// Replays the stored fuzzing corpus through the same operation decoder the fuzzer uses, so
// every input that once found new behaviour keeps checking the model's invariants here too
// (under the sanitizer builds as well).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "../fuzz/engine_ops.hpp"
#include "../fuzz/model_ops.hpp"

namespace {

std::filesystem::path corpus_dir(char const* name) {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / name;
}

struct Corpus {
    char const* folder;
    void (*run)(std::uint8_t const*, std::size_t);
};
void PrintTo(Corpus const& c, std::ostream* os) { *os << c.folder; }

class FuzzCorpus : public ::testing::TestWithParam<Corpus> {};

TEST_P(FuzzCorpus, EveryStoredInputKeepsTheInvariants) {
    auto const dir = corpus_dir(GetParam().folder);
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int replayed = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> const bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        try {
            GetParam().run(bytes.data(), bytes.size());
        } catch (navro_fuzz::invariant_violation const& violation) {
            ADD_FAILURE() << entry.path().filename() << ": " << violation.what;
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         ::testing::Values(Corpus{"corpus", [](std::uint8_t const* data, std::size_t size) { navro_fuzz::run_model_operations(data, size); }},
                                           Corpus{"engine_corpus", navro_fuzz::run_engine_operations}),
                         [](auto const& info) { return std::string(info.param.folder); });

}  // namespace
