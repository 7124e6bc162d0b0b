// The DICOM codec of velk: DCMTK behind the two functions of DicomCodec
// (dicomFiles.h), built as the module that libvelk loads on first use, so that a
// program that reads no DICOM file never loads DCMTK (nor runs its static destructors
// at exit). JPEG 2000 frames decode through OpenJPEG (DCMTK has no decoder), and JPEG-LS
// frames through CharLS 2 where it was found (faster than the older CharLS inside DCMTK,
// bench/dicom_bench.py; DCMTK's codec is then not linked, as both export the same C names).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfcache.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/oflog/oflog.h>
#ifdef VELK_HAVE_CHARLS
#include <charls/charls.h>
#else
#include <dcmtk/dcmjpls/djdecode.h>
#endif
#ifdef VELK_HAVE_OPENJPEG
#include <openjpeg.h>
#endif

#include "internal/formats/dicom/dicomFiles.h"

namespace velk {
namespace internal {

namespace {

// Whether the file starts with the DICOM preamble, or (a file without one) with an
// element of group 0008 in either byte order, so that other files are not parsed.
bool startsLikeDicom(const std::string& path) noexcept {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  unsigned char magic[132];
  const std::size_t got = std::fread(magic, 1, sizeof magic, file);
  std::fclose(file);
  if (got == sizeof magic && std::memcmp(magic + 128, "DICM", 4) == 0) return true;
  return got >= 8 && ((magic[0] == 8 && magic[1] == 0) || (magic[0] == 0 && magic[1] == 8));
}

// Element values longer than this stay in the file while headers are read.
constexpr Uint32 kHeaderValueBytes = 4096;

// ---- Deflated data sets: read by DCMTK from an inflated copy ---------------------------
// DCMTK reads a deflated data set as a stream it cannot seek in, allocating each element's
// value at its claimed length first, so that a file of a few KiB could claim GiBs. Such a
// data set is inflated here into an anonymous in-memory file (explicit VR little endian,
// which is what a deflated data set holds), which DCMTK reads as it reads any file:
// values stay in the file until asked for, and no value is longer than the file.

constexpr std::size_t kMaxInflated = std::size_t{1} << 30;  // of a data set, in bytes

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

// Whether the VR's length takes 4 bytes after 2 reserved ones (PS3.5 7.1.2); unknown
// VRs take 2, as DCMTK reads a meta group.
bool longLength(const unsigned char* vr) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                      "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* v : kLong)
    if (vr[0] == v[0] && vr[1] == v[1]) return true;
  return false;
}

// Whether DCMTK reads the meta group of `path` as naming the deflated transfer syntax
// (where the group is damaged, it may follow it further than the reading above).
bool deflatedToDcmtk(const std::string& path) {
  DcmFileFormat format;
  OFString uid;
  // What the meta group gave, also when reading it failed further on.
  format.loadFile(OFFilename(path.c_str()), EXS_Unknown, EGL_noChange, kHeaderValueBytes,
                  ERM_metaOnly);
  return format.getMetaInfo() != nullptr &&
         format.getMetaInfo()->findAndGetOFString(DCM_TransferSyntaxUID, uid).good() &&
         DcmXfer(uid.c_str()).getXfer() == EXS_DeflatedLittleEndianExplicit;
}

// What DCMTK reads for a file: the file itself, or, for a deflated one, its data set
// inflated into an in-memory file, open while this lives.
class DataSetSource {
 public:
  DataSetSource() = default;
  DataSetSource(const DataSetSource&) = delete;
  DataSetSource& operator=(const DataSetSource&) = delete;
  ~DataSetSource() {
    if (_fd >= 0) ::close(_fd);
  }

