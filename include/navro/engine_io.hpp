// The engine's file format: one self-checking block of bytes holding everything a model needs
// to go on learning exactly where it stopped.
//
//   header (32 bytes): magic "NAVROMDL", format version (u32), flags (u32: bit 0, shared counts),
//                      payload size (u64), CRC-32 of the payload (u32), 0 (u32)
//   payload:           pose kind, flags and parameters; the random state; the automatic topic
//                      count's state; the model-wide counts nZ and nZW; the cells in creation
//                      order as columns: poses, ghost flags, word counts, then all words and
//                      all labels.
//
// Numbers are little-endian. A block is checked whole (size, checksum) and then field by
// field while a new model is built from it; any fault throws std::invalid_argument naming it,
// and the half-built model is dropped: a bad file never yields a model.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/crc.hpp>

#include "engine.hpp"

namespace navro {

// Turns an engine into one block of bytes and rebuilds an equal one from it. Saving writes the
// payload fields one after another, then puts the header with their size and checksum in front.
// Loading runs the block through checked_payload, reads the same fields in the same order, and
// fills a fresh engine through the model's own intake before laying the saved counts and random
// state over it. No field carries a tag, so the puts in save and the gets in load have to change
// together, along with the version number. Values are copied as raw memory, which is why the
// host's byte order matters.
static_assert(std::endian::native == std::endian::little, "the model file format is written in host byte order");

// Eight characters and no terminating zero, so uses pass sizeof (8) instead of treating it as a C
// string.
inline constexpr char engine_file_magic[8] = {'N', 'A', 'V', 'R', 'O', 'M', 'D', 'L'};
inline constexpr std::uint32_t engine_file_version = 1;
// 8 bytes of magic, then 4 + 4 + 8 + 4 + 4 for the header fields. The payload starts at this
// offset, so a field added to the header has to move it.
inline constexpr std::size_t engine_header_size = 32;

namespace detail {

// Covers the payload alone. The header fields are outside the checksum and are each compared with
// an expected value in checked_payload.
inline std::uint32_t crc32(char const* data, std::size_t size) {
    boost::crc_32_type crc;
    crc.process_bytes(data, size);
    return crc.checksum();
}

// Appends values back to back with no padding, tags or lengths. The width written is that of the
// argument's type, so save casts to fixed-width types wherever the reader's type could differ.
class byte_writer {
public:
    std::string bytes;

    template <typename T>
    void put(T value) {
        // Raw bytes can stand in for a value only if the type is trivially copyable; a
        // std::string, for example, is refused at compile time.
        static_assert(std::is_trivially_copyable_v<T>);
        bytes.append(reinterpret_cast<char const*>(&value), sizeof(T));
    }
    template <typename T>
    void put_array(T const* values, std::size_t n) {
        // The element count is not written. The reader has to know it from an earlier field, as it
        // knows K before the topic weights.
        bytes.append(reinterpret_cast<char const*>(values), n * sizeof(T));
    }
};

[[noreturn]] inline void corrupt(std::string const& what) {
    throw std::invalid_argument("model file is corrupt: " + what);
}

// Reads fields from a payload; running past its end means a corrupt file.
class byte_reader {
public:
    // Keeps a view, not a copy, so the bytes must outlive the reader. Values and arrays handed out
    // are copies.
    explicit byte_reader(std::string_view bytes) : bytes_(bytes) {}

