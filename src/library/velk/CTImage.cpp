#include "CTImage.h"

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "internal/fileio.h"

using namespace velk::internal;

namespace {

constexpr int kWrongTypeStatus = -1;
constexpr std::size_t kHeaderBytes = 8;

template <class T>
struct CTType;
template <>
struct CTType<unsigned char> {
  static constexpr unsigned char code = 0xFF;
};
template <>
struct CTType<unsigned short> {
  static constexpr unsigned char code = 0xFE;
};
template <>
struct CTType<unsigned int> {
  static constexpr unsigned char code = 0xF3;
};
template <>
struct CTType<float> {
  static constexpr unsigned char code = 0xF2;
};
template <>
struct CTType<double> {
  static constexpr unsigned char code = 0xF1;
};

// dataType number and voxel width of a type code; {0, 0} for an unknown code.
struct TypeInfo {
  int dataType;
  std::size_t width;
};
TypeInfo typeInfo(unsigned char code) {
  switch (code) {
    case 0xFF:
      return {1, 1};
    case 0xFE:
      return {2, 2};
    case 0xF3:
      return {3, 4};
    case 0xF2:
      return {4, 4};
    case 0xF1:
      return {5, 8};
    default:
      return {0, 0};
  }
}

struct Header {
  int dimX, dimY, dimZ;
  unsigned char code;
};

Header readHeader(FILE* file, const char* path) {
  unsigned char bytes[kHeaderBytes];
  if (std::fread(bytes, 1, kHeaderBytes, file) != kHeaderBytes)
    fatal(kFatalStatus, "File %s is too short\n", path);
  auto word = [&](int i) { return bytes[i] * 256 + bytes[i + 1]; };
  return Header{word(2), word(4), word(0), bytes[7]};
}

bool writeHeader(FILE* file, int dimX, int dimY, int dimZ, unsigned char code) {
  const unsigned char bytes[kHeaderBytes] = {static_cast<unsigned char>(dimZ / 256),
                                             static_cast<unsigned char>(dimZ % 256),
                                             static_cast<unsigned char>(dimX / 256),
                                             static_cast<unsigned char>(dimX % 256),
                                             static_cast<unsigned char>(dimY / 256),
                                             static_cast<unsigned char>(dimY % 256),
                                             0xFF,
                                             code};
  return writeAll(file, bytes, kHeaderBytes);
}

// Each size for which 4 whole bytes remain is taken; the others are 1.0.
void readVoxelSizes(FILE* file, float* x, float* y, float* z) {
  float sizes[3] = {1.0f, 1.0f, 1.0f};
  unsigned char bytes[sizeof sizes];
  std::size_t whole = std::fread(bytes, 1, sizeof bytes, file) / sizeof(float);
  for (std::size_t i = 0; i < whole; ++i) std::memcpy(&sizes[i], bytes + 4 * i, sizeof(float));
  *x = sizes[0];
  *y = sizes[1];
  *z = sizes[2];
}

// Reads `count` voxels in file encoding into host order; voxels not read are 0.
template <class T>
void readVoxels(FILE* file, T* voxels, std::size_t count) {
  readZeroFilled(file, voxels, count, sizeof(T));
}
template <>
void readVoxels<unsigned short>(FILE* file, unsigned short* voxels, std::size_t count) {
  readSwapped16(file, voxels, count);
}

// Buffers of the whole-volume readers: malloc for the integer types (16-bit with
// one spare byte), new[] for float and double.
template <class T>
T* allocateVolume(std::size_t count) {
  return static_cast<T*>(allocateOrDie(count * sizeof(T)));
}
template <>
unsigned short* allocateVolume<unsigned short>(std::size_t count) {
  return allocate16(count);
}
template <class T>
T* allocateArray(std::size_t count) {
  T* voxels = new T[count];
  adviseHugePages(voxels, count * sizeof(T));
  return voxels;
}
template <>
float* allocateVolume<float>(std::size_t count) {
  return allocateArray<float>(count);
}
template <>
double* allocateVolume<double>(std::size_t count) {
  return allocateArray<double>(count);
}

// Slice buffers are malloc'ed for every type; 16-bit ones have a spare byte.
template <class T>
T* allocateSlice(std::size_t count) {
  return static_cast<T*>(allocateOrDie(count * sizeof(T)));
}
template <>
unsigned short* allocateSlice<unsigned short>(std::size_t count) {
  return allocate16(count);
}

template <class T>
T* readVolume(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
              float* voxelSizeY, float* voxelSizeZ) {
  FileGuard file(openForReading(path));
  Header header = readHeader(file.get(), path);
  *dimX = header.dimX;
  *dimY = header.dimY;
  *dimZ = header.dimZ;
  if (header.code != CTType<T>::code) fatal(kWrongTypeStatus, "Unknown/wrong data type\n");
  std::size_t count = byteCount(header.dimX, header.dimY, header.dimZ, 1);
  T* voxels = allocateVolume<T>(count);
  readVoxels(file.get(), voxels, count);
  readVoxelSizes(file.get(), voxelSizeX, voxelSizeY, voxelSizeZ);
  return voxels;
}

// Writes the voxel section in file encoding: host order as it is, 16-bit voxels
// big-endian through `swap`.
template <class T>
bool writeVoxels(FILE* file, const T* voxels, std::size_t count, SwapBuffer*) {
  return writeAll(file, voxels, count * sizeof(T));
}
template <>
bool writeVoxels<unsigned short>(FILE* file, const unsigned short* voxels, std::size_t count,
                                 SwapBuffer* swap) {
  return swap->write(file, voxels, count);
}

// Room for the byte exchange of 16-bit voxels; none for the other types.
template <class T>
struct Scratch {
  explicit Scratch(std::size_t) {}
  SwapBuffer* get() { return nullptr; }
};
template <>
struct Scratch<unsigned short> {
  explicit Scratch(std::size_t count) : buffer(count) {}
  SwapBuffer* get() { return &buffer; }
  SwapBuffer buffer;
};

// Checks the dimensions and allocates the scratch buffer before the file is touched.
template <class T>
int writeVolume(const char* path, const T* data, int dimX, int dimY, int dimZ, float voxelSizeX,
                float voxelSizeY, float voxelSizeZ) {
  requireHeaderDimensions(dimX, dimY, dimZ);
  std::size_t count = byteCount(dimX, dimY, dimZ, 1);
  Scratch<T> scratch(count);
  FileGuard file(openForWriting(path));
  bool ok = writeHeader(file.get(), dimX, dimY, dimZ, CTType<T>::code) &&
            writeVoxels(file.get(), data, count, scratch.get());
  bool closed = closeCTImage(file.release(), voxelSizeX, voxelSizeY, voxelSizeZ) == 0;
  return ok && closed ? 1 : 0;
}

// Voxels per slice, after checking that the slice's bytes fit in size_t.
template <class T>
std::size_t sliceCount(int dimX, int dimY) {
  requireNonNegative(dimX, dimY);
  byteCount(dimX, dimY, 1, sizeof(T));
  return byteCount(dimX, dimY, 1, 1);
}

template <class T>
T* readSlice(FILE* file, int dimX, int dimY) {
  std::size_t count = sliceCount<T>(dimX, dimY);
  T* voxels = allocateSlice<T>(count);
  readVoxels(file, voxels, count);
  return voxels;
}

template <class T>
T* readSliceByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  if (sliceNumber < 0) fatal(kFatalStatus, "Incorrect slice number\n");
  std::size_t count = sliceCount<T>(dimX, dimY);
  T* voxels = allocateSlice<T>(count);
  if (seekSlice(file, kHeaderBytes, static_cast<std::uint64_t>(sliceNumber), count * sizeof(T)))
    readVoxels(file, voxels, count);
  else
    std::memset(voxels, 0, count * sizeof(T));
  return voxels;
}

