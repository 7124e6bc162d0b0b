"""Sparse histograms of values, over the compiled velk._velk.histogram."""

from __future__ import annotations

from typing import Tuple

import numpy as np
import numpy.typing as npt

from . import _args, _velk

__all__ = ["histogram"]


def histogram(values: npt.ArrayLike, bin_width: float) -> Tuple[np.ndarray, np.ndarray]:
    """A sparse histogram of values in bins `bin_width` wide: bin k holds the values v
    with k <= v / bin_width < k + 1, k = floor(v / bin_width) (the quotient in double
    precision), so that negative values (Hounsfield units) have negative bins.

    values     array of any shape, read as float32 (other dtypes are converted once)
    bin_width  width of a bin, in the units of the values: positive and finite

    Returns (bins, counts), two int64 arrays of equal length: the numbers of the bins
    that hold values, ascending, and how many values each holds. Lower bin edges are
    bins * bin_width. Raises ValueError for a bin_width that is not positive and finite,
    and for values holding NaN or an infinity (or a bin beyond int64). The GIL is
    released while counting.
    """
    width = _args.real(bin_width, "bin_width")
    return _velk.histogram(np.asarray(values, dtype=np.float32), width)