    template <typename T>
    T get(char const* what) {
        // Copied out instead of read through a cast pointer, because fields are not aligned: the
        // seed follows 4 one-byte fields, 2 integers and 4 floats, so it sits at payload offset
        // 28, no multiple of 8.
        T value;
        take(&value, sizeof(T), what);
        return value;
    }
    template <typename T>
    std::vector<T> get_array(std::size_t n, char const* what) {
        // Divides instead of multiplying, as n may come straight from the file: 2^61 eight-byte
        // elements would make a 64-bit product wrap to 0 and pass the test in take. It also
        // refuses before anything is allocated.
        if (n > remaining() / sizeof(T)) corrupt(std::string(what) + " run past the end of the data");
        std::vector<T> values(n);
        take(values.data(), n * sizeof(T), what);
        return values;
    }
    std::size_t remaining() const noexcept { return bytes_.size() - at_; }

private:
    void take(void* out, std::size_t n, char const* what) {
        // The position moves only after this test passes, so it never goes beyond the end and
        // remaining() cannot wrap below zero.
        if (n > remaining()) corrupt(std::string(what) + " run past the end of the data");
        if (n == 0) return;  // an empty array has no storage to copy into
        std::memcpy(out, bytes_.data() + at_, n);
        at_ += n;
    }
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Header flag: the word-topic counts also count other models' labels (engine::share_counts).
inline constexpr std::uint32_t shared_counts_flag = 1;

struct file_header {
    std::uint64_t payload_size;
    std::uint32_t checksum;
    std::uint32_t flags;
};

// The header of a block whose whole size is `total_size` bytes, checked against that size
// before any of the rest is read: a caller reading a file can refuse it from its first bytes.
inline file_header checked_header(std::string_view bytes, std::uint64_t total_size) {
    if (bytes.size() < sizeof(engine_file_magic) ||
        std::memcmp(bytes.data(), engine_file_magic, sizeof(engine_file_magic)) != 0)
        throw std::invalid_argument("not a model file (no model file header)");
    if (bytes.size() < engine_header_size || total_size < engine_header_size)
        throw std::invalid_argument("model file is truncated: " + std::to_string(total_size) +
                                    " bytes, shorter than its header");
    byte_reader header(bytes.substr(sizeof(engine_file_magic), engine_header_size - sizeof(engine_file_magic)));
    auto const version = header.get<std::uint32_t>("version");
    if (version != engine_file_version)
        throw std::invalid_argument("model file format version " + std::to_string(version) +
                                    " is not supported (this build reads version " +
                                    std::to_string(engine_file_version) + ")");
    auto const flags = header.get<std::uint32_t>("flags");
    if ((flags & ~shared_counts_flag) != 0) throw std::invalid_argument("model file has unknown header flags");
    auto const size = header.get<std::uint64_t>("size");
    auto const checksum = header.get<std::uint32_t>("checksum");
    if (header.get<std::uint32_t>("padding") != 0) throw std::invalid_argument("model file has a damaged header");
    std::uint64_t const found = total_size - engine_header_size;
    if (found < size)
        throw std::invalid_argument("model file is truncated: its header announces " + std::to_string(size) +
                                    " bytes of data after the header, " + std::to_string(found) + " found");
    if (found > size)
        throw std::invalid_argument("model file has " + std::to_string(found - size) +
                                    " unexpected bytes after its end");
    return {size, checksum, flags};
}

// The payload of a whole, checked block, and the header's flags.
struct checked_block {
    std::string_view payload;
    std::uint32_t flags;
};

inline checked_block checked_payload(std::string_view bytes) {
    file_header const header = checked_header(bytes, bytes.size());
    std::string_view const payload = bytes.substr(engine_header_size);
    if (crc32(payload.data(), payload.size()) != header.checksum) corrupt("checksum mismatch");
    return {payload, header.flags};
}

}  // namespace detail

// Checks the first bytes of a model file of `file_size` bytes (at least the header, when the
// file has that many) before the whole file is read; throws std::invalid_argument as loading would.
inline void check_engine_file_header(std::string_view first_bytes, std::uint64_t file_size) {
    detail::checked_header(first_bytes, file_size);
}

// The pose kind stored in a checked block, so a caller can pick the engine type to load.
inline pose_kind engine_file_kind(std::string_view bytes) {
    detail::byte_reader payload(detail::checked_payload(bytes).payload);
    auto const kind = payload.get<std::uint8_t>("pose kind");
    if (kind > static_cast<std::uint8_t>(pose_kind::xy)) detail::corrupt("unknown pose kind " + std::to_string(kind));
    return static_cast<pose_kind>(kind);
}

template <typename Pose>
struct engine_io {
    using engine_type = engine<Pose>;
    static constexpr std::size_t D = engine_type::pose_size;

