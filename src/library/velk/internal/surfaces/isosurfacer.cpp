#include "internal/surfaces/isosurfacer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/core/voxelSize.h"
#include "internal/surfaces/cubeCases.h"

namespace velk {
namespace internal {
namespace {

// How far a vertex stays from the ends of its edge, as a fraction of the edge.
constexpr double kMargin = 1.0 / 1024;

#if defined(__SSE2__)
// The bits of 16 bytes of 0 or 0xff, each set where its byte is 0 (v >= t from t > v).
inline std::uint64_t zeroBytes(__m128i greater) {
  return std::uint64_t(unsigned(~_mm_movemask_epi8(greater)) & 0xffffu);
}

// Integers of up to 4 bytes: v >= t as !(t > v), signed compares after flipping the top
// bit of unsigned values (`flip`), packed to bytes.
template <class T>
std::uint64_t insideBitsOfIntegers(const T* v, T t, int flip) {
  std::uint64_t m = 0;
  const auto* p = reinterpret_cast<const __m128i*>(v);
  if constexpr (sizeof(T) == 1) {
    const __m128i f = _mm_set1_epi8(char(flip)), level = _mm_xor_si128(_mm_set1_epi8(char(t)), f);
    for (int i = 0; i < 4; ++i)
      m |= zeroBytes(_mm_cmpgt_epi8(level, _mm_xor_si128(_mm_loadu_si128(p + i), f))) << 16 * i;
  } else if constexpr (sizeof(T) == 2) {
    const __m128i f = _mm_set1_epi16(short(flip)),
                  level = _mm_xor_si128(_mm_set1_epi16(short(t)), f);
    for (int i = 0; i < 4; ++i) {
      const __m128i lo = _mm_cmpgt_epi16(level, _mm_xor_si128(_mm_loadu_si128(p + 2 * i), f));
      const __m128i hi = _mm_cmpgt_epi16(level, _mm_xor_si128(_mm_loadu_si128(p + 2 * i + 1), f));
      m |= zeroBytes(_mm_packs_epi16(lo, hi)) << 16 * i;
    }
  } else {
    const __m128i f = _mm_set1_epi32(flip), level = _mm_xor_si128(_mm_set1_epi32(int(t)), f);
    for (int i = 0; i < 4; ++i) {
      __m128i g[4];
      for (int k = 0; k < 4; ++k)
        g[k] = _mm_cmpgt_epi32(level, _mm_xor_si128(_mm_loadu_si128(p + 4 * i + k), f));
      m |= zeroBytes(_mm_packs_epi16(_mm_packs_epi32(g[0], g[1]), _mm_packs_epi32(g[2], g[3])))
           << 16 * i;
    }
  }
  return m;
}
#endif

// Bit i set when v[i] >= t, of the 64 values at v; NaN is outside. Compared 16 bytes at a
// time where the processor allows.
template <class T>
std::uint64_t insideBits(const T* v, T t) {
  std::uint64_t m = 0;
#if defined(__SSE2__)
  if constexpr (std::is_same<T, float>::value) {
    const __m128 level = _mm_set1_ps(t);
    for (int i = 0; i < 64; i += 4)
      m |= std::uint64_t(unsigned(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(v + i), level)))) << i;
    return m;
  } else if constexpr (std::is_same<T, double>::value) {
    const __m128d level = _mm_set1_pd(t);
    for (int i = 0; i < 64; i += 2)
      m |= std::uint64_t(unsigned(_mm_movemask_pd(_mm_cmpge_pd(_mm_loadu_pd(v + i), level)))) << i;
    return m;
  } else if constexpr (std::is_integral<T>::value && sizeof(T) <= 4) {
    using Signed = std::make_signed_t<T>;
    return insideBitsOfIntegers(
        v, t, std::is_signed<T>::value ? 0 : int(std::numeric_limits<Signed>::min()));
  }
#endif
  for (int i = 0; i < 64; ++i) m |= std::uint64_t(v[i] >= t) << i;
  return m;
}

// Row bits `words` words long from the n voxels of a row, voxel i at bit i + offset.
template <class T>
void classifyRow(const T* voxels, int n, T t, int offset, std::uint64_t* out, int words) {
  std::fill(out, out + words, 0);
  for (int i = 0; i < n; i += 64) {
    std::uint64_t m = 0;
    if (n - i >= 64) {
      m = insideBits(voxels + i, t);
    } else {
      for (int k = 0; k < n - i; ++k) m |= std::uint64_t(voxels[i + k] >= t) << k;
    }
    const int bit = i + offset, w = bit >> 6, s = bit & 63;
    out[w] |= m << s;
    if (s != 0 && w + 1 < words) out[w + 1] |= m >> (64 - s);
  }
}

// The set bits of w (without a processor's population count instruction, which the
// build does not assume).
inline int popcount(std::uint64_t w) {
  w -= w >> 1 & 0x5555555555555555u;
  w = (w & 0x3333333333333333u) + (w >> 2 & 0x3333333333333333u);
  w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return int((w * 0x0101010101010101u) >> 56);
}

// Byte j of bytes[b] is bit j of b.
struct ByteSpread {
  std::uint64_t bytes[256];
  constexpr ByteSpread() : bytes() {
    for (int b = 0; b < 256; ++b)
      for (int j = 0; j < 8; ++j) bytes[b] |= std::uint64_t(b >> j & 1) << 8 * j;
  }
};
constexpr ByteSpread kByteSpread;

// Word i of a row's bits moved down by one point: bit x holds point x + 1.
inline std::uint64_t shifted(const std::uint64_t* row, int i, int words) {
  return row[i] >> 1 | (i + 1 < words ? row[i + 1] << 63 : 0);
}

// Word i of the corners of the cubes between rows a, b (the next row) of one plane and
// c, d of the next: corner k of the cube at point x (cubeCases.h) at bit x of corner[k].
struct CubeWords {
  std::uint64_t corner[8];
  CubeWords(const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c,
            const std::uint64_t* d, int i, int words)
      : corner{a[i], shifted(a, i, words), b[i], shifted(b, i, words),
               c[i], shifted(c, i, words), d[i], shifted(d, i, words)} {}
  // f(bit, case) for the cubes of `cubes` with corners inside and outside, lowest bit
  // first. The cases of eight cubes are made at once, a byte each.
  template <class F>
  void forCutCubes(std::uint64_t cubes, const F& f) const {
    std::uint64_t differ = 0;
    for (int k = 1; k < 8; ++k) differ |= corner[0] ^ corner[k];
    for (std::uint64_t cut = differ & cubes; cut != 0;) {
      const int shift = __builtin_ctzll(cut) & ~7;
      std::uint64_t cases = 0;
      for (int k = 0; k < 8; ++k) cases |= kByteSpread.bytes[corner[k] >> shift & 255] << k;
      for (std::uint64_t here = cut >> shift & 255; here != 0; here &= here - 1) {
        const int b = __builtin_ctzll(here);
        f(shift + b, unsigned(cases >> 8 * b & 255));
      }
      cut &= ~(std::uint64_t(255) << shift);
    }
  }
};

// Asks for the cache line at p. GCC drops __builtin_prefetch from loops that have no other
// effect, hence the instruction itself where there is one.
inline void prefetch(const void* p) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

// f(bit) for each set bit of w, lowest first.
template <class F>
void forBits(std::uint64_t w, const F& f) {
  for (; w != 0; w &= w - 1) f(__builtin_ctzll(w));
}

}  // namespace

