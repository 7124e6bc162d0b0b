// velk.isosurface, velk.save_mesh, velk.load_mesh and velk.mesh_defects.
#include <cstdint>
#include <cstring>
#include <string>

#include <velk/isosurface.h>
#include <velk/mesh.h>
#include <velk/meshFile.h>
#include <velk/meshFilters.h>

#include "arrays.h"
#include "bindings.h"
#include "progress.h"

namespace velk_python {

namespace {

using Row3 = std::array<float, 3>;
using Triangle = std::array<std::uint32_t, 3>;

// Checks the dtype, runs the surface extraction on the array's own voxel type and hands the
// resulting vectors over as numpy arrays. Vertices and triangles are always returned; the third
// entry is None unless normals were asked for.
py::tuple isosurface(const py::array& input, double level, const py::object& voxelSize,
                     bool normals, bool closed, int threads) {
  velk::VoxelType type;
  // The dtype is checked before contiguous, so an unsupported array is refused without first being
  // copied.
  if (!voxelTypeOf(input.dtype(), &type))
    throw py::type_error(
        "volume must be of dtype uint8, int8, uint16, int16, uint32, int32, "
        "float32 or float64 in host byte order, not " +
        nameOf(input.dtype()));
  // Kept in a variable for the whole call because the image inside the visitor borrows this
  // array's memory.
  const py::array volume = contiguous(input);
  const auto size = voxelSizeOf(voxelSize);
  velk::IsosurfaceOptions options;
  options.normals = normals;
  options.closed = closed;
  // velk::visit turns the run-time voxel type into a compile-time one: `zero` is a value of that
  // type and serves only to name T.
  velk::TriangleMesh mesh = velk::visit(type, [&](auto zero) {
    using T = decltype(zero);
    const velk::ImageC<T> image = borrowedImage<T>(volume, "volume", size);
    // The image is made before the GIL goes, and the release ends with the lambda, so the arrays
    // below are created with the GIL held.
    py::gil_scoped_release release;
    return velk::isosurface(image, level, options, threads);
  });
  py::object normalArray = py::none();
  if (normals) normalArray = arrayOfRows<float>(std::move(mesh.normals), 3);
  // Each vector is moved from once, and the arguments touch different members, so the unspecified
  // order in which they are evaluated does not matter.
  return py::make_tuple(arrayOfRows<float>(std::move(mesh.vertices), 3),
                        arrayOfRows<std::uint32_t>(std::move(mesh.triangles), 3), normalArray);
}

// Rows of `array` (n, 3) of type T copied into `out`; ValueError naming `what` otherwise.
template <class T, class Row, class Allocator>
void copyRows(const py::array& array, const char* what, std::vector<Row, Allocator>& out) {
  // The column count follows from the row type: a row of three floats gives 12 / 4 = 3, a pair of
  // 32-bit labels 8 / 4 = 2. A single function thus serves vertices, triangles, normals and face
  // labels.
  if (array.ndim() != 2 || array.shape(1) != py::ssize_t(sizeof(Row) / sizeof(T)))
    throw py::value_error(std::string(what) + " must be an array of shape (n, " +
                          std::to_string(sizeof(Row) / sizeof(T)) + ")");
  // ensure converts to T in C order, so float64 input is narrowed to float32 and a strided view is
  // packed. The memcpy below relies on that layout. On failure it gives a null array instead of
  // throwing, hence the next test.
  const auto rows = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!rows) throw py::type_error(std::string(what) + " must hold numbers");
  out.resize(std::size_t(rows.shape(0)));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), rows.data(), out.size() * sizeof(Row));
}

