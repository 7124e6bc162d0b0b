"""Timing shared by the Python benchmarks of bench/."""

import math
import statistics
import time


def median_runs(call, repeats, once_above=math.inf):
    """The median wall time in seconds of up to `repeats` calls of `call`, and the calls
    made: one only, when the first takes more than `once_above` seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
        if times[0] > once_above:
            break
    return statistics.median(times), len(times)


def median_time(call, repeats):
    """The median wall time in seconds of `repeats` calls of `call`."""
    return median_runs(call, repeats)[0]