template <class T>
Isosurfacer<T>::Isosurfacer(const numeric_array<int, 3>& dim,
                            const numeric_array<float, 3>& voxelSize, double level,
                            const IsosurfaceOptions& options)
    : _dim(dim), _level(level), _normals(options.normals), _closed(options.closed) {
  if (std::isnan(level)) throw std::invalid_argument("Level is NaN");
  for (int a = 0; a < 3; ++a)
    if (dim[a] < 0) throw std::invalid_argument("Negative dimension");
  const bool empty = dim[0] == 0 || dim[1] == 0 || dim[2] == 0;
  if (!empty) checkVoxelSize(voxelSize);
  for (int a = 0; a < 3; ++a) {
    _size[a] = voxelSize[a];
    _inverse[a] = 1.0 / _size[a];
  }
  bool someInside = true;
  if constexpr (std::is_integral<T>::value) {
    if (level > double(std::numeric_limits<T>::max()))
      someInside = false;
    else if (level <= double(std::numeric_limits<T>::lowest()))
      _threshold = std::numeric_limits<T>::lowest();
    else
      _threshold = T(std::ceil(level));
  } else if constexpr (std::is_same<T, float>::value) {
    // The least float >= level: v >= it exactly when v >= level.
    if (level > double(FLT_MAX))
      _threshold = INFINITY;
    else if (level < -double(FLT_MAX))
      _threshold = -FLT_MAX;
    else {
      _threshold = float(level);
      if (double(_threshold) < level) _threshold = std::nextafter(_threshold, INFINITY);
    }
  } else {
    _threshold = level;
  }
  _origin = _closed ? -1 : 0;
  _anything = someInside;
  for (int a = 0; a < 3; ++a) {
    _points[a] = dim[a] == 0 ? 0 : dim[a] + (_closed ? 2 : 0);
    if (_points[a] < 2) _anything = false;
  }
  if (!_anything) return;
  _rowWords = (_points[0] - 1) / 64 + 1;
  const int lastBit = (_points[0] - 1) % 64;  // the last point's bit in its word
  _lastEdges = (std::uint64_t(1) << lastBit) - 1;
  for (int a = 0; a < 3; ++a) {
    const int n = _points[a];
    _coordinate[a].resize(std::size_t(n));
    _above[a].resize(std::size_t(n));
    _below[a].resize(std::size_t(n));
    for (int p = 0; p < n; ++p)
      _coordinate[a][std::size_t(p)] = float(double(p + _origin) * _size[a]);
    for (int p = 0; p + 1 < n; ++p) {
      const float low = _coordinate[a][std::size_t(p)], high = _coordinate[a][std::size_t(p + 1)];
      _above[a][std::size_t(p)] = std::nextafter(low, high);
      _below[a][std::size_t(p)] = std::nextafter(high, low);
      if (!(low < high) || !(_above[a][std::size_t(p)] <= _below[a][std::size_t(p)]) ||
          !std::isfinite(high))
        throw std::invalid_argument(
            "Voxel size too small beside the volume's extent for float positions");
    }
  }
}

