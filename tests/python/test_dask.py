"""The same work on a Dask cluster of two worker processes: the dataset equals
the one written in process, and ``quorvel.dask.fingerprint`` equals one direct
call of the engine."""

import os
import signal
import time
from pathlib import Path

import dask.array as da
import distributed
import numpy as np
import pytest

import _quorvel_core as qc
import quorvel
import quorvel.dask
from conftest import local_cluster, same_bits
from quorvel.cli import main


@pytest.fixture(scope="module")
def client():
    with (
        local_cluster(2) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


ARRAYS = {
    # name: (shape, chunks)
    "rows in blocks": ((7, 300), (3, 300)),
    "rows cut across": ((5, 256), (2, 100)),
    "one signal in pieces": ((500,), (128,)),
    "one row per block": ((3, 64), (1, 64)),
}


@pytest.mark.parametrize("case", ARRAYS)
def test_dask_fingerprint_equals_one_direct_call(case, client):
    shape, chunks = ARRAYS[case]
    data = np.random.default_rng(len(shape) + shape[0]).standard_normal(shape).astype(np.float32)
    lazy = quorvel.dask.fingerprint(da.from_array(data, chunks=chunks), 5, 2, 3)
    assert lazy.dtype == np.float32 and lazy.shape == shape
    assert same_bits(lazy.compute(), qc.fingerprint(data, qc.WSTConfig(5, 2, 3)))


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(4)
    (tmp_path / "in" / "sub").mkdir(parents=True)
    for index in range(6):
        np.save(
            tmp_path / "in" / ("sub" if index % 2 else "") / f"{index}.npy",
            rng.standard_normal((2, 128 + index)),
        )
    return tmp_path


def dataset_files(path):
    return {
        name: (Path(path) / name).read_bytes()
        for name in sorted(os.listdir(path))
        if name.startswith("part-")
    }


def test_cluster_writes_the_dataset_written_in_process(inputs, client, capsys):
    local = quorvel.fingerprint_files("in", "local.parquet", J=4, workers=1)
    on_cluster = quorvel.fingerprint_files("in", "cluster.parquet", J=4, client=client)
    assert (on_cluster.inputs, on_cluster.signals) == (local.inputs, local.signals) == (6, 12)
    assert dataset_files("cluster.parquet") == dataset_files("local.parquet")
    status = main(
        [
            "fingerprint",
            "in",
            "--J",
            "4",
            "--scheduler",
            client.scheduler.address,
            "-o",
            "cli.parquet",
        ]
    )
    assert status == 0, capsys.readouterr().err
    assert dataset_files("cli.parquet") == dataset_files("local.parquet")


def test_a_killed_cluster_worker_loses_and_duplicates_nothing(
    tmp_path, client, monkeypatch, stuck_run
):
    """The scheduler runs the dead worker's task again; its part is written once."""
    from concurrent.futures import ThreadPoolExecutor

    from test_datasets import dead

    monkeypatch.chdir(tmp_path)
    names, gate = stuck_run()
    with ThreadPoolExecutor(1) as thread:
        running = thread.submit(
            quorvel.fingerprint_files,
            names,
            "fp.parquet",
            J=4,
            Q=2,
            depth=2,
            client=client,
            part_inputs=1,
        )
        try:
            deadline = time.monotonic() + 60
            while not (held := gate.held()):
                assert not running.done(), running.exception()
                assert time.monotonic() < deadline
                time.sleep(0.02)
            # The worker dies waiting in the open; the open is let through
            # only then, or the worker would read the input first.
            os.kill(held[0], signal.SIGKILL)
            while not dead(held[0]):
                assert time.monotonic() < deadline
                time.sleep(0.02)
        finally:
            gate.release()
        summary = running.result(timeout=120)
    assert (summary.inputs, summary.failures) == (len(names), [])
    expected = quorvel.fingerprint_files(
        names, "serial.parquet", J=4, Q=2, depth=2, workers=1, part_inputs=1
    )
    assert expected.inputs == len(names)
    assert dataset_files("fp.parquet") == dataset_files("serial.parquet")
    assert sorted(os.listdir("fp.parquet")) == sorted(os.listdir("serial.parquet"))


def test_cluster_writes_the_archive_written_in_process(inputs, client, capsys):
    quorvel.fingerprint_files("in", "local.npz", J=4, part_inputs=2)
    status = main(
        ["fingerprint", "in", "--J", "4", "--scheduler", client.scheduler.address, "-o", "c.npz"]
    )
    assert status == 0, capsys.readouterr().err
    with np.load("local.npz") as local, np.load("c.npz") as on_cluster:
        assert local.files == on_cluster.files
        for name in local.files:
            assert same_bits(local[name], on_cluster[name]), name
    assert sorted(os.listdir()) == ["c.npz", "in", "local.npz"]
