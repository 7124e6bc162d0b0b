// Component statistics against closed forms (boxes, a ball, single voxels) and against a
// plain per-voxel reference written here, on one and several threads.
#include <velk/statistics.h>

#include <velk/labeling.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using velk::ComponentStatistics;
using velk::ImageC;
using velk::Neighborhood;
using velk::StatisticsOptions;

// x, y and z are numbers of voxels; size is the edge lengths of one voxel in mm. Label 0 is the
// background.
ImageC<unsigned int> zeroLabels(int x, int y, int z, velk::numeric_array<float, 3> size) {
  return ImageC<unsigned int>::zeros({x, y, z}, size);
}

// Both ends of each range are included, so x 2 to 7 fills six voxels. A later box overwrites an
// earlier one, and the caller keeps the ranges inside the image.
void fillBox(ImageC<unsigned int>& labels, unsigned int label, int x0, int x1, int y0, int y1,
             int z0, int z1) {
  for (int z = z0; z <= z1; ++z)
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) labels(x, y, z) = label;
}

// Surface areas and moments both switched on, in that order.
const StatisticsOptions kAll{true, true};

// Every field of two results, exactly.
void expectSame(const ComponentStatistics& a, const ComponentStatistics& b) {
  // Has to hold before the loop, which indexes b by the number of components in a.
  ASSERT_EQ(a.components, b.components);
  // Compares the whole vector, including entry 0, the background.
  EXPECT_EQ(a.voxelCount, b.voxelCount);
  for (std::size_t l = 1; l <= a.components; ++l) {
    SCOPED_TRACE(l);
    EXPECT_EQ(a.boxMin[l], b.boxMin[l]);
    EXPECT_EQ(a.boxMax[l], b.boxMax[l]);
    for (int i = 0; i < 3; ++i) {
      // A label without voxels has NaN as its centroid, and NaN never compares equal to itself.
      if (a.voxelCount[l] == 0) continue;
      EXPECT_EQ(a.centroid[l][i], b.centroid[l][i]);
      // The vector is empty when the moments were not asked for. Reading 0 on that side lets two
      // results without moments agree.
      EXPECT_EQ(a.axisLength.empty() ? 0 : a.axisLength[l][i],
                b.axisLength.empty() ? 0 : b.axisLength[l][i]);
    }
    EXPECT_EQ(a.touchesBorder[l], b.touchesBorder[l]);
    if (!a.surfaceArea.empty()) {
      EXPECT_EQ(a.surfaceArea[l], b.surfaceArea[l]);
    }
    // The means are empty when no intensities were given and NaN for a label without voxels, so
    // both cases are passed over.
    if (!a.intensityMean.empty() && a.voxelCount[l] > 0) {
      EXPECT_EQ(a.intensityMean[l], b.intensityMean[l]);
      EXPECT_EQ(a.intensityStd[l], b.intensityStd[l]);
    }
  }
}