    static std::string save(engine_type const& e) {
        auto const& m = e.model();
        unsigned const V = m.V;
        unsigned const K = m.K;
        detail::byte_writer out;
        out.put(static_cast<std::uint8_t>(e.kind()));
        out.put(static_cast<std::uint8_t>(e.options_.auto_topics));
        out.put(static_cast<std::uint8_t>(e.seeded()));
        out.put(static_cast<std::uint8_t>(m.update_global_model));
        out.put(V);
        out.put(K);
        out.put(m.alpha);
        out.put(m.beta);
        out.put(m.gamma);
        out.put(m.g_sigma);
        out.put(e.seed_);
        out.put(e.sweeps_done_);
        out.put_array(e.intake_rng_.s, 4);
        out.put(static_cast<std::int32_t>(m.active_K.load()));
        out.put(static_cast<std::int32_t>(m.next_new_topic.load()));
        std::vector<float> weights(K);
        for (unsigned k = 0; k < K; ++k) weights[k] = detail::load_weight(m.topic_prior_weights[k]);
        out.put_array(weights.data(), K);
        std::vector<std::int32_t> counts(K);
        for (unsigned k = 0; k < K; ++k) counts[k] = m.nZ[k].load(std::memory_order_relaxed);
        out.put_array(counts.data(), K);
        counts.resize(std::size_t{V} * K);
        for (unsigned w = 0; w < V; ++w) m.nZW.load_row(w, counts.data() + std::size_t{w} * K);
        out.put_array(counts.data(), counts.size());

        std::uint64_t const n_cells = m.cell_count;
        std::uint64_t n_words = 0;
        for (unsigned id = 0; id < n_cells; ++id) n_words += m.cells[id]->W.size();
        out.put(n_cells);
        out.put(n_words);
        out.bytes.reserve(out.bytes.size() + n_cells * (D * 4 + 5) + n_words * 8);
        for (unsigned id = 0; id < n_cells; ++id) out.put_array(m.cell_poses[id].data(), D);
        for (unsigned id = 0; id < n_cells; ++id) out.put(static_cast<std::uint8_t>(m.cells[id]->ghost));
        for (unsigned id = 0; id < n_cells; ++id) out.put(static_cast<std::uint32_t>(m.cells[id]->W.size()));
        for (unsigned id = 0; id < n_cells; ++id) out.put_array(m.cells[id]->W.data(), m.cells[id]->W.size());
        for (unsigned id = 0; id < n_cells; ++id) out.put_array(m.cells[id]->Z.data(), m.cells[id]->Z.size());

        std::string block(engine_file_magic, sizeof(engine_file_magic));
        detail::byte_writer header;
        header.put(engine_file_version);
        header.put(e.counts_shared_ ? detail::shared_counts_flag : std::uint32_t{0});
        header.put(static_cast<std::uint64_t>(out.bytes.size()));
        header.put(detail::crc32(out.bytes.data(), out.bytes.size()));
        header.put(std::uint32_t{0});
        block += header.bytes;
        block += out.bytes;
        return block;
    }

