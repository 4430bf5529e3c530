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
