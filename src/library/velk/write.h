// Saving images as CT volume files.
#ifndef VELK_WRITE_H
#define VELK_WRITE_H

#include <velk/ImageC.h>
#include <velk/export.h>

namespace velk {

// Writes `image` to `path` as a complete CT file (type code 255, 254, 242 or 241),
// creating or truncating it; the image is not modified. Returns the writer's result:
// 1 when the whole file was written and closed, 0 otherwise. Ends the process as
// writeCTImage8/16/Float/Double do (a dimension outside 0..65535, a file that cannot
// be created).
VELK_API int writeCT(const char* path, const ImageC<unsigned char>& image);
VELK_API int writeCT(const char* path, const ImageC<unsigned short>& image);
VELK_API int writeCT(const char* path, const ImageC<float>& image);
VELK_API int writeCT(const char* path, const ImageC<double>& image);

}  // namespace velk

#endif  // VELK_WRITE_H
