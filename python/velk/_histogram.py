"""Sparse histograms of values, over the compiled velk._velk.histogram."""

from __future__ import annotations

from typing import Tuple

import numpy as np
import numpy.typing as npt

from . import _args, _velk

__all__ = ["histogram"]


def histogram(values: npt.ArrayLike, bin_width: float) -> Tuple[np.ndarray, np.ndarray]:
    """A sparse histogram of float values in bins `bin_width` wide: bin k holds the
    values v with k <= v / bin_width < k + 1 (the quotient in double precision).

    values     array of any shape, read as float32 (other dtypes are converted once)
    bin_width  width of a bin, in the units of the values

    Returns (bins, counts), two uint32 arrays of equal length: the numbers of the bins
    that hold values, ascending, and how many values each holds. A negative quotient
    is truncated toward zero and taken modulo 2**32 (-1.5 with width 1 is bin
    4294967295); NaN and quotients beyond the signed 32-bit range go to bin 2**31.
    Lower bin edges are bins * bin_width. The GIL is released while counting.
    """
    return _velk.histogram(values, _args.real(bin_width, "bin_width"))
