"""Isosurfaces of volumes and triangle mesh files, over the compiled velk._velk."""

from __future__ import annotations

import os
from typing import Callable, Dict, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _args, _velk
from ._progress import reporting

__all__ = ["isosurface", "isosurface_file", "load_mesh", "mesh_defects", "save_mesh"]

PathLike = Union[str, bytes, os.PathLike]


def isosurface(volume: npt.ArrayLike, level: float,
               voxel_size: Optional[Sequence[float]] = None, normals: bool = True,
               closed: bool = False, threads: int = 0, *,
               spacing: Optional[Sequence[float]] = None,
               ) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray]]:
    """The surface between the voxels of `volume` with value >= `level` (inside) and the
    others: a closed, manifold triangle mesh, also where the level equals voxel values.

    volume      array (z, y, x) of bool (read as 0 and 1: level 0.5 gives the mask's
                surface), uint8, int8, uint16, int16, uint32, int32, float32 or float64
                (host byte order; any other strides are copied once)
    level       the value at which the surface passes; NaN raises ValueError
    voxel_size  (x, y, z) sizes of a voxel; positions are voxel index times size;
                (1, 1, 1) if None
    spacing     the same sizes in the array's axis order (z, y, x), as skimage's
                marching_cubes takes them: give voxel_size or spacing, not both
    normals     also return unit vertex normals from the volume's gradient, pointing
                outwards (towards lower values)
    closed      treat the volume as surrounded by outside voxels, closing the surfaces
                that its faces cut, half a voxel beyond the outer voxel centres
    threads     0: every processor (one per 2**18 voxels at most); n: up to n

    Returns (vertices, triangles, normals): vertices, a (V, 3) float32 array of
    (x, y, z) positions in physical units; triangles, a (T, 3) uint32 array of vertex
    indices, counter-clockwise seen from outside; normals, (V, 3) float32, or None. The
    arrays hold the library's buffers (no copy). Every edge not on the volume's faces is
    in exactly two triangles; no triangle is degenerate and no two vertices coincide. The
    mesh is the same for every thread count.

    skimage.measure.marching_cubes returns verts as (z, y, x) in the array's index order,
    with spacing given in (z, y, x) too; velk's vertices are (x, y, z). To compare or to
    hand velk's mesh to code written for skimage's: ``verts = vertices[:, ::-1]``; the
    triangles then wind as skimage's faces do and can stay as they are.

    The GIL is released while the mesh is made.
    """
    array = np.asarray(volume)
    if array.dtype == np.bool_:
        array = array.view(np.uint8)  # True is 1, False 0, byte for byte
    if array.ndim != 3:
        raise ValueError(f"volume must be a 3-D array (z, y, x), not {array.ndim}-D")
    level = _args.real(level, "level")
    if level != level:
        raise ValueError("level must be a number, not NaN")
    size = _args.voxel_size(voxel_size, spacing)
    threads = _args.integer(threads, "threads", low=0)
    return _velk.isosurface(array, level, size, bool(normals), bool(closed), threads)


def isosurface_file(input: PathLike, level: float, output: PathLike, normals: bool = True,
                    closed: bool = False,
                    progress: Union[bool, Callable[[int, int], object]] = False,
                    ) -> Tuple[int, int]:
    """The isosurface of the volume file `input` (opened by its extension: .ct, .nii,
    .nii.gz, ...) written to `output` as binary little-endian PLY while the volume is read
    slice by slice, never whole in memory: the same mesh as isosurface() of the whole
    volume with the file's voxel sizes. `output` is replaced only once all of it is
    written; Ctrl-C stops the call between slices and leaves it as it was.

    progress  as for velk.label_file: the planes of voxels done (the slices; two more
              with closed)

    Returns (vertex count, triangle count). Raises FileNotFoundError, velk.FileError,
    ValueError for a NaN level or a voxel size of the file that is not positive and
    finite, KeyboardInterrupt (or what progress raised). The GIL is released.
    """
    level = _args.real(level, "level")
    if level != level:
        raise ValueError("level must be a number, not NaN")
    with reporting(progress, "isosurface_file") as report:
        return _velk.isosurface_file(input, level, output, bool(normals), bool(closed), report)


def save_mesh(path: PathLike, vertices: npt.ArrayLike, triangles: npt.ArrayLike,
              normals: Optional[npt.ArrayLike] = None,
              face_labels: Optional[npt.ArrayLike] = None) -> None:
    """Writes a triangle mesh to `path` in the format its extension names: .ply (binary
    little-endian, with normals when given), .stl (binary, face normals from the corners)
    or .obj (text, 1-based indices). The file is replaced only once it is complete.

    vertices   (V, 3) positions x, y, z (read as float32)
    triangles  (T, 3) integer vertex indices, 0 to V - 1
    normals    None, or (V, 3) unit normals
    face_labels  None, or (T, 2) the two labels of each triangle (velk.label_surfaces'),
               written to PLY files as the face properties label and other_label
               (STL and OBJ files leave them out)

    Raises ValueError for arrays of other shapes or indices out of range, velk.FileError
    for another extension or a file that cannot be written.
    """
    _velk.save_mesh(path, np.asarray(vertices), np.asarray(triangles),
                    None if normals is None else np.asarray(normals),
                    None if face_labels is None else np.asarray(face_labels))


def load_mesh(path: PathLike) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray],
                                       Optional[np.ndarray]]:
    """Reads a binary little-endian PLY file of triangles.

    Returns (vertices, triangles, normals, face_labels): (V, 3) float32 positions, (T, 3)
    uint32 indices, (V, 3) float32 normals or None, and (T, 2) uint32 pairs of labels per
    triangle (the region it bounds, the one on its other side) or None. Raises
    FileNotFoundError, or velk.FileError naming the field of a damaged or unsupported file.
    """
    return _velk.load_mesh(path)


def mesh_defects(vertices: npt.ArrayLike, triangles: npt.ArrayLike) -> Dict[str, int]:
    """Counts what keeps a triangle mesh from being a closed, consistently wound surface.

    Returns a dict: boundary_edges (edges of one triangle: the rims of holes, or of an
    open surface), non_manifold_edges (edges of three or more triangles),
    misoriented_edges (edges that two triangles run the same way), degenerate_triangles
    (a repeated index or zero area) and coincident_vertices (vertices at the position of
    another). Raises ValueError for arrays of other shapes or indices out of range.
    """
    return _velk.mesh_defects(np.asarray(vertices), np.asarray(triangles))
