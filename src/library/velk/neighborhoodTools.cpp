/*
 * Builds and edits 3×3×3 masks of neighbours: a planar mask comes from a dot-product test, is
 * counted by connectivity and, if too full, thinned by its corners; other functions halve a mask
 * or list its offsets.
 */
#include <velk/neighborhoodTools.h>

#include <stdexcept>

namespace velk {

namespace {
constexpr int kCentre = 13;
constexpr int kCells = 27;
}  // namespace

int connectivity(const Neighborhood& n) {
  int count = 0;
  for (int i = 0; i < kCells; ++i)
    if (i != kCentre && n[i] != 0) ++count;
  return count;
}

void forwardize(Neighborhood& n) {
  for (int i = kCentre + 1; i < kCells; ++i) n[i] = 0;
}

int create2DNeighborhood(Neighborhood& n, int nx, int ny, int nz, int wantedConnectivity) {
  const auto inRange = [](int c) { return c >= -1 && c <= 1; };
  if (!inRange(nx) || !inRange(ny) || !inRange(nz) || (nx == 0 && ny == 0 && nz == 0))
    throw std::invalid_argument("Invalid normal vector");

  // A cell lies on the plane when its dot product with the normal is 0. For (1, 1, 0) that holds
  // for 8 cells besides the centre, 4 of them corners, so a wanted connectivity of 4 is met once
  // the corners go.
  for (int z = -1; z <= 1; ++z)
    for (int y = -1; y <= 1; ++y)
      for (int x = -1; x <= 1; ++x) n(x, y, z) = (nx * x + ny * y + nz * z == 0) ? 1 : 0;
  n[kCentre] = 0;

  int c = connectivity(n);
  if (wantedConnectivity == 0 || c == wantedConnectivity) return c;
  if (c < wantedConnectivity) throw std::invalid_argument("Connectivity too high");

  for (int z = -1; z <= 1; z += 2)
    for (int y = -1; y <= 1; y += 2)
      for (int x = -1; x <= 1; x += 2) n(x, y, z) = 0;
  c = connectivity(n);
  if (c != wantedConnectivity) throw std::invalid_argument("Connectivity too high");
  return c;
}

void getNeighbors(const Neighborhood& n, std::vector<numeric_array<int, 3>>& offsets) {
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y)
      for (int z = -1; z <= 1; ++z)
        if (n(x, y, z) != 0) offsets.push_back(numeric_array<int, 3>(x, y, z));
}

}  // namespace velk
