// Turns a byte string into a sequence of operations on one model and checks the model's
// invariants after every operation. Shared by the libFuzzer target and by the C++ test that
// replays the stored corpus, so a corpus file means the same run in both.
//
// Refused operations (anything that throws a std::exception) must leave the model exactly as
// it was; a broken invariant throws invariant_violation, which is not a std::exception and so
// passes every handler here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <navro/navro.hpp>

namespace navro_fuzz {

// Holds nothing but the description, which a caller that catches it can print. Handlers for
// std::exception do not see it, so a failed expectation can never be counted as a refusal.
struct invariant_violation {
    std::string what;
};

// Reads bytes from the front of the input; once it runs dry every read yields 0.
class ByteReader {
public:
    // Keeps only the pointer, so the bytes must outlive the reader.
    ByteReader(std::uint8_t const* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool flag() { return byte() & 1; }
    // An integer in [0, n) for n > 0.
    unsigned below(unsigned n) { return static_cast<unsigned>(byte()) % n; }
    // Spends one byte, so a value listed twice in a table comes up more often, and a dry input
    // picks the first entry.
    template <typename T, std::size_t N>
    T pick(T const (&table)[N]) { return table[below(N)]; }
    // Takes the highest byte first and builds the value unsigned, so that shifting into the top
    // bit is well defined: FF FF FF FE gives -2.
    std::int32_t int32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return static_cast<std::int32_t>(v);
    }

private:
    std::uint8_t const* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

inline constexpr int int_min = std::numeric_limits<int>::min();
inline constexpr int int_max = std::numeric_limits<int>::max();

// Runs operations on the model beside a plain record of what it should hold: the words at each
// pose and the order in which poses first came. An operation updates the record only when the
// model accepted the call, and check() then compares the two.
template <typename Model>
class OperationRunner {
public:
    using Pose = typename Model::pose_type;

    // Both references must outlive the runner. The model must have no cells yet, because the
    // record starts empty and check() compares the two.
    OperationRunner(Model& model, ByteReader& in) : m_(model), in_(in) {}

    // The input is tested only between steps, so a step begun on the last byte finishes on zeros.
    void run(int max_operations) {
        check("after construction");
        for (int i = 0; i < max_operations && !in_.empty(); ++i) step();
    }

private:
    // The state that a refused call or a query must leave alone. Words and poses are not in it;
    // check() compares those with the runner's own record.
    struct Snapshot {
        std::vector<int> nZW, nZ;
        std::vector<std::vector<int>> Z;
        unsigned cell_count;
        int active_K;
        bool operator==(Snapshot const&) const = default;
    };

    Model& m_;
    ByteReader& in_;
    std::map<Pose, std::vector<int>> words_;  // the words given at every pose, in order
    // The position is the cell id, so a new pose must be appended exactly when the model gives it
    // a cell.
    std::vector<Pose> order_;                 // poses by cell id
    // Also turns false when labels are added or redrawn while the model-wide counts are not kept
    // up. It never turns true again, and from then on check() no longer compares those counts with
    // the labels.
    bool counts_match_labels_ = true;         // false once the model-wide counts were edited

    [[noreturn]] static void fail(std::string const& what) { throw invariant_violation{what}; }
    static void expect(bool ok, std::string const& what) {
        if (!ok) fail(what);
    }

    // --- inputs ---

