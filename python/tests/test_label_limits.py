import os
import subprocess
import sys

import pytest

from conftest import SANITISED

# Labels a random mask on 64 threads under an address-space limit (as `ulimit -v` sets
# on clusters): the call may run out of memory, which must be a MemoryError in Python,
# never the end of the interpreter.
CHILD = r"""
import resource, sys
import numpy as np
import velk
mask = np.random.default_rng(int(sys.argv[1])).random((256, 128, 128)) < 0.5
limit = 600 << 20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    labels, n = velk.label(mask, 26, threads=64)
    print("labelled", n)
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(SANITISED, reason="the sanitizers reserve more address space than the limit")
def test_threads_out_of_memory_raise_memory_error():
    env = dict(os.environ)
    for seed in range(5):
        run = subprocess.run([sys.executable, "-c", CHILD, str(seed)], env=env,
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith(("labelled", "MemoryError")), run.stdout


def test_a_bad_thread_count_in_the_environment_warns_once():
    code = ("import numpy as np, velk\n"
            "m = np.ones((4, 4, 4), bool)\n"
            "print(velk.label(m, 6)[1], velk.label(m, 6)[1])\n")
    run = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, VELK_THREADS="abc"),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.split() == ["1", "1"]
    assert run.stderr.count("VELK_THREADS=abc") == 1, run.stderr