  // False when `path` is deflated and cannot be inflated (or inflates beyond
  // kMaxInflated bytes), or DCMTK alone reads it as deflated. Neither throws nor leaks.
  bool open(const std::string& path) noexcept {
    _path = path;
    try {
      std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
      if (!file) return true;  // DCMTK says why
      std::vector<unsigned char> bytes(65536);
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
      if (bytes.size() < 132 || std::memcmp(bytes.data() + 128, "DICM", 4) != 0) return true;
      // The file meta group (0002), explicit VR little endian: its transfer syntax.
      std::size_t i = 132;
      std::string syntax;
      while (bytes.size() - i >= 8 && le16(bytes.data() + i) == 0x0002) {
        const bool wide = longLength(bytes.data() + i + 4);
        if (wide && bytes.size() - i < 12) return true;
        const std::size_t length = wide ? le32(bytes.data() + i + 8) : le16(bytes.data() + i + 6);
        const std::size_t start = i + (wide ? 12 : 8);
        if (length > bytes.size() - start) return true;
        if (le16(bytes.data() + i + 2) == 0x0010)
          syntax.assign(reinterpret_cast<const char*>(bytes.data() + start), length);
        i = start + length;
      }
      while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' ')) syntax.pop_back();
      if (syntax != "1.2.840.10008.1.2.1.99") return !deflatedToDcmtk(path);
      unsigned char block[65536];
      for (std::size_t got; (got = std::fread(block, 1, sizeof block, file.get())) > 0;)
        bytes.insert(bytes.end(), block, block + got);
      _fd = memfd_create("velk-dicom", MFD_CLOEXEC);
      if (_fd < 0) return false;
      _path = "/proc/self/fd/" + std::to_string(_fd);
      _deflated = true;
      return inflateInto(bytes.data() + i, bytes.size() - i);
    } catch (...) {
      return false;
    }
  }

  const std::string& path() const { return _path; }
  // The transfer syntax and read mode DCMTK reads path() with.
  E_TransferSyntax syntax() const { return _deflated ? EXS_LittleEndianExplicit : EXS_Unknown; }
  E_FileReadMode mode() const { return _deflated ? ERM_dataset : ERM_autoDetect; }

