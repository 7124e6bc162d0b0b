// Morphology against brute-force structuring elements on small anisotropic masks, label
// expansion and erosion, hole filling on closed forms, every thread count on a larger
// volume, and the errors.
#include <velk/morphology.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "morphology_support.h"

namespace {

using velk::ImageC;
using Mask = ImageC<unsigned char>;

// Three different sizes, so that swapping two axes changes which voxels a radius reaches: 1 mm
// covers one step along x or y but none along z.
const velk::numeric_array<float, 3> kSizes{0.9f, 0.6f, 1.5f};

// Binds the shared generator to kSizes. A seed gives the same image on each run, and the tests
// derive what they expect from that image instead of from stored values.
template <class T = unsigned char>
ImageC<T> randomImage(const velk::numeric_array<int, 3>& dim, double density, int values,
                      unsigned seed) {
  return velk_test::randomImage<T>(dim, kSizes, density, values, seed);
}

// Offsets are in voxels, `r` in millimetres. The radius is widened by a millionth because the
// sizes are floats: 3 · 0.6f is about 1.80000007, which a plain comparison with 1.8 would leave
// out. With r = 0 just the centre passes.
bool inBall(int dx, int dy, int dz, double r) {
  const double x = dx * double(kSizes[0]), y = dy * double(kSizes[1]), z = dz * double(kSizes[2]);
  const double w = r * (1 + 1e-6);
  return x * x + y * y + z * z <= w * w;
}

// The brute-force dilation (or erosion, the outside as foreground) by offsets `in`.
template <class In>
Mask bruteForce(const Mask& m, bool erosion, int reach, const In& in) {
  // Writes to a separate image, so voxels already decided never feed into their neighbours.
  Mask out = Mask::zeros(m.dim(), m.voxelSize());
  const auto& d = m.dim();
  for (int z = 0; z < d[2]; ++z)
    for (int y = 0; y < d[1]; ++y)
      for (int x = 0; x < d[0]; ++x) {
        // Starts from the answer for "nothing found": an erosion stays true until a background
        // voxel is met, a dilation stays false until a foreground one is.
        bool v = erosion;
        // `reach` must cover the largest offset that `in` accepts, or the reference itself is cut
        // short. The largest ball here, 2.7 mm, spans 4 voxels of 0.6 mm along y, within the 5
        // passed.
        for (int k = -reach; k <= reach; ++k)
          for (int j = -reach; j <= reach; ++j)
            for (int i = -reach; i <= reach; ++i) {
              const int px = x + i, py = y + j, pz = z + k;
              // Skipping positions beyond the volume is what makes the outside count as foreground
              // for an erosion and as background for a dilation.
              if (!in(i, j, k) || px < 0 || py < 0 || pz < 0 || px >= d[0] || py >= d[1] ||
                  pz >= d[2])
                continue;
              const bool q = m(px, py, pz) != 0;
              if (erosion && !q) v = false;
              if (!erosion && q) v = true;
            }
        out(x, y, z) = v;
      }
  return out;
}

// Compares zero against non-zero, not the stored values. The ASSERT macros need a void function
// and leave just this helper, so the calling test goes on after a mismatch.
void expectSame(const Mask& a, const Mask& b, const char* what) {
  ASSERT_EQ(a.dim(), b.dim());
  for (std::size_t i = 0; i < a.voxelCount(); ++i)
    ASSERT_EQ(a.data()[i] != 0, b.data()[i] != 0) << what << " at " << i;
}

TEST(Morphology, BallsEqualTheirEllipsoidsOnAnisotropicVoxels) {
  const Mask m = randomImage({13, 15, 9}, 0.08, 1, 5);
  velk::MorphologyOptions options;
  options.threads = 1;
  // 1.8 mm puts voxels at exactly r (2 · 0.9 mm, 3 · 0.6 mm) on the ball.
  for (double r : {0.0, 1.0, 1.8, 2.7}) {
    const auto ball = [r](int i, int j, int k) { return inBall(i, j, k, r); };
    const Mask dilated = bruteForce(m, false, 5, ball);
    expectSame(velk::dilate(m, r, options), dilated, "dilation");
    // Eroding the dilated mask gives the closing of `m`, so this one reference serves both the
    // erosion and the closing below. Dilating it again gives the opening of `dilated`.
    const Mask eroded = bruteForce(dilated, true, 5, ball);
    expectSame(velk::erode(dilated, r, options), eroded, "erosion");
    expectSame(velk::closing(m, r, options), eroded, "closing");
    expectSame(velk::opening(dilated, r, options), bruteForce(eroded, false, 5, ball), "opening");
  }
}

TEST(Morphology, ARowOfVoxelsIsAVolumeToo) {
  // One row: pass x is the last and writes every voxel of the result.
  Mask row = Mask::zeros({7, 1, 1}, {1.f, 1.f, 1.f});
  row(3, 0, 0) = 1;
  // The neighbours at exactly 1 mm belong to the ball, so voxel 3 grows to 2..4, and the closing
  // brings it back to 3 alone.
  const Mask grown = velk::dilate(row, 1), closed = velk::closing(row, 1);
  for (int x = 0; x < 7; ++x) {
    EXPECT_EQ(grown(x, 0, 0), x >= 2 && x <= 4) << x;
    EXPECT_EQ(closed(x, 0, 0), x == 3) << x;
  }
}

TEST(Morphology, StepsEqualRepeatedNeighbourhoods) {
  const Mask m = randomImage({11, 10, 9}, 0.06, 1, 9);
  for (int connectivity : {6, 18, 26}) {
    // Within a reach of 1, the sum of the absolute offsets tells the neighbours apart: 1 for a
    // face, 2 for an edge, 3 for a corner. Offset (1, 1, 0) sums to 2, so it counts for 18 and 26
    // but not for 6.
    const int most = connectivity == 6 ? 1 : connectivity == 18 ? 2 : 3;
    const auto step = [most](int i, int j, int k) {
      return std::abs(i) + std::abs(j) + std::abs(k) <= most;
    };
    const Mask once = bruteForce(m, false, 1, step), twice = bruteForce(once, false, 1, step);
    expectSame(velk::dilateSteps(m, connectivity, 2, 1), twice, "dilation");
    // Two erosion steps on the twice dilated mask, which is also the closing of `m` by two steps.
    const Mask eroded = bruteForce(bruteForce(twice, true, 1, step), true, 1, step);
    expectSame(velk::erodeSteps(twice, connectivity, 2, 1), eroded, "erosion");
    expectSame(velk::closingSteps(m, connectivity, 2, 1), eroded, "closing");
    expectSame(velk::openingSteps(m, connectivity, 0, 1), m, "no steps");
  }
}

TEST(Morphology, LabelsExpandToTheirNearestAndErodeOnTheirOwn) {
  using Labels = ImageC<unsigned short>;
  const Labels labels = randomImage<unsigned short>({12, 11, 8}, 0.05, 4, 21);
  velk::MorphologyOptions options;
  options.threads = 1;
  const double r = 2.0;
  const Labels grown = velk::expandLabels(labels, r, options);
  const auto& d = labels.dim();
  const auto distance2 = [](int i, int j, int k) {
    const double x = i * double(kSizes[0]), y = j * double(kSizes[1]), z = k * double(kSizes[2]);
    return x * x + y * y + z * z;
  };
  for (int z = 0; z < d[2]; ++z)
    for (int y = 0; y < d[1]; ++y)
      for (int x = 0; x < d[0]; ++x) {
        // Expansion may write background voxels only; a labelled voxel keeps its value even next
        // to another label.
        if (labels(x, y, z) != 0) {
          ASSERT_EQ(grown(x, y, z), labels(x, y, z));
          continue;
        }
        // The nearest labelled voxels and the distance to the label given.
        double best = HUGE_VAL, given = HUGE_VAL;
        for (int k = 0; k < d[2]; ++k)
          for (int j = 0; j < d[1]; ++j)
            for (int i = 0; i < d[0]; ++i) {
              if (labels(i, j, k) == 0) continue;
              const double q = distance2(i - x, j - y, k - z);
              best = std::min(best, q);
              // Two labels can be equally near, so the test checks the distance to the label
              // given, not which label won. A label that occurs nowhere in the input leaves
              // `given` infinite and fails below.
              if (labels(i, j, k) == grown(x, y, z)) given = std::min(given, q);
            }
        // Squared distances need twice the relative margin: (1 + 1e-6)² is about 1 + 2e-6, the
        // same widening as in inBall.
        const bool reached = best <= r * r * (1 + 2e-6);
        ASSERT_EQ(grown(x, y, z) != 0, reached) << x << " " << y << " " << z;
        if (reached) {
          ASSERT_NEAR(given, best, 1e-6);  // ties up to the rounding of float distances
        }
      }
  // Erosion: a voxel keeps its label when no voxel of another value lies within r.
  const Labels dense = randomImage<unsigned short>({12, 11, 8}, 0.97, 2, 4);
  // At 1 mm the ball holds the voxel and its x and y neighbours: the diagonal in the slice has
  // 0.81 + 0.36 = 1.17 > 1, and a step along z is 1.5 mm. Offsets up to 2 therefore suffice below.
  const Labels eroded = velk::erodeLabels(dense, 1.0, options);
  for (int z = 0; z < d[2]; ++z)
    for (int y = 0; y < d[1]; ++y)
      for (int x = 0; x < d[0]; ++x) {
        bool keep = dense(x, y, z) != 0;
        for (int k = -2; k <= 2; ++k)
          for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i) {
              const int px = x + i, py = y + j, pz = z + k;
              if (!inBall(i, j, k, 1.0) || px < 0 || py < 0 || pz < 0 || px >= d[0] || py >= d[1] ||
                  pz >= d[2])
                continue;
              // Background counts as another value too, so a label also shrinks away from zeros.
              // Positions outside the volume were skipped and erode nothing.
              if (dense(px, py, pz) != dense(x, y, z)) keep = false;
            }
        ASSERT_EQ(eroded(x, y, z), keep ? dense(x, y, z) : 0) << x << " " << y << " " << z;
      }
}

