// In memory, the threads take the lattice's planes as they come free, in two passes. The
// first, by slabs of planes, classifies the voxels into bits kept for every plane (a 32nd
// of a float volume) and counts each row's crossed edges and triangles, those between two
// slabs once both are classified; the calling thread then sums the counts into every
// plane's first vertex and triangle and sizes the mesh once. The second makes each plane's
// vertices and triangles in place from the kept bits. From a file, the same steps run
// plane after plane, each plane's vertices written as made and its triangles kept in a
// temporary file.
#include <velk/isosurface.h>
#include <velk/meshFilters.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "internal/core/buffers.h"
#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/core/threadTeam.h"
#include "internal/formats/plyFile.h"
#include "internal/surfaces/isosurfacer.h"

namespace velk {

using internal::Isosurfacer;
using internal::RowCounts;

namespace {

void requireIndices(std::uint64_t vertices) {
  if (vertices > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("Isosurface of 2^32 vertices or more");
}

std::uint64_t vertexCount(const RowCounts* rows, int n) {
  std::uint64_t sum = 0;
  for (int y = 0; y < n; ++y) sum += std::uint64_t(rows[y].x) + rows[y].y + rows[y].z;
  return sum;
}

std::uint64_t triangleCount(const RowCounts* rows, int n) {
  std::uint64_t sum = 0;
  for (int y = 0; y < n; ++y) sum += rows[y].t;
  return sum;
}

template <class T>
const T* voxelSlice(const Isosurfacer<T>& maker, const T* volume, std::size_t sliceVoxels, int p) {
  const int z = maker.voxelSlice(p);
  return z < 0 ? nullptr : volume + std::size_t(z) * sliceVoxels;
}

}  // namespace

template <class T>
TriangleMesh isosurface(const ImageC<T>& volume, double level, const IsosurfaceOptions& options,
                        int threads) {
  if (volume.voxelCount() != 0 && volume.data() == nullptr)
    throw std::invalid_argument("Image has voxels but no buffer");
  const Isosurfacer<T> maker(volume.dim(), volume.voxelSize(), level, options);
  TriangleMesh mesh;
  if (!maker.anything()) return mesh;
  const int gy = maker.points(1), gz = maker.points(2);
  const std::size_t sliceVoxels = std::size_t(volume.dim()[0]) * std::size_t(volume.dim()[1]);
  internal::VoxelSlices<T> slices;
  slices.volume = volume.data();
  slices.sliceVoxels = sliceVoxels;

  const int team =
      internal::teamSize(threads, volume.voxelCount(), std::size_t(gz), internal::kIsosurfaceGrain);
  // Four slabs per thread, so that threads done early take more.
  const int slabs = team == 1 ? 1 : std::min(internal::kSlabsPerThread * team, gz);
  // The rows' counts and every plane's inside flags, a bit a point: made once, in the
  // first pass, by the threads that count them (huge pages: fewer faults), read by both.
  const std::size_t rowCount = std::size_t(gy) * std::size_t(gz);
  const std::unique_ptr<RowCounts[]> rows(new RowCounts[rowCount]);
  internal::adviseHugePages(rows.get(), rowCount * sizeof(RowCounts));
  std::vector<std::uint64_t> firstVertex(std::size_t(gz) + 1), firstTriangle(std::size_t(gz) + 1);
  const std::size_t planeWords = maker.planeWords();
  const std::unique_ptr<std::uint64_t[]> flags(new std::uint64_t[planeWords * std::size_t(gz)]);
  internal::adviseHugePages(flags.get(), planeWords * std::size_t(gz) * sizeof(std::uint64_t));
  // Each member's rows' first vertices, for triangles(), and rows of points, for vertices().
  std::vector<std::uint32_t> rowStarts(5 * std::size_t(gy) * std::size_t(team));
  std::vector<std::uint64_t> rings(3 * std::size_t(maker.rowWords()) * std::size_t(team));
  using CachedGradient = typename Isosurfacer<T>::CachedGradient;
  const std::size_t gradientRow = 2 * std::size_t(maker.points(0));
  std::vector<CachedGradient> gradients(options.normals ? gradientRow * std::size_t(team) : 0);
  std::atomic<int> counting{0}, joining{0}, making{0};
  auto planeRows = [&](int p) { return rows.get() + std::size_t(p) * std::size_t(gy); };
  auto planeFlags = [&](int p) { return flags.get() + std::size_t(p) * planeWords; };
  auto firstPlane = [&](int s) { return int(std::int64_t(s) * gz / slabs); };

  // Plane p's vertices and triangles, at firstVertex[p + 1] and firstTriangle[p + 1] until
  // they are summed, once its rows are counted.
  auto total = [&](int p) {
    firstVertex[std::size_t(p) + 1] = vertexCount(planeRows(p), gy);
    firstTriangle[std::size_t(p) + 1] = triangleCount(planeRows(p), gy);
  };

  internal::ThreadTeam::run(team, [&](internal::ThreadTeam& crew, int member) {
    // Classifies and counts each slab's planes, and what lies between them; then what
    // lies between each slab's last plane and the next slab's first.
    crew.share(counting, slabs, [&](int s) {
      for (int p = firstPlane(s); p < firstPlane(s + 1); ++p) {
        maker.classify(voxelSlice(maker, volume.data(), sliceVoxels, p), planeFlags(p));
        maker.countPlane(planeFlags(p), planeRows(p));
        if (p > firstPlane(s)) {
          maker.countBetween(planeFlags(p - 1), planeFlags(p), planeRows(p - 1));
          total(p - 1);
        }
        if (p + 1 == gz) {  // no plane beyond the last
          for (int y = 0; y < gy; ++y) planeRows(p)[y].z = planeRows(p)[y].t = 0;
          total(p);
        }
      }
    });
    if (!crew.sync()) return;
    crew.share(joining, slabs - 1, [&](int s) {
      const int p = firstPlane(s + 1);
      maker.countBetween(planeFlags(p - 1), planeFlags(p), planeRows(p - 1));
      total(p - 1);
    });
    if (!crew.sync()) return;
    if (member == 0) {
      for (int p = 0; p < gz; ++p) {
        firstVertex[std::size_t(p) + 1] += firstVertex[std::size_t(p)];
        firstTriangle[std::size_t(p) + 1] += firstTriangle[std::size_t(p)];
      }
      requireIndices(firstVertex.back());
      mesh.vertices.resize(firstVertex.back());
      if (options.normals) mesh.normals.resize(firstVertex.back());
      mesh.triangles.resize(firstTriangle.back());
      // Fresh lists, written once by the threads that make them. They are not advised
      // into huge pages: on fresh memory a huge page's first touch costs far more than
      // its fewer faults save (bench/isosurface_first_call.py, bench/isosurface_rounds.py).
    }
    if (!crew.sync()) return;
    std::uint32_t* scratch = rowStarts.data() + 5 * std::size_t(gy) * std::size_t(member);
    std::uint64_t* ring = rings.data() + 3 * std::size_t(maker.rowWords()) * std::size_t(member);
    CachedGradient* kept =
        options.normals ? gradients.data() + gradientRow * std::size_t(member) : nullptr;
    // Planes are made independently: taken one at a time, so that the threads end together.
    crew.share(making, gz, [&](int p) {
      const bool last = p + 1 == gz;
      const RowCounts* counts = planeRows(p);
      maker.vertices(p, planeFlags(p), last ? nullptr : planeFlags(p + 1), counts,
                     firstVertex[std::size_t(p)], slices, mesh.vertices.data(),
                     options.normals ? mesh.normals.data() : nullptr, 0, ring, kept);
      if (!last)
        maker.triangles(planeFlags(p), planeFlags(p + 1), counts, planeRows(p + 1),
                        firstVertex[std::size_t(p)], firstVertex[std::size_t(p) + 1],
                        firstTriangle[std::size_t(p)], mesh.triangles.data(), 0, scratch);
    });
  });
  return mesh;
}

namespace {

using internal::ReplacingFile;

// The mesh of the cubes between some planes, gathered to be filtered before it is written:
// the vertices from those of its first plane (made index `first`) to the in-plane ones of
// its last, and the triangles, indexed from `first`.
struct Slab {
  TriangleMesh mesh;
  std::uint64_t first = 0;
  std::size_t head = 0;  // the first plane's in-plane vertices, shared with the slab before
  bool full = false;     // its cubes end at the next plane made
};

void checkFilters(const IsosurfaceOptions& options) {
  if (options.smoothIterations < 0) throw std::invalid_argument("Smoothing iterations below 0");
  if (!(options.smoothPassband > 0 && options.smoothPassband < 2))
    throw std::invalid_argument("Smoothing passband outside (0, 2)");
  if (!(options.decimateRatio > 0 && options.decimateRatio <= 1))
    throw std::invalid_argument("Decimation ratio outside (0, 1]");
  if (options.slabVertices == 0) throw std::invalid_argument("Slabs of no vertex");
}

// Smooths and decimates `slab` with its first `slab.head` and last `tail` vertices
// locked, then writes its vertices (all but those last `tail`, which the next slab
// writes) to `out` and its triangles to `faces`, the first vertex written taking index
// `result.vertices`.
void filterSlab(Slab& slab, std::size_t tail, const IsosurfaceOptions& options, FILE* out,
                const std::string& outPath, FILE* faces, const std::string& facesPath,
                IsosurfaceFileResult& result) {
  TriangleMesh& mesh = slab.mesh;
  const std::size_t n = mesh.vertices.size();
  std::vector<std::uint8_t> locked(n, 0);
  std::fill(locked.begin(), locked.begin() + std::ptrdiff_t(slab.head), 1);
  std::fill(locked.end() - std::ptrdiff_t(tail), locked.end(), 1);
  // The shared vertices keep their gradient normals: they do not move.
  MeshList<std::array<float, 3>> shared;
  if (!mesh.normals.empty()) {
    shared.assign(mesh.normals.begin(), mesh.normals.begin() + std::ptrdiff_t(slab.head));
    shared.insert(shared.end(), mesh.normals.end() - std::ptrdiff_t(tail), mesh.normals.end());
  }
  if (options.smoothIterations > 0) {
    SmoothOptions smoothing(options.smoothIterations, options.smoothPassband);
    smoothing.locked = locked;
    smoothMesh(mesh, smoothing);
  }
  if (options.decimateRatio < 1) {
    DecimateOptions decimation(std::max<std::size_t>(
        1, std::size_t(std::ceil(options.decimateRatio * double(mesh.triangles.size())))));
    decimation.locked = std::move(locked);
    decimateMesh(mesh, decimation);
  }
  const std::size_t kept = mesh.vertices.size();
  if (!mesh.normals.empty()) {
    std::copy(shared.begin(), shared.begin() + std::ptrdiff_t(slab.head), mesh.normals.begin());
    std::copy(shared.end() - std::ptrdiff_t(tail), shared.end(),
              mesh.normals.end() - std::ptrdiff_t(tail));
  }
  const auto base = std::uint32_t(result.vertices);
  for (auto& t : mesh.triangles)
    for (auto& v : t) v += base;
  internal::writePlyVertices(out, outPath, mesh.vertices.data(),
                             mesh.normals.empty() ? nullptr : mesh.normals.data(), kept - tail);
  internal::writePlyFaces(faces, facesPath, mesh.triangles.data(), nullptr, mesh.triangles.size());
  result.vertices += kept - tail;
  result.triangles += mesh.triangles.size();
}

template <class T>
IsosurfaceFileResult streamIsosurface(SliceReader& input, double level, const std::string& output,
                                      const IsosurfaceOptions& options) {
  checkFilters(options);
  const VolumeDescription& info = input.info();
  const Isosurfacer<T> maker({info.dimX, info.dimY, info.dimZ}, info.voxelSize, level, options);
  const bool filtering = options.smoothIterations > 0 || options.decimateRatio < 1;
  const std::uint64_t headerLength =
      internal::plyHeader(std::numeric_limits<std::uint32_t>::max(),
                          std::numeric_limits<std::uint64_t>::max(), options.normals, false)
          .size() +
      9;
  ReplacingFile out(output);
  std::string header = internal::plyHeader(0, 0, options.normals, false, headerLength);
  auto put = [&](FILE* file, const std::string& path, const void* data, std::size_t bytes) {
    if (std::fwrite(data, 1, bytes, file) != bytes) internal::failWrite(path, errno);
  };
  put(out.get(), output, header.data(), header.size());
  IsosurfaceFileResult result;
  if (maker.anything()) {
    ReplacingFile faces(output + ".triangles", true);
    const int gy = maker.points(1), gz = maker.points(2);
    const std::size_t sliceVoxels = std::size_t(info.dimX) * std::size_t(info.dimY);
    // Slice z of the volume in ring[z % ring size]: two slices, four for normals.
    const int ringSize = options.normals ? 4 : 2;
    std::vector<std::vector<T>> ring(static_cast<std::size_t>(ringSize));
    for (auto& slice : ring) slice.resize(sliceVoxels);
    internal::VoxelSlices<T> slices;
    int read = -1;  // slices 0..read are read
    auto readThrough = [&](int z) {
      for (; read < z; ++read) {
        T* slice = ring[std::size_t((read + 1) % ringSize)].data();
        input.read(read + 1, slice);
        slices.ring[(read + 1) & 3] = slice;
      }
    };
    auto voxels = [&](int p) -> const T* {
      const int z = maker.voxelSlice(p);
      if (z < 0) return nullptr;
      readThrough(z);
      return slices(z);
    };
    std::vector<std::uint64_t> planes(2 * maker.planeWords());
    std::vector<std::uint32_t> scratch(5 * std::size_t(gy));
    std::vector<std::uint64_t> pointRows(3 * std::size_t(maker.rowWords()));
    std::vector<typename Isosurfacer<T>::CachedGradient> gradients(
        options.normals ? 2 * std::size_t(maker.points(0)) : 0);
    std::vector<RowCounts> rows(static_cast<std::size_t>(gy)), nextRows(rows.size());
    MeshList<std::array<float, 3>> positions, normals;
    MeshList<std::array<std::uint32_t, 3>> triangles;
    std::uint64_t *inside = planes.data(), *next = inside + maker.planeWords();
    maker.classify(voxels(0), inside);
    maker.countPlane(inside, rows.data());
    // Vertices made so far (without filters, also those written).
    std::uint64_t made = 0;
    Slab slab;
    // Appends vertices [from, to) of the plane just made to the slab.
    const auto gather = [&](std::size_t from, std::size_t to) {
      slab.mesh.vertices.insert(slab.mesh.vertices.end(), positions.begin() + std::ptrdiff_t(from),
                                positions.begin() + std::ptrdiff_t(to));
      if (options.normals)
        slab.mesh.normals.insert(slab.mesh.normals.end(), normals.begin() + std::ptrdiff_t(from),
                                 normals.begin() + std::ptrdiff_t(to));
    };
    for (int p = 0; p < gz; ++p) {
      if (options.progress && !options.progress(std::uint64_t(p), std::uint64_t(gz)))
        throw Cancelled("Isosurface cancelled");
      const bool last = p + 1 == gz;
      if (!last) {
        maker.classify(voxels(p + 1), next);
        maker.countPlane(next, nextRows.data());
        maker.countBetween(inside, next, rows.data());
      } else {
        for (RowCounts& row : rows) row.z = row.t = 0;  // no plane beyond the last
      }
      readThrough(maker.lastSliceRead(p));
      const std::uint64_t n = vertexCount(rows.data(), gy);
      requireIndices(made + n);
      positions.resize(n);
      if (options.normals) normals.resize(n);
      maker.vertices(p, inside, last ? nullptr : next, rows.data(), made, slices, positions.data(),
                     options.normals ? normals.data() : nullptr, made, pointRows.data(),
                     options.normals ? gradients.data() : nullptr);
      if (!filtering) {
        internal::writePlyVertices(out.get(), output, positions.data(),
                                   options.normals ? normals.data() : nullptr, n);
        result.vertices += n;
      } else {
        // The plane's in-plane vertices come first, its z-edges' after.
        std::size_t inPlane = 0;
        for (int y = 0; y < gy; ++y)
          inPlane += std::size_t(rows[std::size_t(y)].x) + rows[std::size_t(y)].y;
        if (slab.full) {
          gather(0, inPlane);
          filterSlab(slab, last ? 0 : inPlane, options, out.get(), output, faces.get(),
                     faces.path(), result);
          slab = Slab();
          slab.first = made;
          slab.head = last ? 0 : inPlane;
          if (!last) gather(0, n);
        } else {
          gather(0, n);
          if (last)
            filterSlab(slab, 0, options, out.get(), output, faces.get(), faces.path(), result);
        }
      }
      if (!last) {
        const std::uint64_t t = triangleCount(rows.data(), gy);
        triangles.resize(t);
        maker.triangles(inside, next, rows.data(), nextRows.data(), made, made + n,
                        filtering ? 0 : result.triangles, triangles.data(),
                        filtering ? 0 : result.triangles, scratch.data());
        if (!filtering) {
          internal::writePlyFaces(faces.get(), faces.path(), triangles.data(), nullptr, t);
          result.triangles += t;
        } else {
          const auto first = std::uint32_t(slab.first);
          for (auto& tri : triangles)
            for (auto& v : tri) v -= first;
          slab.mesh.triangles.insert(slab.mesh.triangles.end(), triangles.begin(), triangles.end());
          slab.full = slab.mesh.vertices.size() >= options.slabVertices;
        }
      }
      made += n;
      std::swap(inside, next);
      std::swap(rows, nextRows);
    }
    // Append the triangles.
    if (std::fflush(faces.get()) != 0 || std::fseek(faces.get(), 0, SEEK_SET) != 0)
      internal::failWrite(faces.path(), errno);
    std::vector<unsigned char> chunk(1 << 20);
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), faces.get())) > 0;)
      put(out.get(), output, chunk.data(), got);
    if (std::ferror(faces.get())) internal::failRead(faces.path(), errno);
  }
  const auto planes = std::uint64_t(std::max(maker.points(2), 0));
  if (options.progress && !options.progress(planes, planes))
    throw Cancelled("Isosurface cancelled");
  header =
      internal::plyHeader(result.vertices, result.triangles, options.normals, false, headerLength);
  if (std::fseek(out.get(), 0, SEEK_SET) != 0) internal::failWrite(output, errno);
  put(out.get(), output, header.data(), header.size());
  out.commit();
  return result;
}

}  // namespace

