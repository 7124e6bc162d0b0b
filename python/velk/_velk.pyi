# Types of the compiled part of velk. The package's Python functions of the same names
# (velk/_<feature>.py) check their arguments and call these.
import os
from typing import (Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple,
                    TypeVar, Union)

import numpy as np
import numpy.typing as npt

_Path = Union[str, bytes, os.PathLike]
_Triple = Tuple[float, float, float]

__version__: str
# The `largest` of label and label_file that keeps every component.
EVERY_COMPONENT: int

class FileError(ValueError):
    kind: str
    path: str

class Volume(NamedTuple):
    voxels: np.ndarray
    voxel_size: _Triple
    # Attributes beside the two fields (unpacking gives voxels, voxel_size).
    origin: _Triple  # type: ignore[misc]
    direction: Tuple[_Triple, _Triple, _Triple]  # type: ignore[misc]
    @property
    def spacing(self) -> _Triple: ...  # voxel_size in array order (z, y, x)

def read_ct(path: _Path, dtype: Union[npt.DTypeLike, None] = ...) -> Volume: ...
def write_ct(path: _Path, array: npt.ArrayLike, voxel_size: Sequence[float] = ...) -> None: ...
def read_raw(
    path: _Path,
    dim_x: int,
    dim_y: int,
    dim_z: Union[int, None] = ...,
    dtype: npt.DTypeLike = ...,
    byteorder: str = ...,
    voxel_size: Sequence[float] = ...,
) -> Volume: ...
def write_raw(path: _Path, array: npt.ArrayLike, byteorder: str = ...) -> None: ...

class _SliceReader:
    @property
    def shape(self) -> Tuple[int, int, int]: ...
    @property
    def dtype(self) -> np.dtype: ...
    @property
    def voxel_size(self) -> _Triple: ...
    @property
    def closed(self) -> bool: ...
    @property
    def ndim(self) -> int: ...
    def __len__(self) -> int: ...
    def read(self, z: int) -> np.ndarray: ...
    def read_slices(self, first: int, count: int) -> np.ndarray: ...
    def close(self) -> None: ...
    def __iter__(self) -> SliceIterator: ...
    def __enter__(self: _Reader) -> _Reader: ...
    def __exit__(self, *args: object) -> None: ...

_Reader = TypeVar("_Reader", bound=_SliceReader)

class CTSliceReader(_SliceReader):
    def __init__(self, path: _Path) -> None: ...

class RAWSliceReader(_SliceReader):
    def __init__(
        self,
        path: _Path,
        dim_x: int,
        dim_y: int,
        dtype: npt.DTypeLike,
        byteorder: str,
        voxel_size: Sequence[float],
    ) -> None: ...

class SliceReader(_SliceReader):
    def __init__(self, path: _Path, volume: int = ..., series: Optional[str] = ...,
                 level: int = ...) -> None: ...
    @property
    def volumes(self) -> int: ...
    @property
    def origin(self) -> _Triple: ...
    @property
    def direction(self) -> Tuple[_Triple, _Triple, _Triple]: ...

class SliceIterator:
    def __iter__(self) -> SliceIterator: ...
    def __next__(self) -> Tuple[int, np.ndarray]: ...

CTSliceIterator = SliceIterator

def slices(reader: _SliceReader) -> Iterator[Tuple[int, np.ndarray]]: ...
def ct_slices(path: _Path) -> Iterator[Tuple[int, np.ndarray]]: ...

