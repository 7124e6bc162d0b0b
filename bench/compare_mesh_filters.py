#!/usr/bin/python3
"""Times velk.smooth_mesh and velk.decimate on the skull of a CT-like head phantom
against VTK's vtkWindowedSincPolyDataFilter, vtkQuadricDecimation and vtkDecimatePro,
with what each keeps of the surface; CGAL's Garland-Heckbert edge collapse
(bench/cgal_decimate, built with the benchmarks when CGAL is installed; VELK_BENCH_DIR
names its folder, build/bench/bench by default) and Open3D's
simplify_quadric_decimation are the peers of decimation.

    PYTHONPATH=build/default/python bench/compare_mesh_filters.py [--repeat N]
                                                                 [--threads 1,6,15]

bench/setup installs VTK and Open3D (filter_smooth_taubin, 20 iterations, its default
lambda 0.5 / mu -0.53). The skull: velk.isosurface(phantom, 226, (0.9, 0.9, 1.5),
closed=True) of bench/compare_isosurface.py's 256 x 256 x 108 head phantom (a noisy bone
shell, terraced every 1.5 mm slice). The label mesh: the phantom cut into soft tissue
(-200..225), bone 226..599 and bone >= 600, velk.label_surfaces. Times are medians of
--repeat runs in this process; VTK's threads are its SMP threads.

Smoothing, 20 iterations, passband 0.1: time, volume change, triangles whose normal
turned by 90 degrees or more ("flips"), mean vertex shift. Decimation to 10 % of the
triangles: time, boundary / non-manifold edges, Euler characteristic, components, and the
largest and mean distance both ways (from the vertices and 2 million random points of
each surface to the other; exact with Open3D).
"""
import argparse
import os
import sys

import numpy as np
from scipy import sparse
from scipy.sparse import csgraph
from scipy.spatial import cKDTree

import velk
from compare_isosurface import ct_phantom
from timing import median_time

SIZE = (0.9, 0.9, 1.5)


def normals(v, t):
    v = v.astype(np.float64)
    return np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])


def volume(v, t):
    v = v.astype(np.float64)
    return np.einsum("ij,ij->", v[t[:, 0]], np.cross(v[t[:, 1]], v[t[:, 2]])) / 6


def flips(v0, v1, t):
    return int(np.count_nonzero(np.einsum("ij,ij->i", normals(v0, t), normals(v1, t)) <= 0))


def topology(v, t):
    d = velk.mesh_defects(v, t)
    edges = np.unique(np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), 1), axis=0)
    used = np.unique(t)
    graph = sparse.coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])),
                              shape=(len(v), len(v)))
    _, component = csgraph.connected_components(graph, directed=False)
    return (d["boundary_edges"], d["non_manifold_edges"], len(used) - len(edges) + len(t),
            len(np.unique(component[used])))


def samples(v, t, count):
    """The vertices and `count` random points on the triangles, spread by area."""
    rng = np.random.default_rng(7)
    v = v.astype(np.float64)
    area = np.linalg.norm(normals(v, t), axis=1)
    pick = rng.choice(len(t), count, p=area / area.sum())
    r1, r2 = rng.random(count), rng.random(count)
    swap = r1 + r2 > 1
    r1[swap], r2[swap] = 1 - r1[swap], 1 - r2[swap]
    a, b, c = v[t[pick, 0]], v[t[pick, 1]], v[t[pick, 2]]
    points = a + r1[:, None] * (b - a) + r2[:, None] * (c - a)
    return np.concatenate([v, points])


