"""Fingerprint a small batch of example signals and print what came out.

Each row of the batch is a signal; rows that are shifted or noisy copies of
another row should get fingerprints close to that row's fingerprint.
"""

import numpy as np

import _quorvel_core as qc


def example_batch(n: int = 1024) -> tuple[list[str], np.ndarray]:
    rng = np.random.default_rng(7)
    t = np.arange(n, dtype=np.float64) / n
    tone = np.sin(2 * np.pi * 40 * t)
    chirp = np.sin(2 * np.pi * (5 + 120 * t) * t)
    clicks = np.zeros(n)
    clicks[::128] = 1.0
    signals = {
        "tone": tone,
        "tone, shifted": np.roll(tone, 37),
        "chirp": chirp,
        "chirp, noisy": chirp + 0.05 * rng.standard_normal(n),
        "clicks": clicks,
        "clicks, shifted": np.roll(clicks, 64),
    }
    return list(signals), np.stack(list(signals.values())).astype(np.float32)


def main() -> None:
    names, batch = example_batch()
    cfg = qc.WSTConfig(J=8, Q=1, depth=2)
    fp = qc.fingerprint(batch, cfg)

    print(f"input  : {batch.dtype} {batch.shape}")
    print(f"output : {fp.dtype} {fp.shape}, J={cfg.J} Q={cfg.Q} depth={cfg.depth}, "
          f"l1_norm_psi={cfg.l1_norm_psi:.7g}")
    print()
    print(f"{'signal':<16} {'mean':>9} {'max':>9}")
    for name, row in zip(names, fp):
        print(f"{name:<16} {row.mean():9.5f} {row.max():9.5f}")

    # Cosine similarity of the fingerprints' sorted magnitudes: insensitive to
    # where in time an event happens, which is what makes shifted copies match.
    profiles = np.sort(fp, axis=1)
    profiles /= np.linalg.norm(profiles, axis=1, keepdims=True)
    similarity = profiles @ profiles.T
    print()
    print("cosine similarity of fingerprints")
    print(" " * 16 + "".join(f"{i:>8}" for i in range(len(names))))
    for i, name in enumerate(names):
        print(f"{i} {name:<14}" + "".join(f"{v:8.3f}" for v in similarity[i]))


if __name__ == "__main__":
    main()