// Builds the mesh that the functions below work on and enforces that each triangle index points at
// an existing vertex. The data is copied, so the mesh can be used without the GIL and changed
// without touching the caller's arrays.
velk::TriangleMesh meshOf(const py::array& vertices, const py::array& triangles,
                          const py::object& normals) {
  velk::TriangleMesh mesh;
  // The vertices go first because the range check on the indices needs their number.
  copyRows<float>(vertices, "vertices", mesh.vertices);
  // The conversion to int64 below would silently cut 1.7 to 1, so float indices are refused while
  // the original dtype is still known.
  if (triangles.dtype().kind() != 'i' && triangles.dtype().kind() != 'u')
    throw py::type_error("triangles must hold integers, not " + nameOf(triangles.dtype()));
  // The range is checked on int64 values, where -1 is still negative; as uint32 it would already
  // be 4294967295. A uint64 index of 2^63 or more wraps to a negative number here and is refused
  // as well.
  const py::array indices = py::module_::import("numpy").attr("asarray")(triangles, "int64");
  // numpy raises an error for the min or max of an empty array, and a mesh without triangles is
  // allowed.
  if (indices.size() > 0) {
    const py::object low = indices.attr("min")(), high = indices.attr("max")();
    // With 4 vertices the indices 0 to 3 pass and 4 is refused; with no vertices any index is
    // refused.
    if (low.cast<std::int64_t>() < 0 ||
        high.cast<std::int64_t>() >= std::int64_t(mesh.vertices.size()))
      throw py::value_error("triangles must hold vertex indices 0 to len(vertices) - 1");
  }
  // The shape is checked in here, after the range, so the min and max above must work on an array
  // of any shape.
  copyRows<std::uint32_t>(indices, "triangles", mesh.triangles);
  if (!normals.is_none()) {
    copyRows<float>(py::array::ensure(normals), "normals", mesh.normals);
    if (mesh.normals.size() != mesh.vertices.size())
      throw py::value_error("normals must have one row per vertex");
  }
  return mesh;
}

void saveMesh(const py::object& path, const py::array& vertices, const py::array& triangles,
              const py::object& normals, const py::object& faceLabels) {
  // The arguments are converted and checked before the library is called, so a bad array raises
  // its error before anything is written.
  const std::string file = pathOf(path);
  velk::TriangleMesh mesh = meshOf(vertices, triangles, normals);
  if (!faceLabels.is_none()) {
    copyRows<std::uint32_t>(py::array::ensure(faceLabels), "face_labels", mesh.faceLabels);
    // Face labels are pairs, one for each triangle in the same order, so a different count could
    // not be matched to the faces.
    if (mesh.faceLabels.size() != mesh.triangles.size())
      throw py::value_error("face_labels must have one row per triangle");
  }
  // The mesh owns its data by now and nothing after this line uses a Python object, so the GIL can
  // stay released until the return.
  py::gil_scoped_release release;
  velk::saveMesh(file, mesh);
}

py::tuple loadMesh(const py::object& path) {
  const std::string file = pathOf(path);
  velk::TriangleMesh mesh;
  {
    // Loading works on C++ objects alone. The block gives the GIL back before the arrays are made.
    py::gil_scoped_release release;
    mesh = velk::loadMesh(file);
  }
  py::object normals = py::none(), labels = py::none();
  // An empty vector means the file gave no such data and becomes None, not an array of zero rows.
  // A mesh without vertices therefore has None for its normals too.
  if (!mesh.normals.empty()) normals = arrayOfRows<float>(std::move(mesh.normals), 3);
  if (!mesh.faceLabels.empty()) labels = arrayOfRows<std::uint32_t>(std::move(mesh.faceLabels), 2);
  return py::make_tuple(arrayOfRows<float>(std::move(mesh.vertices), 3),
                        arrayOfRows<std::uint32_t>(std::move(mesh.triangles), 3), normals, labels);
}