TEST(ComponentStatistics, BoxesAndSingleVoxelsMatchClosedForms) {
  // Voxels 0.5 x 1 x 2 mm. Label 1: an interior box of 6 x 3 x 4 voxels; label 2: one
  // voxel in the last corner; label 3 holds no voxel; label 4: the first x column of
  // the volume, touching four faces.
  const velk::numeric_array<float, 3> size(0.5f, 1.f, 2.f);
  // Label 3 is left out below but is still within the count of 4 handed over, so its row must
  // exist and be empty.
  auto labels = zeroLabels(20, 16, 12, size);
  fillBox(labels, 1, 2, 7, 3, 5, 1, 4);
  labels(19, 15, 11) = 2;
  fillBox(labels, 4, 0, 0, 0, 15, 0, 11);
  // One thread and three must meet the same closed forms, so the way the volume is divided cannot
  // show in the result.
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    const ComponentStatistics s = velk::componentStatistics(labels, 4, kAll, threads);
    // One entry more than there are components, because entry 0 counts the background: 3840 - 72 -
    // 1 - 192 = 3575 voxels.
    ASSERT_EQ(s.voxelCount.size(), 5u);
    EXPECT_EQ(s.voxelCount[0], 20u * 16 * 12 - 72 - 1 - 192);
    EXPECT_EQ(s.voxelCount[1], 72u);
    EXPECT_EQ(s.boxMin[1], (velk::numeric_array<int, 3>(2, 3, 1)));
    EXPECT_EQ(s.boxMax[1], (velk::numeric_array<int, 3>(7, 5, 4)));
    // The mean voxel index, (2 + 7) / 2 = 4.5. The physical centroid is the index times the voxel
    // size, 4.5 * 0.5 = 2.25, with no half voxel added.
    EXPECT_DOUBLE_EQ(s.centroid[1][0], 4.5);
    EXPECT_DOUBLE_EQ(s.centroid[1][1], 4.0);
    EXPECT_DOUBLE_EQ(s.centroid[1][2], 2.5);
    EXPECT_DOUBLE_EQ(s.physicalCentroid[1][0], 2.25);
    EXPECT_DOUBLE_EQ(s.physicalCentroid[1][2], 5.0);
    EXPECT_DOUBLE_EQ(s.volume[1], 72.0);
    // Faces across x: 2·3·4 of 1 x 2 mm², across y: 2·6·4 of 0.5 x 2, across z: 2·6·3 of
    // 0.5 x 1.
    EXPECT_DOUBLE_EQ(s.surfaceArea[1], 24 * 2.0 + 48 * 1.0 + 36 * 0.5);
    EXPECT_FALSE(s.touchesBorder[1]);
    // Variances (a² - 1)/12 of the voxel indices along each side, in mm².
    const double vx = 35.0 / 12 * 0.25, vy = 8.0 / 12, vz = 15.0 / 12 * 4;
    // Entries 0 to 2 are the diagonal of the tensor, 3 to 5 the off-diagonal ones, which vanish
    // for a box along the axes. The tensor is divided by the number of voxels.
    EXPECT_NEAR(s.inertiaTensor[1][0], vy + vz, 1e-12);
    EXPECT_NEAR(s.inertiaTensor[1][1], vx + vz, 1e-12);
    EXPECT_NEAR(s.inertiaTensor[1][2], vx + vy, 1e-12);
    for (int k = 3; k < 6; ++k) EXPECT_NEAR(s.inertiaTensor[1][k], 0.0, 1e-12);
    // Eigenvalues come in descending order, here 5.73, 5.67 and 1.40, so entry 0 is vx + vz and
    // the last is vx + vy.
    EXPECT_NEAR(s.inertiaEigenvalues[1][0], vx + vy + vz - vy, 1e-12);
    EXPECT_NEAR(s.inertiaEigenvalues[1][2], vx + vy, 1e-12);
    // Full axis of the ellipsoid with the same variance: a half axis a has variance a² / 5, so vz
    // = 5 gives 2 * sqrt(25) = 10 mm.
    EXPECT_NEAR(s.axisLength[1][0], 2 * std::sqrt(5 * vz), 1e-12);  // z is the longest
    EXPECT_NEAR(s.axisLength[1][1], 2 * std::sqrt(5 * vx), 1e-12);
    EXPECT_NEAR(s.axisLength[1][2], 2 * std::sqrt(5 * vy), 1e-12);
    // Nine numbers, three for each axis from major to minor, so entry 2 is the z part of the major
    // axis and entry 8 that of the minor one. The sign of an eigenvector is arbitrary, hence fabs.
    EXPECT_NEAR(std::fabs(s.principalAxes[1][2]), 1.0, 1e-12);  // major axis along z
    EXPECT_NEAR(std::fabs(s.principalAxes[1][8]), 0.0, 1e-12);
    // Longest axis over shortest, sqrt(5 / 0.667), about 2.74.
    EXPECT_NEAR(s.elongation[1], std::sqrt(vz / vy), 1e-12);

    EXPECT_EQ(s.voxelCount[2], 1u);
    EXPECT_EQ(s.boxMin[2], s.boxMax[2]);
    EXPECT_DOUBLE_EQ(s.centroid[2][0], 19.0);
    EXPECT_DOUBLE_EQ(s.surfaceArea[2], 2 * (2.0 + 1.0 + 0.5));
    EXPECT_TRUE(s.touchesBorder[2]);
    // A single voxel has no variance, so its axes are 0 long, and the elongation is set to 1
    // instead of dividing 0 by 0.
    EXPECT_EQ(s.axisLength[2][0], 0.0);
    EXPECT_EQ(s.elongation[2], 1.0);

    EXPECT_EQ(s.voxelCount[3], 0u);
    // A label without voxels is recognised by a last corner of -1. Its centroid is NaN while its
    // surface is a plain 0.
    EXPECT_EQ(s.boxMax[3], (velk::numeric_array<int, 3>(-1, -1, -1)));
    EXPECT_TRUE(std::isnan(s.centroid[3][0]));
    EXPECT_EQ(s.surfaceArea[3], 0.0);

    EXPECT_EQ(s.voxelCount[4], 192u);
    EXPECT_TRUE(s.touchesBorder[4]);
    // Faces on the border of the volume count as surface too: 768 + 24 + 16 = 808 mm².
    EXPECT_DOUBLE_EQ(s.surfaceArea[4], 2 * 16 * 12 * 2.0 + 2 * 12 * 1.0 + 2 * 16 * 0.5);
  }
}