IsosurfaceFileResult isosurfaceFile(SliceReader& input, double level, const std::string& output,
                                    const IsosurfaceOptions& options) {
  return internal::throwingCall([&] {
    return visit(input.info().type, [&](auto zero) {
      return streamIsosurface<decltype(zero)>(input, level, output, options);
    });
  });
}

IsosurfaceFileResult isosurfaceFile(const std::string& input, double level,
                                    const std::string& output, const IsosurfaceOptions& options) {
  return internal::throwingCall([&] {
    std::unique_ptr<SliceReader> reader = openVolume(input);
    return isosurfaceFile(*reader, level, output, options);
  });
}

#define VELK_ISOSURFACE_TYPE(T)                                                       \
  template VELK_API TriangleMesh isosurface<T>(const ImageC<T>& volume, double level, \
                                               const IsosurfaceOptions& options, int threads)
VELK_ISOSURFACE_TYPE(unsigned char);
VELK_ISOSURFACE_TYPE(signed char);
VELK_ISOSURFACE_TYPE(unsigned short);
VELK_ISOSURFACE_TYPE(short);
VELK_ISOSURFACE_TYPE(unsigned int);
VELK_ISOSURFACE_TYPE(int);
VELK_ISOSURFACE_TYPE(float);
VELK_ISOSURFACE_TYPE(double);
#undef VELK_ISOSURFACE_TYPE

}  // namespace velk