// Works from file to file: no voxels or vertices pass through Python, and what returns is the
// number of vertices and triangles.
py::tuple isosurfaceFile(const py::object& input, double level, const py::object& output,
                         bool normals, bool closed, const py::object& report, int smooth,
                         double decimate, std::size_t slabVertices) {
  const std::string in = pathOf(input), out = pathOf(output);
  ProgressWatch watch(report);
  velk::IsosurfaceOptions options;
  options.normals = normals;
  options.closed = closed;
  options.smoothIterations = smooth;
  options.decimateRatio = decimate;
  options.slabVertices = slabVertices;
  // The progress object comes from `watch`, which is declared outside the try block so that it
  // outlives the run and can be used in the handler.
  options.progress = watch.progress();
  velk::IsosurfaceFileResult result;
  try {
    py::gil_scoped_release release;
    result = velk::isosurfaceFile(in, level, out, options);
  } catch (const velk::Cancelled&) {
    // Unwinding has ended the release by the time this runs, so Python may be called here.
    watch.raise();
  }
  return py::make_tuple(result.vertices, result.triangles);
}

// The mesh goes in without normals, as the defects are those of edges, triangles and vertex
// positions. The dict's keys are part of the interface to Python.
py::dict meshDefects(const py::array& vertices, const py::array& triangles) {
  const velk::TriangleMesh mesh = meshOf(vertices, triangles, py::none());
  velk::MeshDefects d;
  {
    py::gil_scoped_release release;
    d = velk::meshDefects(mesh);
  }
  py::dict result;
  result["boundary_edges"] = d.boundaryEdges;
  result["non_manifold_edges"] = d.nonManifoldEdges;
  result["misoriented_edges"] = d.misorientedEdges;
  result["degenerate_triangles"] = d.degenerateTriangles;
  result["coincident_vertices"] = d.coincidentVertices;
  return result;
}

// The entries of `locked` (None, or one a vertex of `mesh`, as 0/1 bytes) into `out`.
void lockedOf(const py::object& locked, const velk::TriangleMesh& mesh,
              std::vector<std::uint8_t>& out) {
  // None leaves `out` empty, which tells the options that no vertex is locked.
  if (locked.is_none()) return;
  // The detour through bool makes any non-zero value 1. A direct cast to uint8 would turn 256 or
  // 0.5 into 0 and unlock the vertex.
  const auto flags = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(
      py::array::ensure(locked).attr("astype")("bool"));
  if (!flags || flags.ndim() != 1 || std::size_t(flags.shape(0)) != mesh.vertices.size())
    throw py::value_error("locked must have one entry per vertex");
  out.assign(flags.data(), flags.data() + flags.shape(0));
}

py::array smoothMesh(const py::array& vertices, const py::array& triangles, int iterations,
                     double passband, const std::string& filter, const py::object& locked,
                     int threads) {
  velk::TriangleMesh mesh = meshOf(vertices, triangles, py::none());
  velk::SmoothOptions options;
  // The mask is checked against the vertex count, so this has to follow meshOf.
  lockedOf(locked, mesh, options.locked);
  options.iterations = iterations;
  options.passband = passband;
  // "taubin" sets nothing and keeps the default of SmoothOptions, so a change of that default
  // would change what the name means here. Any other name is refused instead of falling back to
  // it.
  if (filter == "windowed_sinc")
    options.filter = velk::SmoothFilter::windowedSinc;
  else if (filter != "taubin")
    throw py::value_error("filter must be 'taubin' or 'windowed_sinc', not '" + filter + "'");
  {
    py::gil_scoped_release release;
    velk::smoothMesh(mesh, options, threads);
  }
  // The smoothing works on the mesh's own copy, and the moved vertices are all that is returned.
  // The caller goes on using its own triangles with them.
  return arrayOfRows<float>(std::move(mesh.vertices), 3);
}