// A 7³ box whose shell (of value `label`) holds a 3³ cavity, with one more hole that
// opens onto the face x = 0 through a tunnel.
Mask boxWithCavity(unsigned char label) {
  Mask m = Mask::zeros({9, 9, 9}, {1.f, 1.f, 1.f});
  // The box spans 1..7 of 0..8, which leaves a layer of background one voxel thick around it.
  for (int z = 1; z < 8; ++z)
    for (int y = 1; y < 8; ++y)
      for (int x = 1; x < 8; ++x) m(x, y, z) = label;
  for (int z = 3; z < 6; ++z)
    for (int y = 3; y < 6; ++y)
      for (int x = 3; x < 6; ++x) m(x, y, z) = 0;
  // The tunnel's end (2, 2, 2) touches the cavity's corner (3, 3, 3) diagonally only. The cavity
  // counts as closed as long as background connects through faces; through corners it would leak
  // out.
  for (int x = 0; x < 3; ++x) m(x, 2, 2) = 0;  // the tunnel's hole at (2, 2, 2) is open
  return m;
}

TEST(FillHoles, FillsTheCavityButNotAHoleOpenToAFace) {
  const Mask m = boxWithCavity(1);
  const Mask filled = velk::fillHoles(m);
  EXPECT_EQ(filled(4, 4, 4), 1);
  EXPECT_EQ(filled(3, 5, 3), 1);
  EXPECT_EQ(filled(1, 2, 2), 0);
  EXPECT_EQ(filled(0, 0, 0), 0);
  EXPECT_EQ(filled(1, 1, 1), 1);
  // Slice by slice, slices z = 3..5 hold a hole each; slice 2 its tunnel, open.
  const Mask slices = velk::fillHoles(m, true);
  EXPECT_EQ(slices(4, 4, 4), 1);
  EXPECT_EQ(slices(1, 2, 2), 0);
  // A slice's hole that is open along z is a hole of the slice.
  Mask tube = Mask::zeros({5, 5, 3}, {1.f, 1.f, 1.f});
  for (int z = 0; z < 3; ++z)
    for (int y = 1; y < 4; ++y)
      for (int x = 1; x < 4; ++x) tube(x, y, z) = x != 2 || y != 2;
  // The tube's bore runs from face z = 0 to face z = 2, so it is open in the volume, while in each
  // slice a ring of 8 voxels closes it.
  EXPECT_EQ(velk::fillHoles(tube)(2, 2, 1), 0);
  EXPECT_EQ(velk::fillHoles(tube, true)(2, 2, 1), 1);
}

