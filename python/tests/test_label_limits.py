import os
import subprocess
import sys

import pytest

from conftest import SANITISED

# Labels a random mask on 64 threads under an address-space limit (as `ulimit -v` sets
# on clusters) of 4 MB << seed above what the process holds before labelling: the
# labels' allocation, the threads' stacks and their buffers run out in turn, which must
# be a MemoryError in Python, never the end of the interpreter.
CHILD = r"""
import resource, sys
import numpy as np
import velk
seed = int(sys.argv[1])
mask = np.random.default_rng(seed).random((256, 128, 128)) < 0.5
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
limit = used + (4 << 20 << seed)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    labels, n = velk.label(mask, 26, threads=64)
    print("labelled", n)
except MemoryError:
    print("MemoryError")
"""


@pytest.mark.skipif(SANITISED, reason="the sanitizers reserve more address space than the limit")
def test_threads_out_of_memory_raise_memory_error():
    outcomes = []
    for seed in range(9):
        run = subprocess.run([sys.executable, "-c", CHILD, str(seed)], env=dict(os.environ),
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith(("labelled", "MemoryError")), run.stdout
        outcomes.append(run.stdout.split()[0])
    # The limits must reach the error path, or the test shows nothing.
    assert "MemoryError" in outcomes, outcomes


def test_a_bad_thread_count_in_the_environment_warns_once():
    code = ("import numpy as np, velk\n"
            "m = np.ones((4, 4, 4), bool)\n"
            "print(velk.label(m, 6)[1], velk.label(m, 6)[1])\n")
    run = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, VELK_THREADS="abc"),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.split() == ["1", "1"]
    assert run.stderr.count("VELK_THREADS=abc") == 1, run.stderr
