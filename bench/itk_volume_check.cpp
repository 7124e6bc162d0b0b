// ITK's readers and writers against velk's volume files: velk writes NRRD, MetaImage and
// NIfTI files (raw and compressed, every layout) of an oblique volume, ITK reads them and
// the voxels, voxel sizes, origin and direction are compared; then ITK writes NRRD and
// MetaImage files (raw and compressed) and velk reads them. One line per file; the exit
// status is 1 when any file differs. Built when CMake finds ITK (bench/setup installs it).
//   itk_volume_check [FOLDER]    (default: a new folder under /tmp)
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <stdlib.h>
#include <velk/volumeReader.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An oblique volume of more than 1 MiB of int16 voxels (several compressed blocks).
constexpr int kDim[3] = {160, 128, 41};
// Spacing is single precision: 0.3f becomes about 0.300000012 as a double, and the comparisons use
// that value rather than 0.3.
const float kSpacing[3] = {0.3f, 0.7f, 2.5f};
// All three values are exact in binary, even as floats, so a format that stores the origin in
// single precision loses nothing.
const double kOrigin[3] = {-120.25, 33.125, 7.5};
// Columns: the unit vectors of the voxel axes in LPS (a rotation about y).
const double kDirection[3][3] = {{0.6, 0, 0.8}, {0, 1, 0}, {-0.8, 0, 0.6}};

// Computes the expected voxel from its index alone, so writing and checking need no stored
// reference. Results lie in -30000 to 29999 and fit a short: index 0 gives -30000, and index 1
// gives 2654435761 % 60000 - 30000 = 5761.
template <class T>
T voxel(std::size_t i) {
  // The remainder becomes signed before 30000 is subtracted; in unsigned arithmetic small
  // remainders would wrap around.
  return static_cast<T>(static_cast<long long>((i * 2654435761u) % 60000) - 30000);
}

using Image = itk::Image<short, 3>;

// The result of one round trip. voxels counts the differing voxels, or is HUGE_VAL when the
// volumes cannot be compared at all; the other members hold the largest absolute difference over
// their components.
struct Difference {
  double voxels = 0, spacing = 0, origin = 0, direction = 0;
  // Voxels must match exactly. Spacing gets a wider tolerance than origin and direction because it
  // starts out as a float.
  bool ok() const { return voxels == 0 && spacing < 1e-6 && origin < 1e-9 && direction < 1e-9; }
};

void report(const std::string& what, const Difference& d, int& failures) {
  std::printf("%-44s %s  (voxels %g, spacing %.2g, origin %.2g, direction %.2g)\n", what.c_str(),
              d.ok() ? "same" : "DIFFERENT", d.voxels, d.spacing, d.origin, d.direction);
  if (!d.ok()) ++failures;
}

// velk writes `name`, ITK reads it.
Difference velkToItk(const std::string& path, bool compressed) {
  velk::VolumeDescription d;
  d.dimX = kDim[0];
  d.dimY = kDim[1];
  d.dimZ = kDim[2];
  d.type = velk::VoxelType::Int16;
  d.compressed = compressed;
  for (int a = 0; a < 3; ++a) {
    d.voxelSize[a] = kSpacing[a];
    d.geometry.origin[a] = kOrigin[a];
    // Row a is the LPS coordinate and column c the voxel axis, as in ITK's direction matrix.
    // Entries [0][2] = 0.8 and [2][0] = -0.8 have opposite signs, so a transposed matrix shows up
    // as a difference of 1.6.
    for (int c = 0; c < 3; ++c) d.geometry.direction[a][c] = kDirection[a][c];
  }
  const std::size_t slice = static_cast<std::size_t>(kDim[0]) * kDim[1];
  std::vector<short> values(slice * kDim[2]);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = voxel<short>(i);
  auto writer = velk::createVolume(path, d);
  // Slices go out in ascending z, one per call, each 160 * 128 = 20480 voxels further into values.
  for (int z = 0; z < kDim[2]; ++z) writer->write(values.data() + slice * z);
  // The file has to be complete before ITK opens it below, and the writer object itself lives
  // until the function returns.
  writer->close();

  auto reader = itk::ImageFileReader<Image>::New();
  reader->SetFileName(path);
  reader->Update();
  Image::Pointer image = reader->GetOutput();
  Difference diff;
  const auto size = image->GetLargestPossibleRegion().GetSize();
  for (int a = 0; a < 3; ++a)
    if (size[a] != static_cast<std::size_t>(kDim[a])) diff.voxels = HUGE_VAL;
  // If the sizes differ, values.size() could run past the end of ITK's buffer, so the loop is
  // skipped and HUGE_VAL stands as the result.
  if (diff.voxels == 0) {
    const short* got = image->GetBufferPointer();
    for (std::size_t i = 0; i < values.size(); ++i)
      if (got[i] != values[i]) diff.voxels += 1;
  }
  for (int a = 0; a < 3; ++a) {
    diff.spacing = std::fmax(diff.spacing, std::fabs(image->GetSpacing()[a] - kSpacing[a]));
    diff.origin = std::fmax(diff.origin, std::fabs(image->GetOrigin()[a] - kOrigin[a]));
    for (int c = 0; c < 3; ++c)
      diff.direction =
          std::fmax(diff.direction, std::fabs(image->GetDirection()[a][c] - kDirection[a][c]));
  }
  return diff;
}

