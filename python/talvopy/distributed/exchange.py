"""What the driver keeps of the shards' exchange: the merged counts and the merges each shard
has yet to apply. The round scheduler fills it; recovery reads it to rebuild a lost shard."""

from __future__ import annotations

import numpy as np

from .shard import Merge

__all__ = ["MAX_COUNTS", "Exchange"]

MAX_COUNTS = 2**32  # word-topic counts the shards can exchange: sparse deltas address them in 32 bits


class Exchange:
    """What the shards have exchanged: the counts of every merged label (word-major (V, K))
    and, per shard, the merges it has yet to apply, oldest first."""

    def __init__(self, V: int, K: int, shards: int) -> None:
        # int32 holds both: the merged counts are counts, and what a shard merged since its
        # checkpoint is the change of its labels' counts since then.
        self.merged = np.zeros((V, K), dtype=np.int32)
        self.pending: list[list[Merge]] = [[] for _ in range(shards)]

    def clear_pending(self) -> None:
        self.pending = [[] for _ in self.pending]