 private:
  // The raw deflate stream of `n` bytes at `in`, inflated into _fd; what a cut stream
  // holds is kept (DCMTK finds the data set cut short).
  bool inflateInto(const unsigned char* in, std::size_t n) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) return false;
    stream.next_in = const_cast<unsigned char*>(in);
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
    unsigned char out[65536];
    std::size_t total = 0;
    int status = Z_OK;
    bool ok = true;
    while (ok && status == Z_OK) {
      stream.next_out = out;
      stream.avail_out = sizeof out;
      status = inflate(&stream, Z_NO_FLUSH);
      const std::size_t made = sizeof out - stream.avail_out;
      total += made;
      ok = total <= kMaxInflated && writeAll(out, made);
      if (made == 0 && status == Z_BUF_ERROR) break;  // the stream ends early
    }
    inflateEnd(&stream);
    return ok;
  }

  bool writeAll(const unsigned char* data, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(_fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  std::string _path;
  int _fd = -1;
  bool _deflated = false;
};

// The decoders of the compressed transfer syntaxes, registered once for the process,
// DCMTK's own log silenced (the reader reports failures itself), and elements written
// with VR UN read by their dictionary VR (some converters write positions so).
void registerCodecs() {
  static std::once_flag once;
  std::call_once(once, [] {
    OFLog::getLogger("dcmtk").setLogLevel(OFLogger::OFF_LOG_LEVEL);
    dcmEnableUnknownVRConversion.set(OFTrue);
    DJDecoderRegistration::registerCodecs();
#ifndef VELK_HAVE_CHARLS
    DJLSDecoderRegistration::registerCodecs();
#endif
    DcmRLEDecoderRegistration::registerCodecs();
    // Deregistered at exit, before DCMTK's codec list goes (it was made first).
    static struct Deregistration {
      ~Deregistration() {
        DcmRLEDecoderRegistration::cleanup();
#ifndef VELK_HAVE_CHARLS
        DJLSDecoderRegistration::cleanup();
#endif
        DJDecoderRegistration::cleanup();
      }
    } deregistration;
  });
}

std::string stringOf(DcmItem* item, const DcmTagKey& tag) {
  OFString value;
  if (item == nullptr || item->findAndGetOFString(tag, value).bad()) return std::string();
  return std::string(value.c_str());
}

// Whether `v` mm is a voxel size: positive, and positive and finite as a float.
bool isVoxelSize(double v) {
  return v > 0 && v <= FLT_MAX && static_cast<float>(v) > 0;
}

int intOf(DcmItem* item, const DcmTagKey& tag, int otherwise) {
  Uint16 value;
  if (item != nullptr && item->findAndGetUint16(tag, value).good()) return value;
  const std::string text = stringOf(item, tag);  // IS values (NumberOfFrames)
  return text.empty() ? otherwise : std::atoi(text.c_str());
}

// `count` decimal values of `tag` in `item`; false unless all are there and finite (a
// NaN or infinite value counts as none, so that no position sorts as NaN). Those before
// the first missing one are stored all the same.
bool doublesOf(DcmItem* item, const DcmTagKey& tag, double* values, unsigned count) {
  if (item == nullptr) return false;
  for (unsigned i = 0; i < count; ++i) {
    Float64 value;
    if (item->findAndGetFloat64(tag, value, i).bad() || !std::isfinite(value)) return false;
    values[i] = value;
  }
  return true;
}

// `tag` from functional group `group` of the frame's per-frame item, else of the shared
// item (enhanced multi-frame files), else from the data set itself.
bool groupDoubles(DcmItem* dataset, DcmItem* perFrame, DcmItem* shared, const DcmTagKey& group,
                  const DcmTagKey& tag, double* values, unsigned count) {
  for (DcmItem* from : {perFrame, shared}) {
    DcmItem* item = nullptr;
    if (from != nullptr && from->findAndGetSequenceItem(group, item, 0).good() &&
        doublesOf(item, tag, values, count))
      return true;
  }
  return doublesOf(dataset, tag, values, count);
}

bool readFrames(const std::string& file, std::vector<DicomFrame>& out) {
  DataSetSource source;
  if (!startsLikeDicom(file) || !source.open(file)) return false;
  registerCodecs();
  DcmFileFormat format;
  if (format
          .loadFile(OFFilename(source.path().c_str()), source.syntax(), EGL_noChange,
                    kHeaderValueBytes, source.mode())
          .bad())
    return false;
  DcmDataset* data = format.getDataset();
  if (data == nullptr || !data->tagExists(DCM_PixelData)) return false;
  DicomFrame base;
  base.file = file;
  base.uid = stringOf(data, DCM_SeriesInstanceUID);
  base.description = stringOf(data, DCM_SeriesDescription);
  base.modality = stringOf(data, DCM_Modality);
  base.photometric = stringOf(data, DCM_PhotometricInterpretation);
  base.transferSyntax = DcmXfer(data->getOriginalXfer()).getXferID();
  base.rows = intOf(data, DCM_Rows, 0);
  base.columns = intOf(data, DCM_Columns, 0);
  base.samples = intOf(data, DCM_SamplesPerPixel, 1);
  base.bitsAllocated = intOf(data, DCM_BitsAllocated, 0);
  base.bitsStored = intOf(data, DCM_BitsStored, base.bitsAllocated);
  base.highBit = intOf(data, DCM_HighBit, base.bitsStored - 1);
  base.pixelRepresentation = intOf(data, DCM_PixelRepresentation, 0);
  base.instance = intOf(data, DCM_InstanceNumber, 0);
  base.frames = intOf(data, DCM_NumberOfFrames, 1);
  if (base.frames < 1) base.frames = 1;
  if (base.rows <= 0 || base.columns <= 0) return false;

  DcmItem* shared = nullptr;
  data->findAndGetSequenceItem(DCM_SharedFunctionalGroupsSequence, shared, 0);
  double offsets[1];
  const bool gridOffsets = doublesOf(data, DCM_GridFrameOffsetVector, offsets, 1);
  for (int f = 0; f < base.frames; ++f) {
    DicomFrame frame = base;
    frame.frame = f;
    DcmItem* perFrame = nullptr;
    data->findAndGetSequenceItem(DCM_PerFrameFunctionalGroupsSequence, perFrame, f);
    frame.hasOrientation = groupDoubles(data, perFrame, shared, DCM_PlaneOrientationSequence,
                                        DCM_ImageOrientationPatient, frame.orientation, 6);
    frame.hasPosition = groupDoubles(data, perFrame, shared, DCM_PlanePositionSequence,
                                     DCM_ImagePositionPatient, frame.position, 3);
    // A spacing that is no voxel size (not positive, or not a finite float) counts as none.
    double spacing[2];
    frame.hasSpacing = groupDoubles(data, perFrame, shared, DCM_PixelMeasuresSequence,
                                    DCM_PixelSpacing, spacing, 2) &&
                       isVoxelSize(spacing[0]) && isVoxelSize(spacing[1]);
    if (frame.hasSpacing) {
      frame.rowSpacing = spacing[0];
      frame.columnSpacing = spacing[1];
    }
    double value;
    if (groupDoubles(data, perFrame, shared, DCM_PixelValueTransformationSequence, DCM_RescaleSlope,
                     &value, 1))
      frame.slope = value;
    if (groupDoubles(data, perFrame, shared, DCM_PixelValueTransformationSequence,
                     DCM_RescaleIntercept, &value, 1))
      frame.intercept = value;
    // RT dose grids: frames at offsets along the normal from the one position.
    Float64 offset;
    if (perFrame == nullptr && gridOffsets && frame.hasPosition && frame.hasOrientation &&
        data->findAndGetFloat64(DCM_GridFrameOffsetVector, offset, static_cast<unsigned long>(f))
            .good() &&
        std::isfinite(offset)) {
      const double* o = frame.orientation;
      const double normal[3] = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5],
                                o[0] * o[4] - o[1] * o[3]};
      for (int a = 0; a < 3; ++a) frame.position[a] += offset * normal[a];
    }
    out.push_back(std::move(frame));
  }
  return true;
}