class CTSliceWriter:
    def __init__(
        self,
        path: _Path,
        dtype: npt.DTypeLike,
        shape: Sequence[int],
        voxel_size: Sequence[float] = ...,
    ) -> None: ...
    @property
    def shape(self) -> Tuple[int, int, int]: ...
    @property
    def dtype(self) -> np.dtype: ...
    @property
    def slices_written(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    def write(self, slice: npt.ArrayLike) -> None: ...
    def close(self) -> None: ...
    def abort(self) -> None: ...
    def __enter__(self) -> CTSliceWriter: ...
    def __exit__(self, type: object, value: object, traceback: object) -> None: ...

def array_size(path: _Path) -> Tuple[int, int]: ...
def label(
    array: npt.ArrayLike,
    connectivity: Union[int, npt.ArrayLike],
    threads: int,
    multilabel: bool,
    min_voxels: int,
    largest: int,
    statistics: bool,
    surface: bool,
    moments: bool,
) -> Tuple[np.ndarray, int, Optional[Dict[str, np.ndarray]]]: ...
def label_file(
    input: _Path,
    output: _Path,
    lower: float = ...,
    upper: float = ...,
    connectivity: Union[int, npt.ArrayLike] = ...,
    dim_x: Union[int, None] = ...,
    dim_y: Union[int, None] = ...,
    dtype: npt.DTypeLike = ...,
    byteorder: str = ...,
    voxel_size: Sequence[float] = ...,
    counts: bool = ...,
    multilabel: bool = ...,
    min_voxels: int = ...,
    largest: int = ...,
    statistics: bool = ...,
    surface: bool = ...,
    moments: bool = ...,
    progress: Optional[Callable[[int, int], object]] = ...,
    label_dtype: str = ...,
    compress: bool = ...,
) -> Tuple[int, Optional[np.ndarray], Optional[Dict[str, np.ndarray]]]: ...
def icosphere(
    centre: Sequence[float], radius: float, refinements: int
) -> Tuple[np.ndarray, np.ndarray]: ...
def label_surfaces(
    labels: np.ndarray, voxel_size: Tuple[float, float, float], threads: int
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]: ...
def extract_label(
    vertices: np.ndarray, triangles: np.ndarray, face_labels: np.ndarray, label: int
) -> Tuple[np.ndarray, np.ndarray]: ...
def histogram(values: npt.ArrayLike, bin_width: float) -> Tuple[np.ndarray, np.ndarray]: ...
def statistics(
    labels: np.ndarray,
    n: int,
    voxel_size: Union[Sequence[float], None],
    intensity: Union[npt.ArrayLike, None],
    surface: bool,
    moments: bool,
    threads: int,
) -> Dict[str, np.ndarray]: ...
def largest_label(labels: np.ndarray, threads: int) -> int: ...
def file_statistics(
    path: _Path, n: Union[int, None], surface: bool, moments: bool,
    progress: Optional[Callable[[int, int], object]] = ...,
) -> Dict[str, np.ndarray]: ...
def threshold(image: np.ndarray, lower: float, upper: float, threads: int) -> np.ndarray: ...
def threshold_range(image: np.ndarray, lo: int, hi: int, threads: int) -> np.ndarray: ...
def dust(labels: np.ndarray, n: int, threshold: int, threads: int) -> int: ...
def largest_k(labels: np.ndarray, n: int, k: int, threads: int) -> int: ...
def isosurface(
    volume: np.ndarray,
    level: float,
    voxel_size: Tuple[float, float, float],
    normals: bool,
    closed: bool,
    threads: int,
) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray]]: ...
def isosurface_file(
    input: _Path, level: float, output: _Path, normals: bool, closed: bool,
    progress: Optional[Callable[[int, int], object]] = ..., smooth: int = ...,
    decimate: float = ..., slab_vertices: int = ...,
) -> Tuple[int, int]: ...
def save_mesh(
    path: _Path,
    vertices: np.ndarray,
    triangles: np.ndarray,
    normals: Optional[np.ndarray],
    face_labels: Optional[np.ndarray],
) -> None: ...
def load_mesh(
    path: _Path,
) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]: ...
def mesh_defects(vertices: np.ndarray, triangles: np.ndarray) -> Dict[str, int]: ...
def smooth_mesh(
    vertices: np.ndarray, triangles: np.ndarray, iterations: int, passband: float, filter: str,
    locked: Optional[np.ndarray], threads: int
) -> np.ndarray: ...
def decimate(
    vertices: np.ndarray, triangles: np.ndarray, target: int, max_error: float,
    face_labels: Optional[np.ndarray], locked: Optional[np.ndarray], threads: int
) -> Tuple[np.ndarray, np.ndarray, Optional[np.ndarray]]: ...

