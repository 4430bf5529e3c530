"""Random sequences of talvopy.Model operations, saving, loading and pickling among them, with
the model checked against a mirror after every step: the cells in creation order with their
words, labels consistent with the counts, and refused calls leaving the saved bytes unchanged."""

import pickle

import hypothesis.strategies as st
import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

from talvopy import Model

coordinate = st.integers(-2, 3)
bad_words = st.sampled_from([[-1], [1.5], [True], ["a"], [2**40]])


class ModelMachine(RuleBasedStateMachine):
    @initialize(
        pose=st.sampled_from(["t", "txy", "xy"]),
        V=st.integers(1, 12),
        K=st.integers(2, 12),
        auto_topics=st.booleans(),
        g_sigma=st.sampled_from([0.0, 0.5, 1.0]),
        seed=st.integers(0, 2**64 - 1),
    )
    def construct(self, pose, V, K, auto_topics, g_sigma, seed):
        self.model = Model(V, K, pose=pose, gamma=0.5 if auto_topics else 0.0, auto_topics=auto_topics,
                           g_sigma=g_sigma, seed=seed)
        self.cells = {}  # pose -> words given there, in order of first sight (dicts keep it)

    def pose(self, t, x, y):
        return (t,) if self.model.pose == "t" else (t, x, y)

    def refused(self, call, error):
        before = self.model.to_bytes()
        try:
            call()
        except error:
            assert self.model.to_bytes() == before
        else:
            raise AssertionError(f"{call} was accepted")

    @rule(t=coordinate, x=coordinate, y=coordinate, words=st.lists(st.integers(0, 11), max_size=6), given=st.booleans())
    def add(self, t, x, y, words, given):
        words = [w % self.model.V for w in words]
        topics = [w % self.model.K for w in words] if given and words else None
        pose = self.pose(t, x, y)
        self.model.add(pose, words, topics)
        self.cells.setdefault(pose, []).extend(words)

    @rule(data=st.data(), n=st.integers(0, 4))
    def add_many(self, data, n):
        poses = [self.pose(*data.draw(st.tuples(coordinate, coordinate, coordinate))) for _ in range(n)]
        lengths = data.draw(st.lists(st.integers(0, 4), min_size=n, max_size=n))
        words = data.draw(st.lists(st.integers(0, self.model.V - 1), min_size=sum(lengths), max_size=sum(lengths)))
        offsets = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)])
        self.model.add_many(np.array(poses, dtype=np.int64).reshape(n, self.model.pose_size), words, offsets)
        for i, pose in enumerate(poses):
            self.cells.setdefault(pose, []).extend(words[offsets[i]:offsets[i + 1]])

    @rule(words=bad_words, t=coordinate)
    def add_refused(self, words, t):
        self.refused(lambda: self.model.add(self.pose(t, 0, 0), words), (TypeError, IndexError))

    @rule(t=coordinate)
    def add_many_with_bad_offsets_refused(self, t):
        poses = np.array([self.pose(t, 0, 0)] * 2)
        self.refused(lambda: self.model.add_many(poses, [0, 0, 0], [0, 2, 1]), ValueError)

    @rule(sweeps=st.integers(0, 2), threads=st.integers(1, 4))
    def refine(self, sweeps, threads):
        assert self.model.refine(sweeps, threads=threads) == sweeps * self.model.n_words

    @rule()
    def save_and_load(self):
        data = self.model.to_bytes()
        loaded = Model.from_bytes(data)
        assert loaded.to_bytes() == data
        self.model = loaded

    @rule(protocol=st.integers(0, pickle.HIGHEST_PROTOCOL))
    def pickle_round_trip(self, protocol):
        clone = pickle.loads(pickle.dumps(self.model, protocol=protocol))
        assert clone.to_bytes() == self.model.to_bytes()
        self.model = clone

    @rule(value=st.sampled_from([0.0, 0.25, 2.0, -1.0, float("nan")]))
    def set_g_sigma(self, value):
        if value >= 0:
            self.model.g_sigma = value
        else:
            self.refused(lambda: setattr(self.model, "g_sigma", value), ValueError)

    @rule(t=coordinate, x=coordinate, y=coordinate)
    def queries(self, t, x, y):
        before = self.model.to_bytes()
        pose = self.pose(t, x, y)
        assert len(self.model.labels(pose)) == len(self.cells.get(pose, []))
        assert len(self.model.ml_labels(pose)) == len(self.cells.get(pose, []))
        self.model.cell_perplexity(pose)
        self.model.time_perplexity(t)
        self.model.top_words(3)
        assert self.model.to_bytes() == before

    @invariant()
    def mirror_and_counts_agree(self):
        model = self.model
        poses, offsets, words, labels = model.cell_arrays()
        assert [tuple(p) for p in poses.tolist()] == list(self.cells)
        assert words.tolist() == [w for ws in self.cells.values() for w in ws]
        assert len(model) == len(self.cells) and model.n_words == len(words)
        assert labels.size == 0 or (labels.min() >= 0 and labels.max() < model.K)
        counts = np.zeros((model.K, model.V), dtype=np.int64)
        np.add.at(counts, (labels, words), 1)
        np.testing.assert_array_equal(model.topic_word, counts)


ModelMachine.TestCase.settings = settings(
    max_examples=80, stateful_step_count=30, derandomize=True, database=None, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
test_model_operations = ModelMachine.TestCase