// ITK writes `path`, velk reads it.
Difference itkToVelk(const std::string& path, bool compressed) {
  Image::Pointer image = Image::New();
  Image::RegionType region;
  Image::SizeType size;
  for (int a = 0; a < 3; ++a) size[a] = kDim[a];
  region.SetSize(size);
  image->SetRegions(region);
  // The buffer exists only after Allocate, which takes its size from the regions set above;
  // GetBufferPointer must come later.
  image->Allocate();
  Image::SpacingType spacing;
  Image::PointType origin;
  Image::DirectionType direction;
  for (int a = 0; a < 3; ++a) {
    spacing[a] = kSpacing[a];
    origin[a] = kOrigin[a];
    for (int c = 0; c < 3; ++c) direction[a][c] = kDirection[a][c];
  }
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(direction);
  // This pointer also serves as the reference when velk's voxels are compared below; it stays
  // valid because image holds the buffer until the function returns.
  short* voxels = image->GetBufferPointer();
  const std::size_t count = static_cast<std::size_t>(kDim[0]) * kDim[1] * kDim[2];
  for (std::size_t i = 0; i < count; ++i) voxels[i] = voxel<short>(i);
  auto writer = itk::ImageFileWriter<Image>::New();
  writer->SetFileName(path);
  writer->SetInput(image);
  writer->SetUseCompression(compressed);
  // Setting up the writer writes nothing; the file is produced by this call.
  writer->Update();

  Difference diff;
  auto reader = velk::openVolume(path);
  const velk::VolumeDescription& d = reader->info();
  // The buffer below has room for count shorts, so another size or type must stop here, before
  // readSlices fills it. The geometry members then stay 0, and ok() fails on voxels alone.
  if (d.dimX != kDim[0] || d.dimY != kDim[1] || d.dimZ != kDim[2] ||
      d.type != velk::VoxelType::Int16) {
    diff.voxels = HUGE_VAL;
    return diff;
  }
  std::vector<short> got(count);
  reader->readSlices(0, d.dimZ, got.data());
  for (std::size_t i = 0; i < count; ++i)
    if (got[i] != voxels[i]) diff.voxels += 1;
  for (int a = 0; a < 3; ++a) {
    diff.spacing = std::fmax(diff.spacing, std::fabs(d.voxelSize[a] - kSpacing[a]));
    diff.origin = std::fmax(diff.origin, std::fabs(d.geometry.origin[a] - kOrigin[a]));
    for (int c = 0; c < 3; ++c)
      diff.direction =
          std::fmax(diff.direction, std::fabs(d.geometry.direction[a][c] - kDirection[a][c]));
  }
  return diff;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    // mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer to
    // a literal. The folder is kept after the run, and the last line printed names it.
    char pattern[] = "/tmp/velk-itk-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    folder = pattern;
  }
  int failures = 0;
  struct File {
    const char* name;
    bool compressed;
  };
  // The description passed to createVolume has no format set, so only the extension tells
  // velk.nrrd from velk.mha. The .nhdr and .mhd entries cover headers that keep their voxels in a
  // separate file.
  const File velkFiles[] = {{"velk.nrrd", false}, {"velk-gzip.nrrd", true},
                            {"velk.nhdr", false}, {"velk-gzip.nhdr", true},
                            {"velk.mha", false},  {"velk-zlib.mha", true},
                            {"velk.mhd", false},  {"velk-zlib.mhd", true},
                            {"velk.nii", false},  {"velk.nii.gz", false}};
  for (const File& file : velkFiles) {
    const std::string path = folder + "/" + file.name;
    // ITK's exceptions derive from std::exception too, so a failure in either library counts as
    // one failed file and the loop goes on with the next.
    try {
      report(std::string("velk wrote, ITK read ") + file.name, velkToItk(path, file.compressed),
             failures);
    } catch (const std::exception& error) {
      std::printf("%-44s FAILED: %s\n", file.name, error.what());
      ++failures;
    }
  }
  // These names differ from the ones above, so the second half overwrites nothing velk wrote to
  // the folder.
  const File itkFiles[] = {{"itk.nrrd", false},    {"itk-gzip.nrrd", true}, {"itk.nhdr", false},
                           {"itk.mha", false},     {"itk-zlib.mha", true},  {"itk.mhd", false},
                           {"itk-zlib.mhd", true}, {"itk.nii", false},      {"itk.nii.gz", true}};
  for (const File& file : itkFiles) {
    const std::string path = folder + "/" + file.name;
    try {
      report(std::string("ITK wrote, velk read ") + file.name, itkToVelk(path, file.compressed),
             failures);
    } catch (const std::exception& error) {
      std::printf("%-44s FAILED: %s\n", file.name, error.what());
      ++failures;
    }
  }
  // The total comes from the two arrays, 10 + 9 = 19 files, and follows when entries are added.
  // Files that threw are included in failures.
  std::printf("%d of %zu files differ (folder %s)\n", failures,
              sizeof velkFiles / sizeof velkFiles[0] + sizeof itkFiles / sizeof itkFiles[0],
              folder.c_str());
  return failures == 0 ? 0 : 1;
}