    static engine_type load(std::string_view bytes, saved_counts counts) {
        detail::checked_block const block = detail::checked_payload(bytes);
        if (block.flags & detail::shared_counts_flag) counts = saved_counts::shared;
        detail::byte_reader in(block.payload);
        auto const kind_code = in.get<std::uint8_t>("pose kind");
        if (kind_code > static_cast<std::uint8_t>(pose_kind::xy))
            detail::corrupt("unknown pose kind " + std::to_string(kind_code));
        auto const kind = static_cast<pose_kind>(kind_code);
        if ((kind == pose_kind::t) != (D == 1))
            throw std::invalid_argument(std::string("model file holds a \"") + pose_kind_name(kind) +
                                        "\" model, not one with " + std::to_string(D) + "-coordinate poses");
        model_options options;
        options.auto_topics = flag(in, "automatic topic count");
        bool const seeded = flag(in, "seed");
        if (!flag(in, "model-wide count updates")) detail::corrupt("model-wide count updates are off");
        options.V = in.get<std::uint32_t>("V");
        options.K = in.get<std::uint32_t>("K");
        options.alpha = in.get<float>("alpha");
        options.beta = in.get<float>("beta");
        options.gamma = in.get<float>("gamma");
        options.g_sigma = in.get<float>("g_sigma");
        auto const seed = in.get<std::uint64_t>("seed");
        auto const sweeps_done = in.get<std::uint64_t>("sweep count");
        auto const intake_state = in.get_array<std::uint64_t>(4, "random state");
        auto const active_K = in.get<std::int32_t>("active_K");
        auto const next_new_topic = in.get<std::int32_t>("held-out topic");
        if (seeded) options.seed = seed;
        // The counts below are V x K; refuse sizes the rest of the data cannot hold before
        // anything of that size is allocated.
        if (std::uint64_t{options.V} * options.K > in.remaining() / 4) detail::corrupt("V * K larger than the data");
        try {
            options.validate();
        } catch (std::invalid_argument const& e) {
            detail::corrupt(e.what());
        }
        unsigned const K = options.K;
        unsigned const V = options.V;
        if (active_K < 2 || active_K > static_cast<std::int32_t>(K)) detail::corrupt("active_K out of range");
        if (next_new_topic < -1 || next_new_topic >= active_K) detail::corrupt("held-out topic out of range");
        if (!options.auto_topics && (active_K != static_cast<std::int32_t>(K) || next_new_topic != -1))
            detail::corrupt("topics are closed or held out without the automatic topic count");
        if (seeded && std::all_of(intake_state.begin(), intake_state.end(), [](std::uint64_t v) { return v == 0; }))
            detail::corrupt("random state is all zero");
        auto const weights = in.get_array<float>(K, "topic weights");
        for (float w : weights)
            if (!std::isfinite(w) || w < 0.0f) detail::corrupt("topic weight not a finite number >= 0");
        auto const topic_totals = in.get_array<std::int32_t>(K, "topic totals");
        auto const word_topic = in.get_array<std::int32_t>(std::size_t{V} * K, "word-topic counts");

        auto const n_cells = in.get<std::uint64_t>("cell count");
        auto const n_words = in.get<std::uint64_t>("word count");
        if (n_cells > in.remaining() / (D * 4 + 5)) detail::corrupt("cell count larger than the data");
        if (n_words > in.remaining() / 8) detail::corrupt("word count larger than the data");
        if (n_cells > std::uint64_t{std::numeric_limits<unsigned>::max()}) detail::corrupt("too many cells");
        auto const poses = in.get_array<std::int32_t>(n_cells * D, "poses");
        auto const ghosts = in.get_array<std::uint8_t>(n_cells, "ghost flags");
        if (std::any_of(ghosts.begin(), ghosts.end(), [](std::uint8_t g) { return g > 1; }))
            detail::corrupt("a ghost flag is neither 0 nor 1");
        auto const lengths = in.get_array<std::uint32_t>(n_cells, "word counts");
        std::uint64_t total = 0;
        for (auto n : lengths) total += n;
        if (total != n_words) detail::corrupt("cell word counts do not add up to the word count");
        auto const words = in.get_array<std::int32_t>(n_words, "words");
        auto const labels = in.get_array<std::int32_t>(n_words, "labels");
        if (in.remaining() != 0) detail::corrupt("data after the last field");
        check_counts(word_topic, topic_totals, ghosts, lengths, words, labels, V, K, counts);

        engine_type e(options, kind);
        auto& m = e.model();
        // Cells come back in creation order with their labels; intake with given topics draws
        // nothing and leaves the model-wide counts to be restored as saved.
        m.update_global_model = false;
        std::size_t first = 0;
        for (std::size_t i = 0; i < n_cells; ++i) {
            Pose pose;
            std::copy_n(poses.begin() + static_cast<std::ptrdiff_t>(i * D), D, pose.begin());
            if (m.lookup(pose)) detail::corrupt("cell " + std::to_string(i) + " repeats an earlier pose");
            std::size_t const last = first + lengths[i];
            try {
                m.ingest(pose, words.begin() + static_cast<std::ptrdiff_t>(first),
                         words.begin() + static_cast<std::ptrdiff_t>(last), false,
                         labels.begin() + static_cast<std::ptrdiff_t>(first),
                         labels.begin() + static_cast<std::ptrdiff_t>(last), no_draw{});
            } catch (std::out_of_range const& error) {
                detail::corrupt("cell " + std::to_string(i) + ": " + error.what());
            }
            m.cells[i]->ghost = ghosts[i] != 0;
            first = last;
        }
        m.update_global_model = true;
        for (unsigned k = 0; k < K; ++k) {
            detail::store_weight(m.topic_prior_weights[k], weights[k]);
            m.nZ[k].store(topic_totals[k], std::memory_order_relaxed);
        }
        for (unsigned w = 0; w < V; ++w)
            for (unsigned k = 0; k < K; ++k)
                m.nZW(w, k).store(word_topic[std::size_t{w} * K + k], std::memory_order_relaxed);
        m.active_K.store(active_K);
        m.next_new_topic.store(next_new_topic);
        e.sweeps_done_ = sweeps_done;
        e.counts_shared_ = counts == saved_counts::shared;
        if (seeded) std::copy(intake_state.begin(), intake_state.end(), e.intake_rng_.s);
        return e;
    }

private:
    static bool flag(detail::byte_reader& in, char const* what) {
        auto const value = in.get<std::uint8_t>(what);
        if (value > 1) detail::corrupt(std::string(what) + " flag is neither 0 nor 1");
        return value != 0;
    }

