/*
 * Checks the 27-cell neighbourhood: its index layout, its three constants, and the functions that
 * count, halve, list and build neighbourhoods. Most tests turn cells into a sorted list of linear
 * indices with setIndices and compare that with a list worked out by hand. The plane tests go
 * through makePlane, which turns a thrown message into a value, so both the outcome and the cells
 * left behind can be checked. The last test tries each valid normal against a range of wanted
 * connectivities.
 */
#include <velk/neighborhoodTools.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using velk::Neighborhood;
using Offset = velk::numeric_array<int, 3>;

static_assert(sizeof(Neighborhood) == 27, "a neighbourhood is its 27 cells");
// Constant-initialised: usable where only compile-time values are.
static_assert(velk::N6[4] == 1 && velk::N6[13] == 0 && velk::N26[0] == 1 && velk::N18[0] == 0,
              "the constants are filled at compile time");

// Read during this unit's dynamic initialisation, before main.
const int kConnectivityAtStartup = velk::connectivity(velk::N18);

std::vector<int> setIndices(const Neighborhood& n) {
  std::vector<int> indices;
  for (int i = 0; i < 27; ++i)
    if (n[i] != 0) indices.push_back(i);
  return indices;
}

// Starts from a default neighbourhood, whose cells are all zero. Indices must lie in 0 to 26; a
// repeated one changes nothing.
Neighborhood fromIndices(const std::vector<int>& indices, unsigned char value = 1) {
  Neighborhood n;
  for (int i : indices) n[i] = value;
  return n;
}

Neighborhood allCells(unsigned char value) {
  Neighborhood n;
  for (int i = 0; i < 27; ++i) n[i] = value;
  return n;
}

// The index is (x + 1) + 3(y + 1) + 9(z + 1): (1, 0, 0) gives 2 + 3 + 9 = 14, (0, 0, 1) gives 1 +
// 3 + 18 = 22, and the centre is 13.
TEST(Neighborhood, OffsetsMapToLinearIndexXFastest) {
  Neighborhood n;
  EXPECT_EQ(setIndices(n), std::vector<int>{});
  n(-1, -1, -1) = 1;
  n(1, 0, 0) = 1;
  n(0, 1, 0) = 1;
  n(0, 0, 1) = 1;
  n(1, 1, 1) = 1;
  EXPECT_EQ(setIndices(n), (std::vector<int>{0, 14, 16, 22, 26}));
  const Neighborhood& view = n;
  EXPECT_EQ(view(0, 0, 1), 1);
  EXPECT_EQ(view[13], 0);
}

// N6 holds the cells with one non-zero coordinate and N18 those with one or two. N18 therefore
// lacks the eight corners 0, 2, 6, 8, 18, 20, 24 and 26: 27 - 8 - 1 = 18.
TEST(Neighborhood, StandardConstants) {
  EXPECT_EQ(setIndices(velk::N6), (std::vector<int>{4, 10, 12, 14, 16, 22}));
  EXPECT_EQ(setIndices(velk::N18),
            (std::vector<int>{1, 3, 4, 5, 7, 9, 10, 11, 12, 14, 15, 16, 17, 19, 21, 22, 23, 25}));
  std::vector<int> all26;
  for (int i = 0; i < 27; ++i)
    if (i != 13) all26.push_back(i);
  EXPECT_EQ(setIndices(velk::N26), all26);
  EXPECT_EQ(kConnectivityAtStartup, 18);
}

// Cells are counted, not summed, so 26 neighbours of value 255 still give 26, and three cells of
// value 7 give 3.
TEST(Neighborhood, ConnectivityCountsNonZeroCellsButNotTheCentre) {
  EXPECT_EQ(velk::connectivity(velk::N6), 6);
  EXPECT_EQ(velk::connectivity(velk::N18), 18);
  EXPECT_EQ(velk::connectivity(velk::N26), 26);
  EXPECT_EQ(velk::connectivity(Neighborhood()), 0);
  EXPECT_EQ(velk::connectivity(fromIndices({13})), 0);
  EXPECT_EQ(velk::connectivity(allCells(1)), 26);
  EXPECT_EQ(velk::connectivity(allCells(255)), 26);
  EXPECT_EQ(velk::connectivity(fromIndices({0, 5, 26}, 7)), 3);
}