template <class T>
FILE* writeSliceHeader(const char* path, int dimX, int dimY, int dimZ) {
  requireHeaderDimensions(dimX, dimY, dimZ);
  FILE* file = openForWriting(path);
  writeHeader(file, dimX, dimY, dimZ, CTType<T>::code);
  return file;
}

template <class T>
int writeSlice(FILE* file, const T* data, int dimX, int dimY) {
  std::size_t count = sliceCount<T>(dimX, dimY);
  Scratch<T> scratch(count);
  return writeVoxels(file, data, count, scratch.get()) ? 1 : 0;
}

}  // namespace

unsigned char* readCTImage8(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                            float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<unsigned char>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
unsigned short* readCTImage16(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                              float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<unsigned short>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
unsigned int* readCTImage32(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                            float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<unsigned int>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
float* readCTImageFloat(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                        float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<float>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
double* readCTImageDouble(const char* path, int* dimX, int* dimY, int* dimZ, float* voxelSizeX,
                          float* voxelSizeY, float* voxelSizeZ) {
  return readVolume<double>(path, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}

FILE* readCTImageHeader(const char* path, int* dimX, int* dimY, int* dimZ, int* dataType,
                        float* voxelSizeX, float* voxelSizeY, float* voxelSizeZ) {
  FileGuard file(openForReading(path));
  Header header = readHeader(file.get(), path);
  *dimX = header.dimX;
  *dimY = header.dimY;
  *dimZ = header.dimZ;
  TypeInfo info = typeInfo(header.code);
  if (info.dataType != 0) *dataType = info.dataType;
  // At most 65535³·8 bytes: always a valid off_t.
  off_t skip = static_cast<off_t>(byteCount(header.dimX, header.dimY, header.dimZ, info.width));
  // A file system refuses offsets past its largest file size; no file holds a trailer
  // there, so the sizes are then missing (1.0) and the stream is left at the end.
  if (skip > 0 && fseeko(file.get(), skip, SEEK_CUR) != 0) fseeko(file.get(), 0, SEEK_END);
  readVoxelSizes(file.get(), voxelSizeX, voxelSizeY, voxelSizeZ);
  return file.release();
}

int writeCTImage8(const char* path, const unsigned char* data, int dimX, int dimY, int dimZ,
                  float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
int writeCTImage16(const char* path, const unsigned short* data, int dimX, int dimY, int dimZ,
                   float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
int writeCTImage32(const char* path, const unsigned int* data, int dimX, int dimY, int dimZ,
                   float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
int writeCTImageFloat(const char* path, const float* data, int dimX, int dimY, int dimZ,
                      float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}
int writeCTImageDouble(const char* path, const double* data, int dimX, int dimY, int dimZ,
                       float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  return writeVolume(path, data, dimX, dimY, dimZ, voxelSizeX, voxelSizeY, voxelSizeZ);
}

int closeCTImage(FILE* file, float voxelSizeX, float voxelSizeY, float voxelSizeZ) {
  if (file == nullptr) return EOF;
  const float sizes[3] = {voxelSizeX, voxelSizeY, voxelSizeZ};
  bool written = writeAll(file, sizes, sizeof sizes);
  bool closed = std::fclose(file) == 0;
  return written && closed ? 0 : EOF;
}

unsigned char* readCTImage8ByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<unsigned char>(file, sliceNumber, dimX, dimY);
}
unsigned short* readCTImage16ByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<unsigned short>(file, sliceNumber, dimX, dimY);
}
unsigned int* readCTImage32ByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<unsigned int>(file, sliceNumber, dimX, dimY);
}
float* readCTImageFloatByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<float>(file, sliceNumber, dimX, dimY);
}
double* readCTImageDoubleByNumber(FILE* file, int sliceNumber, int dimX, int dimY) {
  return readSliceByNumber<double>(file, sliceNumber, dimX, dimY);
}

unsigned char* readCTImage8Sequentially(FILE* file, int dimX, int dimY) {
  return readSlice<unsigned char>(file, dimX, dimY);
}
unsigned short* readCTImage16Sequentially(FILE* file, int dimX, int dimY) {
  return readSlice<unsigned short>(file, dimX, dimY);
}
unsigned int* readCTImage32Sequentially(FILE* file, int dimX, int dimY) {
  return readSlice<unsigned int>(file, dimX, dimY);
}
float* readCTImageFloatSequentially(FILE* file, int dimX, int dimY) {
  return readSlice<float>(file, dimX, dimY);
}
double* readCTImageDoubleSequentially(FILE* file, int dimX, int dimY) {
  return readSlice<double>(file, dimX, dimY);
}

FILE* writeCTImage8Header(const char* path, const unsigned char*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<unsigned char>(path, dimX, dimY, dimZ);
}
FILE* writeCTImage16Header(const char* path, const unsigned short*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<unsigned short>(path, dimX, dimY, dimZ);
}
FILE* writeCTImage32Header(const char* path, const unsigned int*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<unsigned int>(path, dimX, dimY, dimZ);
}
FILE* writeCTImageFloatHeader(const char* path, const float*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<float>(path, dimX, dimY, dimZ);
}
FILE* writeCTImageDoubleHeader(const char* path, const double*, int dimX, int dimY, int dimZ) {
  return writeSliceHeader<double>(path, dimX, dimY, dimZ);
}

int writeCTImage8Sequentially(FILE* file, const unsigned char* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
int writeCTImage16Sequentially(FILE* file, const unsigned short* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
int writeCTImage32Sequentially(FILE* file, const unsigned int* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
int writeCTImageFloatSequentially(FILE* file, const float* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
int writeCTImageDoubleSequentially(FILE* file, const double* data, int dimX, int dimY) {
  return writeSlice(file, data, dimX, dimY);
}
