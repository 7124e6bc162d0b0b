/*
 * Works out once, as lookup tables, how the labels at a cell's eight corners become surface
 * pieces. The first table holds the cell's points and, by face and pattern of equal labels, the
 * oriented lines drawn there. The second runs cellTriangles over the first for every arrangement
 * of two labels and keeps the triangles. Each is built on first use, and asking for the second
 * builds the first.
 */
#include "internal/surfaces/labelCubeCases.h"

#include <utility>

namespace velk {
namespace internal {

Tables::Tables() {
  const auto corner = [](int c, int axis) { return 2 * ((c >> axis) & 1); };
  // The corners must differ in one bit, the edge's axis; the other two bits number the edge within
  // it. Corners 1 and 5 give axis 2, base 1, point 9.
  const auto edgeOf = [](int c, int d) {
    const int axis = (c ^ d) == 1 ? 0 : (c ^ d) == 2 ? 1 : 2, base = c & d;
    const int index = axis == 0   ? (base >> 1) & 3
                      : axis == 1 ? (base & 1) | ((base >> 2) & 1) << 1
                                  : base & 3;
    return 4 * axis + index;
  };
  for (int c = 0; c < 8; ++c)
    for (int a = 0; a < 3; ++a)
      if (((c >> a) & 1) == 0)
        for (int i = 0; i < 3; ++i)
          point[edgeOf(c, c | 1 << a)][i] = (corner(c, i) + corner(c | 1 << a, i)) / 2;
  for (int f = 0; f < 6; ++f) {
    const int axis = f / 2, side = f % 2, u = (axis + 1) % 3, v = (axis + 2) % 3;
    const int around[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Opposite faces list matching corners in the same order, so two cells sharing a face read its
    // labels alike and draw the same lines.
    for (int i = 0; i < 4; ++i)
      corners[f][i] =
          static_cast<std::uint8_t>(side << axis | around[i][0] << u | around[i][1] << v);
    for (int i = 0; i < 3; ++i) point[12 + f][i] = i == axis ? 2 * side : 1;
  }
  for (int i = 0; i < 3; ++i) point[kCellCentre][i] = point[kApex][i] = 1;
  for (int p = 0; p < 20; ++p)
    for (int i = 0; i < 3; ++i) pointD[p][i] = point[p][i];
  for (int p = 0; p < 19; ++p)
    for (int q = 0; q < 19; ++q) {
      // Points share a face when they agree on an outer coordinate, 0 or 2; 1 is halfway.
      sameFace[p][q] = false;
      for (int i = 0; i < 3; ++i)
        if (point[p][i] == point[q][i] && point[p][i] != 1) sameFace[p][q] = true;
    }
  std::fill(junction, junction + 128, false);

  // Every pattern from labels 0..3 on the four corners, which covers every code.
  for (int f = 0; f < 6; ++f) {
    const int axis = f / 2, normal = f % 2 ? 1 : -1;
    const std::uint8_t* c = corners[f];
    int edge[4];
    for (int i = 0; i < 4; ++i) edge[i] = edgeOf(c[i], c[(i + 1) % 4]);
    for (int pattern = 0; pattern < 256; ++pattern) {
      std::uint32_t l[4];
      for (int i = 0; i < 4; ++i) l[i] = (pattern >> 2 * i) & 3;
      const unsigned code = faceCode(l[0], l[1], l[2], l[3]);
      FaceLines& lines = face[f][code];
      // Several patterns give one code; without the reset their lines would pile up past the four
      // segments.
      lines = FaceLines();
      // Each line: its two points and the face edge whose corners lie on its sides.
      const auto add = [&](int p, int q, int sideEdge) {
        int a = c[sideEdge], b = c[(sideEdge + 1) % 4];
        int n[3] = {0, 0, 0}, d[3], left[3], dot = 0;
        n[axis] = normal;
        for (int i = 0; i < 3; ++i) d[i] = point[q][i] - point[p][i];
        // The cross product n x d points to the line's left seen from outside; a negative dot
        // product puts corner a on the right.
        for (int i = 0; i < 3; ++i)
          left[i] = n[(i + 1) % 3] * d[(i + 2) % 3] - n[(i + 2) % 3] * d[(i + 1) % 3];
        for (int i = 0; i < 3; ++i) dot += left[i] * (corner(a, i) - point[p][i]);
        if (dot < 0) std::swap(a, b);
        lines.segments[lines.count++] = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(q),
                                         static_cast<std::uint8_t>(a),
                                         static_cast<std::uint8_t>(b)};
      };
      // If both diagonals match, the larger label is joined: 2,1,2,1 joins corners 0 and 2, while
      // 1,2,1,2 joins 1 and 3.
      const bool join02 =
          l[0] == l[2] && l[1] != l[0] && l[3] != l[0] && (l[1] != l[3] || l[0] > l[1]);
      const bool join13 =
          l[1] == l[3] && l[0] != l[1] && l[2] != l[1] && (l[0] != l[2] || l[1] > l[0]);
      if (join02) {  // corners 1 and 3 cut off
        add(edge[0], edge[1], 0);
        add(edge[2], edge[3], 2);
      } else if (join13) {  // corners 0 and 2 cut off
        add(edge[3], edge[0], 0);
        add(edge[1], edge[2], 1);
      } else {
        // Labels around a ring cannot change just once, so m is 0, 2, 3 or 4; above 2, three or
        // four labels meet.
        int differ[4], m = 0;
        for (int i = 0; i < 4; ++i)
          if (l[i] != l[(i + 1) % 4]) differ[m++] = i;
        if (m == 2) {
          add(edge[differ[0]], edge[differ[1]], differ[0]);
        } else if (m > 2) {
          lines.junction = junction[code] = true;
          for (int i = 0; i < m; ++i) add(edge[differ[i]], 12 + f, differ[i]);
        }
      }
    }
  }
}

const Tables& tables() {
  // Concurrent first calls still construct this once.
  static const Tables t;
  return t;
}

TwoLabelCases::TwoLabelCases(const Tables& t) {
  for (int index = 0; index < 256; ++index) {
    const std::uint32_t same = index & 128 ? 2 : 1, other = index & 128 ? 1 : 2;
    std::uint32_t l[8];
    l[0] = same;
    // Index 0 cuts off corner 0 alone, giving one triangle; 127 and 255 make all corners equal,
    // giving none.
    for (int c = 1; c < 8; ++c) l[c] = index >> (c - 1) & 1 ? same : other;
    Case& k = cases[index];
    cellTriangles(t, l, k.apex, [&](const CellTriangle& tri) {
      // cellTriangles passes an apex only as p and swaps only q and r, so testing p is enough.
      if (tri.p >= kApex)
        k.apexes = static_cast<std::uint8_t>(std::max(k.apexes, std::uint8_t(tri.p - kApex + 1)));
      k.point[k.count][0] = static_cast<std::uint8_t>(tri.p);
      k.point[k.count][1] = static_cast<std::uint8_t>(tri.q);
      k.point[k.count][2] = static_cast<std::uint8_t>(tri.r);
      for (int j = 0; j < 3; ++j) {
        const std::uint8_t p = k.point[k.count][j];
        int u = 0;
        while (u < k.uses && k.used[u] != p) ++u;
        if (u == k.uses) k.used[k.uses++] = p;
        k.slot[k.count][j] = static_cast<std::uint8_t>(u);
      }
      ++k.count;
    });
  }
}

const TwoLabelCases& twoLabelCases() {
  static const TwoLabelCases cases(tables());
  return cases;
}

}  // namespace internal
}  // namespace velk