    // What a checksum cannot see: counts that are not those of the labels. Every count is
    // >= 0, each topic total is the sum of its word counts, and the word-topic counts are
    // exactly the own labels' counts, or (shared counts) count every own label at least. (A
    // label above the open topics is not refused: intake with given topics makes one.)
    static void check_counts(std::vector<std::int32_t> const& word_topic, std::vector<std::int32_t> const& totals,
                             std::vector<std::uint8_t> const& ghosts, std::vector<std::uint32_t> const& lengths,
                             std::vector<std::int32_t> const& words, std::vector<std::int32_t> const& labels,
                             unsigned V, unsigned K, saved_counts counts) {
        std::vector<std::int64_t> sums(K, 0);
        for (std::size_t i = 0; i < word_topic.size(); ++i) {
            if (word_topic[i] < 0) detail::corrupt("a word-topic count is below zero");
            sums[i % K] += word_topic[i];
        }
        for (unsigned k = 0; k < K; ++k)
            if (sums[k] != totals[k])
                detail::corrupt("topic " + std::to_string(k) + " totals " + std::to_string(totals[k]) +
                                " words, but its word counts add up to " + std::to_string(sums[k]));
        std::vector<std::int64_t> own(std::size_t{V} * K, 0);
        std::size_t first = 0;
        for (std::size_t cell = 0; cell < lengths.size(); ++cell) {
            std::size_t const last = first + lengths[cell];
            if (!ghosts[cell]) {
                for (std::size_t i = first; i < last; ++i) {
                    // Out-of-range words and labels are refused, naming the cell, on intake.
                    if (words[i] < 0 || static_cast<unsigned>(words[i]) >= V || labels[i] < 0 ||
                        static_cast<unsigned>(labels[i]) >= K)
                        continue;
                    ++own[static_cast<std::size_t>(words[i]) * K + static_cast<std::size_t>(labels[i])];
                }
            }
            first = last;
        }
        for (std::size_t i = 0; i < own.size(); ++i) {
            bool const fits = counts == saved_counts::of_own_labels ? own[i] == word_topic[i] : own[i] <= word_topic[i];
            if (!fits)
                detail::corrupt("word " + std::to_string(i / K) + " is counted " + std::to_string(word_topic[i]) +
                                " times in topic " + std::to_string(i % K) + ", but the cells label it so " +
                                std::to_string(own[i]) + " times");
        }
    }

    // Every word of a saved cell has its label; a draw would mean a bug in the loader.
    struct no_draw {
        // A plain logic_error passes the out_of_range handler in load, so it is not reported as a
        // corrupt file.
        int operator()() const { throw std::logic_error("Should be unreachable"); }
        void check() const {}
    };
};

// Defined here because engine_io needs the complete engine class; engine.hpp includes this header
// at its end for that reason.
template <typename Pose>
std::string engine<Pose>::to_bytes() const {
    return engine_io<Pose>::save(*this);
}

template <typename Pose>
engine<Pose> engine<Pose>::from_bytes(std::string_view bytes, saved_counts counts) {
    return engine_io<Pose>::load(bytes, counts);
}

// Stream forms for C++ hosts: the same block of bytes.
template <typename Pose>
void save(engine<Pose> const& e, std::ostream& out) {
    // The stream should be open in binary mode, since newline translation would alter the block.
    std::string const bytes = e.to_bytes();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also throws if the stream had already failed. Nothing is flushed here, so the caller still
    // has to check its own flush or close.
    if (!out) throw std::runtime_error("writing the model failed");
}

template <typename Pose>
engine<Pose> load_engine(std::istream& in) {
    // Reads raw characters to the end of the stream without skipping whitespace, so the stream
    // must hold nothing after the model. The extra parentheses keep this from being parsed as a
    // function declaration.
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return engine<Pose>::from_bytes(bytes);
}

}  // namespace navro
