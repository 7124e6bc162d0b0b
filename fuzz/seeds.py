#!/usr/bin/env python3
"""Writes the small seed corpus of every fuzz target into OUTDIR/<target>/."""
import os
import struct
import sys


def ct_file(dim_x, dim_y, dim_z, code, width, trailer=True):
    n = dim_x * dim_y * dim_z
    body = bytes((i * 37) % 256 for i in range(n * width))
    head = struct.pack(">HHHBB", dim_z, dim_x, dim_y, 0xFF, code)
    tail = struct.pack("<fff", 0.5, 0.5, 2.0) if trailer else b""
    return head + body + tail


TYPES = [(0xFF, 1), (0xFE, 2), (0xF3, 4), (0xF2, 4), (0xF1, 8)]


def seeds():
    out = {}
    ct = []
    for code, width in TYPES:
        ct.append(ct_file(2, 3, 4, code, width))
        ct.append(ct_file(2, 3, 4, code, width)[:30])
        ct.append(ct_file(3, 1, 2, code, width, trailer=False))
    ct.append(ct_file(0, 5, 5, 0xFF, 1))
    ct.append(struct.pack(">HHHBB", 1, 1, 1, 0xFF, 250) + struct.pack("<fff", 3, 4, 5))
    out["ct_volume"] = ct
    out["ct_slices"] = [struct.pack("<ihhB", s, 2, 3, c) + f
                        for s, c in [(0, 0), (1, 1), (2, 10), (3, 3), (0, 12)]
                        for f in ct[::3]]
    raw_body = bytes(range(256)) * 2
    out["raw"] = [struct.pack("<iiiii", x, y, z, vb, s) + raw_body[:length]
                  for x, y, z, vb, s, length in [(2, 2, 3, 2, 1, 24), (2, 3, 2, -2, 0, 25),
                                                 (4, 1, 1, -1, 3, 10), (1, 1, 9, -4, 2, 9),
                                                 (16, 16, 2, 2, 0, 512)]]
    return out


def main():
    outdir = sys.argv[1]
    for target, files in seeds().items():
        folder = os.path.join(outdir, target)
        os.makedirs(folder, exist_ok=True)
        for i, data in enumerate(files):
            with open(os.path.join(folder, "seed-%02d" % i), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