// There is no background here, so the whole surface, 2 * (20 + 15 + 12) = 94, comes from the
// volume's border. The two threads must not add the faces where their parts meet.
TEST(ComponentStatistics, ComponentFillingTheVolumeTouchesEveryFace) {
  auto labels = zeroLabels(5, 4, 3, {1.f, 1.f, 1.f});
  fillBox(labels, 1, 0, 4, 0, 3, 0, 2);
  const ComponentStatistics s = velk::componentStatistics(labels, 1, kAll, 2);
  EXPECT_EQ(s.voxelCount[0], 0u);
  EXPECT_TRUE(s.touchesBorder[1]);
  EXPECT_DOUBLE_EQ(s.surfaceArea[1], 2 * (5 * 4 + 5 * 3 + 4 * 3));
}

TEST(ComponentStatistics, BallVolumeAndVoxelSurface) {
  // The centre is at index r + 1 = 13 of 27, which leaves one layer of background around the ball
  // so that it touches no border.
  const int r = 12, d = 2 * r + 3;
  auto labels = zeroLabels(d, d, d, {0.5f, 0.5f, 0.5f});
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < d; ++y)
      for (int x = 0; x < d; ++x) {
        const double dx = x - r - 1, dy = y - r - 1, dz = z - r - 1;
        if (dx * dx + dy * dy + dz * dz <= r * r) labels(x, y, z) = 1;
      }
  const ComponentStatistics s = velk::componentStatistics(labels, 1, kAll);
  const double radius = r * 0.5, pi = std::acos(-1.0);
  EXPECT_NEAR(s.volume[1] / (4.0 / 3 * pi * radius * radius * radius), 1.0, 0.02);
  // A voxel surface does not approach the sphere's. Seen along each of the six axis directions the
  // ball shows a disc of πr², together 6πr² against 4πr², so the ratio is 1.5 at any resolution.
  EXPECT_NEAR(s.surfaceArea[1] / (4 * pi * radius * radius), 1.5, 0.05);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(s.physicalCentroid[1][i], (r + 1) * 0.5);
    // The axes of a ball are its diameter, 12 mm, and the voxel steps are allowed 0.3 mm of error.
    EXPECT_NEAR(s.axisLength[1][i], 2 * radius, 0.05 * radius);
  }
  EXPECT_NEAR(s.elongation[1], 1.0, 1e-9);
}

// Plain per-voxel sums: counts, boxes, centroids, faces and central moments.
struct Reference {
  // Voxels of each label; entry 0 stays 0 because the background is skipped.
  std::vector<std::uint64_t> count;
  // faces holds areas in mm², not a number of faces. mean has 3 entries per label, in voxel
  // indices, and second has 9, a 3 x 3 matrix row by row, so the xy moment of label l is at 9 * l
  // + 1.
  std::vector<double> faces, mean, second, intensity;
};

// Works in two passes: the loop over voxels gathers raw sums, and the loop over labels turns them
// into means and central moments. Labels must not exceed n, as they index the sums directly.
Reference reference(const ImageC<unsigned int>& labels, std::size_t n,
                    const ImageC<short>& values) {
  const auto& dim = labels.dim();
  const auto& size = labels.voxelSize();
  Reference r;
  r.count.assign(n + 1, 0);
  r.faces.assign(n + 1, 0);
  r.mean.assign(3 * (n + 1), 0);
  r.second.assign(9 * (n + 1), 0);
  r.intensity.assign(n + 1, 0);
  for (int z = 0; z < dim[2]; ++z)
    for (int y = 0; y < dim[1]; ++y)
      for (int x = 0; x < dim[0]; ++x) {
        const unsigned int l = labels(x, y, z);
        if (l == 0) continue;
        ++r.count[l];
        r.intensity[l] += values(x, y, z);
        const int p[3] = {x, y, z};
        for (int a = 0; a < 3; ++a) r.mean[3 * l + a] += p[a];
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) r.second[9 * l + 3 * a + b] += double(p[a]) * p[b];
        // Looks at the six neighbours of the voxel. Each face is counted from the side of the
        // label it bounds, so a face between two labels adds to both.
        for (int a = 0; a < 3; ++a)
          for (int step : {-1, 1}) {
            int q[3] = {x, y, z};
            q[a] += step;
            // Tested first so that labels() is not called with an index beyond the volume. The
            // area of a face is the product of the two other voxel sizes: across z, a = 2, that is
            // size[0] * size[1].
            const bool outside = q[a] < 0 || q[a] >= dim[a];
            if (outside || labels(q[0], q[1], q[2]) != l)
              r.faces[l] += double(size[(a + 1) % 3]) * size[(a + 2) % 3];
          }
      }
  for (std::size_t l = 1; l <= n; ++l) {
    // Nothing to average, and dividing by the zero count would give NaN.
    if (r.count[l] == 0) continue;
    const double c = double(r.count[l]);
    r.intensity[l] /= c;
    // The means must be final before the next loop subtracts their products. For two voxels at x =
    // 2 and 4 the raw moment is 20 / 2 = 10 and the central one 10 - 3 * 3 = 1, which is then
    // scaled to mm².
    for (int a = 0; a < 3; ++a) r.mean[3 * l + a] /= c;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b)
        r.second[9 * l + 3 * a + b] =
            (r.second[9 * l + 3 * a + b] / c - r.mean[3 * l + a] * r.mean[3 * l + b]) * size[a] *
            size[b];
  }
  return r;
}