def distances(v0, t0, v1, t1):
    """The largest and the mean distance both ways between the two surfaces, from points
    of one (its vertices and 2 million random points on it) to the other surface: the
    exact point-to-triangle distance with Open3D's RaycastingScene, otherwise to the
    nearest of the other's points (within a fraction of the original triangles' size of
    the true distance, and above it on average)."""
    a, b = samples(v0, t0, 2_000_000), samples(v1, t1, 2_000_000)
    try:
        import open3d

        def to(v, t, points):
            scene = open3d.t.geometry.RaycastingScene()
            scene.add_triangles(open3d.core.Tensor(np.ascontiguousarray(v, np.float32)),
                                open3d.core.Tensor(np.ascontiguousarray(t, np.uint32)))
            return scene.compute_distance(
                open3d.core.Tensor(points.astype(np.float32))).numpy().astype(np.float64)

        there, back = to(v1, t1, a), to(v0, t0, b)
    except ImportError:
        there = cKDTree(b).query(a)[0]
        back = cKDTree(a).query(b)[0]
    both = np.concatenate([there, back])
    return both.max(), both.mean()


def vtk_poly(v, t):
    import vtk
    from vtk.util import numpy_support

    points = vtk.vtkPoints()
    points.SetData(numpy_support.numpy_to_vtk(np.ascontiguousarray(v), deep=True))
    cells = vtk.vtkCellArray()
    offsets = np.arange(0, 3 * len(t) + 1, 3, dtype=np.int64)
    cells.SetData(numpy_support.numpy_to_vtk(offsets, deep=True),
                  numpy_support.numpy_to_vtk(t.astype(np.int64).ravel(), deep=True))
    poly = vtk.vtkPolyData()
    poly.SetPoints(points)
    poly.SetPolys(cells)
    return poly


def vtk_arrays(poly):
    from vtk.util import numpy_support

    v = numpy_support.vtk_to_numpy(poly.GetPoints().GetData()).astype(np.float32)
    t = numpy_support.vtk_to_numpy(poly.GetPolys().GetConnectivityArray()).reshape(-1, 3)
    return v, t.astype(np.uint32)


def vtk_smooth(poly, threads):
    import vtk

    vtk.vtkSMPTools.Initialize(threads)
    f = vtk.vtkWindowedSincPolyDataFilter()
    f.SetInputData(poly)
    f.SetNumberOfIterations(20)
    f.SetPassBand(0.1)
    f.NormalizeCoordinatesOn()
    f.NonManifoldSmoothingOn()
    f.FeatureEdgeSmoothingOff()
    f.BoundarySmoothingOn()

    def run():
        f.Modified()
        f.Update()
        return f.GetOutput()

    return run


def open3d_smooth(v, t):
    import open3d

    mesh = open3d.geometry.TriangleMesh(open3d.utility.Vector3dVector(v.astype(np.float64)),
                                        open3d.utility.Vector3iVector(t.astype(np.int32)))

    def run():
        return mesh.filter_smooth_taubin(number_of_iterations=20)

    return run


def vtk_decimate(poly, kind):
    import vtk

    f = vtk.vtkQuadricDecimation() if kind == "quadric" else vtk.vtkDecimatePro()
    f.SetInputData(poly)
    f.SetTargetReduction(0.9)
    if kind == "pro":
        f.PreserveTopologyOn()
        f.BoundaryVertexDeletionOff()

    def run():
        f.Modified()
        f.Update()
        return f.GetOutput()

    return run


def off_write(path, v, t):
    with open(path, "w") as f:
        f.write(f"OFF\n{len(v)} {len(t)} 0\n")
        np.savetxt(f, v, fmt="%.9g")
        np.savetxt(f, np.hstack([np.full((len(t), 1), 3), t]), fmt="%d")


def off_read(path):
    with open(path) as f:
        words = f.read().split()
    n, m = int(words[1]), int(words[2])
    v = np.array(words[4:4 + 3 * n], np.float64).reshape(n, 3).astype(np.float32)
    faces = np.array(words[4 + 3 * n:4 + 3 * n + 4 * m], np.int64).reshape(m, 4)
    return v, faces[:, 1:].astype(np.uint32)