TEST(FillHoles, LabelsFillTheirOwnCavitiesAndNeverAcrossAnother) {
  ImageC<unsigned int> labels = ImageC<unsigned int>::zeros({9, 9, 9}, {1.f, 1.f, 1.f});
  const Mask box = boxWithCavity(7);
  for (std::size_t i = 0; i < box.voxelCount(); ++i) labels.data()[i] = box.data()[i];
  ImageC<unsigned int> filled = velk::fillLabelHoles(labels);
  EXPECT_EQ(filled(4, 4, 4), 7u);
  EXPECT_EQ(filled(1, 2, 2), 0u);
  // A second label inside the cavity: the background between them borders both.
  labels(4, 4, 4) = 3;
  filled = velk::fillLabelHoles(labels);
  EXPECT_EQ(filled(3, 3, 3), 0u);
  EXPECT_EQ(filled(4, 4, 4), 3u);
  // A cavity of label 7 that label 3 splits off stays between them.
  labels(4, 4, 4) = 0;
  // The plate covers the cavity's whole 3 × 3 section at z = 4, leaving separate pockets at z = 3
  // and z = 5, each bordered by both 7 and 3.
  for (int y = 3; y < 6; ++y)
    for (int x = 3; x < 6; ++x) labels(x, y, 4) = 3;
  filled = velk::fillLabelHoles(labels);
  EXPECT_EQ(filled(4, 4, 3), 0u);
  EXPECT_EQ(filled(4, 4, 5), 0u);
}