    int coordinate() {
        // The small values make poses repeat and lie side by side, while the two extremes sit
        // where one step further would overflow an int. Zero is listed twice and so comes up for a
        // quarter of the byte values.
        static int const table[] = {0, 1, 2, -1, int_max, int_min, 3, 0};
        return in_.pick(table);
    }
    Pose pose() {
        Pose p;
        for (auto& c : p) c = coordinate();
        return p;
    }
    // Mostly valid words; now and then -1, V or an extreme value.
    int word() {
        unsigned const b = in_.byte();
        // Six of the 256 byte values give a word outside the vocabulary: 250 gives -1, 251 gives
        // V, 252 gives int_min, and 253 to 255 give int_max.
        if (b >= 250) return b == 250 ? -1 : b == 251 ? static_cast<int>(m_.V) : b == 252 ? int_min : int_max;
        // V can be 0, where the remainder would divide by zero. The 0 returned then is itself out
        // of range, as such a model has no valid word.
        return m_.V == 0 ? 0 : static_cast<int>(b % m_.V);
    }
    int topic() {
        unsigned const b = in_.byte();
        if (b >= 250) return b == 250 ? -1 : b == 251 ? static_cast<int>(m_.K) : b == 252 ? int_min : int_max;
        // Needs no guard like the one in word(), because the smallest K a run is given is 1.
        return static_cast<int>(b % m_.K);
    }
    // Reads one byte for the length, from 0 to max_len, and then lets the given member function
    // read each element.
    std::vector<int> list(int (OperationRunner::*element)(), unsigned max_len) {
        std::vector<int> v(in_.below(max_len + 1));
        for (auto& x : v) x = (this->*element)();
        return v;
    }
    int small_count() {
        static int const table[] = {0, 1, 2, 5, -1, 1000, int_max, int_min};
        return in_.pick(table);
    }

    // --- invariants ---

    Snapshot snapshot() const {
        Snapshot s;
        for (unsigned w = 0; w < m_.V; ++w)
            for (unsigned k = 0; k < m_.K; ++k) s.nZW.push_back(m_.nZW(w, k).load());
        for (auto const& c : m_.nZ) s.nZ.push_back(c.load());
        // Copies the labels themselves, so that later changes in the cell do not reach the
        // snapshot.
        for (auto const& cell : m_.cells) s.Z.push_back(cell->Z);
        s.cell_count = m_.cell_count;
        s.active_K = m_.active_K.load();
        return s;
    }

    // Recounts every label from scratch and holds the result against the cell's own counts and the
    // model-wide ones. It only reads the model, so it can follow any operation.
    void check(char const* after) {
        std::string const where = std::string(" (after ") + after + ")";
        unsigned const K = m_.K, V = m_.V;
        // These sizes come first because the loop below indexes the cell tables by positions in
        // order_.
        expect(m_.cell_count == order_.size() && m_.cells.size() == order_.size() &&
                   m_.cell_poses.size() == order_.size() && m_.cell_lookup.size() == order_.size(),
               "cell tables disagree on the number of cells" + where);
        // The recount is in 64 bits so that it cannot wrap along with the model's own counters.
        std::vector<std::int64_t> expected_nZW(std::size_t{K} * V, 0), expected_nZ(K, 0);
        for (unsigned id = 0; id < order_.size(); ++id) {
            navro::Cell const& cell = *m_.cells[id];
            expect(cell.id == id && m_.cell_poses[id] == order_[id] && m_.lookup(order_[id]) == id,
                   "cell " + std::to_string(id) + " is not where its pose says" + where);
            // Compares the whole sequence, so words that merely changed places fail too.
            expect(cell.W == words_.at(order_[id]), "cell " + std::to_string(id) + " lost or gained words" + where);
            expect(cell.Z.size() == cell.W.size(), "labels and words differ in number" + where);
            std::vector<int> histogram(K, 0);
            for (std::size_t i = 0; i < cell.Z.size(); ++i) {
                int const z = cell.Z[i];
                // Must stay ahead of the increments below, which use z as an index.
                expect(z >= 0 && static_cast<unsigned>(z) < K, "label out of range" + where);
                ++histogram[static_cast<unsigned>(z)];
                // One row per word and one column per topic: with K = 5, word 3 labelled 2 lands
                // in slot 3 * 5 + 2 = 17.
                ++expected_nZW[static_cast<std::size_t>(cell.W[i]) * K + static_cast<unsigned>(z)];
                ++expected_nZ[static_cast<unsigned>(z)];
            }
            expect(cell.nZ == histogram, "a cell's topic counts differ from its labels" + where);
            for (unsigned b : cell.neighbor_ids) {
                // The range test must come before the lookup of cell b in the next line. A cell
                // may not be its own neighbour.
                expect(b < m_.cell_count && b != id, "neighbour id out of range" + where);
                auto const& back = m_.cells[b]->neighbor_ids;
                // Demands exactly one entry back, so a neighbour recorded twice fails just as a
                // missing one does.
                expect(std::count(back.begin(), back.end(), id) == 1, "adjacency is not symmetric" + where);
            }
        }
        // The totals are the column sums of the matrix, whatever edited them (in 32-bit
        // wrapping arithmetic, as the counters themselves wrap).
        for (unsigned k = 0; k < K; ++k) {
            // Unsigned, so that wrapping is well defined: counters of 2147483647 and 1 add up to
            // 2147483648, which has the same 32 bits as a total of -2147483648.
            std::uint32_t column = 0;
            for (unsigned w = 0; w < V; ++w) column += static_cast<std::uint32_t>(m_.nZW(w, k).load());
            expect(static_cast<std::uint32_t>(m_.nZ[k].load()) == column, "nZ is not the column sum of nZW" + where);
        }
        if (counts_match_labels_) {
            for (unsigned k = 0; k < K; ++k) {
                expect(m_.nZ[k].load() == expected_nZ[k], "model-wide nZ lost a count" + where);
                for (unsigned w = 0; w < V; ++w)
                    expect(m_.nZW(w, k).load() == expected_nZW[std::size_t{w} * K + k], "nZW lost a count" + where);
            }
        }
        int const active = m_.active_K.load();
        // At least two topics stay open. The minimum with K keeps the lower limit from exceeding
        // the upper one when K is 1.
        expect(active >= static_cast<int>(std::min(2u, K)) && active <= static_cast<int>(K), "active_K out of range" + where);
        // Exact comparison works here because the values of gamma that a run uses, 0, 0.5 and 1,
        // are all exact in a float.
        for (float weight : m_.topic_prior_weights)
            expect(weight == 0.0f || weight == 1.0f || weight == m_.gamma, "unexpected prior weight" + where);
    }