template <class T>
int Isosurfacer<T>::voxelSlice(int p) const {
  const int z = p + _origin;
  return z >= 0 && z < _dim[2] ? z : -1;
}

template <class T>
int Isosurfacer<T>::lastSliceRead(int p) const {
  return std::min(_dim[2] - 1, p + _origin + (_normals ? 2 : 1));
}

template <class T>
void Isosurfacer<T>::classify(const T* slice, std::uint64_t* inside) const {
  const int gy = _points[1], words = _rowWords;
  if (slice == nullptr) {
    std::fill(inside, inside + planeWords(), 0);
    return;
  }
  const int offset = _closed ? 1 : 0;
  for (int y = 0; y < gy; ++y) {
    std::uint64_t* row = inside + std::size_t(y) * std::size_t(words);
    const int voxelRow = y - offset;
    if (voxelRow < 0 || voxelRow >= _dim[1])
      std::fill(row, row + words, 0);
    else
      classifyRow(slice + std::size_t(voxelRow) * std::size_t(_dim[0]), _dim[0], _threshold, offset,
                  row, words);
  }
}

template <class T>
void Isosurfacer<T>::countPlane(const std::uint64_t* inside, RowCounts* rows) const {
  const int gy = _points[1], words = _rowWords;
  for (int y = 0; y < gy; ++y) {
    const std::uint64_t* a = inside + std::size_t(y) * std::size_t(words);
    int x = 0, along = 0;
    for (int i = 0; i < words; ++i)
      x += popcount((a[i] ^ shifted(a, i, words)) &
                    (i + 1 < words ? ~std::uint64_t(0) : _lastEdges));
    if (y + 1 < gy)
      for (int i = 0; i < words; ++i) along += popcount(a[i] ^ a[i + words]);
    rows[y].x = std::uint32_t(x);
    rows[y].y = std::uint32_t(along);
  }
}

