// What a model file's checksum cannot vouch for: a block whose checksum is valid but whose
// contents could not have been saved by a working model (counts that are not those of the
// labels, a dead random state, impossible flags) is refused with
// std::invalid_argument naming the fault, and a header that announces more than the file holds
// is reported in its own terms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/crc.hpp>
#include <navro/engine.hpp>

namespace {

// Every offset below is computed from these two, and the words and topics edited in the cases must
// stay below 8 and 4.
constexpr unsigned V = 8;
constexpr unsigned K = 4;

// Offsets into the payload (after the 32-byte header) of a time-only model file.
constexpr std::size_t update_flag_at = 3;
// These positions mirror the file layout by hand and must move with it. The random state starts at
// 44 and takes 32 bytes, which puts active_K_at at 76.
constexpr std::size_t random_state_at = 4 + 4 + 4 + 16 + 8 + 8;
constexpr std::size_t active_K_at = random_state_at + 32;
// 76 + 8 + 16 = 100, followed by one 4-byte total per topic.
constexpr std::size_t totals_at = active_K_at + 8 + 4 * K;
constexpr std::size_t word_topic_at = totals_at + 4 * K;
// The word counts start at 116 and take 4 * 8 * 4 = 128 bytes. With 16 more bytes, the cells start
// at 260.
constexpr std::size_t cells_at = word_topic_at + 4 * V * K + 16;

// Words and labels run in parallel: labels[i] is the topic of words[i]. The cases use this to find
// a count that a label really backs.
struct saved_model {
    std::string bytes;
    std::vector<int> words;
    std::vector<int> labels;
};

saved_model save() {
    navro::model_options options;
    options.V = V;
    options.K = K;
    options.seed = 3;
    navro::engine_t e(options, navro::pose_kind::t);
    std::vector<int> const poses{0, 1, 2};
    // Three cells with 3, 2 and 4 words. Word 2 occurs in the first two cells and every other word
    // once, so the count of word 0 under its own topic is exactly 1.
    std::vector<std::int64_t> const offsets{0, 3, 5, 9};
    std::vector<int> const words{0, 1, 2, 2, 3, 4, 5, 6, 7};
    e.add_many(poses, offsets, words);
    saved_model saved{e.to_bytes(), words, {}};
    // Appending cell by cell lines the labels up with the words only while cells are visited in
    // the order they were added.
    e.for_each_cell([&](auto const&, auto const& cell) { saved.labels.insert(saved.labels.end(), cell.Z.begin(), cell.Z.end()); });
    return saved;
}

// Offsets count from the end of the 32-byte header, which is added here. Copying the bytes avoids
// reading a number through a pointer that may not be aligned for it.
template <typename T>
T read(std::string const& bytes, std::size_t payload_offset) {
    T value;
    std::memcpy(&value, bytes.data() + 32 + payload_offset, sizeof(T));
    return value;
}

// Leaves the stored checksum stale, so the bytes must go through resealed() before loading. T sets
// how many bytes are overwritten, which is why a case storing a literal names the type.
template <typename T>
void write(std::string& bytes, std::size_t payload_offset, T value) {
    std::memcpy(bytes.data() + 32 + payload_offset, &value, sizeof(T));
}

// The block with its checksum made valid again.
std::string resealed(std::string bytes) {
    // The checksum covers everything after the header and is stored at header byte 24. The block
    // is taken by value, so the caller's bytes keep their old checksum.
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data() + 32, bytes.size() - 32);
    std::uint32_t const checksum = crc.checksum();
    std::memcpy(bytes.data() + 24, &checksum, 4);
    return bytes;
}

// Counts lie word by word with K topics each: word 5, topic 1 is at 116 + 4 * 21 = 200.
std::size_t count_at(unsigned w, unsigned k) { return word_topic_at + 4 * (std::size_t{w} * K + k); }

// Moves the topic total along with the word count, so the two tables still add up and only a
// comparison with the cells' labels can reveal the change.
void move_count(std::string& bytes, unsigned w, unsigned k, int change) {
    write(bytes, count_at(w, k), read<std::int32_t>(bytes, count_at(w, k)) + change);
    write(bytes, totals_at + 4 * k, read<std::int32_t>(bytes, totals_at + 4 * k) + change);
}

struct crafted {
    char const* name;
    std::function<void(saved_model const&, std::string&)> edit;
    char const* message;  // a part of the expected message
};

void PrintTo(crafted const& c, std::ostream* os) { *os << c.name; }

class CraftedFile : public ::testing::TestWithParam<crafted> {};

