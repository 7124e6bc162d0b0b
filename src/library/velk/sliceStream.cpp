/*
 * Reads and writes volume files one slice at a time, with the open file held in a State behind a
 * unique_ptr. A constructor validates, opens and fills _info, and sets _state last; a null _state
 * means closed or moved from, which requireOpen turns into an exception. The readers take slices
 * in any order and pass each request to a raw-block reader. The writer has a fixed sequence:
 * header at construction, exactly dimZ slices in order, then voxel sizes and the rename in
 * close().
 */
#include <velk/sliceStream.h>

#include <cerrno>
#include <optional>

#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/formats/ctFile.h"
#include "internal/formats/rawFile.h"
#include "internal/formats/sliceIO.h"

namespace velk {

using namespace internal;

namespace {

// With dimZ 5 the slices 0..4 pass; with dimZ 0 none does.
void requireSlice(int z, const VolumeInfo& info, const std::string& path) {
  if (z < 0 || z >= info.dimZ)
    fail(FileErrorKind::BadSlice, path, "Slice %d of %s is outside 0..%d", z, path.c_str(),
         info.dimZ - 1);
}

// The path is empty in this error because it is stored in the State that is gone. The returned
// reference lasts only as long as the State, so it must not be used after abort().
template <class State>
State& requireOpen(const std::unique_ptr<State>& state) {
  if (!state) fail(FileErrorKind::BadSlice, "", "The slice stream is closed");
  return *state;
}

}  // namespace

// The readers are the raw-block readers of internal/formats (ctFile, rawFile), which
// openVolume hands out too, with this interface's VolumeInfo.
struct CTSliceReader::State {
  std::unique_ptr<RawBlockReader> block;
};

CTSliceReader::CTSliceReader(const std::string& path) {
  throwingCall([&] {
    CTReader ct = openCTReader(path);
    const VolumeDescription& d = ct.block->info();
    _info.dimX = d.dimX;
    _info.dimY = d.dimY;
    _info.dimZ = d.dimZ;
    _info.dataType = ct.type->dataType;
    _info.voxelBytes = static_cast<int>(ct.type->width);
    _info.voxelSize = d.voxelSize;
    _info.voxelSizeComplete = ct.voxelSizeComplete;
    // ct.block is null after this move, so whatever `d` supplies is copied before it.
    _state.reset(new State{std::move(ct.block)});
  });
}

// Defaulted here and not in the header, since destroying a unique_ptr<State> needs the complete
// State.
CTSliceReader::CTSliceReader(CTSliceReader&& other) noexcept = default;
CTSliceReader& CTSliceReader::operator=(CTSliceReader&& other) noexcept = default;
CTSliceReader::~CTSliceReader() = default;

void CTSliceReader::read(int z, void* out) {
  // The open check comes first: the slice check takes its path from the State.
  State& state = requireOpen(_state);
  requireSlice(z, _info, state.block->path());
  state.block->read(z, out);
}

struct RAWSliceReader::State {
  std::unique_ptr<RawBlockReader> block;
};

RAWSliceReader::RAWSliceReader(const std::string& path, int dimX, int dimY, int voxelBytes) {
  throwingCall([&] {
    // Tested before the type is chosen, because that choice treats whatever is not 1 as 16-bit.
    if (voxelBytes != 1 && voxelBytes != 2 && voxelBytes != -2)
      fail(FileErrorKind::InvalidDimensions, path, "Invalid voxelBytes %d (1, 2 or -2)",
           voxelBytes);
    requireMeasurable(dimX, dimY, voxelBytes);
    const CTVoxelType& type =
        voxelBytes == 1 ? voxelType<unsigned char>() : voxelType<unsigned short>();
    const Endian host = hostEndian();
    const Endian other = host == Endian::Little ? Endian::Big : Endian::Little;
    VolumeDescription d;
    d.dimX = dimX;
    d.dimY = dimY;
    d.type = type.voxel;
    // On a little-endian host, voxelBytes -2 gives Big and 2 gives Little.
    d.byteOrder = reversedOnRead(voxelBytes) ? other : host;
    std::unique_ptr<RawBlockReader> block = openRawFile(path, d, 0);
    _info.dimX = dimX;
    _info.dimY = dimY;
    // `d` was passed without a dimZ; the slice count is known only once the opened file has been
    // measured.
    _info.dimZ = block->info().dimZ;
    _info.dataType = type.dataType;
    _info.voxelBytes = static_cast<int>(type.width);
    // The sizes are set to 1 because the caller gives none and a RAW file is voxels only.
    _info.voxelSize = numeric_array<float, 3>(1, 1, 1);
    _state.reset(new State{std::move(block)});
  });
}

RAWSliceReader::RAWSliceReader(RAWSliceReader&& other) noexcept = default;
RAWSliceReader& RAWSliceReader::operator=(RAWSliceReader&& other) noexcept = default;
RAWSliceReader::~RAWSliceReader() = default;

void RAWSliceReader::read(int z, void* out) {
  State& state = requireOpen(_state);
  requireSlice(z, _info, state.block->path());
  state.block->read(z, out);
}

struct CTSliceWriter::State {
  explicit State(const std::string& path) : out(path) {}
  // Owns the temporary file: destroying it without commit() removes that file, which abort(), the
  // destructor and each failure path rely on.
  ReplacingFile out;
  const CTVoxelType* type = nullptr;
  Extent slice{};
  // Holds a value only for types whose bytes are exchanged on writing.
  std::optional<SwapBuffer> swap;
  // Slices written so far, 0..dimZ; also the index of the next one.
  int written = 0;
};

CTSliceWriter::CTSliceWriter(const std::string& path, int dataType, int dimX, int dimY, int dimZ,
                             const numeric_array<float, 3>& voxelSize) {
  throwingCall([&] {
    // Type and dimensions are checked before the State exists, so bad arguments never create a
    // temporary file.
    const CTVoxelType* type = voxelTypeOfDataType(dataType);
    if (type == nullptr) fail(FileErrorKind::WrongType, path, "Unknown/wrong data type");
    requireHeaderDimensions(dimX, dimY, dimZ);
    const Extent slice = voxelExtent(dimX, dimY, 1, type->width);
    std::unique_ptr<State> state(new State(path));
    state->type = type;
    state->slice = slice;
    if (type->swaps) state->swap.emplace(slice.count);
    // `state` is still local here: if the header fails, unwinding destroys it and removes the
    // temporary file.
    if (!writeCTHeader(state->out.get(), dimX, dimY, dimZ, type->code)) failWrite(path, errno);
    _info.dimX = dimX;
    _info.dimY = dimY;
    _info.dimZ = dimZ;
    _info.dataType = type->dataType;
    _info.voxelBytes = static_cast<int>(type->width);
    _info.voxelSize = voxelSize;
    _state = std::move(state);
  });
}

CTSliceWriter::CTSliceWriter(CTSliceWriter&& other) noexcept = default;
// Assigning over a writer that is still open destroys its State, so its unfinished file is
// removed.
CTSliceWriter& CTSliceWriter::operator=(CTSliceWriter&& other) noexcept = default;
CTSliceWriter::~CTSliceWriter() = default;

void CTSliceWriter::write(const void* slice) {
  State& state = requireOpen(_state);
  const std::string& path = state.out.path();
  if (state.written == _info.dimZ)
    fail(FileErrorKind::BadSlice, path, "All %d slices of %s are written already", _info.dimZ,
         path.c_str());
  // Bytes are exchanged through the State's own buffer, as the caller's slice is read only.
  if (!writeValues(state.out.get(), slice, state.slice, state.swap ? &*state.swap : nullptr)) {
    // Both copies must precede abort(): closing the file may change errno, and `path` refers into
    // the State that abort() destroys.
    int error = errno;
    std::string name = path;
    abort();
    failWrite(name, error);
  }
  ++state.written;
}

void CTSliceWriter::close() {
  State& state = requireOpen(_state);
  // A copy, because the State it comes from is destroyed before the function returns.
  const std::string path = state.out.path();
  // Checked while _state is still in place, so a caller who closes too early can write the
  // remaining slices and close again.
  if (state.written != _info.dimZ)
    fail(FileErrorKind::BadSlice, path, "Only %d of the %d slices of %s are written", state.written,
         _info.dimZ, path.c_str());
  const numeric_array<float, 3>& size = _info.voxelSize;
  // From here the writer counts as closed. If a later step throws, `closing` goes out of scope and
  // takes the temporary file with it.
  std::unique_ptr<State> closing = std::move(_state);
  // The sizes form the file's trailer, so they can be written only after the last slice.
  if (!writeCTVoxelSizes(closing->out.get(), VoxelSizes{size[0], size[1], size[2]}))
    failWrite(path, errno);
  closing->out.commit();
}

void CTSliceWriter::abort() noexcept {
  // Resetting a null pointer does nothing, so this may be called twice or after close().
  _state.reset();
}

}  // namespace velk