template <class T>
void Isosurfacer<T>::countBetween(const std::uint64_t* inside, const std::uint64_t* next,
                                  RowCounts* rows) const {
  const int gy = _points[1], words = _rowWords;
  const auto& table = cubeCases();
  for (int y = 0; y < gy; ++y) {
    const std::uint64_t* a = inside + std::size_t(y) * std::size_t(words);
    const std::uint64_t* c = next + std::size_t(y) * std::size_t(words);
    int z = 0;
    std::uint32_t triangles = 0;
    for (int i = 0; i < words; ++i) z += popcount(a[i] ^ c[i]);
    if (y + 1 < gy) {
      for (int i = 0; i < words; ++i) {
        const CubeWords cubes(a, a + words, c, c + words, i, words);
        cubes.forCutCubes(i + 1 < words ? ~std::uint64_t(0) : _lastEdges,
                          [&](int, unsigned k) { triangles += table[k].triangleCount; });
      }
    }
    rows[y].z = std::uint32_t(z);
    rows[y].t = triangles;
  }
}

template <class T>
std::array<double, 3> Isosurfacer<T>::gradient(int x, int y, int z,
                                               const VoxelSlices<T>& slice) const {
  const std::size_t dx = std::size_t(_dim[0]);
  const std::size_t i = std::size_t(y) * dx + std::size_t(x);
  const T* s = slice(z);
  if (x > 0 && x + 1 < _dim[0] && y > 0 && y + 1 < _dim[1] && z > 0 && z + 1 < _dim[2]) {
    const T* here = s + i;  // the common case, with no face near: central differences
    return {(double(here[1]) - double(here[-1])) * (0.5 * _inverse[0]),
            (double(here[dx]) - double(here[-std::ptrdiff_t(dx)])) * (0.5 * _inverse[1]),
            (double(slice(z + 1)[i]) - double(slice(z - 1)[i])) * (0.5 * _inverse[2])};
  }
  // Central differences inside, one-sided at the faces, 0 along an axis of one voxel.
  auto along = [&](int at, int n, double inverse, const T* low, const T* here, const T* high) {
    if (at > 0 && at + 1 < n) return (double(*high) - double(*low)) * (0.5 * inverse);
    if (n < 2) return 0.0;
    return (at == 0 ? double(*high) - double(*here) : double(*here) - double(*low)) * inverse;
  };
  const T* here = s + i;
  const T* below = z > 0 ? slice(z - 1) + i : here;
  const T* above = z + 1 < _dim[2] ? slice(z + 1) + i : here;
  return {along(x, _dim[0], _inverse[0], x > 0 ? here - 1 : here, here,
                x + 1 < _dim[0] ? here + 1 : here),
          along(y, _dim[1], _inverse[1], y > 0 ? here - dx : here, here,
                y + 1 < _dim[1] ? here + dx : here),
          along(z, _dim[2], _inverse[2], below, here, above)};
}