TEST(ComponentStatistics, RandomLabelsMatchPerVoxelSumsOnEveryThreadCount) {
  // Random boxes of random labels over noise: components of every shape, labels in no
  // particular order, runs that cross slab planes. 96 x 80 x 70 voxels.
  const int dx = 96, dy = 80, dz = 70;
  const std::size_t n = 300;
  auto labels = zeroLabels(dx, dy, dz, {0.7f, 1.1f, 1.9f});
  auto values = ImageC<short>::zeros({dx, dy, dz}, {1.f, 1.f, 1.f});
  std::mt19937 random(7);
  for (int b = 0; b < 600; ++b) {
    const int x = int(random() % dx), y = int(random() % dy), z = int(random() % dz);
    // Boxes use labels 1 to 290, so 291 to 300 can come only from the scattered voxels below. The
    // minimum cuts a box off at the volume's end. The order in which the arguments draw random
    // numbers is not fixed by the language, so expected values must be computed from the volume,
    // never written down.
    fillBox(labels, 1 + unsigned(random() % (n - 10)), x, std::min(dx - 1, x + int(random() % 12)),
            y, std::min(dy - 1, y + int(random() % 9)), z, std::min(dz - 1, z + int(random() % 7)));
  }
  for (std::size_t i = 0; i < labels.voxelCount(); ++i) {
    // About one voxel in fifty gets a label from 0 to 300, which punches holes and breaks up runs.
    if (random() % 50 == 0) labels.data()[i] = unsigned(random() % (n + 1));
    values.data()[i] = static_cast<short>(int(random() % 4001) - 2000);
  }
  const Reference r = reference(labels, n, values);
  const ComponentStatistics one = velk::componentStatistics(labels, n, values, kAll, 1);
  for (std::size_t l = 1; l <= n; ++l) {
    SCOPED_TRACE(l);
    ASSERT_EQ(one.voxelCount[l], r.count[l]);
    // The remaining values of an empty label are NaN and would fail any comparison.
    if (r.count[l] == 0) continue;
    EXPECT_NEAR(one.surfaceArea[l], r.faces[l], 1e-9 * r.faces[l]);
    EXPECT_NEAR(one.intensityMean[l], r.intensity[l], 1e-9);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(one.centroid[l][a], r.mean[3 * l + a], 1e-9);
    // Inertia tensor from the central moments μ.
    const double* mu = &r.second[9 * l];
    EXPECT_NEAR(one.inertiaTensor[l][0], mu[4] + mu[8], 1e-7);
    EXPECT_NEAR(one.inertiaTensor[l][3], -mu[1], 1e-7);
    EXPECT_NEAR(one.inertiaTensor[l][5], -mu[5], 1e-7);
    // The principal axes are eigenvectors of the covariance: C·v = λ·v with
    // λ = (length / 2)² / 5.
    for (int i = 0; i < 3; ++i) {
      // Undoes length = 2 * sqrt(5 * λ): a length of 10 gives 25 / 5 = 5.
      const double lambda = std::pow(one.axisLength[l][i] / 2, 2) / 5;
      for (int row = 0; row < 3; ++row) {
        double cv = 0;
        // One row of the matrix times axis i, whose components are entries 3 * i to 3 * i + 2.
        for (int k = 0; k < 3; ++k) cv += mu[3 * row + k] * one.principalAxes[l][3 * i + k];
        EXPECT_NEAR(cv, lambda * one.principalAxes[l][3 * i + row], 1e-6);
      }
    }
  }
  for (int threads : {2, 5, 16}) {
    SCOPED_TRACE(threads);
    // Compared exactly, not within a tolerance: the sums must come out the same however the volume
    // is shared among threads.
    expectSame(velk::componentStatistics(labels, n, values, kAll, threads), one);
    // Once more without intensities, surfaces or moments, where the optional vectors are absent.
    expectSame(velk::componentStatistics(labels, n, {}, threads),
               velk::componentStatistics(labels, n, {}, 1));
  }
}