// Cells with an index above 13 are cleared, which leaves one of each opposite pair: 26 neighbours
// become 13 and 6 become 3. The centre itself is kept if it was set, as the last two cases show.
TEST(Neighborhood, ForwardizeKeepsCellsBeforeTheCentre) {
  struct Case {
    Neighborhood input;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      {velk::N26, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {velk::N18, {1, 3, 4, 5, 7, 9, 10, 11, 12}},
      {velk::N6, {4, 10, 12}},
      {allCells(9), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {fromIndices({13, 14, 26}), {13}},
  };
  for (const Case& c : cases) {
    Neighborhood n = c.input;
    velk::forwardize(n);
    EXPECT_EQ(setIndices(n), c.kept);
    const Neighborhood once = n;
    velk::forwardize(n);
    EXPECT_EQ(setIndices(n), setIndices(once));
  }
  Neighborhood n = allCells(9);
  velk::forwardize(n);
  EXPECT_EQ(n[12], 9) << "kept cells keep their byte";
}

// This order differs from the linear index: for N6 the first offset is (-1, 0, 0), index 12,
// although index 4 is the lowest set cell. Offsets are appended, so a caller reusing a vector must
// clear it first.
TEST(Neighborhood, GetNeighborsListsXOuterZInner) {
  std::vector<Offset> offsets;
  velk::getNeighbors(velk::N6, offsets);
  EXPECT_EQ(offsets, (std::vector<Offset>{
                         {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}}));

  offsets.clear();
  velk::getNeighbors(Neighborhood(), offsets);
  EXPECT_TRUE(offsets.empty());

  offsets = {{7, 7, 7}, {8, 8, 8}};
  velk::getNeighbors(allCells(3), offsets);
  ASSERT_EQ(offsets.size(), 29u);
  EXPECT_EQ(offsets[0], (Offset{7, 7, 7}));
  EXPECT_EQ(offsets[1], (Offset{8, 8, 8}));
  EXPECT_EQ(offsets[2], (Offset{-1, -1, -1}));
  EXPECT_EQ(offsets[3], (Offset{-1, -1, 0}));
  EXPECT_EQ(offsets[2 + 13], (Offset{0, 0, 0})) << "the centre is the 14th offset";
  EXPECT_EQ(offsets[28], (Offset{1, 1, 1}));
  // Starts at 3 so that the first pair is offsets 2 and 3, past the two entries that were there
  // before.
  for (std::size_t k = 3; k < offsets.size(); ++k) {
    const Offset& p = offsets[k - 1];
    const Offset& q = offsets[k];
    EXPECT_TRUE(p[0] < q[0] || (p[0] == q[0] && (p[1] < q[1] || (p[1] == q[1] && p[2] < q[2]))))
        << "lexicographic at " << k;
  }
}

// Outcome of a create2DNeighborhood call: the connectivity returned, or the message.
struct PlaneResult {
  // Stays -1 when the call throws, while error stays empty when it returns.
  int connectivity = -1;
  std::string error;
};

PlaneResult makePlane(Neighborhood& n, int nx, int ny, int nz, int wanted) {
  PlaneResult r;
  try {
    r.connectivity = velk::create2DNeighborhood(n, nx, ny, nz, wanted);
  } catch (const std::invalid_argument& e) {
    r.error = e.what();
  }
  return r;
}

TEST(Neighborhood, Create2DWorkedExamples) {
  struct Case {
    int nx, ny, nz, wanted;
    int connectivity;  // -1 when it throws
    std::vector<int> cells;
  };
  const std::vector<int> zPlane = {9, 10, 11, 12, 14, 15, 16, 17};
  // The cells with x + y + z = 0 are the six orderings of (1, -1, 0); for example (1, 0, -1) has
  // index 2 + 3 + 0 = 5.
  const std::vector<int> diagonalPlane = {5, 7, 11, 15, 19, 21};
  // For normal (1, 1, 0), wanting 4 drops the plane's corners 2, 6, 20 and 24 and leaves 4, 11, 15
  // and 22. The plane of (0, 0, 1) has no such corners, so wanting 4 there throws with all 8 cells
  // in place.
  const std::vector<Case> cases = {
      {0, 0, 1, 0, 8, zPlane},
      {0, 0, 1, 8, 8, zPlane},
      {0, 1, 0, 8, 8, {3, 4, 5, 12, 14, 21, 22, 23}},
      {1, 0, 0, 8, 8, {1, 4, 7, 10, 16, 19, 22, 25}},
      {0, 0, 1, 4, -1, zPlane},
      {0, 0, 1, 9, -1, zPlane},
      {1, 1, 0, 8, 8, {2, 4, 6, 11, 15, 20, 22, 24}},
      {1, 1, 0, 4, 4, {4, 11, 15, 22}},
      {1, -1, 0, 4, 4, {4, 9, 17, 22}},
      {0, 1, 1, 4, 4, {7, 12, 14, 19}},
      {1, 1, 1, 0, 6, diagonalPlane},
      {1, 1, 1, 6, 6, diagonalPlane},
      {1, 1, 1, 4, -1, diagonalPlane},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "normal (" << c.nx << ", " << c.ny << ", " << c.nz << "), wanted " << c.wanted);
    // The old value 5 in each cell shows that the call clears cells off the plane and writes 1 on
    // it, even when it then throws.
    Neighborhood n = allCells(5);
    const PlaneResult r = makePlane(n, c.nx, c.ny, c.nz, c.wanted);
    if (c.connectivity < 0)
      EXPECT_EQ(r.error, "Connectivity too high");
    else
      EXPECT_EQ(r.connectivity, c.connectivity) << r.error;
    EXPECT_EQ(setIndices(n), c.cells);
    for (int i : c.cells) EXPECT_EQ(n[i], 1);
  }
}

// The normal is checked before any cell is written, unlike the connectivity, whose failure leaves
// the plane behind.
TEST(Neighborhood, Create2DRejectsBadNormalsUntouched) {
  const int normals[][3] = {{0, 0, 0}, {2, 0, 0}, {0, -2, 1}, {1, 1, -5}};
  for (const auto& v : normals) {
    Neighborhood n = fromIndices({0, 13, 20}, 4);
    EXPECT_EQ(makePlane(n, v[0], v[1], v[2], 0).error, "Invalid normal vector");
    EXPECT_EQ(setIndices(n), (std::vector<int>{0, 13, 20}));
    EXPECT_EQ(n[0], 4);
  }
}

// Every valid normal against every wanted value: accepted exactly as its kind allows.
TEST(Neighborhood, Create2DAcceptedConnectivityByKindOfNormal) {
  for (int nx = -1; nx <= 1; ++nx)
    for (int ny = -1; ny <= 1; ++ny)
      for (int nz = -1; nz <= 1; ++nz) {
        const int nonZero = (nx != 0) + (ny != 0) + (nz != 0);
        if (nonZero == 0) continue;
        const int plane = nonZero == 3 ? 6 : 8;
        for (int wanted = -3; wanted <= 27; ++wanted) {
          SCOPED_TRACE(testing::Message()
                       << "normal (" << nx << ", " << ny << ", " << nz << "), wanted " << wanted);
          Neighborhood n;
          const PlaneResult r = makePlane(n, nx, ny, nz, wanted);
          const bool accepted = wanted == 0 || wanted == plane || (nonZero == 2 && wanted == 4);
          if (accepted) {
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.connectivity, wanted == 0 ? plane : wanted);
            EXPECT_EQ(velk::connectivity(n), r.connectivity);
          } else {
            EXPECT_EQ(r.error, "Connectivity too high");
            // Below the plane's count the corners were removed first.
            const int left = (wanted < plane && nonZero == 2) ? 4 : plane;
            EXPECT_EQ(velk::connectivity(n), left);
          }
          EXPECT_EQ(n[13], 0);
          for (int x = -1; x <= 1; ++x)
            for (int y = -1; y <= 1; ++y)
              for (int z = -1; z <= 1; ++z)
                if (n(x, y, z) != 0) {
                  // A cell lies in the plane through the centre when its offset is perpendicular
                  // to the normal.
                  EXPECT_EQ(nx * x + ny * y + nz * z, 0);
                }
        }
      }
}

}  // namespace