TEST(Morphology, RefusesBadArguments) {
  const Mask m = Mask::zeros({3, 3, 3}, {1.f, 1.f, 1.f});
  EXPECT_THROW(velk::dilate(m, -1), std::invalid_argument);
  // NaN compares false with every number, so a test for `radius < 0` alone would let it through.
  EXPECT_THROW(velk::erode(m, std::nan("")), std::invalid_argument);
  EXPECT_THROW(velk::dilateSteps(m, 8, 1), std::invalid_argument);
  EXPECT_THROW(velk::erodeSteps(m, 6, -1), std::invalid_argument);
  Mask noBuffer;
  // Valid dimensions without voxels behind them: the call must throw before it reads the data.
  noBuffer.init(nullptr, {2, 2, 2}, {1.f, 1.f, 1.f});
  EXPECT_THROW(velk::fillHoles(noBuffer), std::invalid_argument);
  EXPECT_THROW(velk::expandLabels(noBuffer, 1), std::invalid_argument);
  const Mask flat = Mask::zeros({3, 3, 3}, {1.f, 0.f, 1.f});
  EXPECT_THROW(velk::closing(flat, 1), std::invalid_argument);
}

TEST(MorphologyOnThreads, EveryThreadCountGivesTheSameResult) {
  const Mask m = randomImage({70, 64, 60}, 0.02, 1, 17);
  const ImageC<unsigned short> labels = randomImage<unsigned short>({70, 64, 60}, 0.01, 9, 3);
  velk::MorphologyOptions one;
  one.threads = 1;
  // The results of one thread are the reference for the loop below; the brute force above checks
  // these operations on small volumes.
  const Mask closed = velk::closing(m, 2.5, one), stepped = velk::dilateSteps(m, 18, 2, 1);
  const Mask cube = velk::closingSteps(m, 26, 3, 1), diamond = velk::dilateSteps(m, 6, 4, 1);
  const ImageC<unsigned short> grown = velk::expandLabels(labels, 3, one);
  // Dense enough for floods that outgrow their stacks and cross slabs round after round.
  const Mask dense = randomImage({70, 64, 60}, 0.6, 1, 5);
  const Mask filled = velk::fillHoles(dense, false, 1), flat = velk::fillHoles(dense, true, 1);
  // The 60 slices divide evenly by 2 but not by 7 or 16.
  for (int threads : {2, 7, 16}) {
    expectSame(velk::fillHoles(dense, false, threads), filled, "fill holes");
    expectSame(velk::fillHoles(dense, true, threads), flat, "fill holes, slices");
    velk::MorphologyOptions many;
    many.threads = threads;
    expectSame(velk::closing(m, 2.5, many), closed, "closing");
    expectSame(velk::dilateSteps(m, 18, 2, threads), stepped, "steps");
    expectSame(velk::closingSteps(m, 26, 3, threads), cube, "26 steps");
    expectSame(velk::dilateSteps(m, 6, 4, threads), diamond, "6 steps");
    const ImageC<unsigned short> g = velk::expandLabels(labels, 3, many);
    // Labels are compared by value, so a voxel equally near to two labels must get the same one
    // whatever the thread count.
    for (std::size_t i = 0; i < g.voxelCount(); ++i) ASSERT_EQ(g.data()[i], grown.data()[i]);
  }
}

}  // namespace
