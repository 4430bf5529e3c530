// Turns a byte string into a run of the engine model: bulk intake (valid and refused
// batches), sweeps over all or chosen cells, saving and loading, and loading damaged or
// crafted files. Shared by the libFuzzer target and the C++ test that replays the corpus.
//
// Checked after every step: a refused call leaves the saved bytes unchanged; cells, labels
// and counts agree; a saved model loads back to the same bytes. A crafted file (the input's
// own bytes behind a valid header, so the parser itself is explored, not only the checksum)
// must be refused with std::invalid_argument or load into a model whose counts are its labels'
// and which refines without error.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <navro/engine.hpp>

#include "model_ops.hpp"

namespace navro_fuzz {

inline void expect(bool ok, std::string const& what) {
    if (!ok) throw invariant_violation{what};
}

// Cells, labels and model-wide counts agree: every own (non-ghost) label is counted once in
// nZW and nZ, and nothing else is.
template <typename Engine>
void expect_counts_of_labels(Engine const& e, std::string const& where) {
    auto const& m = e.model();
    std::vector<std::int64_t> nZW(std::size_t{m.V} * m.K, 0), nZ(m.K, 0);
    for (unsigned id = 0; id < m.cell_count; ++id) {
        auto const& cell = *m.cells[id];
        expect(cell.W.size() == cell.Z.size(), "words and labels differ in number" + where);
        std::vector<int> histogram(m.K, 0);
        for (std::size_t i = 0; i < cell.W.size(); ++i) {
            expect(cell.W[i] >= 0 && static_cast<unsigned>(cell.W[i]) < m.V, "word out of range" + where);
            expect(cell.Z[i] >= 0 && static_cast<unsigned>(cell.Z[i]) < m.K, "label out of range" + where);
            ++histogram[static_cast<unsigned>(cell.Z[i])];
            if (cell.ghost) continue;
            ++nZW[static_cast<std::size_t>(cell.W[i]) * m.K + static_cast<unsigned>(cell.Z[i])];
            ++nZ[static_cast<unsigned>(cell.Z[i])];
        }
        expect(histogram == cell.nZ, "a cell's topic counts differ from its labels" + where);
    }
    for (unsigned k = 0; k < m.K; ++k) expect(m.nZ[k].load() == nZ[k], "nZ differs from the labels" + where);
    for (std::size_t i = 0; i < nZW.size(); ++i)
        expect(m.nZW(static_cast<unsigned>(i / m.K), static_cast<unsigned>(i % m.K)).load() == nZW[i],
               "nZW differs from the labels" + where);
}

template <typename Engine>
class EngineRunner {
public:
    EngineRunner(Engine& engine, ByteReader& in) : e_(engine), in_(in) {}

    void run(int max_steps) {
        check("construction");
        for (int i = 0; i < max_steps && !in_.empty(); ++i) step();
    }

private:
    static constexpr std::size_t D = Engine::pose_size;
    Engine& e_;
    ByteReader& in_;

    int value(unsigned bound) {
        unsigned const b = in_.byte();
        if (b >= 250) return b == 250 ? -1 : b == 251 ? static_cast<int>(bound) : int_max;
        return static_cast<int>(b % bound);
    }

    void check(char const* after) { expect_counts_of_labels(e_, std::string(" (after ") + after + ")"); }

    // Runs a call that may be refused; a refused call must change nothing.
    template <typename F>
    void attempt(F&& call, char const* what) {
        std::string const before = e_.to_bytes();
        try {
            call();
        } catch (std::exception const&) {
            expect(e_.to_bytes() == before, std::string("refused ") + what + " changed the model");
            return;
        }
        check(what);
    }