def cgal_decimate(v, t, target):
    """CGAL's Garland-Heckbert edge collapse by bench/cgal_decimate (built with the
    benchmarks when CGAL is installed): its seconds and the result, or None."""
    import subprocess
    import tempfile

    program = os.path.join(os.environ.get("VELK_BENCH_DIR", "build/bench/bench"),
                           "cgal_decimate")
    if not os.path.exists(program):
        return None
    with tempfile.TemporaryDirectory() as folder:
        source, result = os.path.join(folder, "in.off"), os.path.join(folder, "out.off")
        off_write(source, v, t)
        out = subprocess.run([program, source, result, str(target)], check=True,
                             capture_output=True, text=True).stdout
        return (float(out.split()[-1]),) + off_read(result)


def open3d_decimate(v, t, target):
    """Open3D's simplify_quadric_decimation: a function that runs it, or None."""
    try:
        import open3d
    except ImportError:
        return None
    mesh = open3d.geometry.TriangleMesh(open3d.utility.Vector3dVector(v.astype(np.float64)),
                                        open3d.utility.Vector3iVector(t.astype(np.int32)))

    def run():
        return mesh.simplify_quadric_decimation(target_number_of_triangles=target)

    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", default="1,6,15")
    parser.add_argument("--no-vtk", action="store_true")
    parser.add_argument("--smoothing-only", action="store_true",
                        help="leave out decimation and the label surfaces")
    args = parser.parse_args()
    threads = [int(n) for n in args.threads.split(",")]
    try:
        import vtk  # noqa: F401
        have_vtk = not args.no_vtk
    except ImportError:
        have_vtk = False
        print("VTK missing (bench/setup installs it): velk only")
    try:
        import open3d  # noqa: F401
        have_open3d = True
    except ImportError:
        have_open3d = False
        print("Open3D missing (bench/setup installs it)")

    ct = ct_phantom()
    v, t, _ = velk.isosurface(ct, 226, SIZE, normals=False, closed=True)
    print(f"skull: {len(v)} vertices, {len(t)} triangles, (boundary, non-manifold, Euler, "
          f"components) {topology(v, t)}")
    v0 = volume(v, t)

    print("\nsmoothing, 20 iterations, passband 0.1")
    print(f"{'':28} {'threads':>7} {'time s':>8} {'volume %':>9} {'flips':>6} {'shift mm':>9}")
    smoothed = None
    for n in threads:
        seconds = median_time(lambda: velk.smooth_mesh(v, t, threads=n), args.repeat)
        for name, filt in (("velk taubin", "taubin"), ("velk windowed sinc", "windowed_sinc")):
            if filt == "windowed_sinc" and n != threads[0]:
                continue
            s = velk.smooth_mesh(v, t, filter=filt, threads=n)
            if filt == "taubin":
                smoothed = s
            else:
                seconds = median_time(lambda: velk.smooth_mesh(v, t, filter=filt, threads=n),
                                      args.repeat)
            shift = np.linalg.norm(s.astype(np.float64) - v, axis=1).mean()
            print(f"{name:28} {n:7d} {seconds:8.3f} {100 * (volume(s, t) / v0 - 1):+9.3f} "
                  f"{flips(v, s, t):6d} {shift:9.3f}")
        if have_vtk:
            run = vtk_smooth(vtk_poly(v, t), n)
            seconds = median_time(run, args.repeat)
            sv, st = vtk_arrays(run())
            shift = np.linalg.norm(sv.astype(np.float64) - v, axis=1).mean()
            print(f"{'VTK windowed sinc':28} {n:7d} {seconds:8.3f} "
                  f"{100 * (volume(sv, st) / v0 - 1):+9.3f} {flips(v, sv, st):6d} {shift:9.3f}")
        if have_open3d and n == threads[0]:
            import open3d

            open3d.utility.set_verbosity_level(open3d.utility.VerbosityLevel.Error)
            run = open3d_smooth(v, t)
            seconds = median_time(run, max(1, args.repeat // 2))
            sv = np.asarray(run().vertices).astype(np.float32)
            shift = np.linalg.norm(sv.astype(np.float64) - v, axis=1).mean()
            # Open3D's threads are OpenMP's, set by OMP_NUM_THREADS before it starts.
            print(f"{'Open3D taubin (all threads)':28} {n:7d} {seconds:8.3f} "
                  f"{100 * (volume(sv, t) / v0 - 1):+9.3f} {flips(v, sv, t):6d} {shift:9.3f}")

    if args.smoothing_only:
        return 0
    print("\ndecimation of the smoothed skull to 10 % of the triangles")
    print(f"{'':28} {'time s':>8} {'triangles':>9} {'bound':>6} {'nonman':>6} {'Euler':>6} "
          f"{'comps':>6} {'max mm':>7} {'mean mm':>8}")
    target = len(t) // 10

    def report(name, seconds, dv, dt):
        b, m, e, c = topology(dv, dt)
        far, mean = distances(smoothed, t, dv, dt)
        print(f"{name:28} {seconds:8.3f} {len(dt):9d} {b:6d} {m:6d} {e:6d} {c:6d} "
              f"{far:7.3f} {mean:8.4f}")

    for n in threads:
        seconds = median_time(lambda: velk.decimate(smoothed, t, target=target, threads=n),
                              args.repeat)
        report(f"velk decimate, {n} threads", seconds,
               *velk.decimate(smoothed, t, target=target, threads=n))
    cgal = cgal_decimate(smoothed, t, target)
    if cgal is None:
        print("CGAL edge collapse: no bench/cgal_decimate (needs libcgal-dev, libeigen3-dev)")
    else:
        report("CGAL edge collapse, GH", *cgal)
    run = open3d_decimate(smoothed, t, target)
    if run is None:
        print("Open3D missing (python3-open3d): no simplify_quadric_decimation")
    else:
        seconds = median_time(run, max(1, args.repeat // 2))
        o = run()
        report("Open3D quadric decimation", seconds,
               np.asarray(o.vertices, np.float32), np.asarray(o.triangles, np.uint32))
    if have_vtk:
        poly = vtk_poly(smoothed, t)
        for kind, name in (("quadric", "VTK quadric decimation"), ("pro", "VTK DecimatePro")):
            run = vtk_decimate(poly, kind)
            seconds = median_time(run, max(1, args.repeat // 2))
            report(name, seconds, *vtk_arrays(run()))

    print("\nlabel surfaces: soft tissue, bone 226..599, bone >= 600")
    labels = np.zeros(ct.shape, np.uint32)
    labels[(ct >= -200) & (ct < 226)] = 1
    labels[(ct >= 226) & (ct < 600)] = 2
    labels[ct >= 600] = 3
    lv, lt, lf = velk.label_surfaces(labels, SIZE)
    d = velk.mesh_defects(lv, lt)
    print(f"{len(lt)} triangles, {d['non_manifold_edges']} edges where three labels meet")
    seconds = median_time(lambda: velk.smooth_mesh(lv, lt, threads=threads[-1]), args.repeat)
    ls = velk.smooth_mesh(lv, lt)
    closed = all(sum(velk.mesh_defects(*velk.extract_label(ls, lt, lf, k)).values()) == 0
                 for k in (1, 2, 3))
    print(f"velk smoothing on {threads[-1]} threads: {seconds:.3f} s, {flips(lv, ls, lt)} flips, "
          f"every label closed: {closed}")
    if have_vtk:
        run = vtk_smooth(vtk_poly(lv, lt), threads[-1])
        seconds = median_time(run, args.repeat)
        sv, st = vtk_arrays(run())
        print(f"VTK windowed sinc on {threads[-1]} threads: {seconds:.3f} s, "
              f"{flips(lv, sv, st)} flips")
    seconds = median_time(lambda: velk.decimate(ls, lt, ratio=0.1, face_labels=lf), 1)
    dv, dt, df = velk.decimate(ls, lt, ratio=0.1, face_labels=lf)
    closed = all(sum(velk.mesh_defects(*velk.extract_label(dv, dt, df, k)).values()) == 0
                 for k in (1, 2, 3))
    print(f"velk decimation to 10 %: {seconds:.3f} s, {len(dt)} triangles, every label "
          f"closed: {closed}")


if __name__ == "__main__":
    sys.exit(main())
