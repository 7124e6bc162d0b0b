"""Checks of the arguments that velk's Python functions hand to the compiled module:
each names the argument it refuses, in a one-line message."""

import operator

import numpy as np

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
