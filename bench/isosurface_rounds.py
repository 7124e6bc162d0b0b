#!/usr/bin/python3
"""Times velk.isosurface (normals on) of two builds of velk against each other and against
VTK's vtkFlyingEdges3D (normals on), in interleaved rounds, each in its own worker process
so that the builds and VTK never share one; the floor beside them reads the volume once
(a sum over slabs on the same threads). Also prints a hash of each build's meshes (vertices,
triangles, normals; open and closed) at several thread counts, so that a change can be
checked to keep the meshes. On one thread it prints each one's processor time too, a
steadier figure than the clock's on a loaded machine.

The volumes are bench/compare_isosurface.py's, saved once as .npy files in --cache.

    bench/isosurface_rounds.py [--bench DIR] [--before DIR] [--cases blobs,ct,mask]
                               [--threads 1,4,15] [--rounds 7] [--no-vtk] [--hash 1,2,3,7,16]
"""
import argparse
import hashlib
import os
import subprocess
import sys
import time

import numpy as np

WORKER = r"""
import sys, time, hashlib, numpy as np
from concurrent.futures import ThreadPoolExecutor
kind, path, cache = sys.argv[1], sys.argv[2], sys.argv[3]
volumes = {}
def volume(case):
    if case not in volumes:
        volumes[case] = np.load(f"{cache}/{case}.npy")
    return volumes[case]
if kind == "velk":
    sys.path.insert(0, path)
    import velk
    def timed(case, level, threads):
        v = volume(case)
        c = time.thread_time(); s = time.perf_counter()
        mesh = velk.isosurface(v, level, threads=threads)
        return time.perf_counter() - s, len(mesh[1]), time.thread_time() - c
    def digest(case, level, threads, closed):
        out = velk.isosurface(volume(case), level, threads=threads, closed=closed)
        h = hashlib.sha256()
        for a in out:
            h.update(np.ascontiguousarray(a).tobytes())
        return h.hexdigest()[:16]
elif kind == "vtk":
    import vtk
    sys.path.insert(0, path)
    from compare_isosurface import vtk_surface
    runs = {}
    def timed(case, level, threads):
        key = (case, level, threads)
        if key not in runs:
            runs[key] = vtk_surface(volume(case), level, threads)
        vtk.vtkSMPTools.Initialize(threads)
        c = time.thread_time(); s = time.perf_counter(); poly = runs[key]()
        return time.perf_counter() - s, poly.GetNumberOfCells(), time.thread_time() - c
else:  # the floor: every voxel read once, on `threads` threads
    pools = {}
    def timed(case, level, threads):
        v = volume(case)
        pool = pools.setdefault(threads, ThreadPoolExecutor(threads))
        slabs = np.array_split(np.arange(v.shape[0]), threads * 4)
        s = time.perf_counter()
        sum(pool.map(lambda z: float(v[z[0]:z[-1] + 1].sum(dtype=np.float64)) if len(z) else 0.0,
                     slabs))
        return time.perf_counter() - s, 0, 0.0
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    if words[0] == "time":
        print(*timed(words[1], float(words[2]), int(words[3])), flush=True)
    else:
        print(digest(words[1], float(words[2]), int(words[3]), words[4] == "1"), flush=True)
"""

LEVELS = {"blobs": 0.1, "ct": 226.0, "mask": 0.5}


class Worker:
    def __init__(self, kind, path, cache):
        self.p = subprocess.Popen([sys.executable, "-c", WORKER, kind, path, cache],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "ready"

    def ask(self, *words):
        self.p.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "bench"))
    parser.add_argument("--before", default="/work/before/build/bench")
    parser.add_argument("--cases", default="blobs,ct,mask")
    parser.add_argument("--threads", default="1,4,15")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--hash", default="1,2,3,7,16")
    parser.add_argument("--no-vtk", action="store_true")
    parser.add_argument("--cache", default="/tmp/velk_isosurface_volumes")
    args = parser.parse_args()
    os.makedirs(args.cache, exist_ok=True)
    sys.path.insert(0, here)
    import compare_isosurface as volumes
    makers = {"blobs": volumes.blobs, "ct": volumes.ct_phantom, "mask": volumes.mask}
    cases = args.cases.split(",")
    for case in cases:
        if not os.path.exists(f"{args.cache}/{case}.npy"):
            np.save(f"{args.cache}/{case}.npy", makers[case]())
    workers = {"after": Worker("velk", os.path.join(args.bench, "python"), args.cache),
               "before": Worker("velk", os.path.join(args.before, "python"), args.cache),
               "floor": Worker("floor", "", args.cache)}
    if not args.no_vtk:
        workers["vtk"] = Worker("vtk", here, args.cache)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    threads = [int(t) for t in args.threads.split(",")]
    for case in cases:
        level = LEVELS[case]
        if args.hash:
            for t in [int(t) for t in args.hash.split(",")]:
                for closed in (0, 1):
                    a = workers["after"].ask("hash", case, level, t, closed)[0]
                    b = workers["before"].ask("hash", case, level, t, closed)[0]
                    print(f"{case} threads {t} closed {closed}: after {a} before {b} "
                          f"{'same' if a == b else 'DIFFERENT'}")
        times = {(k, t): [] for k in workers for t in threads}
        cpu = {(k, t): [] for k in workers for t in threads}
        triangles = {}
        for name in workers:  # warm up: first touch of the volume and the mesh
            for t in threads:
                workers[name].ask("time", case, level, t)
        names, previous = list(workers), None
        for r in range(args.rounds):
            for t in threads:
                # Each round in another order, with a pause before each call, a second
                # after VTK's: its threads stay busy a while after their work, and slow
                # whatever runs next (velk's one thread by half).
                for name in names[r % len(names):] + names[:r % len(names)]:
                    time.sleep(1.0 if previous == "vtk" else 0.1)
                    previous = name
                    seconds, n, used = workers[name].ask("time", case, level, t)
                    times[name, t].append(float(seconds))
                    cpu[name, t].append(float(used))
                    triangles[name] = int(n)
        print(f"\n== {case}, level {level}: {triangles.get('after')} triangles "
              f"(VTK {triangles.get('vtk')}); medians of {args.rounds} rounds, "
              f"load average now {os.getloadavg()[0]:.1f}")
        print(f"{'threads':>8} " + " ".join(f"{k + ' ms':>10}" for k in workers) +
              f" {'before/after':>12} {'vtk/after':>10} {'after/floor':>11}")
        for t in threads:
            m = {k: float(np.median(times[k, t])) for k in workers}
            vtk = f"{m['vtk'] / m['after']:10.2f}" if "vtk" in m else f"{'':10}"
            print(f"{t:8d} " + " ".join(f"{m[k] * 1e3:10.1f}" for k in workers) +
                  f" {m['before'] / m['after']:12.2f} {vtk} {m['after'] / m['floor']:11.2f}")
        if 1 in threads:
            # On one thread the work runs on the worker's own thread, whose processor time
            # moves far less with the machine's load than the clock does.
            c = {k: float(np.median(cpu[k, 1])) for k in workers if k != "floor"}
            print("1 thread, processor time of the calling thread (ms): " +
                  ", ".join(f"{k} {v * 1e3:.1f}" for k, v in c.items()) +
                  f"; before/after {c['before'] / c['after']:.2f}" +
                  (f", vtk/after {c['vtk'] / c['after']:.2f}" if "vtk" in c else ""))
    for w in workers.values():
        w.close()


if __name__ == "__main__":
    main()