// ---- Frames' fragments: their codestream -----------------------------------------------

// A frame's codestream: its one fragment where the data set holds it, else its
// fragments joined.
struct Codestream {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::vector<unsigned char> joined;
};

// The codestream of frame `frame` of `frames`: every fragment of a single-frame file,
// fragment frame + 1 where each frame has one. False otherwise.
bool frameCodestream(DcmPixelData* pixels, E_TransferSyntax syntax, int frame, int frames,
                     Codestream& out) {
  DcmPixelSequence* sequence = nullptr;
  if (pixels->getEncapsulatedRepresentation(syntax, nullptr, sequence).bad() || sequence == nullptr)
    return false;
  const unsigned long items = sequence->card();
  if (items < 2) return false;
  unsigned long from = 1, to = items;
  if (frames > 1) {
    if (items - 1 != static_cast<unsigned long>(frames)) return false;
    from = static_cast<unsigned long>(frame) + 1;
    to = from + 1;
  }
  for (unsigned long i = from; i < to; ++i) {
    DcmPixelItem* item = nullptr;
    Uint8* bytes = nullptr;
    if (sequence->getItem(item, i).bad() || item == nullptr) return false;
    const Uint32 length = item->getLength();
    if (length == 0) continue;
    if (item->getUint8Array(bytes).bad() || bytes == nullptr) return false;
    if (out.data == nullptr) {
      out.data = bytes;
      out.size = length;
      continue;
    }
    if (out.joined.empty()) out.joined.assign(out.data, out.data + out.size);
    out.joined.insert(out.joined.end(), bytes, bytes + length);
    out.data = out.joined.data();
    out.size = out.joined.size();
  }
  return out.size > 0;
}

