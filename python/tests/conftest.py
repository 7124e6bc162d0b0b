import os

import pytest

# Whether the sanitizer runtimes are preloaded (the sanitised build's pytest run).
SANITISED = "libasan" in os.environ.get("LD_PRELOAD", "")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture
def rng():
    import numpy as np

    return np.random.default_rng(2024)
