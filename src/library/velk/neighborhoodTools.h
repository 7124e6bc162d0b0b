/// \file
/// 3×3×3 neighbourhoods of a voxel: the standard 6-, 18- and 26-neighbourhoods, planar
/// neighbourhoods from a normal vector, connectivity counts, forward halves for raster
/// scans and lists of neighbour offsets.
#ifndef VELK_NEIGHBORHOODTOOLS_H
#define VELK_NEIGHBORHOODTOOLS_H

#include <vector>

#include <velk/export.h>
#include <velk/numeric_array.h>

namespace velk {

/// A 3×3×3 mask centred on a voxel: 27 one-byte cells and nothing else. A cell is read
/// as set when its byte is non-zero; the functions below write only 0 and 1.
/// Cell (x, y, z), each component -1..1, is at linear index (x+1) + 3(y+1) + 9(z+1):
/// x fastest, z slowest, the centre at 13. Indices and offsets are not range-checked.
class Neighborhood {
 public:
  /// All cells 0.
  constexpr Neighborhood() : _cells{} {}

  /// Linear index of offset (x, y, z).
  static constexpr int index(int x, int y, int z) { return (x + 1) + 3 * (y + 1) + 9 * (z + 1); }

  ///@{
  /// Cell by linear index 0..26.
  constexpr unsigned char& operator[](int index) { return _cells[index]; }
  constexpr unsigned char operator[](int index) const { return _cells[index]; }
  ///@}

  ///@{
  /// Cell by offset, each component -1..1.
  constexpr unsigned char& operator()(int x, int y, int z) { return _cells[index(x, y, z)]; }
  constexpr unsigned char operator()(int x, int y, int z) const { return _cells[index(x, y, z)]; }
  ///@}

 private:
  unsigned char _cells[27];
};

namespace detail {
/// The cells whose offset has 1 to maxNonZero non-zero components.
constexpr Neighborhood neighborhoodByNonZeroComponents(int maxNonZero) {
  Neighborhood n;
  for (int z = -1; z <= 1; ++z)
    for (int y = -1; y <= 1; ++y)
      for (int x = -1; x <= 1; ++x) {
        const int nonZero = (x != 0) + (y != 0) + (z != 0);
        n(x, y, z) = (nonZero >= 1 && nonZero <= maxNonZero) ? 1 : 0;
      }
  return n;
}
}  // namespace detail

///@{
/// Linear index of each cell:
///
///          z = -1          z = 0           z = 1
///        x -1  0  1      x -1  0  1      x -1  0  1
///   y -1     0  1  2       9 10 11        18 19 20
///   y  0     3  4  5      12 13 14        21 22 23
///   y  1     6  7  8      15 16 17        24 25 26
///
/// N6:  the 6 face neighbours     4 10 12 14 16 22
/// N18: faces and edges           every index but the corners 0 2 6 8 18 20 24 26 and 13
/// N26: every index but the centre 13
/// The centre is not set in any of them. They are constants of every unit that includes
/// this header, filled at compile time, so static initialisers may read them.
inline constexpr Neighborhood N6 = detail::neighborhoodByNonZeroComponents(1);
inline constexpr Neighborhood N18 = detail::neighborhoodByNonZeroComponents(2);
inline constexpr Neighborhood N26 = detail::neighborhoodByNonZeroComponents(3);
///@}

/// Number of set cells other than the centre, 0..26.
VELK_API int connectivity(const Neighborhood& n);

/// Clears, in place, the 13 cells after the centre in raster order (indices 14..26: z = 1,
/// or z = 0 and y = 1, or z = 0, y = 0 and x = 1). Cells 0..12 and the centre keep their
/// values: what remains are the neighbours that a scan with x fastest, then y, then z has
/// visited before the centre.
VELK_API void forwardize(Neighborhood& n);

/// Fills `n` with the plane through the centre orthogonal to the normal (nx, ny, nz), the
/// centre not set, and returns its connectivity. Each component must be -1..1 and not all
/// 0; the normal need not have unit length. With wantedConnectivity 0 the whole plane is
/// kept. Otherwise, when the plane has more cells than wanted, the eight corner cells
/// (all three components non-zero) are cleared, and the result must then have exactly the
/// wanted connectivity. What each normal allows:
///   one non-zero component      8 cells            w = 0 or 8
///   two non-zero components     8, 4 w/o corners   w = 0, 4 or 8
///   three non-zero components   6 cells            w = 0 or 6
/// Throws std::invalid_argument("Invalid normal vector") for a bad normal, leaving `n`
/// untouched, and std::invalid_argument("Connectivity too high") when the wanted
/// connectivity cannot be reached (every negative value included), leaving the plane in
/// `n` (without its corners when they were removed).
VELK_API int create2DNeighborhood(Neighborhood& n, int nx, int ny, int nz, int wantedConnectivity);

/// Appends to `offsets` the offset (x, y, z) of every set cell, the centre included when
/// set, visiting x as the outer loop, then y, z as the inner loop, each from -1 to 1: the
/// list is lexicographic on (x, y, z). Entries already in `offsets` stay in front.
VELK_API void getNeighbors(const Neighborhood& n, std::vector<numeric_array<int, 3>>& offsets);

}  // namespace velk

#endif  // VELK_NEIGHBORHOODTOOLS_H
