"""Triangle meshes, over the compiled velk._velk.icosphere."""

from __future__ import annotations

from typing import Sequence, Tuple

import numpy as np

from . import _args, _velk

__all__ = ["icosphere"]


def icosphere(centre: Sequence[float], radius: float,
              refinements: int) -> Tuple[np.ndarray, np.ndarray]:
    """A sphere mesh: an icosahedron refined `refinements` times.

    Each refinement splits every triangle into four and moves the new vertices onto the
    sphere.

    Parameters
    ----------
    centre : (float, float, float)
        (x, y, z).
    radius : float
        The distance of every vertex from the centre.
    refinements : int
        0 to 13; the mesh has 10 * 4**n + 2 vertices and 20 * 4**n triangles.

    Returns
    -------
    vertices : numpy.ndarray of float32, shape (V, 3)
        x, y, z.
    triangles : numpy.ndarray of uint32, shape (T, 3)
        Vertex indices, wound outward.

    Raises
    ------
    ValueError
        A centre of another length, or refinements outside 0..13.

    See Also
    --------
    mesh_defects, save_mesh

    Notes
    -----
    The GIL is released while the mesh is made.

    Examples
    --------
    >>> vertices, triangles = velk.icosphere((0, 0, 0), 10.0, 1)
    >>> vertices.shape, triangles.shape
    ((42, 3), (80, 3))
    >>> bool(np.allclose(np.linalg.norm(vertices, axis=1), 10))
    True
    """
    refinements = _args.integer(refinements, "refinements")
    centre = _args.triple(centre, "centre")
    return _velk.icosphere(centre, _args.real(radius, "radius"), refinements)
