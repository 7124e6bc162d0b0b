"""Smoothing and decimation of triangle meshes, over the compiled velk._velk."""

from __future__ import annotations

import math
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _args, _velk

__all__ = ["decimate", "smooth_mesh"]


def smooth_mesh(vertices: npt.ArrayLike, triangles: npt.ArrayLike, iterations: int = 20,
                passband: float = 0.1, filter: str = "taubin", threads: int = 0) -> np.ndarray:
    """The vertices of a triangle mesh smoothed without shrinking it.

    vertices    (V, 3) positions x, y, z (read as float32)
    triangles   (T, 3) integer vertex indices, 0 to V - 1
    iterations  passes over the vertices, each averaging every vertex's neighbours once
    passband    in (0, 2): the mesh frequency (an eigenvalue of I - W, W averaging the
                neighbours) below which shapes pass; smaller smooths more
    filter      "taubin" (alternate steps of 0.5 and mu < 0 with 1/0.5 + 1/mu = passband)
                or "windowed_sinc" (Chebyshev polynomial of degree `iterations`)
    threads     0: every processor (or VELK_THREADS); n: up to n

    Returns the new (V, 3) float32 vertices; the triangles (and velk.label_surfaces' face
    labels) stay valid as they are. Edges of other than two triangles (rims of open
    surfaces, the curves where three labels meet) are curves: their vertices average only
    their two curve neighbours, and vertices where curves end or meet stay put, so a
    label_surfaces mesh keeps each sheet shared and every label closed. No triangle turns
    by 90 degrees or more (such corners are moved back towards where they were). The
    result is the same for every thread count. Raises ValueError for arrays of other
    shapes, indices out of range, iterations < 0 or a passband outside (0, 2). The GIL is
    released while the mesh is smoothed.
    """
    iterations = _args.integer(iterations, "iterations", 0)
    passband = _args.real(passband, "passband")
    if not 0 < passband < 2:
        raise ValueError(f"passband must be in (0, 2), not {passband}")
    if filter not in ("taubin", "windowed_sinc"):
        raise ValueError(f"filter must be 'taubin' or 'windowed_sinc', not {filter!r}")
    return _velk.smooth_mesh(np.asarray(vertices), np.asarray(triangles), iterations, passband,
                             filter, _args.integer(threads, "threads", 0))


def decimate(vertices: npt.ArrayLike, triangles: npt.ArrayLike, ratio: Optional[float] = None,
             max_error: Optional[float] = None, face_labels: Optional[npt.ArrayLike] = None,
             target: Optional[int] = None):
    """A triangle mesh with fewer triangles, by quadric edge collapse that keeps its
    topology.

    vertices     (V, 3) positions x, y, z (read as float32)
    triangles    (T, 3) integer vertex indices, 0 to V - 1
    ratio        keep at most this fraction of the triangles, in (0, 1]
    max_error    stop before a collapse whose error exceeds this, in the units of the
                 vertices (mm): the root of the summed squared distances from the new
                 vertex to the planes of the input triangles merged into it
    face_labels  None, or velk.label_surfaces' (T, 2) labels, kept with their triangles
    target       keep at most this many triangles (instead of ratio)

    At least one of ratio, target and max_error is needed; decimation stops at whichever
    is reached first. Collapses are refused that would change the topology (Euler
    characteristic, components, manifoldness), turn a triangle by 90 degrees or more,
    make a degenerate one, move a vertex of a rim (rims stay vertex for vertex), merge
    triangles of different face labels or change any label's surface's topology. With
    face labels, the curves where three labels meet are simplified along themselves (a
    vertex merges into its neighbour on the curve, which stays; curve ends stay), and
    every label's surface (velk.extract_label) stays closed.

    Returns (vertices, triangles), or (vertices, triangles, face_labels) when face labels
    are given: float32, uint32 and uint32 arrays, the surviving vertices and triangles in
    their input order. Raises ValueError for arrays of other shapes, indices out of range,
    a ratio outside (0, 1], a negative or NaN max_error, or none of the three targets.
    The GIL is released while the mesh is decimated.
    """
    triangles = np.asarray(triangles)
    count = 0
    if ratio is not None:
        ratio = _args.real(ratio, "ratio")
        if not 0 < ratio <= 1:
            raise ValueError(f"ratio must be in (0, 1], not {ratio}")
        count = max(1, int(math.floor(ratio * len(triangles))))
    if target is not None:
        if ratio is not None:
            raise ValueError("give ratio or target, not both")
        count = max(1, _args.integer(target, "target", 1))
    error = math.inf
    if max_error is not None:
        error = _args.real(max_error, "max_error")
        if not error >= 0:
            raise ValueError(f"max_error must be 0 or more, not {error}")
    if count == 0 and math.isinf(error):
        raise ValueError("decimate needs ratio, target or max_error")
    result = _velk.decimate(np.asarray(vertices), triangles, count, error,
                            None if face_labels is None else np.asarray(face_labels))
    return result if face_labels is not None else result[:2]
