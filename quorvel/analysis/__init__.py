"""Fixed-length features, frames, similarity and matching of fingerprints, in plain NumPy."""