    // Runs a call that may be refused; a refused call must change nothing.
    template <typename F>
    bool attempt(F&& call) {
        // Taken before the call, since a call that throws halfway may already have changed
        // something. The result tells the caller whether to update its record.
        Snapshot const before = snapshot();
        try {
            call();
            return true;
        } catch (std::exception const& refused) {
            expect(snapshot() == before, std::string("a refused call changed the model: ") + refused.what());
            return false;
        }
    }

    bool counted() const { return m_.update_global_model; }

    // Call this only after the model accepted the words, and before the next check().
    void record_intake(Pose const& p, std::vector<int> const& words, bool update) {
        // A pose seen for the first time gets an entry even when no words came with it, because
        // the model is expected to have made a cell for it.
        if (!words_.count(p)) {
            words_[p];
            order_.push_back(p);
        }
        auto& known = words_[p];
        known.insert(known.end(), words.begin(), words.end());
        // Words taken in uncounted leave labels that the model-wide counts know nothing of; an
        // empty batch leaves none.
        if (!words.empty() && !(update && counted())) counts_match_labels_ = false;
    }

    // For use after a sweep over all cells. With active_K at 3, only labels 0 to 2 may remain. The
    // test is skipped once counts and labels have parted, because a topic's count then no longer
    // tells whether any label uses it.
    void refined_everything(bool open_topics_fixed) {
        if (!counted() && m_.cell_count > 0) counts_match_labels_ = false;
        if (!counts_match_labels_ || !open_topics_fixed) return;
        // A topic holding words never closes, so refined labels stay below active_K.
        int const active = m_.active_K.load();
        for (auto const& cell : m_.cells)
            for (int z : cell->Z) expect(z < active, "a refined label lies outside the open topics");
    }

    // --- operations ---

