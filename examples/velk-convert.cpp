// Converts a volume file into another format, keeping its voxel type, voxel sizes and
// geometry: CT, NIfTI, NRRD, MetaImage and RAW, each format chosen by the file name's
// extension (velk::loadVolume and velk::saveVolume; RAW input through velk::openRAWVolume).
#include <velk/volumeFile.h>
#include <velk/volumeReader.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "arguments.h"
#include "outputs.h"
#include "volume.h"

namespace {

// Parses the command line into a VolumeInput and an output name, and refuses an unusable output
// before any voxel is read. The volume then comes from loadRAW when a RAW dimension is set, else
// from velk::loadVolume, and goes to velk::saveVolume with its geometry. The voxel type travels
// inside the image variant, so no step here converts values. Usage errors end with status 2, an
// unwritable output or a velk::FileError with 1.
const char kProgram[] = "velk-convert";
const char kUsage[] =
    "usage: velk-convert [options] INPUT OUTPUT\n"
    "Writes the volume of INPUT to OUTPUT in the format of OUTPUT's name, with the same\n"
    "voxels, voxel type, voxel sizes and position in space: .ct, .nii, .nii.gz, .nrrd,\n"
    "(.nhdr + .raw), .mha, (.mhd + .raw) or .raw (voxels only, in this machine's byte\n"
    "order). INPUT is one of the same by its name, or a RAW file with --raw8 / --raw16.\n"
    "A format that cannot hold the voxel type (CT: no signed voxels) is an "
    "error.\n" VELK_EXAMPLE_VOLUME_OPTIONS
    "  --help              this text\n"
    "An existing OUTPUT is replaced, and the program says so.\n" VELK_EXAMPLE_VOLUME_NOTE;

// A RAW input as the options describe it.
velk::Volume loadRAW(const velk_example::VolumeInput& in) {
  const bool wide = in.raw16[0] > 0;
  const velk::Endian host = velk::hostEndian();
  // Swapping is relative to the host: on a little-endian machine swapBytes makes the file
  // big-endian.
  const velk::Endian other =
      host == velk::Endian::Little ? velk::Endian::Big : velk::Endian::Little;
  const velk::VoxelType type = !wide         ? velk::VoxelType::UInt8
                               : in.isSigned ? velk::VoxelType::Int16
                                             : velk::VoxelType::UInt16;
  // The 16-bit form passes 0 slices, so the depth below is taken from the reader's description,
  // not from the options.
  std::unique_ptr<velk::SliceReader> reader =
      velk::openRAWVolume(in.path, wide ? in.raw16[0] : in.raw8[0], wide ? in.raw16[1] : in.raw8[1],
                          wide ? 0 : in.raw8[2], type, in.swapBytes ? other : host);
  const velk::VolumeDescription& d = reader->info();
  velk::Volume volume;
  // Only the type of zero matters. The explicit return type lets every voxel type's ImageC<T>
  // leave through the same variant.
  volume.image = velk::visit(d.type, [&](auto zero) -> velk::AnyVoxelImage {
    using T = decltype(zero);
    auto image = velk::ImageC<T>::zeros({d.dimX, d.dimY, d.dimZ}, in.voxelSize);
    reader->readSlices(0, d.dimZ, image.data());
    return image;
  });
  // The geometry stays as default-constructed; the voxel sizes are already in the image.
  return volume;
}

}  // namespace

int main(int argc, char** argv) {
  velk_example::VolumeInput input;
  std::string output;
  velk_example::Arguments args(kProgram, kUsage, argc, argv);
  while (args.next()) {
    const std::string& a = args.current();
    // Must precede isOption(), which would reject the volume options as unknown; the branch is
    // empty because take has handled the argument.
    if (input.take(args)) {
    } else if (args.isOption()) {
      args.error("unknown option " + a);
    } else if (input.path.empty()) {
      input.path = a;
    } else if (output.empty()) {
      output = a;
    } else {
      args.error("one input and one output file");
    }
  }
  input.check(args);
  if (output.empty()) args.error("no output file");
  // Asked before saving, since afterwards the file exists either way and the note would always
  // claim a replacement.
  const bool existed = velk_example::exists(output);
  velk_example::requireWritable(kProgram, output, input.path);
  try {
    const velk::Volume volume =
        input.raw8[0] > 0 || input.raw16[0] > 0 ? loadRAW(input) : velk::loadVolume(input.path);
    velk::saveVolume(output, volume.image, volume.geometry);
    std::visit(
        [&](const auto& image) {
          std::printf("%s: %d x %d x %d %s voxels written to %s%s\n", input.path.c_str(),
                      image.dim()[0], image.dim()[1], image.dim()[2],
                      velk::voxelTypeName(volume.type()), output.c_str(),
                      velk_example::replacedNote(existed));
        },
        volume.image);
  } catch (const velk::FileError& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
  return 0;
}
