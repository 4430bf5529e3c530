"""Shared fixtures: the three model classes and poses of the length each one takes."""

import pytest

import _talvopy

MODEL_CLASSES = (_talvopy.TALVO_t, _talvopy.TALVO_txy, _talvopy.TALVO_xy)

# Number of ints in a pose: time only, or time, x and y.
POSE_LENGTH = {_talvopy.TALVO_t: 1, _talvopy.TALVO_txy: 3, _talvopy.TALVO_xy: 3}


def make_pose(model_class, t, x=0, y=0):
    """A pose for model_class; x and y are dropped for time-only models."""
    return [t] if POSE_LENGTH[model_class] == 1 else [t, x, y]


@pytest.fixture(params=MODEL_CLASSES, ids=lambda cls: cls.__name__)
def model_class(request):
    return request.param


@pytest.fixture
def pose(model_class):
    """pose(t, x=0, y=0) for the current model_class. On TALVO_t only t tells poses apart."""
    return lambda t, x=0, y=0: make_pose(model_class, t, x, y)


def counts_from_labels(model, words_at):
    """(topic model, topic weights) that the labels of the cells in words_at ({pose: words})
    add up to; every cell must hold one label per word."""
    topic_model = [[0] * model.V for _ in range(model.K)]
    for pose, words in words_at.items():
        labels = model.get_topics_for_pose(list(pose))
        assert len(labels) == len(words)
        for w, z in zip(words, labels):
            topic_model[z][w] += 1
    return topic_model, [sum(row) for row in topic_model]


def assert_counts_match_labels(model, words_at):
    """The model-wide counts are exactly the sums over the labels of the cells in words_at."""
    topic_model, weights = counts_from_labels(model, words_at)
    assert model.get_topic_model() == topic_model
    assert model.get_topic_weights() == weights