def read(
    path: _Path, scale: bool = ..., volume: int = ..., level: int = ...
) -> Tuple[np.ndarray, _Triple, _Triple, Tuple[_Triple, _Triple, _Triple], float, float]: ...
def file_layout(
    path: _Path,
    dtype: npt.DTypeLike,
    shape: Tuple[int, int, int],
    voxel_size: _Triple,
    origin: _Triple,
    direction: Tuple[float, float, float, float, float, float, float, float, float],
) -> Tuple[bytes, bytes, str]: ...
def write(
    path: _Path,
    array: npt.ArrayLike,
    voxel_size: _Triple,
    origin: _Triple,
    direction: Tuple[float, float, float, float, float, float, float, float, float],
    compress: bool = ...,
    progress: Optional[Callable[[int, int], object]] = ...,
    pyramid: int = ...,
    zarr: Tuple[int, int, int] = ...,
) -> None: ...
def zarr_begin(
    path: _Path, dtype: npt.DTypeLike, shape: Tuple[int, int, int],
    chunks: Tuple[int, int, int], zarr: Tuple[int, int, int]
) -> str: ...
def zarr_write_block(
    folder: str, block: np.ndarray, shape: Tuple[int, int, int], chunks: Tuple[int, int, int],
    zarr: Tuple[int, int, int], corner: Tuple[int, int, int]
) -> None: ...
def zarr_finish(
    folder: str, path: _Path, dtype: npt.DTypeLike, shape: Tuple[int, int, int],
    chunks: Tuple[int, int, int], voxel_size: _Triple, origin: _Triple,
    zarr: Tuple[int, int, int]
) -> None: ...
def zarr_discard(folder: str) -> None: ...
def block_statistics(
    block: np.ndarray, n: int, origin: Sequence[int], surface: bool, moments: bool
) -> Tuple[np.ndarray, np.ndarray]: ...
class StatisticsMerger:
    def __init__(self, n: int, shape: Sequence[int], surface: bool, moments: bool) -> None: ...
    def add(self, labels: np.ndarray, words: np.ndarray) -> None: ...
    def finish(
        self, voxel_size: Union[Sequence[float], None], shared_faces: Union[np.ndarray, None]
    ) -> Dict[str, np.ndarray]: ...
def dicom_supported() -> bool: ...
def dicom_series(path: Union[_Path, Sequence[_Path]]) -> List[Dict[str, Any]]: ...
def read_dicom(
    path: Union[_Path, Sequence[_Path]],
    series: str = ...,
    read_irregular: bool = ...,
    invert_monochrome1: bool = ...,
    threads: int = ...,
) -> Tuple[np.ndarray, _Triple, _Triple, Tuple[_Triple, _Triple, _Triple]]: ...

# Distance transforms, hole filling and morphology (velk._morphology).
def distance_transform(
    array: np.ndarray,
    voxel_size: _Triple,
    kind: int,
    squared: bool,
    faces: bool,
    wide: bool,
    index: bool,
    threads: int,
) -> Tuple[np.ndarray, Optional[np.ndarray]]: ...
def ball(
    op: str, mask: np.ndarray, radius: float, voxel_size: _Triple, threads: int
) -> np.ndarray: ...
def steps(op: str, mask: np.ndarray, connectivity: int, steps: int, threads: int) -> np.ndarray: ...
def label_ball(
    expand: bool, labels: np.ndarray, distance: float, voxel_size: _Triple, threads: int
) -> np.ndarray: ...
def fill_holes(
    array: np.ndarray, multilabel: bool, slices: bool, threads: int
) -> np.ndarray: ...
def fill_holes_file(input: _Path, output: _Path) -> None: ...
def morphology_file(
    input: _Path, output: _Path, op: str, radius: float, voxel_size: _Triple
) -> None: ...