TEST_P(CraftedFile, WithAValidChecksumIsRefusedNamingTheFault) {
    crafted const& c = GetParam();
    saved_model const saved = save();
    // The untouched file must load first; otherwise a refusal below would say nothing about the
    // edit.
    ASSERT_NO_THROW(navro::engine_t::from_bytes(saved.bytes));
    std::string bytes = saved.bytes;
    c.edit(saved, bytes);
    try {
        navro::engine_t::from_bytes(resealed(bytes));
        FAIL() << "loaded";
    } catch (std::invalid_argument const& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
}

// Totals and word counts are adjacent, so all_counts_zero clears both with one memset of 16 + 128
// bytes and they still agree. In ghost_flag the counts stay as they were, but a ghost's labels no
// longer back them.
INSTANTIATE_TEST_SUITE_P(
    Engine, CraftedFile,
    ::testing::Values(
        crafted{"update_off", [](auto const&, std::string& b) { b[32 + update_flag_at] = 0; },
                "model-wide count updates are off"},
        crafted{"flag_two", [](auto const&, std::string& b) { b[32 + 1] = 2; }, "neither 0 nor 1"},
        crafted{"zero_random_state",
                [](auto const&, std::string& b) { std::memset(b.data() + 32 + random_state_at, 0, 32); },
                "random state is all zero"},
        crafted{"all_counts_zero",
                [](auto const&, std::string& b) { std::memset(b.data() + 32 + totals_at, 0, 4 * K + 4 * V * K); },
                "but the cells label it so"},
        crafted{"one_count_more", [](auto const&, std::string& b) { move_count(b, 5, 1, 1); },
                "but the cells label it so"},
        crafted{"count_below_zero",
                [](auto const& s, std::string& b) {
                    move_count(b, static_cast<unsigned>(s.words[0]), static_cast<unsigned>(s.labels[0]), -1);
                    // Flipping the lowest bit picks the neighbouring topic (0 and 1, or 2 and 3),
                    // which stays below K. Word 0 has no label there, so its count goes from 0 to
                    // -1, while the line before only takes 1 to 0.
                    move_count(b, static_cast<unsigned>(s.words[0]), static_cast<unsigned>(s.labels[0]) ^ 1u, -1);
                },
                "below zero"},
        crafted{"total_alone", [](auto const&, std::string& b) { write(b, totals_at, read<std::int32_t>(b, totals_at) + 1); },
                "its word counts add up to"},
        crafted{"ghost_flag", [](auto const&, std::string& b) { b[32 + cells_at + 3 * 4] = 1; },
                "but the cells label it so"},
        crafted{"closed_topic_without_auto", [](auto const&, std::string& b) { write<std::int32_t>(b, active_K_at, 3); },
                "without the automatic topic count"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(SharedCounts, MayCountOtherModelsLabelsButMustCountEveryOwnLabel) {
    saved_model const saved = save();
    std::string more = saved.bytes;
    move_count(more, 7, 2, 5);  // another model's labels counted here too
    more = resealed(more);
    // Without a second argument the counts must equal the labels exactly, so a surplus of 5 is
    // refused. The shared form on the next line accepts the same bytes.
    EXPECT_THROW(navro::engine_t::from_bytes(more), std::invalid_argument);
    EXPECT_NO_THROW(navro::engine_t::from_bytes(more, navro::saved_counts::shared));

    std::string fewer = saved.bytes;
    // Word 0 has a single label, so its count drops to 0 while a cell still carries that label.
    // Sharing explains extra counts, never missing ones.
    move_count(fewer, static_cast<unsigned>(saved.words[0]), static_cast<unsigned>(saved.labels[0]), -1);
    EXPECT_THROW(navro::engine_t::from_bytes(resealed(fewer), navro::saved_counts::shared), std::invalid_argument);
}

TEST(SharedCounts, AnEngineThatSharesItsCountsSaysSoInItsFile) {
    navro::model_options options;
    options.V = V;
    options.K = K;
    options.seed = 5;
    navro::engine_t e(options, navro::pose_kind::t);
    e.add_many(std::vector<int>{0}, std::vector<std::int64_t>{0, 2}, std::vector<int>{1, 2});
    // Word 7 is not among this engine's words, so the 5 are pure surplus. The topic total in the
    // next line must rise by the same amount, or the tables would disagree with each other.
    e.model().nZW(7, 2).fetch_add(5);  // another model's labels, merged in
    e.model().nZ[2].fetch_add(5);
    EXPECT_THROW(navro::engine_t::from_bytes(e.to_bytes()), std::invalid_argument);
    e.share_counts();
    // No saved_counts argument is passed: the file itself now records that its counts are shared,
    // and the loaded engine keeps that mark when saved again.
    navro::engine_t const loaded = navro::engine_t::from_bytes(e.to_bytes());
    EXPECT_TRUE(loaded.counts_shared());
    EXPECT_EQ(loaded.to_bytes(), e.to_bytes());
}

TEST(EngineFileHeader, AnAnnouncedSizeBeyondTheFileIsReportedAsSuch) {
    std::string bytes = save().bytes;
    std::uint64_t const huge = ~std::uint64_t{0};
    // The announced size is the 8-byte number at header byte 16. With the largest possible value,
    // adding the 32 header bytes would wrap round to 31, so a check done by that sum would miss
    // the shortage.
    std::memcpy(bytes.data() + 16, &huge, 8);
    try {
        navro::engine_t::from_bytes(bytes);
        FAIL() << "loaded";
    } catch (std::invalid_argument const& error) {
        EXPECT_EQ(std::string(error.what()), "model file is truncated: its header announces " + std::to_string(huge) +
                                                 " bytes of data after the header, " +
                                                 std::to_string(bytes.size() - 32) + " found");
    }
}

TEST(EngineFileHeader, FirstBytesAreCheckedAgainstTheFileSizeBeforeTheRestIsRead) {
    std::string const bytes = save().bytes;
    std::string const header = bytes.substr(0, 32);
    EXPECT_NO_THROW(navro::check_engine_file_header(header, bytes.size()));
    // Returns a word that is no error text when nothing is thrown, so an accepted header fails the
    // comparison visibly.
    auto message = [&](std::string const& first, std::uint64_t size) {
        try {
            navro::check_engine_file_header(first, size);
        } catch (std::invalid_argument const& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message(header, bytes.size() + 5), "model file has 5 unexpected bytes after its end");
    EXPECT_EQ(message(header, bytes.size() - 1).rfind("model file is truncated: its header announces", 0), 0u);
    // The claimed size is large, so the file cannot be refused for being short and the missing
    // signature has to be the reason.
    EXPECT_EQ(message(std::string(32, '\0'), 1u << 30), "not a model file (no model file header)");
    // These 20 bytes begin like a real file, so the refusal must come from the length.
    EXPECT_EQ(message(header.substr(0, 20), 20), "model file is truncated: 20 bytes, shorter than its header");
}

}  // namespace