template <class T>
template <int axis>
void Isosurfacer<T>::vertex(int x, int y, int z, const VoxelSlices<T>& slice,
                            std::array<float, 3>& position, std::array<float, 3>* normal,
                            LazyGradient& low, LazyGradient& high) const {
  const int at[3] = {x, y, z};
  int v[3], w[3];
  bool lowReal = true, highReal = true;
  for (int a = 0; a < 3; ++a) {
    v[a] = w[a] = at[a] + _origin;
    if (a == axis) ++w[a];
    lowReal = lowReal && v[a] >= 0 && v[a] < _dim[a];
    highReal = highReal && w[a] >= 0 && w[a] < _dim[a];
  }
  auto value = [&](const int* p) {
    return slice(p[2])[std::size_t(p[1]) * std::size_t(_dim[0]) + std::size_t(p[0])];
  };
  double t = 0.5;  // an edge to an outside point around a closed volume
  bool lowInside = lowReal;
  if (lowReal && highReal) {
    const T low = value(v), high = value(w);
    lowInside = inside(low);
    t = (_level - double(low)) / (double(high) - double(low));
  } else if (lowReal) {
    lowInside = inside(value(v));
  }
  if (!(t >= kMargin)) t = kMargin;  // also NaN, from NaN or infinite voxels
  if (!(t <= 1 - kMargin)) t = 1 - kMargin;
  for (int a = 0; a < 3; ++a) position[std::size_t(a)] = _coordinate[a][std::size_t(at[a])];
  const auto p = std::size_t(at[axis]);
  const float along = float((double(at[axis] + _origin) + t) * _size[axis]);
  position[std::size_t(axis)] = std::min(std::max(along, _above[axis][p]), _below[axis][p]);
  if (normal == nullptr) return;
  if (lowReal && highReal) {
    if (!low.known) low = {true, gradient(v[0], v[1], v[2], slice)};
    if (!high.known) high = {true, gradient(w[0], w[1], w[2], slice)};
    const std::array<double, 3>&g0 = low.value, &g1 = high.value;
    double n[3], length = 0;
    for (int a = 0; a < 3; ++a) {
      n[a] = -((1 - t) * g0[std::size_t(a)] + t * g1[std::size_t(a)]);
      length += n[a] * n[a];
    }
    if (length > 0 && std::isfinite(length)) {
      const double inverse = 1 / std::sqrt(length);
      for (int a = 0; a < 3; ++a) (*normal)[std::size_t(a)] = float(n[a] * inverse);
      return;
    }
  }
  *normal = {0, 0, 0};
  (*normal)[std::size_t(axis)] = lowInside ? 1.0f : -1.0f;
}

