/*
 * Forwards DICOM reading and decoding to a codec module that is loaded with dlopen on first need.
 * The query, read and decode calls go through loaded(), which makes one process-wide attempt and
 * keeps either the codec's function table or the reason there is none. looksLikeDicom() works
 * without the module, since it checks only a file's name or first bytes.
 */
#include "internal/formats/dicom/dicomFiles.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace velk {
namespace internal {

namespace {

// Only `text` is folded to lower case (ASCII letters), so `suffix` must be given in lower case.
bool endsWithNoCase(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[text.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

struct Loaded {
  const DicomCodec* codec = nullptr;
  std::string missing;
};

// The codec module beside this library, loaded once for the process and never closed.
const Loaded& loaded() {
  static Loaded result;
  static std::once_flag once;
  // Concurrent first callers wait here for one load. If the lambda throws, the flag stays unset
  // and the next call tries again.
  std::call_once(once, [] {
#ifndef VELK_HAVE_DICOM
    result.missing = "DICOM support is not built into this velk (it needs DCMTK: VELK_WITH_DICOM)";
#else
    Dl_info self;
    std::string folder;
    if (dladdr(reinterpret_cast<void*>(&loaded), &self) != 0 && self.dli_fname != nullptr) {
      folder = self.dli_fname;
      const std::size_t slash = folder.rfind('/');
      // Keeps the slash: "/opt/lib/libvelk.so" gives "/opt/lib/". Without a slash the folder is
      // empty, and dlopen searches its usual library paths for the bare name.
      folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    }
    const std::string module = folder + "libvelk_dicom.so";
    // RTLD_NOW makes unresolved symbols fail here, where the failure can be reported, not in a
    // later decode; RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded
    // later.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Entry = const DicomCodec* (*)();
    Entry entry = handle == nullptr
                      ? nullptr
                      : reinterpret_cast<Entry>(dlsym(handle, "velk_dicom_codec_v1"));
    if (entry != nullptr) result.codec = entry();
    if (result.codec == nullptr) {
      const char* why = dlerror();
      result.missing = "DICOM support is not installed: cannot load " + module + " (" +
                       (why != nullptr ? why : "no codec") + ")";
    }
#endif
  });
  return result;
}

}  // namespace

bool dicomBuilt() noexcept {
  try {
    return loaded().codec != nullptr;
  } catch (...) {
    return false;
  }
}

bool jpeg2000Built() noexcept {
  return dicomBuilt() && loaded().codec->jpeg2000;
}

std::string dicomMissing() {
  return loaded().missing;
}

bool looksLikeDicom(const std::string& path) noexcept {
  // A matching name is enough: the file is not opened, so it may be missing or hold something
  // else.
  if (endsWithNoCase(path, ".dcm") || endsWithNoCase(path, ".dicom")) return true;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char magic[132];
  const bool dicom = std::fread(magic, 1, sizeof magic, file) == sizeof magic &&
                     std::memcmp(magic + 128, "DICM", 4) == 0;
  std::fclose(file);
  return dicom;
}

const char* decodeStatusText(DecodeStatus status) noexcept {
  switch (status) {
    case DecodeStatus::Ok:
      return "decoded";
    case DecodeStatus::LoadFailed:
      return "cannot be read as a DICOM file";
    case DecodeStatus::NoPixelData:
      return "has no pixel data";
    case DecodeStatus::NoCodec:
      return "is encoded in a transfer syntax without a decoder here";
    case DecodeStatus::DecodeFailed:
      return "fails to decode";
    case DecodeStatus::WrongSize:
      return "holds frames of another size than its header says";
  }
  return "fails";
}

bool readDicomFrames(const std::string& file, std::vector<DicomFrame>& out) {
  // False also when the module did not load; dicomBuilt() tells the two cases apart.
  const DicomCodec* codec = loaded().codec;
  return codec != nullptr && codec->readFrames(file, out);
}

DecodeStatus decodeDicomFrames(const std::string& file, const int* frames, void* const* outs,
                               int count, std::size_t bytes) noexcept {
  // Asks dicomBuilt() first because it catches what a first load may throw, which would end the
  // program in this noexcept function.
  const DicomCodec* codec = dicomBuilt() ? loaded().codec : nullptr;
  return codec == nullptr ? DecodeStatus::NoCodec
                          : codec->decodeFrames(file, frames, outs, count, bytes);
}

}  // namespace internal
}  // namespace velk
