"""Timing shared by the Python benchmarks of bench/."""

import statistics
import time


def median_time(call, repeats):
    """The median wall time in seconds of `repeats` calls of `call`."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
