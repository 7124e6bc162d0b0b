/*
 * Saves an image as a CT volume file: the overload for the image's voxel type picks the matching
 * writer, and one shared template unpacks the image into the arguments that writer takes.
 */
#include <velk/write.h>

#include <velk/CTImage.h>

namespace velk {

namespace {

// Works for any writer callable as (path, voxels, three dimensions, three voxel sizes); its return
// value goes back to the caller unchanged.
template <class T, class Writer>
int writeCTFrom(const char* path, const ImageC<T>& image, Writer writer) {
  const numeric_array<int, 3>& dim = image.dim();
  const numeric_array<float, 3>& size = image.voxelSize();
  return writer(path, image.data(), dim[0], dim[1], dim[2], size[0], size[1], size[2]);
}

}  // namespace

int writeCT(const char* path, const ImageC<unsigned char>& image) {
  return writeCTFrom(path, image, writeCTImage8);
}
int writeCT(const char* path, const ImageC<unsigned short>& image) {
  return writeCTFrom(path, image, writeCTImage16);
}
int writeCT(const char* path, const ImageC<unsigned int>& image) {
  return writeCTFrom(path, image, writeCTImage32);
}
int writeCT(const char* path, const ImageC<float>& image) {
  return writeCTFrom(path, image, writeCTImageFloat);
}
int writeCT(const char* path, const ImageC<double>& image) {
  return writeCTFrom(path, image, writeCTImageDouble);
}

}  // namespace velk
