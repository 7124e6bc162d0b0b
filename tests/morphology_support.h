// Random masks and label images for the distance and morphology suites.
#ifndef VELK_TESTS_MORPHOLOGY_SUPPORT_H
#define VELK_TESTS_MORPHOLOGY_SUPPORT_H

#include <cstddef>
#include <random>

#include <velk/ImageC.h>

namespace velk_test {

// An image of `dim` voxels of sizes `sizes`: each voxel non-zero with probability
// `density`, then one of the values 1..values.
template <class T>
velk::ImageC<T> randomImage(const velk::numeric_array<int, 3>& dim,
                            const velk::numeric_array<float, 3>& sizes, double density,
                            int values, unsigned seed) {
  auto image = velk::ImageC<T>::zeros(dim, sizes);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::size_t i = 0; i < image.voxelCount(); ++i)
    image.data()[i] = u(random) < density ? T(1 + random() % unsigned(values)) : T(0);
  return image;
}

}  // namespace velk_test

#endif  // VELK_TESTS_MORPHOLOGY_SUPPORT_H
