"""Triangle meshes, over the compiled velk._velk.icosphere."""

from __future__ import annotations

from typing import Sequence, Tuple

import numpy as np

from . import _args, _velk

__all__ = ["icosphere"]


def icosphere(centre: Sequence[float], radius: float,
              refinements: int) -> Tuple[np.ndarray, np.ndarray]:
    """A sphere mesh: an icosahedron refined `refinements` times, each refinement
    splitting every triangle into four and moving the new vertices onto the sphere.

    centre       (x, y, z)
    radius       distance of every vertex from the centre
    refinements  0 to 13; the mesh has 10 * 4**n + 2 vertices and 20 * 4**n triangles

    Returns (vertices, triangles): vertices, a (V, 3) float32 array of x, y, z, and
    triangles, a (T, 3) uint32 array of vertex indices wound outward. Raises ValueError
    for a centre of another length or refinements outside 0..13. The GIL is released
    while the mesh is made.
    """
    refinements = _args.integer(refinements, "refinements")
    centre = _args.triple(centre, "centre")
    return _velk.icosphere(centre, _args.real(radius, "radius"), refinements)