TEST(ComponentStatistics, FloatIntensities) {
  auto labels = zeroLabels(4, 1, 1, {1.f, 1.f, 1.f});
  auto values = ImageC<float>::zeros({4, 1, 1}, {1.f, 1.f, 1.f});
  const float v[4] = {1.5f, -2.f, 4.f, std::numeric_limits<float>::quiet_NaN()};
  const unsigned int l[4] = {1, 1, 1, 2};
  for (int i = 0; i < 4; ++i) {
    values.data()[i] = v[i];
    labels.data()[i] = l[i];
  }
  const ComponentStatistics s = velk::componentStatistics(labels, 2, values);
  EXPECT_DOUBLE_EQ(s.intensityMin[1], -2.0);
  EXPECT_DOUBLE_EQ(s.intensityMax[1], 4.0);
  EXPECT_DOUBLE_EQ(s.intensityMean[1], 3.5 / 3);
  const double m = 3.5 / 3;
  EXPECT_NEAR(s.intensityStd[1],
              std::sqrt(((1.5 - m) * (1.5 - m) + (2 + m) * (2 + m) + (4 - m) * (4 - m)) / 3),
              1e-12);
  EXPECT_TRUE(std::isnan(s.intensityMean[2]));
  EXPECT_TRUE(std::isnan(s.intensityMin[2]) && std::isnan(s.intensityMax[2]));
}

// A NaN among numbers, in either of two threads' halves of the volume.
TEST(ComponentStatisticsOnThreads, NaNIntensityIsTheMinimumAndMaximum) {
  for (const int at : {0, 127}) {
    auto labels = zeroLabels(64, 64, 128, {1.f, 1.f, 1.f});  // 2 grains: 2 threads
    auto values = ImageC<double>::zeros({64, 64, 128}, {1.f, 1.f, 1.f});
    std::fill(labels.data(), labels.data() + labels.voxelCount(), 1u);
    values(3, 3, at) = std::nan("");
    for (const int threads : {1, 2}) {
      const ComponentStatistics s = velk::componentStatistics(labels, 1, values, {}, threads);
      EXPECT_TRUE(std::isnan(s.intensityMin[1]) && std::isnan(s.intensityMax[1]));
    }
  }
}

TEST(ComponentStatistics, EmptyImagesAndErrors) {
  const ComponentStatistics empty = velk::componentStatistics(ImageC<unsigned int>(), 3, kAll);
  EXPECT_EQ(empty.voxelCount, std::vector<std::uint64_t>(4, 0));
  EXPECT_EQ(empty.surfaceArea.size(), 4u);
  const ComponentStatistics background =
      velk::componentStatistics(zeroLabels(9, 9, 9, {1.f, 1.f, 1.f}), 0, kAll);
  EXPECT_EQ(background.voxelCount, std::vector<std::uint64_t>{729});

  auto labels = zeroLabels(40, 30, 20, {1.f, 1.f, 1.f});
  labels(39, 29, 19) = 6;
  for (int threads : {1, 4})
    EXPECT_THROW(velk::componentStatistics(labels, 5, kAll, threads), std::invalid_argument);
  EXPECT_THROW(velk::componentStatistics(labels, std::size_t{1} << 31), std::length_error);
  // Rows of some 300 bytes for 2^31 - 2 labels: beyond any machine's memory, refused at once.
  EXPECT_THROW(velk::componentStatistics(labels, (std::size_t{1} << 31) - 2,
                                         ImageC<float>::zeros({40, 30, 20}, {1, 1, 1}), kAll),
               std::bad_alloc);
  EXPECT_THROW(velk::componentStatistics(labels, 6, ImageC<float>::zeros({40, 30, 19}, {})),
               std::invalid_argument);
  ImageC<unsigned int> hollow;
  hollow.init(nullptr, {2, 2, 2}, {1.f, 1.f, 1.f});
  EXPECT_THROW(velk::componentStatistics(hollow, 1), std::invalid_argument);
  for (const float size : {0.f, -1.f, NAN, INFINITY}) {
    EXPECT_THROW(velk::componentStatistics(zeroLabels(2, 2, 2, {1.f, size, 1.f}), 0),
                 std::invalid_argument);
    EXPECT_THROW(velk::mergeStatistics({}, 0, {2, 2, 2}, {size, 1.f, 1.f}, {}, nullptr),
                 std::invalid_argument);
  }
}

