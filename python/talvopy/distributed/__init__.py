"""`ShardedModel`: one topic model spread over Ray actors, each owning a region of space.

Each shard is a Ray actor holding one `talvopy.Model` for the cells of its region. Shards
refine on their own and merge their word-topic counts every `sync_every` sweeps. A round is
one call per shard: it applies the merges it has not applied yet, sweeps, and sends the
change of its counts since it last sent one, as the counts that moved (a sparse delta); the
driver sums a round's changes as they arrive, and the sum (less each shard's own) is applied
by a later round, or at the end of the call, so after every call each shard holds exactly
the counts of all shards' labels. With overlap a shard sweeps its next round while its last
one is being summed. Cells on a region's border are also held, as ghost cells, by the shards
next door, so that the neighbourhood prior sees across borders; their topic counts are
refreshed at every merge. A shard that dies is rebuilt from its last checkpoint (its model's
bytes, kept in Ray's object store), the counts it had merged since are taken back out of
every other shard, and the sweeps it lost are redone; a warning says what was redone.

The parts: `placement` (which shard owns a cell, and the borders; no Ray needed), `shard`
(the actor), `rounds` (the round scheduler), `recovery` (checkpoints and rebuilding lost
shards), `archive` (the saved form) and `model` (`ShardedModel` itself).

Needs Ray: ``pip install 'talvopy[distributed]'``.
"""

from .model import ShardedModel
from .placement import Stripes
from .recovery import ShardRecoveredWarning

__all__ = ["ShardRecoveredWarning", "ShardedModel", "Stripes"]
