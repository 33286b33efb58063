"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a hand-picked input in the layout that the target's header
comment describes: worked examples, edge lengths, special values and the
configurations at the bank's limits.  Run it again after changing a layout:

    python3 fuzz/make_seeds.py
"""

import math
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent

INVERSE, POWER_LENGTH, MODERATE = 1, 2, 4
BEYOND_LIMIT, SMALL_CONFIG, WHOLE_BUFFER = 1, 2, 8


def sections(bits):
    """The cascade's flag bits for the sectioned order in sections of 2^bits samples."""
    return (bits - 1) << 4


NAN_PAYLOAD = struct.unpack("<f", struct.pack("<I", 0x7FC01234))[0]
SUBNORMAL = struct.unpack("<f", struct.pack("<I", 0x00000003))[0]
MAX32 = struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0]


def floats(*values):
    return struct.pack(f"<{len(values)}f", *values)


def moderate(*values):
    """Values in the moderate encoding: a 16-bit integer over 256."""
    return struct.pack(f"<{len(values)}h", *(round(v * 256) for v in values))


def fft_seed(flags, selector, payload=b""):
    return struct.pack("<BH", flags, selector) + payload


def cascade_seed(flags, selector, J, Q, depth, payload=b""):
    config = struct.pack("<bb", J, Q) if flags & SMALL_CONFIG else struct.pack("<ii", J, Q)
    return struct.pack("<BH", flags, selector) + config + struct.pack("<i", depth) + payload


FFT = {
    "empty": fft_seed(0, 0),
    "length_3": fft_seed(0, 3, floats(1, 0, 2, 0, 3, 0)),
    "length_6_inverse": fft_seed(INVERSE, 6, floats(1, 2, 3, 4)),
    "length_65535": fft_seed(0, 65535, floats(1, -1)),
    "length_1_nan_payload": fft_seed(POWER_LENGTH, 0, floats(NAN_PAYLOAD, -0.0)),
    "length_2_ramp": fft_seed(POWER_LENGTH | MODERATE, 1, moderate(1, 0, 2, 0)),
    "length_4_impulse": fft_seed(POWER_LENGTH | MODERATE, 2, moderate(1, 0, 0, 0, 0, 0, 0, 0)),
    "length_4_shifted_impulse_inverse": fft_seed(
        POWER_LENGTH | MODERATE | INVERSE, 2, moderate(0, 0, 1, 0, 0, 0, 0, 0)
    ),
    "length_2_inf_nan": fft_seed(POWER_LENGTH, 1, floats(0, 0, math.inf, math.nan)),
    "length_1024_ramp": fft_seed(
        POWER_LENGTH | MODERATE, 10, moderate(*[(k % 37) / 4 - 4 for k in range(64)])
    ),
    "length_65536": fft_seed(POWER_LENGTH | MODERATE | INVERSE, 16, moderate(0.5, -0.25, 3, 1)),
    "extremes_256": fft_seed(POWER_LENGTH, 8, floats(MAX32, -MAX32, SUBNORMAL, -0.0, 1e-30, 1e30)),
}

CASCADE = {
    # J = Q = 1, depth 1 on the impulse [1, 0, 0, 0] and on [1, 0, 0].
    "impulse_4": cascade_seed(SMALL_CONFIG | MODERATE, 4, 1, 1, 1, moderate(1, 0, 0, 0)),
    "impulse_3_two_layers": cascade_seed(SMALL_CONFIG | MODERATE, 3, 1, 1, 2, moderate(1, 0, 0)),
    "single_sample": cascade_seed(SMALL_CONFIG | MODERATE, 1, 1, 1, 2, moderate(2)),
    "eight_filters_two_layers": cascade_seed(
        SMALL_CONFIG | MODERATE, 256, 8, 1, 2, moderate(*[(k % 11) - 5 for k in range(32)])
    ),
    "depth_beyond_filters": cascade_seed(SMALL_CONFIG | MODERATE, 33, 2, 1, 5, moderate(1, -2, 3)),
    "negative_j_and_q": cascade_seed(
        SMALL_CONFIG | MODERATE, 5, -2, -1, 2, moderate(1, 2, 3, 4, 5)
    ),
    "nan_gains_past_150_octaves": cascade_seed(MODERATE, 64, 160, 1, 3, moderate(1, 0.5)),
    "empty_bank_refused": cascade_seed(SMALL_CONFIG, 8, 0, 3, 1, floats(1, 2)),
    "empty_bank_without_samples": cascade_seed(SMALL_CONFIG, 0, 0, 3, 7),
    "empty_bank_without_layers": cascade_seed(SMALL_CONFIG, 8, 3, 0, -1, floats(1, 2)),
    "opposite_signs": cascade_seed(SMALL_CONFIG, 16, -1, 1, 1),
    "count_wraps_in_32_bits": cascade_seed(0, 16, 65536, 65536, 1),
    "count_above_limit": cascade_seed(0, 16, 178956971, 1, 1),
    "count_at_limit_empty_rows": cascade_seed(0, 0, 178956970, 1, 1),
    "bank_above_2_gib": cascade_seed(0, 4096, 1000, 1000, 1),
    "row_beyond_limit": cascade_seed(BEYOND_LIMIT, 0, 1, 1, 1),
    "nan_and_inf_in_row": cascade_seed(
        SMALL_CONFIG, 7, 2, 2, 2, floats(1, NAN_PAYLOAD, -math.inf, 0)
    ),
    "whole_buffer": cascade_seed(
        SMALL_CONFIG | WHOLE_BUFFER | MODERATE, 5, 1, 2, 1, moderate(1, 2, 3, 4, 5, 6, 7, 8)
    ),
    "longest_row": cascade_seed(SMALL_CONFIG | MODERATE, 4096, 4, 4, 16, moderate(1, -1, 0.5)),
    "lowest_depth": cascade_seed(SMALL_CONFIG, 9, 1, 1, -(2**31), floats(NAN_PAYLOAD, -0.0)),
    # The order of long rows on short ones: many narrow strips, a few sections.
    "sections_of_128_in_4096": cascade_seed(
        SMALL_CONFIG | MODERATE | sections(7), 4096, 8, 1, 2, moderate(1, -2, 0.5, 3)
    ),
    "sections_of_8_in_100": cascade_seed(
        SMALL_CONFIG | MODERATE | sections(3), 100, 3, 2, 3, moderate(1, 2, -1)
    ),
    "sections_with_nan_and_inf": cascade_seed(
        SMALL_CONFIG | sections(9), 2000, 2, 2, 2, floats(1, NAN_PAYLOAD, -math.inf, 0, 3e-39)
    ),
}


def main():
    for target, seeds in (("fft", FFT), ("cascade", CASCADE)):
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("*"):
            old.unlink()
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