// The sums of two blocks (z below and from 5) of random labels of 1..n, the faces of
// each label between them, and the whole volume's statistics. Of n = 5000, most labels
// are absent, and those present are scattered (a block sums over the ranks of its own).
struct SplitVolume {
  std::size_t n;
  ImageC<unsigned int> labels = zeroLabels(14, 11, 9, {0.5f, 1.f, 2.f});
  velk::StatisticsSums low, high;
  std::vector<std::uint64_t> shared;
  explicit SplitVolume(const StatisticsOptions& options, std::size_t count = 40) : n(count) {
    std::mt19937 random(11);
    for (std::size_t i = 0; i < labels.voxelCount(); ++i)
      labels.data()[i] = random() % 3 == 0 ? 0u : unsigned(1 + random() % n);
    const auto part = [&](int z0, int z1) {
      auto block = zeroLabels(14, 11, z1 - z0, labels.voxelSize());
      std::copy(&labels(0, 0, z0), &labels(0, 0, z1 - 1) + 14 * 11, block.data());
      return velk::blockStatistics(block, n, {0, 0, z0}, options);
    };
    low = part(0, 5);
    high = part(5, 9);
    shared.assign(3 * (n + 1), 0);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 14; ++x)
        if (labels(x, y, 4) == labels(x, y, 5)) ++shared[3 * labels(x, y, 4) + 2];
  }
};

TEST(MergeStatistics, BlocksGiveTheWholeVolume) {
  for (const std::size_t n : {40, 5000}) {
    SCOPED_TRACE(n);
    const SplitVolume v(kAll, n);
    const ComponentStatistics whole = velk::componentStatistics(v.labels, v.n, kAll, 1);
    for (const auto& blocks : {std::vector<const velk::StatisticsSums*>{&v.low, &v.high},
                               std::vector<const velk::StatisticsSums*>{&v.high, &v.low}})
      expectSame(
          velk::mergeStatistics(blocks, v.n, v.labels.dim(), v.labels.voxelSize(), kAll, &v.shared),
          whole);
    // One block at a time.
    velk::StatisticsMerger merger(v.n, v.labels.dim(), kAll);
    merger.add(v.high);
    merger.add(v.low);
    expectSame(merger.finish(v.labels.voxelSize(), &v.shared), whole);
    EXPECT_THROW(merger.add(v.low), std::logic_error);
  }
}

