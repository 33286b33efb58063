"""
A dataset on a Dask cluster
===========================

``quorvel.fingerprint_files`` runs a collection on a Dask cluster when given
a ``client``: each task writes one part of a Parquet dataset (the extra
``quorvel[dask]``). Here a small ``LocalCluster`` of two worker processes,
without its dashboard, fingerprints a folder of generated recordings.
"""

import os
import tempfile

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import soundfile as sf
from dask.distributed import Client, LocalCluster

import quorvel

folder = tempfile.mkdtemp(prefix="quorvel-gallery-")
recordings = os.path.join(folder, "recordings")
os.makedirs(recordings)
rng = np.random.default_rng(0)
for i in range(12):
    hz = 200 * (i + 1)
    t = np.arange(8000) / 8000
    x = 0.5 * np.sin(2 * np.pi * hz * t) + 0.05 * rng.standard_normal(t.size)
    sf.write(os.path.join(recordings, f"tone-{hz:04d}.wav"), x, 8000)

# %%
# One thread per worker process: an engine call holds the interpreter lock.
# Worker processes start afresh and import this script again, so the cluster
# is started only when it runs as the main program. The dataset is a folder
# of Parquet files that pandas reads as one table, one row per signal;
# ``quorvel.verify`` checks every file in place. The bars show each tone's
# fingerprint level: the one layer's band (J=8, depth=1 takes the response
# centred on a sixteenth of the Nyquist frequency, 250 Hz here) passes the lowest
# tones most.
if __name__ == "__main__":
    # No dashboard; the scheduler's small HTTP endpoint on any free port.
    cluster = LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
    )
    client = Client(cluster)
    output = os.path.join(folder, "fp.parquet")
    try:
        summary = quorvel.fingerprint_files([recordings], output, depth=1, client=client)
    finally:
        client.close()
        cluster.close()
    print(summary.signals, "signals from", summary.inputs, "inputs")

    table = pd.read_parquet(output, columns=["key", "row", "sample_rate", "samples"])
    print(table.head())
    print("sound:", quorvel.verify(output).sound)

    records = quorvel.load_fingerprints(output)
    keys = sorted(records)
    levels = [float(records[key].fingerprint.mean()) for key in keys]
    figure, ax = plt.subplots(figsize=(7, 3.5), layout="constrained")
    ax.bar(range(len(keys)), levels)
    ax.set_xticks(
        range(len(keys)), [str(int(os.path.basename(key)[5:9])) for key in keys], rotation=45
    )
    ax.set_xlabel("tone (Hz)")
    ax.set_ylabel("mean of the fingerprint")
    plt.show()