template <class T>
void Isosurfacer<T>::vertices(int p, const std::uint64_t* inside, const std::uint64_t* next,
                              const RowCounts* rows, std::uint64_t first,
                              const VoxelSlices<T>& slice, std::array<float, 3>* positions,
                              std::array<float, 3>* normals, std::uint64_t base,
                              std::uint64_t* ring, CachedGradient* gradients) const {
  const int gy = _points[1], words = _rowWords;
  // The rows' x- and y-edges come first in the plane, row after row, then their z-edges.
  std::uint64_t zIndex = first - base;
  for (int y = 0; y < gy; ++y) zIndex += std::uint64_t(rows[y].x) + rows[y].y;
  std::uint64_t index = first - base;
  // The voxels that the vertices and their gradients read lie on up to four slices, in
  // rows around the row being made, at points that nothing has read since the volume was
  // classified; they are fetched kAhead rows before they are needed: on each slice, the
  // cache lines of the points beside (along x and y) a point with a crossed edge.
  constexpr int kAhead = 4;
  const T* fetched[4] = {};
  int slicesFetched = 0;
  const int voxelPlane = p + _origin;
  for (int z = voxelPlane - (normals != nullptr ? 1 : 0);
       z <= voxelPlane + (next == nullptr      ? 0
                          : normals != nullptr ? 2
                                               : 1);
       ++z)
    if (z >= 0 && z < _dim[2]) fetched[slicesFetched++] = slice(z);
  auto crossed = [&](int y) {  // whether row y has a crossed edge
    return y >= 0 && y < gy && (rows[y].x | rows[y].y | (next != nullptr ? rows[y].z : 0)) != 0;
  };
  // The points of rows filled - 2 to filled with a crossed edge, row y at ring[y mod 3].
  int filled = -2;
  auto ringRow = [&](int y) { return ring + std::size_t((y + 3) % 3) * std::size_t(words); };
  auto fill = [&](int y) {
    std::uint64_t* out = ringRow(y);
    if (!crossed(y)) {
      std::fill(out, out + words, 0);
      return;
    }
    const std::uint64_t* a = inside + std::size_t(y) * std::size_t(words);
    const std::uint64_t* c = next != nullptr ? next + std::size_t(y) * std::size_t(words) : a;
    const std::uint64_t* b = y + 1 < gy ? a + words : a;
    for (int i = 0; i < words; ++i)
      out[i] = ((a[i] ^ shifted(a, i, words)) & (i + 1 < words ? ~std::uint64_t(0) : _lastEdges)) |
               (a[i] ^ b[i]) | (a[i] ^ c[i]);
  };
  auto fetchRow = [&](int y) {
    for (; filled < y + 1; ++filled) fill(filled + 1);
    const int voxelRow = y + _origin;
    if (slicesFetched == 0 || voxelRow < 0 || voxelRow >= _dim[1] ||
        !(crossed(y - 1) || crossed(y) || crossed(y + 1)))
      return;
    const std::size_t row = std::size_t(voxelRow) * std::size_t(_dim[0]);
    const std::uint64_t *above = ringRow(y - 1), *here = ringRow(y), *below = ringRow(y + 1);
    for (int i = 0; i < words; ++i) {
      std::uint64_t near = above[i] | here[i] | below[i];
      near |= near << 1;
      while (near != 0) {
        const int bit = __builtin_ctzll(near);
        const int x = std::min(std::max(64 * i + bit + _origin, 0), _dim[0] - 1);
        for (int k = 0; k < slicesFetched; ++k) prefetch(fetched[k] + row + x);
        // The points whose voxels share this one's cache line (in the first slice) need no
        // fetch of their own.
        const auto address = reinterpret_cast<std::uintptr_t>(fetched[0] + row + x);
        const int skip = bit + int(((address | 63) + 1 - address) / sizeof(T));
        near = skip >= 64 ? 0 : near & (~std::uint64_t(0) << skip);
      }
    }
  };
  for (int y = 0; y < std::min(kAhead, gy); ++y) fetchRow(y);
  // The gradient of point x of row y, kept at gradients[(y & 1)·points(0) + x] for the
  // edges of rows y - 1 and y that end at it, named by the row's place in the mesh.
  const bool keep = normals != nullptr && gradients != nullptr;
  auto cached = [&](int x, int y) -> LazyGradient& {
    CachedGradient& c = gradients[std::size_t(y & 1) * std::size_t(_points[0]) + std::size_t(x)];
    const std::uint64_t row = std::uint64_t(p) * std::uint64_t(gy) + std::uint64_t(y) + 1;
    if (c.row != row) c = {row, LazyGradient{}};
    return c.gradient;
  };
  // One sweep along each row makes the vertices of the edges leaving each point, so that
  // they share the point's gradient with each other and with the edges that end there.
  for (int y = 0; y < gy; ++y) {
    if (y + kAhead < gy) fetchRow(y + kAhead);
    const RowCounts& counts = rows[y];
    const bool alongZ = next != nullptr && counts.z != 0;
    if (counts.x == 0 && counts.y == 0 && !alongZ) continue;
    const std::size_t row = std::size_t(y) * std::size_t(words);
    const std::uint64_t* a = inside + row;
    // Rows compared with a when they hold no crossed edge: a itself.
    const std::uint64_t* b = counts.y != 0 ? a + words : a;
    const std::uint64_t* c = alongZ ? next + row : a;
    std::uint64_t xIndex = index, yIndex = index + counts.x;
    index += std::uint64_t(counts.x) + counts.y;
    for (int i = 0; i < words; ++i) {
      const std::uint64_t ex =
          (a[i] ^ shifted(a, i, words)) & (i + 1 < words ? ~std::uint64_t(0) : _lastEdges);
      const std::uint64_t ey = a[i] ^ b[i], ez = a[i] ^ c[i];
      forBits(ex | ey | ez, [&](int bit) {
        const int x = 64 * i + bit;
        LazyGradient none, spare;  // gradients not kept: no normals, a z-edge's far end
        LazyGradient& low = keep ? cached(x, y) : none;
        auto make = [&](auto axis, std::uint64_t& at, LazyGradient& high) {
          vertex<decltype(axis)::value>(x, y, p, slice, positions[at],
                                        normals != nullptr ? &normals[at] : nullptr, low, high);
          ++at;
        };
        if (ex >> bit & 1)
          make(std::integral_constant<int, 0>(), xIndex, keep ? cached(x + 1, y) : spare);
        spare = LazyGradient{};
        if (ey >> bit & 1)
          make(std::integral_constant<int, 1>(), yIndex, keep ? cached(x, y + 1) : spare);
        spare = LazyGradient{};
        if (ez >> bit & 1) make(std::integral_constant<int, 2>(), zIndex, spare);
      });
    }
  }
}