// Reduces a copy of the mesh and returns new vertices and triangles, with the face labels if there
// were some. Normals are not accepted, so a caller who needs them has to compute them again.
py::tuple decimate(const py::array& vertices, const py::array& triangles, std::size_t target,
                   double maxError, const py::object& faceLabels, const py::object& locked,
                   int threads) {
  velk::TriangleMesh mesh = meshOf(vertices, triangles, py::none());
  if (!faceLabels.is_none()) {
    copyRows<std::uint32_t>(py::array::ensure(faceLabels), "face_labels", mesh.faceLabels);
    if (mesh.faceLabels.size() != mesh.triangles.size())
      throw py::value_error("face_labels must have one row per triangle");
  }
  velk::DecimateOptions options;
  // Locked flags refer to the vertices as they were passed in. The returned arrays may be numbered
  // differently, so the mask cannot be reused with them.
  lockedOf(locked, mesh, options.locked);
  options.targetTriangles = target;
  options.maxError = maxError;
  {
    py::gil_scoped_release release;
    velk::decimateMesh(mesh, options, threads);
  }
  py::object labels = py::none();
  // The test is on the argument and not on the vector, so a caller who gave labels gets an array
  // back even when no triangle is left. load_mesh, which has no such argument, tests for
  // emptiness.
  if (!faceLabels.is_none()) labels = arrayOfRows<std::uint32_t>(std::move(mesh.faceLabels), 2);
  return py::make_tuple(arrayOfRows<float>(std::move(mesh.vertices), 3),
                        arrayOfRows<std::uint32_t>(std::move(mesh.triangles), 3), labels);
}

}  // namespace

// Optional inputs such as normals, face_labels and locked have no default here, so the Python
// wrappers must pass None themselves. isosurface_file is the exception, with defaults for progress
// and what follows it.
void bindSurfaces(py::module_& m) {
  m.def(
      "isosurface", &isosurface, py::arg("volume"), py::arg("level"), py::arg("voxel_size"),
      py::arg("normals"), py::arg("closed"), py::arg("threads"),
      R"doc(isosurface(volume, level, voxel_size, normals, closed, threads) -> (vertices, triangles, normals)

Compiled part of velk.isosurface; see its docstring.)doc");
  // With its defaults the function neither smooths (0 iterations) nor reduces the mesh (ratio
  // 1.0). 1u << 20 is the 1048576 shown in the docstring, and the two have to be changed together.
  m.def(
      "isosurface_file", &isosurfaceFile, py::arg("input"), py::arg("level"), py::arg("output"),
      py::arg("normals"), py::arg("closed"), py::arg("progress") = py::none(),
      py::arg("smooth") = 0, py::arg("decimate") = 1.0, py::arg("slab_vertices") = 1u << 20,
      R"doc(isosurface_file(input, level, output, normals, closed, progress=None, smooth=0, decimate=1.0, slab_vertices=1048576) -> (vertices, triangles)

Compiled part of velk.isosurface_file; see its docstring.)doc");
  m.def("save_mesh", &saveMesh, py::arg("path"), py::arg("vertices"), py::arg("triangles"),
        py::arg("normals"), py::arg("face_labels"),
        R"doc(save_mesh(path, vertices, triangles, normals, face_labels) -> None

Compiled part of velk.save_mesh; see its docstring.)doc");
  m.def("load_mesh", &loadMesh, py::arg("path"),
        R"doc(load_mesh(path) -> (vertices, triangles, normals, face_labels)

Compiled part of velk.load_mesh; see its docstring.)doc");
  m.def("mesh_defects", &meshDefects, py::arg("vertices"), py::arg("triangles"),
        R"doc(mesh_defects(vertices, triangles) -> dict

Compiled part of velk.mesh_defects; see its docstring.)doc");
  m.def(
      "smooth_mesh", &smoothMesh, py::arg("vertices"), py::arg("triangles"), py::arg("iterations"),
      py::arg("passband"), py::arg("filter"), py::arg("locked"), py::arg("threads"),
      R"doc(smooth_mesh(vertices, triangles, iterations, passband, filter, locked, threads) -> vertices

Compiled part of velk.smooth_mesh; see its docstring.)doc");
  m.def(
      "decimate", &decimate, py::arg("vertices"), py::arg("triangles"), py::arg("target"),
      py::arg("max_error"), py::arg("face_labels"), py::arg("locked"), py::arg("threads"),
      R"doc(decimate(vertices, triangles, target, max_error, face_labels, locked, threads) -> (vertices, triangles, face_labels)

Compiled part of velk.decimate; see its docstring.)doc");
}

}  // namespace velk_python