    void step() {
        // One byte chooses the operation, and 15 goes to the default branch. Renumbering the cases
        // changes what stored inputs do.
        switch (in_.below(16)) {
        case 0: {
            Pose const p = pose();
            auto const words = list(&OperationRunner::word, 12);
            if (attempt([&] { m_.add_observation(p, words); })) record_intake(p, words, true);
            check("add_observation");
            break;
        }
        case 1: {
            Pose const p = pose();
            auto const words = list(&OperationRunner::word, 12);
            // Topics are drawn with a length of their own, so there may be fewer or more of them
            // than words.
            auto topics = list(&OperationRunner::topic, 14);
            bool const update = in_.flag();
            if (attempt([&] { m_.addObservations(p, words, topics, update); })) {
                record_intake(p, words, update);
                auto const& Z = m_.cells[*m_.lookup(p)]->Z;
                // New labels are at the end of the cell: if it held three words and takes in two,
                // entries 3 and 4 are compared. Without given topics there is nothing to compare
                // with.
                if (!topics.empty())
                    expect(std::equal(Z.end() - static_cast<std::ptrdiff_t>(words.size()), Z.end(), topics.begin()),
                           "given topics were not taken as labels");
            }
            check("addObservations");
            break;
        }
        case 2: {
            // Without cells there is none to choose, and below(0) would divide by zero.
            if (m_.cell_count == 0) break;
            auto const cell = m_.cells[in_.below(m_.cell_count)];
            bool const wait = in_.flag();
            // Not run through attempt(): a refine that throws may have moved some labels already.
            // The check() afterwards still requires counts and labels to agree.
            try {
                m_.refine(*cell, wait);
                if (!counted() && !cell->W.empty()) counts_match_labels_ = false;
            } catch (std::exception const&) {
                // How far the call got is unknown, so with counting off the labels are taken to
                // have changed.
                if (!counted()) counts_match_labels_ = false;
            }
            check("refine");
            break;
        }
        case 3: {
            // Ranges from -1 to 4, so zero and negative thread counts are tried as well.
            int const threads = static_cast<int>(in_.below(5)) - (in_.flag() ? 1 : 0);
            // With the automatic count on, several workers may close a topic that another
            // is just moving a word into; the counts catch up at the next update_gamma.
            bool const open_topics_fixed = threads == 1 || m_.next_new_topic.load() == -1;
            try {
                navro::parallel_refine(&m_, threads);
                // A call with no threads may return without having swept anything, so nothing is
                // concluded from it.
                if (threads > 0) refined_everything(open_topics_fixed);
            } catch (std::exception const&) {
                if (!counted()) counts_match_labels_ = false;
            }
            check("parallel_refine");
            break;
        }
        case 4:
            m_.update_gamma();
            check("update_gamma");
            // Looks at the closed topics: with active_K at 3 and K at 5, these are topics 3 and 4.
            for (unsigned k = static_cast<unsigned>(m_.active_K.load()); k < m_.K; ++k)
                expect(m_.nZ[k].load() == 0, "a topic holding words was closed");
            break;
        case 5: {
            bool const enable = in_.flag();
            attempt([&] { m_.enable_auto_topics_size(enable); });
            check("enable_auto_topics_size");
            break;
        }
        case 6:
            // The record is left as it is: words stay in place, and labels and counts must be
            // renumbered alike for check() to pass.
            m_.shuffle_topics();
            check("shuffle_topics");
            break;
        case 7: {
            // Ranges from -1 to cell_count + 1: with four cells, ids 4 and 5 name no cell.
            int const id = static_cast<int>(in_.below(m_.cell_count + 3)) - 1;
            std::vector<std::vector<int>> before;
            for (auto const& cell : m_.cells) before.push_back(cell->W);
            // Refusal must come as an exception. A plain false raises invariant_violation, which
            // attempt() does not catch.
            if (attempt([&] { expect(m_.forget(id), "forget returned false"); })) {
                // A forgotten cell keeps its id and pose and loses only its words, so the record
                // is emptied but order_ stays the same.
                for (unsigned i = 0; i < m_.cell_count; ++i)
                    if (m_.cells[i]->W.empty()) words_[order_[i]].clear();
                if (id < 0 && m_.cell_count > 0)
                    expect(m_.cells.back()->W == before.back(), "forget(-1) chose the newest cell");
            }
            check("forget");
            break;
        }
        case 8: {
            int const w = word(), k = topic(), count = small_count();
            // Adding zero changes no count, so counts and labels still match after it.
            if (attempt([&] { m_.add_count(w, k, count); }) && count != 0) counts_match_labels_ = false;
            check("add_count");
            break;
        }
        case 9: {
            int const w = word(), from = topic(), to = topic();
            if (attempt([&] { m_.relabel(w, from, to); }) && from != to) counts_match_labels_ = false;
            check("relabel");
            break;
        }
        case 10: {
            std::size_t const needed = std::size_t{m_.K} * m_.V;
            // Gives a size from one too few to two too many.
            std::size_t const n = needed + in_.below(3) - (in_.flag() ? 1 : 0);
            // With V = 0 nothing is needed, and taking one away wraps round to the largest size_t;
            // that case becomes an empty list instead of a huge allocation.
            std::vector<int> flat(n == std::size_t(-1) ? 0 : n);
            for (auto& x : flat) x = in_.flag() ? small_count() : static_cast<int>(in_.below(4));
            if (attempt([&] { m_.set_topic_model(flat, {}); })) counts_match_labels_ = false;
            check("set_topic_model");
            break;
        }
        case 11: {
            // Between K - 1 and K + 2 rows. K is at least 1, so this cannot wrap.
            unsigned const rows = m_.K + in_.below(3) - (in_.flag() ? 1 : 0);
            std::vector<std::vector<int>> nested(rows, std::vector<int>(m_.V, 1));
            // Makes the last row one entry longer than the others. With K = 1 there may be no rows
            // at all, and back() needs one.
            if (!nested.empty() && in_.flag()) nested.back().push_back(0);
            // The token lives to the end of this block, so both the call and the check() after it
            // run while it is held.
            auto token = m_.activity_mgr->wait_for_write_token(std::chrono::milliseconds(-1));
            expect(token != nullptr, "no write token on an idle model");
            if (attempt([&] { m_.set_topic_model(*token, nested, {}); })) counts_match_labels_ = false;
            check("set_topic_model (nested)");
            break;
        }
        case 12:
            query();
            check("queries");
            break;
        case 13: {
            constexpr float inf = std::numeric_limits<float>::infinity();
            static float const table[] = {0.0f, 0.5f, 1.0f, 3.0f, -1.0f, inf, -inf,
                                          std::numeric_limits<float>::quiet_NaN(), 0.25f, -1e30f};
            // Written straight into the model with no check here; it takes effect in whichever
            // later operation reads it.
            m_.g_sigma = in_.pick(table);
            break;
        }
        case 14:
            // Switching this breaks nothing by itself. What is taken in or refined while it is off
            // does, and switching it back on does not restore the match.
            m_.update_global_model = in_.flag();
            break;
        default: {
            Pose const p = pose();
            auto const words = list(&OperationRunner::word, 4);
            auto const topics = list(&OperationRunner::topic, 4);
            bool const update = in_.flag();
            if (attempt([&] { m_.add_observation(p, words.begin(), words.end(), update, topics.begin(), topics.end()); }))
                record_intake(p, words, update);
            check("add_observation with topics");
            break;
        }
        }
    }

