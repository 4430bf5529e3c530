"""`ModelOptions`: the settings that define a new model, checked in one place.

`Model`, the sharded model and every command build their models from it. Types are checked
here (an integer where a count is meant, a real number where a prior is meant); every range is
checked by the compiled engine, which holds the one copy of each bound (`MIN_K`, `MAX_K`, ...).
"""

from __future__ import annotations

import dataclasses
import numbers
from typing import Any

import numpy as np

from . import _engine
from .checks import POSE_SIZES, whole_number

__all__ = ["MAX_K", "MIN_K", "ModelOptions"]

MIN_K: int = _engine.MIN_K
MAX_K: int = _engine.MAX_K


def _real(value: Any, what: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a real number, got {type(value).__name__} {value!r}")
    return float(value)


def _flag(value: Any, what: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be True or False, got {type(value).__name__} {value!r}")
    return bool(value)


@dataclasses.dataclass(frozen=True)
class ModelOptions:
    """Everything that defines a new model. Built checked: refused settings raise TypeError
    (wrong kind of value) or ValueError (out of range), naming the setting and the value."""

    V: int
    K: int
    pose: str = "txy"
    alpha: float = 0.1
    beta: float = 0.01
    gamma: float = 0.0
    g_sigma: float = 0.5
    auto_topics: bool = False
    seed: int | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.pose, str) or self.pose not in POSE_SIZES:
            raise ValueError(f'pose must be "t", "txy" or "xy", got {self.pose!r}')
        V = whole_number(self.V, "V", 1)
        if V >= 2**32:
            raise ValueError(f"V must be below 2**32, got {V}")
        K = whole_number(self.K, "K", 0)
        if not MIN_K <= K <= MAX_K:
            raise ValueError(f"K must be between {MIN_K} and {MAX_K}, got {K}")
        seed = None if self.seed is None else whole_number(self.seed, "seed", 0)
        if seed is not None and seed >= 2**64:
            raise ValueError(f"seed must be below 2**64, got {seed}")
        checked = dict(V=V, K=K, alpha=_real(self.alpha, "alpha"), beta=_real(self.beta, "beta"),
                       gamma=_real(self.gamma, "gamma"), g_sigma=_real(self.g_sigma, "g_sigma"),
                       auto_topics=_flag(self.auto_topics, "auto_topics"), seed=seed)
        for name, value in checked.items():
            object.__setattr__(self, name, value)
        _engine.check_options(pose=self.pose, **checked)

    @property
    def pose_size(self) -> int:
        """Coordinates per pose: 1 for "t", 3 otherwise."""
        return POSE_SIZES[self.pose]

    def replace(self, **changes: Any) -> "ModelOptions":
        """These options with some settings changed, checked again."""
        return dataclasses.replace(self, **changes)

    def create_engine(self) -> Any:
        """A new, empty engine with these settings."""
        return _engine.create(self.V, self.K, self.pose, self.alpha, self.beta, self.gamma, self.g_sigma,
                              self.auto_topics, self.seed)