// Whether frame `frame` of `frames` of an RLE data set has a header whose segments lie
// inside its data (PS3.5 G.5: 1 to 15 segments, their offsets from byte 64 on, each at
// or after the one before and none beyond the data), and its one fragment where there
// are several frames. DCMTK's RLE decoder was seen to follow offsets beyond the data.
bool rleHeaderHolds(DcmPixelData* pixels, int frame, int frames) {
  Codestream stream;
  if (!frameCodestream(pixels, EXS_RLELossless, frame, frames, stream) || stream.size < 64)
    return false;
  auto word = [&](int i) {
    const unsigned char* p = stream.data + 4 * i;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  };
  const std::uint32_t segments = word(0);
  if (segments < 1 || segments > 15) return false;
  std::uint32_t last = 64;
  for (std::uint32_t i = 1; i <= segments; ++i) {
    const std::uint32_t offset = word(static_cast<int>(i));
    if (offset < last || offset > stream.size) return false;
    last = offset;
  }
  return true;
}

#ifdef VELK_HAVE_CHARLS
// ---- JPEG-LS through CharLS ------------------------------------------------------------

bool isJpegLs(E_TransferSyntax syntax) {
  return syntax == EXS_JPEGLSLossless || syntax == EXS_JPEGLSLossy;
}

// Frame `frame` decoded into `out` as samples of `bitsAllocated` bits in host order.
DecodeStatus decodeJpegLs(DcmPixelData* pixels, E_TransferSyntax syntax, int frame, int frames,
                          int bitsAllocated, void* out, std::size_t bytes) {
  Codestream code;
  if (!frameCodestream(pixels, syntax, frame, frames, code)) return DecodeStatus::DecodeFailed;
  charls_jpegls_decoder* decoder = charls_jpegls_decoder_create();
  if (decoder == nullptr) return DecodeStatus::DecodeFailed;
  const charls_jpegls_errc ok = charls::jpegls_errc::success;
  DecodeStatus status = DecodeStatus::DecodeFailed;
  charls_frame_info info{};
  std::size_t size = 0;
  if (charls_jpegls_decoder_set_source_buffer(decoder, code.data, code.size) == ok &&
      charls_jpegls_decoder_read_header(decoder) == ok &&
      charls_jpegls_decoder_get_frame_info(decoder, &info) == ok &&
      charls_jpegls_decoder_get_destination_size(decoder, 0, &size) == ok) {
    // CharLS gives a byte a sample up to 8 bits, two up to 16.
    const std::size_t width = info.bits_per_sample <= 8 ? 1 : 2;
    const std::size_t count = static_cast<std::size_t>(info.width) * info.height;
    status = DecodeStatus::WrongSize;
    if (info.component_count == 1 && width <= static_cast<std::size_t>(bitsAllocated / 8) &&
        count * static_cast<std::size_t>(bitsAllocated / 8) <= bytes && size <= bytes) {
      status = charls_jpegls_decoder_decode_to_buffer(decoder, out, bytes, 0) == ok
                   ? DecodeStatus::Ok
                   : DecodeStatus::DecodeFailed;
      // Samples narrower than allocated, widened in place from the last.
      unsigned char* to = static_cast<unsigned char*>(out);
      const std::size_t wide = static_cast<std::size_t>(bitsAllocated / 8);
      for (std::size_t i = count; status == DecodeStatus::Ok && wide != width && i-- > 0;) {
        Uint32 v = 0;
        if (width == 1)
          v = to[i];
        else {
          Uint16 w;
          std::memcpy(&w, to + 2 * i, 2);
          v = w;
        }
        if (wide == 2) {
          const Uint16 w = static_cast<Uint16>(v);
          std::memcpy(to + 2 * i, &w, 2);
        } else {
          std::memcpy(to + 4 * i, &v, 4);
        }
      }
    }
  }
  charls_jpegls_decoder_destroy(decoder);
  return status;
}
#endif

#ifdef VELK_HAVE_OPENJPEG
// ---- JPEG 2000 (DCMTK has no decoder) through OpenJPEG ---------------------------------

bool isJpeg2000(E_TransferSyntax syntax) {
  return syntax == EXS_JPEG2000LosslessOnly || syntax == EXS_JPEG2000 ||
         syntax == EXS_JPEG2000MulticomponentLosslessOnly || syntax == EXS_JPEG2000Multicomponent;
}

// An OpenJPEG input stream over bytes in memory.
struct MemoryStream {
  const unsigned char* data;
  OPJ_SIZE_T size, at;
};