    // Every query on a known or unknown pose; none may change counts or labels.
    void query() {
        // Half the time picks a pose that has a cell; otherwise makes one up, which may or may not
        // be known.
        Pose const p = (!order_.empty() && in_.flag()) ? order_[in_.below(static_cast<unsigned>(order_.size()))] : pose();
        bool const recompute = in_.flag();
        // An unknown pose counts as having no words, so labellings for it must come back empty.
        std::size_t const n = words_.count(p) ? words_.at(p).size() : 0;
        Snapshot const before = snapshot();
        auto in_range = [&](std::vector<int> const& labels) {
            expect(labels.size() == n, "labelling of the wrong length");
            for (int z : labels) expect(z >= 0 && static_cast<unsigned>(z) < m_.K, "labelling out of range");
        };
        // The calls from here to computeRandomTopic are not guarded: they must answer for any
        // pose, and a std::exception from one would leave run_model_operations.
        in_range(m_.get_topics_for_pose(p));
        in_range(m_.get_ml_topics_for_pose(p, recompute));
        in_range(m_.computeMaxLikelihoodTopics(p));
        in_range(std::get<0>(m_.get_ml_topics_and_ppx_for_pose(p)));
        in_range(std::get<0>(m_.get_topics_and_ppx_for_pose(p)));
        if (recompute) expect(m_.word_perplexity(p, true).size() == n, "word_perplexity of the wrong length");
        expect(m_.word_topic_perplexity(p).size() == n, "word_topic_perplexity of the wrong length");
        (void)m_.perplexity(p, recompute);
        (void)m_.perplexity(recompute);
        (void)m_.time_perplexity(coordinate(), recompute);
        (void)m_.topic_perplexity(p);
        (void)m_.getDocument(p);
        (void)m_.get_topic_model();
        (void)m_.get_topic_weights();
        int const drawn = m_.computeRandomTopic();
        expect(drawn >= 0 && static_cast<unsigned>(drawn) < m_.K, "computeRandomTopic out of range");
        // Between one too few and two too many entries, with negative and extreme counts among
        // them, so the guarded calls below are free to refuse.
        std::vector<int> counts(m_.K + in_.below(3) - (in_.flag() ? 1 : 0));
        for (auto& c : counts) c = small_count();
        auto const words = list(&OperationRunner::word, 4);
        try { (void)m_.cell_perplexity_topic(counts); } catch (std::exception const&) {}
        try { (void)m_.cell_perplexity_word(words, counts); } catch (std::exception const&) {}
        try {
            auto const cdf = m_.computeTopicCdf(word(), counts);
            expect(cdf.size() == m_.K, "computeTopicCdf of the wrong length");
        } catch (std::exception const&) {}
        // One comparison covers all the queries above, refused ones included, so a failure does
        // not say which of them made the change.
        expect(snapshot() == before, "a query changed the model");
    }
};

[[noreturn]] inline void fail_construction() { throw invariant_violation{"a valid model was refused"}; }

// One model per input: its kind and arguments come from the first bytes, the operations from
// the rest. Returns false when the constructor refused the arguments.
inline bool run_model_operations(std::uint8_t const* data, std::size_t size, int max_operations = 256) {
    // The first six bytes give kind, V, K, alpha, beta and gamma, in that order. Changing the
    // order or the length of a table changes the meaning of every stored input.
    ByteReader in(data, size);
    static unsigned const Ks[] = {2, 3, 5, 20, 21, 33, 100, 1, 101};
    static double const alphas[] = {0.1, 0.0, 1.5, 0.01};
    static double const betas[] = {0.1, 0.01, 1.0, 0.0};
    static double const gammas[] = {0.0, 0.5, 1.0, 0.0};
    unsigned const kind = in.below(3);
    unsigned const V = in.below(17);
    unsigned const K = in.pick(Ks);
    double const alpha = in.pick(alphas), beta = in.pick(betas), gamma = in.pick(gammas);
    // The tag carries only the model's type, so one body serves all three kinds without building a
    // model to pass in.
    auto go = [&](auto tag) {
        using Model = typename decltype(tag)::type;
        std::unique_ptr<Model> model;
        try {
            model = std::make_unique<Model>(V, K, alpha, beta, gamma);
        } catch (std::exception const&) {
            // Only K may be a reason for refusal. Any V from 0 to 16 and every listed alpha, beta
            // and gamma, zeros included, must be accepted.
            if (K >= 2 && K <= navro::MAX_K) fail_construction();
            return false;
        }
        OperationRunner<Model>(*model, in).run(max_operations);
        return true;
    };
    switch (kind) {
    case 0: return go(std::type_identity<navro::TALVO_t>{});
    case 1: return go(std::type_identity<navro::TALVO_txy>{});
    default: return go(std::type_identity<navro::TALVO_xy>{});
    }
}

}  // namespace navro_fuzz
