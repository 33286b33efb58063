"""Running the engine over inputs, in this process, worker processes or a Dask cluster.

``computation`` is the one step from an input to its values (open, frame,
check what the computation can take, compute), over ``fingerprinting``'s
reading of rows to the engine; ``plan`` groups a run's
inputs into parts once; ``parts`` writes one part, wherever it runs;
``pool`` and ``cluster`` run parts in worker processes and on Dask; and
``driver`` runs a whole collection into any store.
"""

from quorvel.running.computation import fingerprint_file
from quorvel.running.driver import RunSummary, fingerprint_files, run
from quorvel.running.plan import RunOptions

__all__ = ["RunOptions", "RunSummary", "fingerprint_file", "fingerprint_files", "run"]