OPJ_SIZE_T readMemory(void* buffer, OPJ_SIZE_T bytes, void* user) {
  MemoryStream& m = *static_cast<MemoryStream*>(user);
  if (m.at >= m.size) return static_cast<OPJ_SIZE_T>(-1);
  const OPJ_SIZE_T n = std::min(bytes, m.size - m.at);
  std::memcpy(buffer, m.data + m.at, n);
  m.at += n;
  return n;
}

OPJ_OFF_T skipMemory(OPJ_OFF_T bytes, void* user) {
  MemoryStream& m = *static_cast<MemoryStream*>(user);
  const OPJ_OFF_T room = static_cast<OPJ_OFF_T>(m.size - m.at);
  const OPJ_OFF_T n = std::max<OPJ_OFF_T>(-static_cast<OPJ_OFF_T>(m.at), std::min(bytes, room));
  m.at = static_cast<OPJ_SIZE_T>(static_cast<OPJ_OFF_T>(m.at) + n);
  return n;
}

OPJ_BOOL seekMemory(OPJ_OFF_T to, void* user) {
  MemoryStream& m = *static_cast<MemoryStream*>(user);
  if (to < 0 || static_cast<OPJ_SIZE_T>(to) > m.size) return OPJ_FALSE;
  m.at = static_cast<OPJ_SIZE_T>(to);
  return OPJ_TRUE;
}

// Frame `frame` decoded into `out` as samples of `bitsAllocated` bits in host order.
DecodeStatus decodeJpeg2000(DcmPixelData* pixels, E_TransferSyntax syntax, int frame, int frames,
                            int bitsAllocated, void* out, std::size_t bytes) {
  Codestream code;
  if (!frameCodestream(pixels, syntax, frame, frames, code)) return DecodeStatus::DecodeFailed;
  const bool jp2 = code.size >= 12 && code.data[4] == 'j' && code.data[5] == 'P';
  MemoryStream memory{code.data, code.size, 0};
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_TRUE);
  opj_codec_t* codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_image_t* image = nullptr;
  DecodeStatus status = DecodeStatus::DecodeFailed;
  if (stream != nullptr && codec != nullptr) {
    opj_stream_set_read_function(stream, &readMemory);
    opj_stream_set_skip_function(stream, &skipMemory);
    opj_stream_set_seek_function(stream, &seekMemory);
    opj_stream_set_user_data(stream, &memory, nullptr);
    opj_stream_set_user_data_length(stream, code.size);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (opj_setup_decoder(codec, &parameters) && opj_read_header(stream, codec, &image) &&
        opj_decode(codec, stream, image) && opj_end_decompress(codec, stream)) {
      const opj_image_comp_t& c = image->comps[0];
      const std::size_t count = static_cast<std::size_t>(c.w) * c.h;
      const std::size_t width = static_cast<std::size_t>(bitsAllocated / 8);
      status = DecodeStatus::WrongSize;
      if (image->numcomps == 1 && c.data != nullptr && count * width <= bytes) {
        unsigned char* to = static_cast<unsigned char*>(out);
        for (std::size_t i = 0; i < count; ++i) {
          const auto v = static_cast<Uint32>(c.data[i]);  // two's complement when signed
          if (width == 1) {
            to[i] = static_cast<Uint8>(v);
          } else if (width == 2) {
            const Uint16 w = static_cast<Uint16>(v);
            std::memcpy(to + 2 * i, &w, 2);
          } else {
            std::memcpy(to + 4 * i, &v, 4);
          }
        }
        status = DecodeStatus::Ok;
      }
    }
  }
  if (image != nullptr) opj_image_destroy(image);
  if (codec != nullptr) opj_destroy_codec(codec);
  if (stream != nullptr) opj_stream_destroy(stream);
  return status;
}
#endif

