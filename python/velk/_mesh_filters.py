"""Smoothing and decimation of triangle meshes, over the compiled velk._velk."""

from __future__ import annotations

import math
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

from . import _args, _velk

__all__ = ["decimate", "smooth_mesh"]


def smooth_mesh(vertices: npt.ArrayLike, triangles: npt.ArrayLike, iterations: int = 20,
                passband: float = 0.1, filter: str = "taubin",
                locked: Optional[npt.ArrayLike] = None, threads: int = 0) -> np.ndarray:
    """The vertices of a triangle mesh smoothed without shrinking it.

    Edges of other than two triangles (rims of open surfaces, the curves where three labels
    meet) are curves: their vertices average only their two curve neighbours, and vertices
    where curves end or meet stay put, so a `label_surfaces` mesh keeps each sheet shared
    by its two labels and every label's surface closed. No triangle turns by 90 degrees or
    more (the corners of such triangles are moved back towards where they were). The
    result is the same for every thread count.

    Parameters
    ----------
    vertices : array_like, shape (V, 3)
        Positions x, y, z (read as float32).
    triangles : array_like of int, shape (T, 3)
        Vertex indices, 0 to V - 1.
    iterations : int, optional
        Passes over the vertices, each averaging every vertex's neighbours once.
    passband : float, optional
        In (0, 2): the mesh frequency (an eigenvalue of I - W, W averaging the neighbours)
        below which shapes pass; smaller smooths more.
    filter : {"taubin", "windowed_sinc"}, optional
        Taubin's steps of 0.5 and mu < 0 in turn, with 1/0.5 + 1/mu = passband, or a
        windowed-sinc Chebyshev polynomial of degree `iterations`.
    locked : array_like of bool, shape (V,), optional
        Vertices that stay where they are (counted as fixed points).
    threads : int, optional
        0 for every processor (or VELK_THREADS), else the threads to use.

    Returns
    -------
    numpy.ndarray of float32, shape (V, 3)
        The new positions; the triangles (and `label_surfaces`' face labels) stay valid.

    Raises
    ------
    ValueError
        Arrays of other shapes, indices out of range, iterations < 0, a passband outside
        (0, 2), another filter or `locked` not of one entry a vertex.
    TypeError
        A non-integer iterations or threads.

    See Also
    --------
    decimate, label_surfaces

    Notes
    -----
    The GIL is released while the mesh is smoothed.

    Examples
    --------
    >>> ball = np.zeros((20, 20, 20), np.uint8)
    >>> z, y, x = np.mgrid[:20, :20, :20]
    >>> ball[(x - 9.5) ** 2 + (y - 9.5) ** 2 + (z - 9.5) ** 2 < 49] = 1
    >>> vertices, triangles, _ = velk.isosurface(ball, 1, closed=True)
    >>> smoothed = velk.smooth_mesh(vertices, triangles)
    >>> smoothed.shape == vertices.shape
    True
    """
    iterations = _args.integer(iterations, "iterations", 0)
    passband = _args.real(passband, "passband")
    if not 0 < passband < 2:
        raise ValueError(f"passband must be in (0, 2), not {passband}")
    if filter not in ("taubin", "windowed_sinc"):
        raise ValueError(f"filter must be 'taubin' or 'windowed_sinc', not {filter!r}")
    return _velk.smooth_mesh(np.asarray(vertices), np.asarray(triangles), iterations, passband,
                             filter, locked, _args.integer(threads, "threads", 0))


def decimate(vertices: npt.ArrayLike, triangles: npt.ArrayLike, ratio: Optional[float] = None,
             max_error: Optional[float] = None, face_labels: Optional[npt.ArrayLike] = None,
             target: Optional[int] = None, locked: Optional[npt.ArrayLike] = None,
             threads: int = 0):
    """A triangle mesh with fewer triangles, by edge collapse that keeps its topology.

    Quadric edge collapse, cheapest first, stopping at whichever of ratio, target and
    max_error is reached first. Refused are collapses that would change the topology (Euler
    characteristic, components, manifoldness), turn a triangle by 90 degrees or more, make
    a degenerate one, move a vertex of a rim (rims stay vertex for vertex), merge triangles
    of different face labels or change any label's surface's topology. With face labels,
    the curves where three labels meet are simplified along themselves (a vertex merges
    into its neighbour on the curve, which stays; curve ends stay), and every label's
    surface (`extract_label`) stays closed.

    Parameters
    ----------
    vertices : array_like, shape (V, 3)
        Positions x, y, z (read as float32).
    triangles : array_like of int, shape (T, 3)
        Vertex indices, 0 to V - 1.
    ratio : float, optional
        Keep at most this fraction of the triangles, in (0, 1].
    max_error : float, optional
        Stop before a collapse whose error exceeds this, in the units of the vertices
        (mm): the root of the summed squared distances from the new vertex to the planes of
        the input triangles merged into it.
    face_labels : array_like, shape (T, 2), optional
        `label_surfaces`' labels, kept with their triangles.
    target : int, optional
        Keep at most this many triangles (instead of ratio).
    locked : array_like of bool, shape (V,), optional
        Vertices that stay, where they are: never removed nor moved, and the edges between
        them kept as they are, so that pieces of a mesh decimated apart with the vertices
        they share locked join again into a closed mesh.
    threads : int, optional
        0 for every processor (or VELK_THREADS), else the threads to use. A mesh of
        32768 triangles or more is decimated in chunks fixed by the mesh alone, so the
        result is the same for every thread count.

    Returns
    -------
    vertices : numpy.ndarray of float32, shape (V', 3)
        The surviving vertices, in their input order.
    triangles : numpy.ndarray of uint32, shape (T', 3)
        The surviving triangles, in their input order.
    face_labels : numpy.ndarray of uint32, shape (T', 2)
        Only when face labels are given: those of the surviving triangles.

    Raises
    ------
    ValueError
        Arrays of other shapes, indices out of range, a ratio outside (0, 1], both ratio
        and target, a negative or NaN max_error, none of ratio, target and max_error, or
        `locked` not of one entry a vertex.

    See Also
    --------
    smooth_mesh, label_surfaces, extract_label

    Notes
    -----
    The GIL is released while the mesh is decimated.

    Examples
    --------
    >>> ball = np.zeros((20, 20, 20), np.uint8)
    >>> z, y, x = np.mgrid[:20, :20, :20]
    >>> ball[(x - 9.5) ** 2 + (y - 9.5) ** 2 + (z - 9.5) ** 2 < 49] = 1
    >>> vertices, triangles, _ = velk.isosurface(ball, 1, closed=True)
    >>> v, t = velk.decimate(vertices, triangles, ratio=0.1)
    >>> len(t) <= len(triangles) // 10, velk.mesh_defects(v, t)["boundary_edges"]
    (True, 0)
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
                            None if face_labels is None else np.asarray(face_labels), locked,
                            _args.integer(threads, "threads", 0))
    return result if face_labels is not None else result[:2]