    void step() {
        switch (in_.below(5)) {
            case 0: {  // a batch of cells, now and then with a bad word, topic, pose count or offset
                unsigned const n_cells = in_.below(4);
                std::vector<int> poses(n_cells * D + (in_.below(8) == 0 ? 1 : 0));
                for (auto& c : poses) c = static_cast<int>(in_.below(5)) - 1;
                std::vector<std::int64_t> offsets{0};
                std::vector<int> words, topics;
                bool const with_topics = in_.flag();
                for (unsigned i = 0; i < n_cells; ++i) {
                    for (unsigned j = in_.below(6); j > 0; --j) {
                        words.push_back(value(e_.model().V));
                        if (with_topics) topics.push_back(value(e_.model().K));
                    }
                    offsets.push_back(static_cast<std::int64_t>(words.size()) - (in_.below(16) == 0 ? 1 : 0));
                }
                attempt([&] { e_.add_many(poses, offsets, words, topics); }, "add_many");
                break;
            }
            case 1:
                attempt([&] { e_.refine(static_cast<int>(in_.below(4))); }, "refine");
                break;
            case 2: {
                std::vector<unsigned> ids(in_.below(5));
                for (auto& id : ids) id = in_.below(static_cast<unsigned>(e_.n_cells()) + 2);
                attempt([&] { e_.refine(ids, 1 + static_cast<int>(in_.below(3))); }, "refine of chosen cells");
                break;
            }
            case 3: {  // save and load back; then damage the bytes
                std::string const bytes = e_.to_bytes();
                expect(Engine::from_bytes(bytes).to_bytes() == bytes, "a saved model loads back differently");
                std::string damaged = bytes;
                std::size_t const at = (static_cast<std::size_t>(in_.byte()) << 8 | in_.byte()) % damaged.size();
                if (in_.flag())
                    damaged.resize(at);
                else
                    damaged[at] = static_cast<char>(damaged[at] ^ (1 + in_.below(255)));
                try {
                    Engine::from_bytes(damaged);
                    expect(false, "a damaged file was accepted");
                } catch (std::invalid_argument const&) {
                }
                break;
            }
            default:
                (void)e_.model().perplexity(true);
                check("perplexity");
        }
    }
};

// The rest of the input as a model file's payload, behind a header that makes it pass the
// size and checksum checks.
template <typename Engine>
void load_crafted_payload(ByteReader& in) {
    std::string payload;
    while (!in.empty()) payload.push_back(static_cast<char>(in.byte()));
    std::string file(navro::engine_file_magic, sizeof(navro::engine_file_magic));
    auto put = [&file](auto v) { file.append(reinterpret_cast<char const*>(&v), sizeof(v)); };
    put(navro::engine_file_version);
    put(std::uint32_t{0});
    put(static_cast<std::uint64_t>(payload.size()));
    put(navro::detail::crc32(payload.data(), payload.size()));
    put(std::uint32_t{0});
    file += payload;
    std::optional<Engine> loaded;
    try {
        loaded.emplace(Engine::from_bytes(file));
    } catch (std::invalid_argument const&) {
        return;
    }
    // What loads is a model a working engine could have saved: its counts are its labels', so a
    // sweep runs and keeps them so.
    expect_counts_of_labels(*loaded, " (a crafted file, loaded)");
    loaded->refine(1);
    expect_counts_of_labels(*loaded, " (a crafted file, refined)");
}

inline void run_engine_operations(std::uint8_t const* data, std::size_t size) {
    ByteReader in(data, size);
    unsigned const mode = in.below(4);
    if (mode == 3) {
        if (in.flag())
            load_crafted_payload<navro::engine_t>(in);
        else
            load_crafted_payload<navro::engine_txy>(in);
        return;
    }
    navro::model_options options;
    options.V = 1 + in.below(24);
    options.K = 2 + in.below(9);
    options.g_sigma = in.below(3) * 0.5;
    options.auto_topics = in.flag();
    options.gamma = options.auto_topics ? 0.5 : 0.0;
    options.seed = in.byte();
    if (mode == 0) {
        navro::engine_t e(options, navro::pose_kind::t);
        EngineRunner<navro::engine_t>(e, in).run(64);
    } else {
        navro::engine_txy e(options, mode == 1 ? navro::pose_kind::txy : navro::pose_kind::xy);
        EngineRunner<navro::engine_txy>(e, in).run(64);
    }
}

}  // namespace navro_fuzz
