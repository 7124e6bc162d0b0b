#!/usr/bin/python3
"""Times velk.isosurface (with normals) against VTK's vtkFlyingEdges3D (normals on) and
skimage's marching_cubes on the same volumes, with each one's mesh defects beside its
time, the bytes a triangle of each mesh holds, the single-thread floor, and the streamed
velk.isosurface_file.

Volumes (made here, deterministic):
- ct:    256 x 256 x 108 int16, a CT-like head phantom (air -1000, soft tissue 20-60,
         a skull shell 300-1400 with noise), level 226 (an integer level, equal to voxels)
- blobs: 512^3 float32 of smooth blobs (sum of Gaussians), level 0.1
- mask:  512^3 uint8 binary mask of noisy blobs, level 0.5
- ties:  128 x 128 x 96 int16, a smooth field rounded to integers around 226, level 226:
         a fifth of the voxels equal the level (where other meshers break)

Times are medians of --repeat calls (skimage: --skimage-repeat); velk and VTK at one
thread and at all (--threads, 0 for every processor). The floor reads the volume once
(numpy sum) and writes a mesh of velk's size (numpy fill), on one thread.

    bench/compare_isosurface.py [--bench DIR] [--cases ct,blobs,mask,ties] [--repeat N]
                                [--skimage-cases ct,blobs,ties] [--no-vtk] [--no-stream]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def ct_phantom():
    rng = np.random.default_rng(1)
    z, y, x = np.mgrid[:108, :256, :256].astype(np.float32)
    r = np.sqrt(((x - 128) / 100) ** 2 + ((y - 128) / 115) ** 2 + ((z - 54) / 60) ** 2)
    v = np.full(r.shape, -1000, np.float32)
    v[r < 1.0] = 40
    shell = (r >= 0.9) & (r < 1.0)
    v[shell] = 300 + 1100 * np.abs(np.sin(x[shell] / 7) * np.cos(y[shell] / 9))
    v += rng.normal(0, 20, v.shape).astype(np.float32)
    return np.round(v).astype(np.int16)


def blobs(n=512, count=60, seed=2):
    rng = np.random.default_rng(seed)
    g = np.arange(n, dtype=np.float32)
    v = np.zeros((n, n, n), np.float32)
    for _ in range(count):
        c = rng.uniform(0, n, 3)
        s = rng.uniform(n / 40, n / 12)
        ez = np.exp(-((g - c[0]) ** 2) / (2 * s * s))
        ey = np.exp(-((g - c[1]) ** 2) / (2 * s * s))
        ex = np.exp(-((g - c[2]) ** 2) / (2 * s * s))
        for k in np.nonzero(ez > 1e-4)[0]:
            v[k] += ez[k] * np.outer(ey, ex)
    return v


def mask(n=512):
    rng = np.random.default_rng(3)
    v = blobs(n, 80, 4)
    v += rng.normal(0, 0.02, v.shape).astype(np.float32)
    return (v > 0.15).astype(np.uint8)


def ties():
    from scipy import ndimage

    rng = np.random.default_rng(9)
    v = ndimage.gaussian_filter(rng.normal(0, 1, (96, 128, 128)), 3)
    return np.round(226 + v / v.std() * 3).astype(np.int16)


CASES = {
    "ct": ("CT phantom 256x256x108 int16", ct_phantom, 226.0),
    "blobs": ("blobs 512^3 float32", blobs, 0.1),
    "mask": ("binary mask 512^3 uint8", mask, 0.5),
    "ties": ("integer field 128x128x96 int16, a fifth of the voxels at the level", ties, 226.0),
}


def median_time(call, repeat):
    times, result = [], None
    for _ in range(repeat):
        result = None
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return float(np.median(times)), result


def vtk_surface(volume, level, threads):
    import vtk
    from vtk.util import numpy_support

    vtk.vtkSMPTools.Initialize(threads if threads > 0 else os.cpu_count())
    image = vtk.vtkImageData()
    image.SetDimensions(volume.shape[2], volume.shape[1], volume.shape[0])
    image.GetPointData().SetScalars(numpy_support.numpy_to_vtk(volume.ravel(), deep=False))
    edges = vtk.vtkFlyingEdges3D()
    edges.SetInputData(image)
    edges.SetValue(0, level)
    edges.ComputeNormalsOn()
    edges.ComputeGradientsOff()
    edges.ComputeScalarsOff()

    def run():
        edges.Modified()
        edges.Update()
        return edges.GetOutput()

    return run


def vtk_arrays(poly):
    from vtk.util import numpy_support

    points = numpy_support.vtk_to_numpy(poly.GetPoints().GetData())
    cells = numpy_support.vtk_to_numpy(poly.GetPolys().GetConnectivityArray())
    return points, cells.reshape(-1, 3)


def vtk_bytes(poly):
    return poly.GetActualMemorySize() * 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                        "bench"))
    parser.add_argument("--cases", default="ct,blobs,mask,ties")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--skimage-cases", default="ct,blobs,ties")
    parser.add_argument("--skimage-repeat", type=int, default=1)
    parser.add_argument("--threads", type=int, default=0)
    parser.add_argument("--no-vtk", action="store_true")
    parser.add_argument("--no-stream", action="store_true")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.bench, "python"))
    import velk

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors")
    for key in args.cases.split(","):
        title, make, level = CASES[key]
        volume = make()
        print(f"\n== {title}, level {level}")
        rows = []
        for threads in (1, args.threads):
            t, (v, f, n) = median_time(lambda: velk.isosurface(volume, level, threads=threads),
                                       args.repeat)
            rows.append((f"velk {threads or 'all'} thr", t, v, f,
                         (v.nbytes + f.nbytes + n.nbytes) / len(f)))
            velk_time = t if threads == 1 else velk_time
            velk_all = t
        velk_mesh = (v, f)
        del n
        if not args.no_vtk:
            for threads in (1, args.threads):
                run = vtk_surface(volume, level, threads)
                t, poly = median_time(run, args.repeat)
                points, cells = vtk_arrays(poly)
                rows.append((f"VTK FE {threads or 'all'} thr", t, points, cells,
                             vtk_bytes(poly) / max(1, len(cells))))
                if threads == 1:
                    vtk_one = t
                else:
                    vtk_all = t
                del poly
        if key in args.skimage_cases.split(","):
            from skimage import measure

            t, (sv, sf, _, _) = median_time(
                lambda: measure.marching_cubes(volume, level, method="lewiner"),
                args.skimage_repeat)
            sk = (sv[:, ::-1].astype(np.float32), sf.astype(np.uint32))
            rows.append(("skimage 1 thr", t, sk[0], sk[1], (sv.nbytes + sf.nbytes) / len(sf)))
            skimage_time = t
        # The floor: read the volume once, write a mesh of velk's size with normals.
        def floor():
            volume.sum(dtype=np.float64)
            out = np.empty(velk_mesh[0].nbytes * 2 + velk_mesh[1].nbytes, np.uint8)
            out.fill(1)
        t_floor, _ = median_time(floor, args.repeat)
        print(f"{'':16} {'time s':>8} {'triangles':>11} {'holes':>7} {'non-man':>7} "
              f"{'misor':>7} {'degen':>7} {'coinc':>7} {'B/tri':>6}")
        for name, t, points, cells, per in rows:
            d = velk.mesh_defects(np.ascontiguousarray(points, np.float32),
                                  np.ascontiguousarray(cells, np.uint32))
            print(f"{name:16} {t:8.3f} {len(cells):11d} {d['boundary_edges']:7d} "
                  f"{d['non_manifold_edges']:7d} {d['misoriented_edges']:7d} "
                  f"{d['degenerate_triangles']:7d} {d['coincident_vertices']:7d} {per:6.1f}")
        print(f"{'floor 1 thr':16} {t_floor:8.3f}")
        if not args.no_vtk:
            print(f"velk / VTK speed-up: {vtk_one / velk_time:.2f} x on 1 thread, "
                  f"{vtk_all / velk_all:.2f} x on all")
        if key in args.skimage_cases.split(","):
            print(f"velk / skimage speed-up: {skimage_time / velk_time:.1f} x (velk 1 thread), "
                  f"{skimage_time / velk_all:.1f} x (velk all)")
        if not args.no_stream and volume.dtype != np.int16:
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "v.ct")
                velk.write_ct(path, volume)
                out = os.path.join(folder, "s.ply")
                with open(path, "rb") as f:  # into the page cache
                    while f.read(1 << 24):
                        pass
                # The peak resident size is reset (clear_refs 5) after the imports.
                script = ("import sys, time; sys.path.insert(0, %r); import velk;"
                          "hwm = lambda: int([l for l in open('/proc/self/status')"
                          " if l.startswith('VmHWM')][0].split()[1]);"
                          "rss = lambda: int([l for l in open('/proc/self/status')"
                          " if l.startswith('VmRSS')][0].split()[1]);"
                          "open('/proc/self/clear_refs', 'w').write('5'); base = rss();"
                          "s = time.perf_counter(); velk.isosurface_file(%r, %r, %r);"
                          "t = time.perf_counter() - s; print(t, hwm() - base)"
                          % (os.path.join(args.bench, "python"), path, level, out))
                times, peaks = [], []
                for _ in range(3):
                    t, peak = subprocess.run([sys.executable, "-c", script], check=True,
                                             capture_output=True, text=True).stdout.split()
                    times.append(float(t))
                    peaks.append(int(peak) * 1024)
                t_stream = float(np.median(times))

                def in_memory():
                    v, f, n = velk.isosurface(volume, level, threads=1)
                    velk.save_mesh(out, v, f, n)
                t_save, _ = median_time(in_memory, 3)
                print(f"streamed from a CT file to PLY: {t_stream:.3f} s; in memory on 1 thread "
                      f"with save_mesh to PLY {t_save:.3f} s (ratio {t_stream / t_save:.2f}), "
                      f"without {velk_time:.3f} s (ratio {t_stream / velk_time:.2f}); "
                      f"peak memory beyond start {max(peaks) / 2**20:.1f} MiB = "
                      f"{100 * max(peaks) / volume.nbytes:.2f} % of the volume")
        del volume, rows


if __name__ == "__main__":
    main()
