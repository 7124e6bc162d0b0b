// ITK's LabelImageToShapeLabelMapFilter as the peer of componentStatistics, in the same
// program and run: on the 512³ ball labels of statistics_volumes.h, ITK without and
// with ComputePerimeter, componentStatistics with count, box and centroid (range 1 = 0)
// and with surface and moments as well (1), and the memory floor (one read of the
// labels), each at 1 thread and on all processors. Before timing, the program checks
// that ITK finds the same labels, voxel counts, boxes and centroids as velk (and prints
// velk's voxel-face area against ITK's perimeter estimate, which measure different
// things). Built when CMake finds ITK (bench/setup installs it). Medians:
//   itk_statistics_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <velk/statistics.h>

#include <benchmark/benchmark.h>
#include <itkImage.h>
#include <itkImportImageFilter.h>
#include <itkLabelImageToShapeLabelMapFilter.h>
#include <itkMultiThreaderBase.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "statistics_volumes.h"

namespace {

using Labels = itk::Image<unsigned int, 3>;
using Shapes = itk::LabelImageToShapeLabelMapFilter<Labels>;

// The ball labels as an ITK image over velk's buffer (not copied), spacing the voxel size.
Labels::Pointer itkLabels() {
  static const Labels::Pointer image = [] {
    const velk::ImageC<unsigned int>& labels = velk_bench::ballLabels().labels;
    auto import = itk::ImportImageFilter<unsigned int, 3>::New();
    itk::ImportImageFilter<unsigned int, 3>::SizeType size;
    itk::ImportImageFilter<unsigned int, 3>::IndexType start;
    double spacing[3];
    for (int a = 0; a < 3; ++a) {
      size[a] = static_cast<itk::SizeValueType>(labels.dim()[a]);
      start[a] = 0;
      spacing[a] = labels.voxelSize()[a];
    }
    import->SetRegion(itk::ImportImageFilter<unsigned int, 3>::RegionType(start, size));
    import->SetSpacing(spacing);
    // ITK only reads the labels.
    import->SetImportPointer(const_cast<unsigned int*>(labels.data()), labels.voxelCount(), false);
    import->Update();
    Labels::Pointer out = import->GetOutput();
    out->DisconnectPipeline();
    return out;
  }();
  return image;
}

Shapes::Pointer shapeFilter(int threads, bool perimeter) {
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
  auto filter = Shapes::New();
  filter->SetInput(itkLabels());
  filter->SetBackgroundValue(0);
  filter->SetComputePerimeter(perimeter);
  filter->SetComputeFeretDiameter(false);
  filter->SetComputeOrientedBoundingBox(false);
  filter->SetNumberOfWorkUnits(static_cast<itk::ThreadIdType>(threads));
  return filter;
}

// ITK's labels, voxel counts, boxes and physical centroids against velk's; false (and a
// message) on the first difference.
bool itkAgrees() {
  const velk_bench::BallLabels& l = velk_bench::ballLabels();
  const velk::ComponentStatistics s =
      velk::componentStatistics(l.labels, std::size_t(l.n), {true, false});
  Shapes::Pointer filter = shapeFilter(velk_bench::benchThreads(0), true);
  filter->Update();
  const auto* map = filter->GetOutput();
  if (map->GetNumberOfLabelObjects() != std::size_t(l.n)) {
    std::fprintf(stderr, "ITK finds %zu labels, velk %d\n", map->GetNumberOfLabelObjects(), l.n);
    return false;
  }
  double faces = 0, perimeter = 0;
  for (int label = 1; label <= l.n; ++label) {
    const auto* object = map->GetLabelObject(static_cast<unsigned int>(label));
    const auto box = object->GetBoundingBox();
    bool same = object->GetNumberOfPixels() == s.voxelCount[std::size_t(label)];
    for (int a = 0; a < 3; ++a)
      same = same && box.GetIndex()[a] == s.boxMin[std::size_t(label)][a] &&
             box.GetUpperIndex()[a] == s.boxMax[std::size_t(label)][a] &&
             std::fabs(object->GetCentroid()[a] - s.physicalCentroid[std::size_t(label)][a]) < 1e-6;
    if (!same) {
      std::fprintf(stderr, "ITK and velk differ on label %d\n", label);
      return false;
    }
    faces += s.surfaceArea[std::size_t(label)];
    perimeter += object->GetPerimeter();
  }
  std::printf(
      "ITK agrees with velk on %d labels (voxel counts, boxes, centroids); velk's "
      "voxel-face area / ITK's perimeter, summed: %.3f\n",
      l.n, faces / perimeter);
  return true;
}

void BM_Floor(benchmark::State& state) {
  velk_bench::timeFloor(state, velk_bench::ballLabels().labels);
}

void BM_VelkStatistics(benchmark::State& state) {
  const velk_bench::BallLabels& l = velk_bench::ballLabels();
  velk_bench::timeStatistics(state, l.labels, std::size_t(l.n));
}

// Range 1: ComputePerimeter.
void BM_ItkShapeLabelMap(benchmark::State& state) {
  Shapes::Pointer filter =
      shapeFilter(velk_bench::benchThreads(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    filter->Modified();
    filter->Update();
    benchmark::DoNotOptimize(filter->GetOutput()->GetNumberOfLabelObjects());
  }
}

void threadsAndExtras(benchmark::internal::Benchmark* b) {
  b->Args({1, 0})->Args({0, 0})->Args({1, 1})->Args({0, 1});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Floor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VelkStatistics)->Apply(threadsAndExtras);
BENCHMARK(BM_ItkShapeLabelMap)->Apply(threadsAndExtras);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(velk_bench::benchThreads(0));
  if (!itkAgrees()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