// Sums that no split of this volume with these options gives are refused, and so are
// counts of components that cannot be numbered.
TEST(MergeStatistics, RefusesSumsOfOtherOptionsOrLabels) {
  // Holds copies of the sums, so that each case can spoil its own without touching the next one's.
  struct Merge {
    velk::StatisticsSums blocks[2];
    std::size_t n;
    std::vector<std::uint64_t> shared;
    bool nullBlock = false;
  };
  struct Case {
    const char* what;
    // Options the blocks are summed with, and options the merge is told.
    StatisticsOptions summed, merged;
    // A plain function pointer, so the lambdas in the table cannot capture; what they need they
    // take from the Merge.
    void (*change)(Merge&);
    const char* message;  // of std::invalid_argument; null for std::length_error
  };
  const StatisticsOptions surface{true, false}, moments{false, true};
  // For cases where the options alone are at odds and the sums stay as they are.
  const auto same = [](Merge&) {};
  const char* const other = "Sums of other options or labels";
  // The changes rely on the layout of the sums: labels names one label per row, words holds
  // wordsPerLabel words for each, and a row begins with its voxel count. So words[wordsPerLabel]
  // is the count of the second row, and words[9] the last z of the first row, where 9 is one past
  // the volume's end.
  const Case cases[] = {
      {"summed with moments, merged without", kAll, surface, same, other},
      {"summed with surfaces, merged without", kAll, moments, same, other},
      {"summed without moments, merged with", surface, kAll, same, other},
      {"summed without either, merged with surfaces", {}, surface, same, other},
      {"rows of a word fewer", kAll, kAll, [](Merge& m) { m.blocks[1].wordsPerLabel -= 1; }, other},
      {"a word short", kAll, kAll, [](Merge& m) { m.blocks[0].words.pop_back(); }, other},
      {"a word over", kAll, kAll, [](Merge& m) { m.blocks[1].words.push_back(0); }, other},
      {"a row without a label", kAll, kAll, [](Merge& m) { m.blocks[0].labels.pop_back(); }, other},
      {"a label above n", kAll, kAll,
       [](Merge& m) { m.blocks[1].labels.back() = unsigned(m.n) + 1; }, other},
      {"a row of the background", kAll, kAll, [](Merge& m) { m.blocks[0].labels.front() = 0; },
       other},
      {"a row without voxels", kAll, kAll,
       [](Merge& m) { m.blocks[0].words[std::size_t(m.blocks[0].wordsPerLabel)] = 0; }, other},
      // Words 4-6 of a row are its box's first corner, 7-9 its last; the volume's last z is 8.
      {"a box beyond the volume", kAll, kAll, [](Merge& m) { m.blocks[1].words[9] = 9; }, other},
      {"a box ending before it starts", kAll, kAll,
       [](Merge& m) { m.blocks[1].words[4] = m.blocks[1].words[7] + 1; }, other},
      {"shared faces of another count", kAll, kAll, [](Merge& m) { m.shared.pop_back(); }, other},
      {"more shared faces than the blocks counted", kAll, kAll,
       [](Merge& m) { m.shared[3 * m.blocks[0].labels[0] + 2] += 1000; }, other},
      {"no block", kAll, kAll, [](Merge& m) { m.nullBlock = true; }, other},
      {"2^31 components", kAll, kAll, [](Merge& m) { m.n = std::size_t{1} << 31; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew with the options of the case; the fixed seed gives the same labels each time.
    const SplitVolume v(c.summed);
    Merge m{{v.low, v.high}, v.n, v.shared};
    c.change(m);
    // Points into m, so it has to be made after the change and used while m lives. The null block
    // is added behind two good ones.
    std::vector<const velk::StatisticsSums*> blocks{&m.blocks[0], &m.blocks[1]};
    if (m.nullBlock) blocks.push_back(nullptr);
    const auto merge = [&] {
      velk::mergeStatistics(blocks, m.n, v.labels.dim(), v.labels.voxelSize(), c.merged, &m.shared);
    };
    if (c.message == nullptr) {
      EXPECT_THROW(merge(), std::length_error);
      continue;
    }
    // Caught by hand because EXPECT_THROW would check the type but not the message, and the
    // message tells this refusal from others of the same type.
    try {
      merge();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// labelComponents summing the statistics as it writes its labels: what a pass over its
// labels gives, on one thread and on several (slabs and the planes between them).
TEST(ComponentStatisticsOnThreads, LargestLabelIsFoundInEveryBlock) {
  EXPECT_EQ(velk::largestLabel(ImageC<unsigned int>()), 0u);
  // 3 Mi labels: blocks of 1 Mi, the largest in the first, a middle or the last voxel.
  auto labels = ImageC<unsigned int>::zeros({1024, 1024, 3}, {1.f, 1.f, 1.f});
  // Every seventh voxel gets a label up to 999; 999 does occur, since 7 and 1000 have no common
  // factor.
  for (std::size_t i = 0; i < labels.voxelCount(); i += 7) labels.data()[i] = unsigned(i % 1000);
  for (std::size_t at : {std::size_t{0}, labels.voxelCount() / 2, labels.voxelCount() - 1}) {
    // Just below the greatest 32-bit value, so a comparison with signed numbers would take it for
    // negative and miss it.
    labels.data()[at] = 0xfffffffeu;
    for (int threads : {1, 2, 8}) EXPECT_EQ(velk::largestLabel(labels, threads), 0xfffffffeu);
    // Cleared again so that the next round can find the large label only at its new place.
    labels.data()[at] = 0;
  }
  EXPECT_EQ(velk::largestLabel(labels, 3), 999u);
}

TEST(ComponentStatisticsOnThreads, FusedIntoLabellingAsAPassAfterIt) {
  // Sparse and dense masks: without faces the runs are summed as the labels are written,
  // found 64 voxels at a time, and in the dense mask one component's runs meet across the
  // ends of rows and the words of 64 voxels the final write takes (rows of 90 and 128);
  // rows of 6 voxels are shorter than a chunk of 8. Byte segmentations (runs end where
  // the value changes) and a neighbourhood without the x neighbours (a provisional label
  // a voxel) are summed alike.
  Neighborhood alongYZ;
  alongYZ(0, -1, 0) = alongYZ(0, 1, 0) = alongYZ(0, 0, -1) = alongYZ(0, 0, 1) = 1;
  const StatisticsOptions options[] = {kAll, StatisticsOptions{false, true}, StatisticsOptions{}};
  for (const velk::numeric_array<int, 3> dim :
       {velk::numeric_array<int, 3>{90, 70, 64}, velk::numeric_array<int, 3>{6, 170, 64},
        velk::numeric_array<int, 3>{128, 40, 30}})
    for (int percent : {20, 90}) {
      auto mask = ImageC<unsigned char>::zeros(dim, {0.5f, 1.f, 1.5f});
      std::mt19937 random(4);
      for (std::size_t i = 0; i < mask.voxelCount(); ++i)
        mask.data()[i] = int(random() % 100) < percent ? 1 + random() % 3 : 0;
      for (int form = 0; form < 3; ++form)
        for (const StatisticsOptions& o : options)
          for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message()
                         << dim[0] << " wide " << percent << " % form " << form << " threads "
                         << threads << " surface " << o.surface << " moments " << o.moments);
            // form 0: a mask with N6; 1: without the x neighbours; 2: a segmentation.
            const Neighborhood& n = form == 1 ? alongYZ : form == 2 ? velk::N26 : velk::N6;
            const auto label = [&](ImageC<unsigned int>& out, ComponentStatistics* sums) {
              const velk::LabelOptions with{0, velk::kEveryComponent, threads, sums, o};
              return form == 2 ? velk::labelSegmentation(mask, n, out, with)
                               : velk::labelComponents(mask, n, out, with);
            };
            ImageC<unsigned int> labels, plain;
            ComponentStatistics fused;
            const int k = label(labels, &fused);
            ASSERT_EQ(label(plain, nullptr), k);
            EXPECT_TRUE(
                std::equal(labels.data(), labels.data() + labels.voxelCount(), plain.data()));
            const ComponentStatistics after =
                velk::componentStatistics(labels, std::size_t(k), o, 1);
            expectSame(fused, after);
            EXPECT_EQ(fused.inertiaTensor.size(), after.inertiaTensor.size());
            EXPECT_EQ(fused.surfaceArea.size(), after.surfaceArea.size());
          }
    }
  ComponentStatistics none;
  ImageC<unsigned int> labels;
  EXPECT_EQ(velk::labelComponents(ImageC<unsigned char>::zeros({0, 4, 4}, {1.f, 1.f, 1.f}),
                                  velk::N26, labels, 0, none),
            0);
  EXPECT_EQ(none.voxelCount, std::vector<std::uint64_t>{0});
}

// More than 2^32 voxels of one label without 16 GiB of memory: one 64 MiB slice of a
// memory file mapped again for every slice of the volume.
TEST(ComponentStatisticsOnThreads, CountsAbove32Bits) {
  // A slice has 2^24 voxels, so 256 slices reach 2^32 only with label 2 included. The 257th takes
  // label 1 alone past it: 257 * (2^24 - 1) = 4311744255.
  const int dimX = 1 << 14, dimY = 1 << 10, dimZ = 257;
  const std::size_t slice = std::size_t(dimX) * dimY, bytes = slice * sizeof(unsigned int);
  const int fd = memfd_create("labels", 0);
  ASSERT_GE(fd, 0);
  // The new memory file is empty, and touching a mapped page beyond its end would kill the
  // process, so it gets its size first.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
  // Shared, so that what is written here goes into the file and shows in the later mappings.
  auto* first =
      static_cast<unsigned int*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(first, MAP_FAILED);
  std::fill(first, first + slice, 1u);
  first[slice - 1] = 2;  // one voxel of label 2 in the last corner of every slice
  // The contents stay in the file, which fd keeps alive.
  munmap(first, bytes);
  // Reserves one unbroken range of addresses for the whole volume without claiming memory for it.
  void* volume =
      mmap(nullptr, bytes * dimZ, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(volume, MAP_FAILED);
  // MAP_FIXED replaces the reserved pages slice by slice with the same 64 MiB. They are mapped for
  // reading only, so the code under test may not write to the labels.
  for (int z = 0; z < dimZ; ++z)
    ASSERT_NE(mmap(static_cast<char*>(volume) + bytes * std::size_t(z), bytes, PROT_READ,
                   MAP_SHARED | MAP_FIXED, fd, 0),
              MAP_FAILED);
  ImageC<unsigned int> labels;
  // Borrowed, because this memory comes from mmap and must not be freed by the image, which
  // outlives the mapping but is not read after it.
  labels.init(static_cast<unsigned int*>(volume), {dimX, dimY, dimZ}, {1.f, 1.f, 0.5f},
              velk::Allocation::Borrowed);
  const ComponentStatistics s = velk::componentStatistics(labels, 2);
  munmap(volume, bytes * dimZ);
  close(fd);
  EXPECT_EQ(s.voxelCount[1], (slice - 1) * dimZ);
  EXPECT_GT(s.voxelCount[1], std::uint64_t{1} << 32);
  EXPECT_EQ(s.voxelCount[2], std::uint64_t(dimZ));
  EXPECT_DOUBLE_EQ(s.volume[1], double((slice - 1) * dimZ) * 0.5);
  // Slices 0 to 256 have the same contents, so the mean z is exactly 128.
  EXPECT_DOUBLE_EQ(s.centroid[1][2], 128.0);
  // Label 1 lacks the last voxel of each slice, which moves its mean x by about 0.0005 from
  // 8191.5, hence the tolerance.
  EXPECT_NEAR(s.centroid[1][0], (dimX - 1) / 2.0, 1e-3);
  EXPECT_EQ(s.boxMax[2], (velk::numeric_array<int, 3>(dimX - 1, dimY - 1, dimZ - 1)));
}

}  // namespace
