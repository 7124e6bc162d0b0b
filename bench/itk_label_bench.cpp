// ITK's ConnectedComponentImageFilter as the peer of labelComponents, for
// bench/compare_label.py: the same command line as labeling_bench --time (see
// label_timing.h). ITK offers face (6) and full (26) connectivity only. Built when CMake
// finds ITK (bench/setup installs it).
#include <itkConnectedComponentImageFilter.h>
#include <itkImage.h>
#include <itkImportImageFilter.h>
#include <itkMultiThreaderBase.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "label_timing.h"

// Loads a mask of one byte per voxel, wraps it as an ITK image without copying and times repeated
// labeling runs over it. The mask vector keeps ownership of the voxels, so it must outlive the
// filters that read them. The exit status is 2 for a command line it cannot use, 1 for a mask that
// cannot be read in full and 0 after the timing.
int main(int argc, char** argv) {
  velk_bench::LabelRun run;
  // The order matters: argc is tested before argv[1] is read, and run is parsed only once --time
  // has been found.
  if (argc < 2 || std::strcmp(argv[1], "--time") != 0 ||
      !velk_bench::parseLabelRun(argc, argv, run))
    return 2;
  if (run.connectivity != 6 && run.connectivity != 26) {
    std::fprintf(stderr, "ITK labels with 6- or 26-connectivity only\n");
    return 2;
  }
  if (run.repeats > 1) velk_bench::reuseFreedMemory(argv);
  const std::size_t count = static_cast<std::size_t>(run.dim[0]) * run.dim[1] * run.dim[2];
  std::vector<unsigned char> mask(count);
  std::ifstream file(run.file, std::ios::binary);
  // A file shorter than count bytes makes read fail and is rejected; bytes beyond count are
  // ignored.
  if (!file.read(reinterpret_cast<char*>(mask.data()), static_cast<std::streamsize>(count))) {
    std::fprintf(stderr, "cannot read %s\n", run.file);
    return 1;
  }

  using Mask = itk::Image<unsigned char, 3>;
  using Labels = itk::Image<unsigned int, 3>;
  const int threads =
      run.threads > 0 ? run.threads : itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  // The maximum is set first because ITK limits the default thread count to it.
  itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(threads);
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);

  auto import = itk::ImportImageFilter<unsigned char, 3>::New();
  itk::ImportImageFilter<unsigned char, 3>::SizeType size;
  for (int i = 0; i < 3; ++i) size[i] = static_cast<itk::SizeValueType>(run.dim[i]);
  itk::ImportImageFilter<unsigned char, 3>::IndexType start;
  start.Fill(0);
  import->SetRegion(itk::ImportImageFilter<unsigned char, 3>::RegionType(start, size));
  import->SetImportPointer(mask.data(), count, false);
  import->Update();

  auto filter = itk::ConnectedComponentImageFilter<Mask, Labels>::New();
  filter->SetInput(import->GetOutput());
  filter->SetFullyConnected(run.connectivity == 26);
  filter->SetNumberOfWorkUnits(static_cast<itk::ThreadIdType>(threads));
  velk_bench::timeCalls(run.repeats, [&] {
    // Without Modified, ITK would consider the output up to date and every Update after the first
    // would do no work.
    filter->Modified();
    filter->Update();
    return static_cast<long>(filter->GetObjectCount());
  });
  return 0;
}
