"""Random sequences of model operations, with the model's invariants checked after every step.

A mirror keeps the words given at every pose and a flag telling whether the model-wide
counts must still equal the sums over all cells' labels: direct edits of the counts
(add_count, relabel, set_topic_model) and intake or refinement that leave the model-wide
counts alone (update flag off) end that. Refused calls must leave the model as it was.
"""

import re

import hypothesis.strategies as st
from hypothesis import HealthCheck, settings
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

import _talvopy

CLASSES = (_talvopy.TALVO_t, _talvopy.TALVO_txy, _talvopy.TALVO_xy)
INT_MIN, INT_MAX = -(2**31), 2**31 - 1

# Small coordinate ranges so that poses repeat and cells have neighbours, plus the ends of
# the int range where adjacent coordinates wrap.
coordinate = st.one_of(st.integers(-2, 3), st.sampled_from([INT_MIN, INT_MAX]))
n_threads = st.integers(0, 8)


class ModelMachine(RuleBasedStateMachine):
    @initialize(
        cls=st.sampled_from(CLASSES),
        V=st.integers(0, 12),
        K=st.one_of(st.integers(2, 24), st.just(100)),
        alpha=st.sampled_from([0.0, 0.1, 1.5]),
        beta=st.sampled_from([0.01, 0.1, 1.0]),
        gamma=st.sampled_from([0.0, 0.5]),
    )
    def construct(self, cls, V, K, alpha, beta, gamma):
        self.cls = cls
        self.model = cls(V, K, alpha, beta, gamma)
        self.V, self.K, self.alpha, self.gamma = V, K, alpha, gamma
        self.words = {}  # pose -> words given there, in order
        self.order = []  # poses in order of first observation: the cell ids
        self.counts_consistent = True
        self.global_updates = True
        self.auto_topics = False

    # --- helpers ---

    def pose(self, t, x, y):
        return (t,) if self.cls is _talvopy.TALVO_t else (t, x, y)

    def labels(self, pose):
        return self.model.get_topics_for_pose(list(pose))

    def reported_cell_count(self):
        try:
            self.model.forget(INT_MAX)
        except IndexError as error:
            return int(re.search(r"for (\d+) cells", str(error)).group(1))
        raise AssertionError("forget(INT_MAX) was accepted")

    def snapshot(self, extra_pose=None):
        poses = list(self.order) + ([extra_pose] if extra_pose is not None else [])
        return (
            self.model.get_topic_weights(),
            self.model.get_topic_model(),
            [self.labels(p) for p in poses],
            self.model.active_K,
            self.reported_cell_count(),
        )

    def refused(self, call, exception, message=None, pose=None):
        """call() must raise exception (matching message) and change nothing."""
        before = self.snapshot(pose)
        try:
            call()
        except exception as error:
            if message is not None:
                assert re.search(message, str(error)), str(error)
        else:
            raise AssertionError(f"{call} was accepted")
        assert self.snapshot(pose) == before

    def observed(self, pose, words, topics, counted):
        if pose not in self.words:
            self.words[pose] = []
            self.order.append(pose)
        self.words[pose].extend(words)
        if words and not (counted and self.global_updates):
            self.counts_consistent = False
        labels = self.labels(pose)
        new = labels[len(labels) - len(words):]
        if topics:
            assert new == topics[: len(words)]

    # --- intake ---

    @rule(t=coordinate, x=coordinate, y=coordinate, data=st.data())
    def add_observation(self, t, x, y, data):
        pose = self.pose(t, x, y)
        words = data.draw(st.lists(st.integers(0, max(self.V - 1, 0)), max_size=12)) if self.V else []
        self.model.add_observation(list(pose), words)
        self.observed(pose, words, [], True)

    @rule(t=coordinate, x=coordinate, y=coordinate, counted=st.booleans(), extra=st.integers(0, 2), data=st.data())
    def add_observations(self, t, x, y, counted, extra, data):
        pose = self.pose(t, x, y)
        words = data.draw(st.lists(st.integers(0, max(self.V - 1, 0)), max_size=12)) if self.V else []
        given = data.draw(st.booleans())
        topics = data.draw(st.lists(st.integers(0, self.K - 1), min_size=len(words) + extra, max_size=len(words) + extra))
        topics = topics if given and topics else []
        self.model.addObservations(list(pose), words, topics, counted)
        self.observed(pose, words, topics, counted)

    @rule(t=coordinate, x=coordinate, y=coordinate, data=st.data())
    def refused_intake(self, t, x, y, data):
        pose = self.pose(t, x, y)
        bad = data.draw(
            st.sampled_from(["word_high", "word_negative", "topic_high", "topic_negative", "topics_short"])
        )
        words = [0] * data.draw(st.integers(1, 3)) if self.V else []
        topics = [0] * len(words)
        if bad == "word_high":
            words = words + [self.V]
            topics = topics + [0]
            message, exception = rf"word {self.V} is out of range for V = {self.V}", IndexError
        elif bad == "word_negative":
            words = words + [-1]
            topics = topics + [0]
            message, exception = rf"word -1 is out of range for V = {self.V}", IndexError
        elif not words:
            return  # with V = 0 there is no valid word to pair a bad topic with
        elif bad == "topic_high":
            topics[-1] = self.K
            message, exception = rf"topic {self.K} is out of range for K = {self.K}", IndexError
        elif bad == "topic_negative":
            topics[-1] = -3
            message, exception = rf"topic -3 is out of range for K = {self.K}", IndexError
        else:
            topics = topics[:-1] or []
            if not topics:
                return  # an empty topic list means "draw them", which is accepted
            message, exception = rf"{len(topics)} topics given for {len(words)} words", ValueError
        with_topics = bad != "word_high" and bad != "word_negative" or data.draw(st.booleans())
        if with_topics:
            self.refused(lambda: self.model.addObservations(list(pose), words, topics, True), exception, message, pose)
        else:
            self.refused(lambda: self.model.add_observation(list(pose), words), exception, message, pose)

    @rule(data=st.data())
    def wrong_types(self, data):
        pose = [0] if self.cls is _talvopy.TALVO_t else [0, 0, 0]
        calls = [
            lambda: self.model.add_observation(pose, [0.5]),
            lambda: self.model.add_observation(pose, "01"),
            lambda: self.model.add_observation(pose + [0, 0], [0]),
            lambda: self.model.add_observation(pose, [2**31]),
            lambda: self.model.addObservations(pose, [0], None, True),
            lambda: self.model.forget("0"),
            lambda: self.model.add_count(0, 0, 1.5),
            lambda: self.model.set_topic_model(None, []),
            lambda: self.model.get_topics_for_pose(pose[:-1] or [0, 0]),
            lambda: _talvopy.parallel_refine(None, 2),
            lambda: _talvopy.parallel_refine(self.model, 1.0),
            lambda: self.model.enable_auto_topics_size(flag=True),
        ]
        self.refused(data.draw(st.sampled_from(calls)), TypeError, pose=tuple(pose))

    # --- inference ---

    @rule(threads=n_threads)
    def parallel_refine(self, threads):
        before = self.snapshot()
        consistent = self.counts_consistent and self.global_updates
        try:
            _talvopy.parallel_refine(self.model, threads)
        except RuntimeError as error:
            # Edited counts may leave no topic to draw. With counts that match the labels
            # every draw has a positive total, unless alpha is 0: a lone word with no
            # neighbours then leaves every topic weightless, and a zero total is refused.
            assert not consistent or self.alpha == 0.0, error
            assert "Should be unreachable" in str(error)
            return
        if threads == 0 or not self.order:
            assert self.snapshot() == before
            return
        if not self.global_updates and any(self.words.values()):
            self.counts_consistent = False
        # Refinement draws only open topics, and a topic holding words never closes. With the
        # automatic count on, several workers may close a topic that another is just moving a
        # word into (the counts catch up at the next update_gamma), so only one worker counts.
        if consistent and (threads == 1 or not self.auto_topics):
            active = self.model.active_K
            for pose in self.order:
                assert all(z < active for z in self.labels(pose)), (active, pose)

    @rule(enable=st.booleans())
    def enable_auto_topics_size(self, enable):
        if self.gamma == 0.0:
            self.refused(
                lambda: self.model.enable_auto_topics_size(enable),
                RuntimeError,
                "^Cannot enable auto topic size when gamma is 0$",
            )
            return
        self.model.enable_auto_topics_size(enable)
        self.auto_topics = enable
        if enable:
            self.check_open_topics()

    @rule()
    def update_gamma(self):
        self.model.update_gamma()
        self.auto_topics = True
        self.check_open_topics()

    def check_open_topics(self):
        # Every topic holding words stays open; above the open ones all are empty.
        active = self.model.active_K
        assert all(n == 0 for n in self.model.get_topic_weights()[active:])

    @rule(on=st.booleans())
    def set_update_global_model(self, on):
        self.model.update_global_model = on
        self.global_updates = on

    @rule(g=st.sampled_from([0.0, 0.5, 1.0, 3.0]))
    def set_g_sigma(self, g):
        self.model.g_sigma = g

    # --- maintenance ---

    @rule()
    def shuffle_topics(self):
        self.model.shuffle_topics()

    @rule(data=st.data())
    def forget(self, data):
        count = len(self.order)
        choice = data.draw(st.sampled_from(["random", "valid", "too_large"]))
        if choice == "too_large":
            self.refused(
                lambda: self.model.forget(count + data.draw(st.integers(0, 3))),
                IndexError,
                rf"^cell id \d+ is out of range for {count} cells$",
            )
            return
        if choice == "valid" and count:
            chosen = data.draw(st.integers(0, count - 1))
            assert self.model.forget(chosen) is True
            self.words[self.order[chosen]] = []
            return
        newest = self.order[-1] if self.order else None
        newest_labels = self.labels(newest) if newest is not None else None
        assert self.model.forget(data.draw(st.integers(INT_MIN, -1))) is True
        if newest is not None:
            assert self.labels(newest) == newest_labels  # the newest cell is never picked
        for pose in self.order:
            if not self.labels(pose):
                self.words[pose] = []

    @rule(data=st.data())
    def edit_counts(self, data):
        w = data.draw(st.integers(0, self.V - 1)) if self.V else None
        k = data.draw(st.integers(0, self.K - 1))
        kind = data.draw(st.sampled_from(["add_count", "relabel", "bad_word", "bad_topic"]))
        if kind == "bad_word":
            self.refused(lambda: self.model.add_count(self.V, k, 1), IndexError, rf"^word {self.V} is out of range")
        elif kind == "bad_topic" or w is None:
            bad = data.draw(st.sampled_from([-1, self.K]))
            args = (0, 0, bad) if data.draw(st.booleans()) else (0, bad, 0)
            self.refused(lambda: self.model.relabel(*args), IndexError, r"out of range for")
        elif kind == "add_count":
            count = data.draw(st.integers(-3, 3))
            self.model.add_count(w, k, count)
            self.counts_consistent &= count == 0
        else:
            k2 = data.draw(st.integers(0, self.K - 1))
            self.model.relabel(w, k, k2)
            self.counts_consistent &= k == k2

    @rule(data=st.data())
    def set_topic_model(self, data):
        needed = self.K * self.V
        if data.draw(st.booleans()) and needed:
            self.refused(
                lambda: self.model.set_topic_model([0] * (needed - 1), []),
                ValueError,
                rf"^topic model has {needed - 1} entries, fewer than K \* V = {needed}$",
            )
            return
        flat = data.draw(st.lists(st.integers(0, 5), min_size=needed, max_size=needed + 2))
        self.model.set_topic_model(flat, [])
        model = self.model.get_topic_model()
        assert model == [flat[k * self.V:(k + 1) * self.V] for k in range(self.K)]
        assert self.model.get_topic_weights() == [sum(row) for row in model]
        self.counts_consistent = False

    # --- queries: none of them changes counts or labels ---

    @rule(t=coordinate, x=coordinate, y=coordinate, recompute=st.booleans(), data=st.data())
    def queries(self, t, x, y, recompute, data):
        pose = self.pose(t, x, y) if not self.order or data.draw(st.booleans()) else data.draw(st.sampled_from(self.order))
        p = list(pose)
        before = self.snapshot(pose)
        n = len(self.words.get(pose, []))
        for labels in (
            self.model.get_ml_topics_for_pose(p, recompute),
            self.model.get_ml_topics_and_ppx_for_pose(p)[0],
            self.model.computeMaxLikelihoodTopics(p),
            self.model.get_topics_and_ppx_for_pose(p)[0],
        ):
            assert len(labels) == n and all(0 <= z < self.K for z in labels)
        if recompute:
            assert len(self.model.word_perplexity(p, recompute)) == n
        assert len(self.model.word_topic_perplexity(p)) == n
        self.model.perplexity(p, recompute)
        self.model.perplexity(recompute)
        self.model.time_perplexity(t, recompute)
        self.model.topic_perplexity(p)
        counts = data.draw(st.lists(st.integers(0, 4), min_size=self.K, max_size=self.K + 1))
        self.model.cell_perplexity_topic(counts)
        words = data.draw(st.lists(st.integers(0, self.V - 1), max_size=4)) if self.V else []
        self.model.cell_perplexity_word(words, counts[: self.K])
        assert self.snapshot(pose) == before

    @rule()
    def refused_queries(self):
        K, V = self.K, self.V
        self.refused(lambda: self.model.cell_perplexity_topic([1] * (K - 1)), ValueError,
                     rf"^topic_counts has {K - 1} entries, fewer than K = {K}$")
        self.refused(lambda: self.model.cell_perplexity_word([0] if V else [], [1] * (K + 1)), ValueError,
                     rf"^topic_counts has {K + 1} entries, more than K = {K}$")
        self.refused(lambda: self.model.cell_perplexity_word([V], [1] * K), IndexError,
                     rf"^word {V} is out of range for V = {V}$")

    # --- invariants ---

    @invariant()
    def cells_keep_their_words_and_labels_stay_in_range(self):
        assert self.reported_cell_count() == len(self.order)
        for pose in self.order:
            labels = self.labels(pose)
            assert len(labels) == len(self.words[pose]), pose
            assert all(0 <= z < self.K for z in labels)

    @invariant()
    def model_wide_counts_are_the_sums_of_the_labels(self):
        if not self.counts_consistent:
            return
        expected = [[0] * self.V for _ in range(self.K)]
        for pose in self.order:
            for w, z in zip(self.words[pose], self.labels(pose)):
                expected[z][w] += 1
        assert self.model.get_topic_model() == expected
        assert self.model.get_topic_weights() == [sum(row) for row in expected]

    @invariant()
    def open_topic_count_in_range(self):
        assert 2 <= self.model.active_K <= self.K


ModelMachine.TestCase.settings = settings(
    max_examples=150,
    stateful_step_count=40,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
TestModelMachine = ModelMachine.TestCase
