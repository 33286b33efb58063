"""Running the parts of a run on a Dask cluster.

The cluster's workers write the parts themselves, so they must reach the
inputs and the output. Needs the extra ``quorvel[dask]``.
"""

from __future__ import annotations

import concurrent.futures as cf
import os
import uuid
from typing import Any

from quorvel.errors import OutputError
from quorvel.extras import require
from quorvel.running.parts import write_part
from quorvel.running.plan import PartTask
from quorvel.running.pool import Results


def distributed_module() -> Any:
    """dask.distributed, or an error naming the extra that brings it."""
    return require("distributed", "dask", "running on a Dask cluster")


def with_dask(tasks: list[PartTask], client: Any) -> Results:
    """Runs the tasks on the cluster of ``client``; a cluster lost during the run
    (its scheduler stopped, the connection closed) is an OutputError."""
    distributed = distributed_module()
    address = _address_of(client)
    # Keys name the part for the dashboard; a run's own suffix keeps two runs
    # writing same-named parts to different datasets apart on one scheduler.
    run = uuid.uuid4().hex[:8]
    futures = [
        client.submit(write_part, task, key=f"quorvel-{task.name}-{run}", pure=False)
        for task in tasks
    ]
    try:
        for future in distributed.as_completed(futures):
            yield future.result()
    except BaseException as err:
        _cancel(client, futures)
        if isinstance(err, _lost_cluster_errors(distributed)):
            raise OutputError(
                f"the Dask cluster {address} stopped during the run: {_reason(err)}"
            ) from None
        if isinstance(err, distributed.KilledWorker):
            raise OutputError(
                f"the workers of the Dask cluster {address} keep dying before finishing "
                f"a part (killed by the system, perhaps out of memory): {_reason(err)}"
            ) from None
        raise


def _lost_cluster_errors(distributed: Any) -> tuple[type[BaseException], ...]:
    """What a future or the client raises when the scheduler is gone."""
    return (
        cf.CancelledError,
        distributed.client.ClosedClientError,
        distributed.comm.CommClosedError,
    )


def _cancel(client: Any, futures: list[Any]) -> None:
    try:
        client.cancel(futures)
    except Exception:
        pass  # a client whose scheduler is gone cannot cancel, nor needs to


def _address_of(client: Any) -> str:
    try:
        return str(client.scheduler.address)
    except AttributeError:
        return "of the client"


def _reason(err: BaseException) -> str:
    # Dask's messages run over several lines; the first says what happened.
    text = str(err).strip().splitlines()
    return text[0].rstrip(".") if text else type(err).__name__


def connect(scheduler: str) -> Any:
    """A Dask client of the scheduler at ``scheduler`` (an address or a scheduler file)."""
    Client = distributed_module().Client
    try:
        if "://" in scheduler or not os.path.exists(scheduler):
            return Client(scheduler, timeout="10s")
        return Client(scheduler_file=scheduler, timeout="10s")
    except (OSError, TimeoutError, ValueError) as err:
        raise OutputError(f"cannot reach the Dask scheduler {scheduler}: {err}") from None
