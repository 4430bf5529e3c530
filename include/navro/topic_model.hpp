// topic_model: the abstract interface every model implements, with the state all models
// share: the vocabulary size, the activity manager and a fixed-seed random engine.
#pragma once

#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "activity_manager.hpp"

namespace navro {

// Lets calling code add observations, refine cells and read labels or counts without knowing which
// model it holds, with the cell, pose, word and topic types left to the template arguments. Among
// the virtual functions only get_num_words() has a body here; a concrete model must supply the
// others. Replacing the counts through set_topic_model() requires a WriteToken from the caller.
template <typename CellT, typename Pose, typename Word, typename Topic, typename Words, typename Topics>
class topic_model {
public:
    std::shared_ptr<activity_manager> activity_mgr;
    unsigned V;
    std::mt19937 engine;

    explicit topic_model(unsigned V_)
        : activity_mgr(std::make_shared<activity_manager>()), V(V_), engine(5489u) {}

    // A copy would share the activity manager through its pointer while duplicating the engine's
    // state.
    topic_model(topic_model const&) = delete;
    topic_model& operator=(topic_model const&) = delete;

    virtual std::vector<float> computeTopicCdf(Word w, Topics const& nZg) = 0;
    virtual Topic computeRandomTopic() const = 0;
    virtual void addWordObservation(Word w, Topic z, bool update_topic_model) = 0;
    virtual std::shared_ptr<CellT> getDocument(Pose const& pose) const = 0;
    virtual unsigned get_num_topics() const = 0;
    virtual unsigned get_num_words() const { return V; }
    virtual void addObservations(Pose const& pose, Words const& words, Topics const& topics,
                                 bool update_topic_model) = 0;
    virtual void refine(CellT& cell, bool wait) = 0;
    virtual std::vector<Topic> computeMaxLikelihoodTopics(Pose const& pose) = 0;
    virtual std::vector<std::vector<int>> get_topic_model() const = 0;
    virtual std::vector<int> get_topic_weights() const = 0;
    virtual void set_topic_model(activity_manager::WriteToken const& token,
                                 std::vector<std::vector<int>> const& nZW, std::vector<int> const& unused) = 0;

protected:
    // Protected and not virtual: a model cannot be deleted through a pointer to this base, only
    // through its own type.
    ~topic_model() = default;
};

}  // namespace navro
