"""Running the parts of a run on a Dask cluster.

The cluster's workers write the parts themselves, so they must reach the
inputs and the output. Needs the extra ``quorvel[dask]``.
"""

from __future__ import annotations

import importlib
import os
import uuid
from typing import Any

from quorvel.errors import OutputError
from quorvel.running.parts import write_part
from quorvel.running.plan import PartTask
from quorvel.running.pool import Results


def distributed_module() -> Any:
    """dask.distributed, or an error naming the extra that brings it."""
    try:
        return importlib.import_module("distributed")
    except ImportError:
        raise OutputError(
            "running on a Dask cluster needs Dask: pip install 'quorvel[dask]'"
        ) from None


def with_dask(tasks: list[PartTask], client: Any) -> Results:
    as_completed = distributed_module().as_completed
    # Keys name the part for the dashboard; a run's own suffix keeps two runs
    # writing same-named parts to different datasets apart on one scheduler.
    run = uuid.uuid4().hex[:8]
    futures = [
        client.submit(write_part, task, key=f"quorvel-{task.name}-{run}", pure=False)
        for task in tasks
    ]
    try:
        for future in as_completed(futures):
            yield future.result()
    except BaseException:
        client.cancel(futures)
        raise


def connect(scheduler: str) -> Any:
    """A Dask client of the scheduler at ``scheduler`` (an address or a scheduler file)."""
    Client = distributed_module().Client
    try:
        if "://" in scheduler or not os.path.exists(scheduler):
            return Client(scheduler, timeout="10s")
        return Client(scheduler_file=scheduler, timeout="10s")
    except (OSError, TimeoutError, ValueError) as err:
        raise OutputError(f"cannot reach the Dask scheduler {scheduler}: {err}") from None