DecodeStatus decodeFrames(const std::string& file, const int* frames, void* const* outs, int count,
                          std::size_t bytes) noexcept {
  try {
    registerCodecs();
    // Pixel data stays in the file until a frame is asked for: native frames are then
    // read straight into the caller's buffer.
    DataSetSource source;
    if (!source.open(file)) return DecodeStatus::LoadFailed;
    DcmFileFormat format;
    if (format
            .loadFile(OFFilename(source.path().c_str()), source.syntax(), EGL_noChange,
                      kHeaderValueBytes, source.mode())
            .bad())
      return DecodeStatus::LoadFailed;
    DcmDataset* data = format.getDataset();
    DcmElement* element = nullptr;
    if (data->findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
      return DecodeStatus::NoPixelData;
    DcmPixelData* pixels = dynamic_cast<DcmPixelData*>(element);
    if (pixels == nullptr) return DecodeStatus::NoPixelData;
    Uint32 frameBytes = 0;
    if (pixels->getUncompressedFrameSize(data, frameBytes).bad() || frameBytes > bytes)
      return DecodeStatus::WrongSize;
    // Native big-endian data is held as 16-bit words in host order: 32-bit samples then
    // need their two words exchanged.
    Uint16 bitsAllocated = 0;
    data->findAndGetUint16(DCM_BitsAllocated, bitsAllocated);
    const DcmXfer syntax(data->getOriginalXfer());
    const bool swapWords =
        bitsAllocated == 32 && !syntax.isEncapsulated() && syntax.getByteOrder() != gLocalByteOrder;
    DcmFileCache cache;
    // The syntaxes decoded outside DCMTK, frame by frame from their fragments.
    using FrameDecoder =
        DecodeStatus (*)(DcmPixelData*, E_TransferSyntax, int, int, int, void*, std::size_t);
    FrameDecoder outside = nullptr;
#ifdef VELK_HAVE_OPENJPEG
    if (isJpeg2000(data->getOriginalXfer())) outside = &decodeJpeg2000;
#endif
#ifdef VELK_HAVE_CHARLS
    if (isJpegLs(data->getOriginalXfer())) outside = &decodeJpegLs;
#endif
    if (outside != nullptr) {
      const int fileFrames = std::max(1, intOf(data, DCM_NumberOfFrames, 1));
      for (int i = 0; i < count; ++i) {
        const DecodeStatus done = outside(pixels, data->getOriginalXfer(), frames[i], fileFrames,
                                          bitsAllocated, outs[i], bytes);
        if (done != DecodeStatus::Ok) return done;
      }
      return DecodeStatus::Ok;
    }
    const bool rle = data->getOriginalXfer() == EXS_RLELossless;
    const int fileFrames = rle ? std::max(1, intOf(data, DCM_NumberOfFrames, 1)) : 1;
    for (int i = 0; i < count; ++i) {
      if (rle && !rleHeaderHolds(pixels, frames[i], fileFrames)) return DecodeStatus::DecodeFailed;
      Uint32 fragment = 0;
      OFString colourModel;
      const OFCondition done = pixels->getUncompressedFrame(
          data, static_cast<Uint32>(frames[i]), fragment, outs[i], frameBytes, colourModel, &cache);
      if (done.bad())
        return DcmXfer(data->getOriginalXfer()).isEncapsulated() &&
                       done == EC_CannotChangeRepresentation
                   ? DecodeStatus::NoCodec
                   : DecodeStatus::DecodeFailed;
      if (swapWords) {
        Uint16* words = static_cast<Uint16*>(outs[i]);
        for (Uint32 w = 0; w + 1 < frameBytes / 2; w += 2) std::swap(words[w], words[w + 1]);
      }
    }
    return DecodeStatus::Ok;
  } catch (...) {
    return DecodeStatus::DecodeFailed;
  }
}

#ifdef VELK_HAVE_OPENJPEG
const DicomCodec kCodec = {&readFrames, &decodeFrames, true};
#else
const DicomCodec kCodec = {&readFrames, &decodeFrames, false};
#endif

}  // namespace

}  // namespace internal
}  // namespace velk

extern "C" __attribute__((visibility("default"))) const velk::internal::DicomCodec*
velk_dicom_codec_v1() {
  return &velk::internal::kCodec;
}
