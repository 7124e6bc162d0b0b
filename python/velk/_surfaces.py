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
    """The surface between the voxels of `volume` with value >= `level` and the others.

    A closed, manifold triangle mesh, also where the level equals voxel values: every edge
    not on the volume's faces is in exactly two triangles; no triangle is degenerate and no
    two vertices coincide. The mesh is the same for every thread count.

    Parameters
    ----------
    volume : array_like, shape (z, y, x)
        bool (read as 0 and 1: level 0.5 gives the mask's surface), uint8, int8, uint16,
        int16, uint32, int32, float32 or float64 voxels (host byte order; any other
        strides are copied once).
    level : float
        The value at which the surface passes; voxels >= level are inside.
    voxel_size : (float, float, float), optional
        The (x, y, z) size of a voxel, each positive and finite; positions are voxel index
        times size; (1, 1, 1) if None.
    normals : bool, optional
        Also unit vertex normals from the volume's gradient, pointing outwards (towards
        lower values); True by default.
    closed : bool, optional
        Treat the volume as surrounded by outside voxels, closing the surfaces that its
        faces cut, half a voxel beyond the outer voxel centres.
    threads : int, optional
        0 for every processor (or VELK_THREADS), else the threads to use.
    spacing : (float, float, float), optional
        The same sizes in the array's axis order (z, y, x), as skimage's marching_cubes
        takes them; give voxel_size or spacing, not both.

    Returns
    -------
    vertices : numpy.ndarray of float32, shape (V, 3)
        (x, y, z) positions in physical units.
    triangles : numpy.ndarray of uint32, shape (T, 3)
        Vertex indices, counter-clockwise seen from outside.
    normals : numpy.ndarray of float32, shape (V, 3), or None
        Unit normals, None unless asked for.

    Raises
    ------
    ValueError
        A NaN level, a volume that is not 3-D, or a voxel size that is not positive and
        finite.
    TypeError
        Another dtype, or both voxel_size and spacing.

    See Also
    --------
    skimage.measure.marching_cubes : its verts are (z, y, x), in the array's index order,
        with spacing in (z, y, x) too; ``vertices[:, ::-1]`` is its order, and the triangles
        then wind as its faces do.
    isosurface_file, save_mesh, mesh_defects

    Notes
    -----
    The GIL is released while the mesh is made.

    Examples
    --------
    >>> cube = np.zeros((4, 4, 4), np.uint8)
    >>> cube[1:3, 1:3, 1:3] = 1
    >>> vertices, triangles, normals = velk.isosurface(cube, 1, voxel_size=(0.5, 0.5, 0.5))
    >>> vertices.dtype, triangles.dtype, normals.shape == vertices.shape
    (dtype('float32'), dtype('uint32'), True)
    >>> velk.mesh_defects(vertices, triangles)["boundary_edges"]
    0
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
                    smooth: int = 0, decimate: float = 1.0, slab_vertices: int = 1 << 20,
                    ) -> Tuple[int, int]:
    """The isosurface of a volume file, written as PLY while the volume is read slice by slice.

    The volume is never whole in memory (two slices are held, four with normals); the mesh
    is the one isosurface() makes of the whole volume with the file's voxel sizes.
    `output` is replaced only once all of it is written; Ctrl-C stops the call between
    slices and leaves it as it was.

    With `smooth` or `decimate`, the mesh is smoothed (as smooth_mesh) and decimated (as
    decimate) in slabs of about `slab_vertices` vertices as it is made, the vertices of
    the planes between slabs locked: the slabs join vertex for vertex, so a closed surface
    stays closed with its topology and no triangle flips, but near the planes between
    slabs the result is smoothed and decimated less than filtering the whole mesh would.

    Parameters
    ----------
    input : str, bytes or os.PathLike
        A volume file, opened by its extension: .ct, .nii, .nii.gz, .nrrd, .nhdr, .mha,
        .mhd.
    level : float
        As for isosurface.
    output : str, bytes or os.PathLike
        The mesh, binary little-endian PLY.
    normals, closed : bool, optional
        As for isosurface.
    progress : bool or callable, optional
        As for velk.label_file: the planes of voxels done (the slices; two more with
        closed).
    smooth : int, optional
        Passes of Taubin's filter (passband 0.1) over each slab; 0 for none.
    decimate : float, optional
        In (0, 1]: the fraction of each slab's triangles to keep; 1 for no decimation.
    slab_vertices : int, optional
        The vertices a slab gathers before it is filtered (memory against fewer borders).

    Returns
    -------
    (int, int)
        The vertex and triangle counts.

    Raises
    ------
    FileNotFoundError
        The input is missing.
    velk.FileError
        A bad input, or an output that cannot be written.
    ValueError
        A NaN level, a voxel size of the file that is not positive and finite, smooth < 0,
        decimate outside (0, 1] or slab_vertices < 1.
    KeyboardInterrupt
        Ctrl-C, between slices (or what `progress` raised); the output is left as it was.

    See Also
    --------
    isosurface, load_mesh

    Notes
    -----
    The GIL is released.

    Examples
    --------
    >>> ball = np.zeros((6, 6, 6), np.uint8)
    >>> ball[2:4, 2:4, 2:4] = 200
    >>> velk.write("ball.nii", ball)
    >>> counts = velk.isosurface_file("ball.nii", 100, "ball.ply")
    >>> counts == tuple(len(a) for a in velk.load_mesh("ball.ply")[:2])
    True
    >>> fewer = velk.isosurface_file("ball.nii", 100, "fewer.ply", smooth=10, decimate=0.5)
    >>> fewer[1] <= counts[1]
    True
    """
    level = _args.real(level, "level")
    if level != level:
        raise ValueError("level must be a number, not NaN")
    smooth = _args.integer(smooth, "smooth", 0)
    decimate = _args.real(decimate, "decimate")
    if not 0 < decimate <= 1:
        raise ValueError(f"decimate must be in (0, 1], not {decimate}")
    slab_vertices = _args.integer(slab_vertices, "slab_vertices", 1)
    with reporting(progress, "isosurface_file") as report:
        return _velk.isosurface_file(input, level, output, bool(normals), bool(closed), report,
                                     smooth, decimate, slab_vertices)


def save_mesh(path: PathLike, vertices: npt.ArrayLike, triangles: npt.ArrayLike,
              normals: Optional[npt.ArrayLike] = None,
              face_labels: Optional[npt.ArrayLike] = None) -> None:
    """Write a triangle mesh in the format its file name's extension names.

    .ply is binary little-endian, with normals when given; .stl is binary, with face
    normals from the corners; .obj is text with 1-based indices. The file is replaced only
    once it is complete.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The mesh file.
    vertices : array_like, shape (V, 3)
        Positions x, y, z (read as float32).
    triangles : array_like of int, shape (T, 3)
        Vertex indices, 0 to V - 1.
    normals : array_like, shape (V, 3), optional
        Unit normals.
    face_labels : array_like of int, shape (T, 2), optional
        The two labels of each triangle (velk.label_surfaces'), written to PLY files as
        the face properties label and other_label (STL and OBJ files leave them out).

    Raises
    ------
    ValueError
        Arrays of other shapes, or indices out of range.
    velk.FileError
        Another extension, or a file that cannot be written.

    See Also
    --------
    load_mesh, meshio.write

    Examples
    --------
    >>> vertices, triangles = velk.icosphere((0, 0, 0), 1.0, 0)
    >>> velk.save_mesh("ball.stl", vertices, triangles)
    >>> import os; os.path.getsize("ball.stl")  # 84 bytes of header, 50 a triangle
    1084
    """
    _velk.save_mesh(path, np.asarray(vertices), np.asarray(triangles),
                    None if normals is None else np.asarray(normals),
                    None if face_labels is None else np.asarray(face_labels))


def load_mesh(path: PathLike) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray],
                                       Optional[np.ndarray]]:
    """Read a binary little-endian PLY file of triangles.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The PLY file.

    Returns
    -------
    vertices : numpy.ndarray of float32, shape (V, 3)
        Positions.
    triangles : numpy.ndarray of uint32, shape (T, 3)
        Vertex indices.
    normals : numpy.ndarray of float32, shape (V, 3), or None
        Unit normals, where the file holds them.
    face_labels : numpy.ndarray of uint32, shape (T, 2), or None
        The region each triangle bounds and the one on its other side, where the file
        holds them.

    Raises
    ------
    FileNotFoundError
        The file is missing.
    velk.FileError
        A damaged or unsupported file (the message names the field).

    See Also
    --------
    save_mesh, meshio.read

    Examples
    --------
    >>> vertices, triangles = velk.icosphere((0, 0, 0), 1.0, 1)
    >>> velk.save_mesh("ball.ply", vertices, triangles)
    >>> v, t, normals, face_labels = velk.load_mesh("ball.ply")
    >>> v.shape, t.shape, normals, face_labels
    ((42, 3), (80, 3), None, None)
    """
    return _velk.load_mesh(path)


def mesh_defects(vertices: npt.ArrayLike, triangles: npt.ArrayLike) -> Dict[str, int]:
    """Count what keeps a triangle mesh from being a closed, consistently wound surface.

    Parameters
    ----------
    vertices : array_like, shape (V, 3)
        Positions.
    triangles : array_like of int, shape (T, 3)
        Vertex indices.

    Returns
    -------
    dict of str to int
        ``boundary_edges`` (edges of one triangle: the rims of holes, or of an open
        surface), ``non_manifold_edges`` (edges of three or more triangles),
        ``misoriented_edges`` (edges that two triangles run the same way),
        ``degenerate_triangles`` (a repeated index or zero area) and
        ``coincident_vertices`` (vertices at the position of another).

    Raises
    ------
    ValueError
        Arrays of other shapes, or indices out of range.

    See Also
    --------
    isosurface

    Examples
    --------
    >>> vertices, triangles = velk.icosphere((0, 0, 0), 1.0, 1)
    >>> velk.mesh_defects(vertices, triangles[1:])["boundary_edges"]  # one triangle gone
    3
    """
    return _velk.mesh_defects(np.asarray(vertices), np.asarray(triangles))
