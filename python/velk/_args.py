"""Checks of the arguments that velk's Python functions hand to the compiled module:
each names the argument it refuses, in a one-line message."""

import math
import operator

import numpy as np

from . import _velk

INT_MAX = 2**31 - 1
INT_MIN = -(2**31)


def integer(value, name, low=INT_MIN, high=INT_MAX):
    """`value` as a Python int in low..high: TypeError for what is not an integer (bool
    included, a float too), OverflowError for one outside a C int, ValueError for one
    outside low..high within it."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not INT_MIN <= number <= INT_MAX:
        raise OverflowError(f"{name} must be between {INT_MIN} and {INT_MAX}, not {number}")
    if not low <= number <= high:
        if high == INT_MAX:
            raise ValueError(f"{name} must be {low} or more, not {number}")
        raise ValueError(f"{name} must be between {low} and {high}, not {number}")
    return number


def optional_integer(value, name, low=INT_MIN, high=INT_MAX):
    """None, or `value` checked by integer()."""
    return None if value is None else integer(value, name, low, high)


def real(value, name):
    """`value` as a Python float: TypeError for what is not a real number."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}") from None


def triple(value, name):
    """`value` as a tuple of three floats: TypeError for what is not three numbers,
    ValueError for another count."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be three numbers, not {type(value).__name__}")
    try:
        values = tuple(float(v) for v in value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be three numbers, not {value!r:.40}") from None
    if len(values) != 3:
        raise ValueError(f"{name} must hold three numbers, not {len(values)}")
    return values


UINT32_MAX = 2**32 - 1


def labels_uint32(labels, copy=False, threads=0):
    """Label array `labels` as the compiled functions take it, and its largest label n:
    a C-contiguous uint32 array (a copy when `copy` or when it must be converted; uint32
    and native int32 arrays in C order are read as they are) and n, found on `threads`
    threads (0: every processor) for uint32 and int32 labels.

    Labels are the values of uint32, 0..2**32 - 1: TypeError for an array that is not of
    bools or integers, ValueError for one that is not 3-D or holds a negative label,
    OverflowError for a label beyond 32 bits. A function whose tables have a row a label
    (velk.statistics, velk.dust, velk.largest_k) refuses n of 2**31 - 1 or more itself,
    with ValueError."""
    array = np.asarray(labels)
    if array.dtype.kind not in "biu":
        raise TypeError(f"labels must be a bool or integer array, not {array.dtype}")
    if array.ndim != 3:
        raise ValueError(f"labels must be a 3-D array (z, y, x), not {array.ndim}-D")
    viewed = array.dtype.kind == "i" and array.dtype.itemsize == 4 and array.dtype.isnative
    if viewed:
        array = array.view(np.uint32)  # a negative label reads as one of 2**31 or more
    if array.dtype == np.uint32 and array.dtype.isnative:
        out = np.array(array, order="C", copy=True) if copy else np.ascontiguousarray(array)
        n = int(_velk.largest_label(out, threads))
        if viewed and n > INT_MAX:
            raise ValueError("labels must not be negative")
        return out, n
    if array.size and array.dtype.kind == "i" and int(array.min()) < 0:
        raise ValueError("labels must not be negative")
    n = int(array.max()) if array.size else 0
    if n > UINT32_MAX:
        raise OverflowError(f"labels must fit 32 bits, not {n}")
    return np.ascontiguousarray(array, dtype=np.uint32), n


ONES = (1.0, 1.0, 1.0)


def voxel_size(voxel_size, spacing, default=ONES):
    """The (x, y, z) voxel sizes, as three floats, that a caller gave as `voxel_size` (x, y,
    z) or as `spacing` (z, y, x: the array's axis order, as scipy and skimage take it);
    `default` when neither is given. TypeError for both or for what is not three numbers,
    ValueError, naming the argument, for another count or a size that is not positive
    and finite."""
    if voxel_size is not None and spacing is not None:
        raise TypeError("give voxel_size (x, y, z) or spacing (z, y, x), not both")
    if voxel_size is None and spacing is None:
        return default
    name = "voxel_size" if spacing is None else "spacing"
    sizes = triple(voxel_size if spacing is None else spacing, name)
    for size in sizes:
        with np.errstate(over="ignore"):
            single = float(np.float32(size))  # as the library holds it
        if not (single > 0 and math.isfinite(single)):
            raise ValueError(f"{name} must be positive and finite, not {sizes}")
    return sizes if spacing is None else sizes[::-1]


# The codecs of OME-Zarr chunks by name, numbered as velk::ZarrCodec numbers them.
ZARR_CODECS = {None: 0, "raw": 1, "zlib": 2, "blosc-lz4": 3, "blosc-lz4hc": 4,
               "blosc-zstd": 5, "blosc-zlib": 6}
_SHUFFLES = {"none": 0, "byte": 1, "bit": 2}


def zarr_compression(codec, level, shuffle):
    """(codec, level, shuffle) of velk.write's codec, level and shuffle, as the compiled
    module takes them: ValueError for a name or a level of none of them."""
    if not isinstance(codec, (str, type(None))) or codec not in ZARR_CODECS:
        names = ", ".join(repr(name) for name in ZARR_CODECS if name)
        raise ValueError(f"codec must be None or one of {names}, not {codec!r}")
    if not isinstance(shuffle, str) or shuffle not in _SHUFFLES:
        raise ValueError(f'shuffle must be "none", "byte" or "bit", not {shuffle!r}')
    number = -1 if level is None else integer(level, "level", 0, 9)
    return ZARR_CODECS[codec], number, _SHUFFLES[shuffle]
