// The cases of the cells of labelSurfaces: the points of a cell of 2x2x2 voxels, the
// lines each face's pattern of labels draws, the triangles of a cell by its labels, and
// every cell of two labels as one table, made once from the rule that labelSurfaces.h
// states (see labelSurfaces.cpp for the numbering of corners and points).
#ifndef VELK_INTERNAL_LABELCUBECASES_H
#define VELK_INTERNAL_LABELCUBECASES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velk {
namespace internal {

constexpr int kCellCentre = 18;
constexpr int kApex = 19;  // a vertex of its own for one loop of a two-label cell
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A line on a cell face from point p to point q; `left` is a cell corner on its left
// seen from outside the cell, `right` one on its right.
struct Segment {
  std::uint8_t p, q, left, right;
};

struct FaceLines {
  std::uint8_t count = 0;
  bool junction = false;  // the lines meet at the face centre
  Segment segments[4];
};

// Calls f(i) for each i < n with mixed[i] != 0, in order; most entries are 0 and are
// passed over eight at a time.
template <class F>
inline void forEachMixed(const std::uint8_t* mixed, std::size_t n, F&& f) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 8 <= n) {
      std::uint64_t eight;
      std::memcpy(&eight, mixed + i, 8);
      if (eight == 0) {
        i += 7;
        continue;
      }
    }
    if (mixed[i]) f(i);
  }
}

// The pattern of a face's four labels l0..l3 (in order around the face): which of the
// adjacent and diagonal pairs are equal, and for two diagonal pairs, whether l0 > l1.
inline unsigned faceCode(std::uint32_t l0, std::uint32_t l1, std::uint32_t l2, std::uint32_t l3) {
  unsigned code = unsigned(l0 == l1) | unsigned(l1 == l2) << 1 | unsigned(l2 == l3) << 2 |
                  unsigned(l3 == l0) << 3 | unsigned(l0 == l2) << 4 | unsigned(l1 == l3) << 5;
  if (code == 0x30) code |= unsigned(l0 > l1) << 6;
  return code;
}

struct Tables {
  int point[20][3];            // doubled coordinates of the points
  double pointD[20][3];        // the same as doubles
  std::uint8_t corners[6][4];  // each face's corners, in order around it
  FaceLines face[6][128];      // by face and faceCode
  bool junction[128];          // by faceCode
  bool sameFace[19][19];       // both points on one face of the cell

  Tables();
};

const Tables& tables();

// A triangle of a cell by its points, and the labels it lies between: its normal points
// from label `from` into label `to`.
struct CellTriangle {
  int p, q, r;
  std::uint32_t from, to;
};

// The triangles inside a cell of labels l[0..7], by its points (kApex + k for the k-th
// loop that needs a vertex of its own, at apex[k] in doubled cell coordinates), handed
// to emit(CellTriangle) with the larger label first.
template <class Emit>
void cellTriangles(const Tables& t, const std::uint32_t* l, double (*apex)[3], const Emit& emit) {
  const auto add = [&](int p, int q, int r, std::uint32_t from, std::uint32_t to) {
    if (from < to)
      emit(CellTriangle{p, r, q, to, from});
    else
      emit(CellTriangle{p, q, r, from, to});
  };
  Segment segments[24];
  int count = 0;
  for (int f = 0; f < 6; ++f) {
    const std::uint8_t* c = t.corners[f];
    const FaceLines& lines = t.face[f][faceCode(l[c[0]], l[c[1]], l[c[2]], l[c[3]])];
    for (int i = 0; i < lines.count; ++i) segments[count++] = lines.segments[i];
  }
  const std::uint32_t first = l[0];
  std::uint32_t second = first;
  for (int i = 1; i < 8; ++i) {
    if (l[i] == first || l[i] == second) continue;
    if (second != first) {  // three or more labels: every line joined to the centre
      for (int k = 0; k < count; ++k) {
        const Segment& s = segments[k];
        add(kCellCentre, s.q, s.p, l[s.left], l[s.right]);
      }
      return;
    }
    second = l[i];
  }
  // Two labels: each segment turned to have `first` on its left; the segments then form
  // closed loops, each point the start of one and the end of one.
  int next[12];
  for (int k = 0; k < count; ++k) {
    const Segment& s = segments[k];
    if (l[s.left] == first)
      next[s.p] = s.q;
    else
      next[s.q] = s.p;
  }
  unsigned done = 0;
  int apexes = 0;
  for (int k = 0; k < count; ++k) {
    const int start = segments[k].p;
    if (done >> start & 1) continue;
    int loop[12], m = 0;
    for (int p = start; !(done >> p & 1); p = next[p]) {
      done |= 1u << p;
      loop[m++] = p;
    }
    // A fan from a point of the loop whose diagonals all cross the cell's inside (so
    // that none lies on a face, where the neighbouring cell could draw it too), or else
    // from a vertex of the loop's own at its centroid.
    bool fanned = false;
    for (int a = 0; a < m && !fanned; ++a) {
      bool inner = true;
      for (int j = 2; j < m - 1 && inner; ++j) inner = !t.sameFace[loop[a]][loop[(a + j) % m]];
      if (!inner) continue;
      for (int j = 1; j < m - 1; ++j)
        add(loop[a], loop[(a + j + 1) % m], loop[(a + j) % m], first, second);
      fanned = true;
    }
    if (fanned) continue;
    for (int i = 0; i < 3; ++i) {
      double sum = 0;
      for (int j = 0; j < m; ++j) sum += t.point[loop[j]][i];
      apex[apexes][i] = sum / m;
    }
    for (int j = 0; j < m; ++j) add(kApex + apexes, loop[(j + 1) % m], loop[j], first, second);
    ++apexes;
  }
}

// The triangles of every cell of two labels, by which corners hold the label of corner
// 0 (bits 0..6 for corners 1..7) and whether that label is the larger (bit 7), made by
// cellTriangles from two stand-in labels. Triangles run from the larger label into the
// smaller.
struct TwoLabelCases {
  struct Case {
    std::uint8_t count = 0, apexes = 0, uses = 0;
    std::uint8_t point[12][3];
    std::uint8_t used[kApex + 4];  // the points of the triangles, in order of first use
    std::uint8_t slot[12][3];      // each triangle's points as indices into `used`
    double apex[4][3];
  };
  Case cases[256];

  explicit TwoLabelCases(const Tables& t);
};

const TwoLabelCases& twoLabelCases();

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_LABELCUBECASES_H