template <class T>
void Isosurfacer<T>::triangles(const std::uint64_t* inside, const std::uint64_t* next,
                               const RowCounts* rows, const RowCounts* nextRows,
                               std::uint64_t firstVertex, std::uint64_t nextFirstVertex,
                               std::uint64_t first, std::array<std::uint32_t, 3>* out,
                               std::uint64_t base, std::uint32_t* scratch) const {
  const int gy = _points[1], words = _rowWords;
  const auto& table = cubeCases();
  // The first vertex of each row's x-, y- and z-edges in this plane, and of x- and
  // y-edges in the next.
  std::uint32_t *xs = scratch, *ys = xs + gy, *zs = ys + gy, *nextXs = zs + gy,
                *nextYs = nextXs + gy;
  auto s = std::uint32_t(firstVertex), n = std::uint32_t(nextFirstVertex);
  for (int y = 0; y < gy; ++y) {
    xs[y] = s;
    ys[y] = s + rows[y].x;
    s += rows[y].x + rows[y].y;
    nextXs[y] = n;
    nextYs[y] = n + nextRows[y].x;
    n += nextRows[y].x + nextRows[y].y;
  }
  for (int y = 0; y < gy; ++y) {
    zs[y] = s;
    s += rows[y].z;
  }
  std::array<std::uint32_t, 3>* triangle = out + (first - base);
  std::uint64_t planeTriangles = 0;
  for (int y = 0; y < gy; ++y) planeTriangles += rows[y].t;
  const std::array<std::uint32_t, 3>* const end = triangle + planeTriangles;
  for (int y = 0; y + 1 < gy; ++y) {
    if (rows[y].t == 0) continue;
    const std::uint64_t* a = inside + std::size_t(y) * std::size_t(words);
    const std::uint64_t* c = next + std::size_t(y) * std::size_t(words);
    // Running counters of the eight edge rows the cubes of this row touch.
    std::uint32_t x0 = xs[y], x1 = xs[y + 1], x2 = nextXs[y], x3 = nextXs[y + 1];
    std::uint32_t y0 = ys[y], y1 = nextYs[y], z0 = zs[y], z1 = zs[y + 1];
    for (int i = 0; i < words; ++i) {
      const CubeWords cubes(a, a + words, c, c + words, i, words);
      cubes.forCutCubes(i + 1 < words ? ~std::uint64_t(0) : _lastEdges, [&](int, unsigned k) {
        const CubeCase& cube = table[k];
        const unsigned m = cube.crossed;
        const std::uint32_t vertex[12] = {x0, x1,
                                          x2, x3,
                                          y0, y0 + (m >> 4 & 1u),
                                          y1, y1 + (m >> 6 & 1u),
                                          z0, z0 + (m >> 8 & 1u),
                                          z1, z1 + (m >> 10 & 1u)};
        auto put = [&](int k) {
          triangle[k] = {vertex[cube.triangles[k][0]], vertex[cube.triangles[k][1]],
                         vertex[cube.triangles[k][2]]};
        };
        // Four triangles at once where the plane's list has room (those beyond the cube's
        // are its neighbour's, written again next), so that their count is not branched on.
        if (end - triangle >= 4) {
          put(0), put(1), put(2), put(3);
          for (int k = 4; k < cube.triangleCount; ++k) put(k);
        } else {
          for (int k = 0; k < cube.triangleCount; ++k) put(k);
        }
        triangle += cube.triangleCount;
        x0 += m & 1u;
        x1 += m >> 1 & 1u;
        x2 += m >> 2 & 1u;
        x3 += m >> 3 & 1u;
        y0 += m >> 4 & 1u;
        y1 += m >> 6 & 1u;
        z0 += m >> 8 & 1u;
        z1 += m >> 10 & 1u;
      });
    }
  }
}

template class Isosurfacer<unsigned char>;
template class Isosurfacer<signed char>;
template class Isosurfacer<unsigned short>;
template class Isosurfacer<short>;
template class Isosurfacer<unsigned int>;
template class Isosurfacer<int>;
template class Isosurfacer<float>;
template class Isosurfacer<double>;

}  // namespace internal
}  // namespace velk
