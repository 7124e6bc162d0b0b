/// \file
/// Saving images as CT volume files.
#ifndef VELK_WRITE_H
#define VELK_WRITE_H

#include <velk/ImageC.h>
#include <velk/export.h>

namespace velk {

///@{
/// Writes `image` to `path` as a complete CT file (type code 255, 254, 243, 242 or 241),
/// creating or truncating it; the image is not modified. Returns the writer's result:
/// 1 when the whole file was written and closed, 0 otherwise. Ends the process as
/// writeCTImage8/16/32/Float/Double do (a dimension outside 0..65535, a file that cannot
/// be created).
VELK_API int writeCT(const char* path, const ImageC<unsigned char>& image);
VELK_API int writeCT(const char* path, const ImageC<unsigned short>& image);
VELK_API int writeCT(const char* path, const ImageC<unsigned int>& image);
VELK_API int writeCT(const char* path, const ImageC<float>& image);
VELK_API int writeCT(const char* path, const ImageC<double>& image);
/// The 16-bit voxels of a CT file are unsigned by the format, so a signed image is
/// refused when the call is compiled rather than stored with its negative values
/// turned into large positive ones. Convert it first (to float, or shifted into
/// unsigned short), or write it as RAW with writeRawImageS16SequentiallyBO.
int writeCT(const char* path, const ImageC<short>& image) = delete;
///@}

}  // namespace velk

#endif  // VELK_WRITE_H
