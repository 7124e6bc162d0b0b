"""Sparse histograms of values, over the compiled velk._velk.histogram."""

from __future__ import annotations

from typing import Tuple

import numpy as np
import numpy.typing as npt

from . import _args, _velk

__all__ = ["histogram"]


def histogram(values: npt.ArrayLike, bin_width: float) -> Tuple[np.ndarray, np.ndarray]:
    """A sparse histogram of values in bins `bin_width` wide.

    Bin k holds the values v with k <= v / bin_width < k + 1, k = floor(v / bin_width) (the
    quotient in double precision), so that negative values (Hounsfield units) have negative
    bins. Lower bin edges are ``bins * bin_width``.

    Parameters
    ----------
    values : array_like
        An array of any shape, read as float32 (other dtypes are converted once).
    bin_width : float
        The width of a bin, in the units of the values: positive and finite.

    Returns
    -------
    bins : numpy.ndarray of int64
        The numbers of the bins that hold values, ascending.
    counts : numpy.ndarray of int64
        How many values each holds.

    Raises
    ------
    ValueError
        A bin_width that is not positive and finite, values holding NaN or an infinity, or
        a bin beyond int64.

    See Also
    --------
    numpy.histogram, numpy.unique

    Notes
    -----
    The GIL is released while counting.

    Examples
    --------
    >>> velk.histogram(np.array([-1000, -999, 40, 45, 1200]), 100.0)
    (array([-10,   0,  12]), array([2, 2, 1]))
    """
    width = _args.real(bin_width, "bin_width")
    return _velk.histogram(np.asarray(values, dtype=np.float32), width)
