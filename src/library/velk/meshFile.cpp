// Mesh files by extension: the writers encode into fixed chunks through the replacing
// file; reading is internal/formats/plyReader.
#include <velk/meshFile.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/files.h"
#include "internal/formats/plyFile.h"
#include "internal/formats/plyReader.h"

namespace velk {

using internal::fail;
using internal::failRead;
using internal::failWrite;
using internal::FileGuard;
using internal::ReplacingFile;
using internal::throwingCall;

namespace {

// Gives the last extension in lower case with its dot, so "scan.PLY" gives ".ply", or an empty
// string when there is none.
std::string lowerExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory: "/data.v2/mesh" has its dot at 5 and its
  // slash at 8, so it has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string extension = path.substr(dot);
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a signed
  // char above 127 would become.
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// The writers index vertices, and pair normals and labels with them, without further checks, so
// this must pass before any of them runs. Empty normals or labels mean the mesh has none.
void checkMesh(const TriangleMesh& mesh) {
  const std::size_t n = mesh.vertices.size();
  if (!mesh.normals.empty() && mesh.normals.size() != n)
    fail(FileErrorKind::InvalidDimensions, "", "Mesh has %zu normals for %zu vertices",
         mesh.normals.size(), n);
  if (!mesh.faceLabels.empty() && mesh.faceLabels.size() != mesh.triangles.size())
    fail(FileErrorKind::InvalidDimensions, "", "Mesh has %zu face labels for %zu triangles",
         mesh.faceLabels.size(), mesh.triangles.size());
  if (n > std::numeric_limits<std::uint32_t>::max())
    fail(FileErrorKind::InvalidDimensions, "",
         "Mesh has %zu vertices, more than 32-bit indices reach", n);
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    for (std::uint32_t v : mesh.triangles[t])
      if (v >= n)
        fail(FileErrorKind::InvalidDimensions, "", "Triangle %zu: vertex index %u out of range", t,
             v);
  }
}

void write(FILE* file, const std::string& path, const void* data, std::size_t bytes) {
  if (std::fwrite(data, 1, bytes, file) != bytes) failWrite(path, errno);
}

void savePly(FILE* file, const std::string& path, const TriangleMesh& mesh) {
  // The header's flags and the pointers passed below test the same emptiness, so the properties
  // announced match the data that follow: header, then vertices, then faces.
  const std::string header = internal::plyHeader(mesh.vertices.size(), mesh.triangles.size(),
                                                 !mesh.normals.empty(), !mesh.faceLabels.empty());
  write(file, path, header.data(), header.size());
  internal::writePlyVertices(file, path, mesh.vertices.data(),
                             mesh.normals.empty() ? nullptr : mesh.normals.data(),
                             mesh.vertices.size());
  internal::writePlyFaces(file, path, mesh.triangles.data(),
                          mesh.faceLabels.empty() ? nullptr : mesh.faceLabels.data(),
                          mesh.triangles.size());
}

// Stores the four bytes at `value`, a float or a 32-bit integer, least significant first and
// returns the position after them, so calls chain. memcpy lets `out` be unaligned, as it is in
// STL's 50-byte records.
unsigned char* putLittle(unsigned char* out, const void* value) {
  std::memcpy(out, value, 4);
  if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
    std::swap(out[0], out[3]);
    std::swap(out[1], out[2]);
  }
  return out + 4;
}

void saveStl(FILE* file, const std::string& path, const TriangleMesh& mesh) {
  // The count field has 32 bits, so a larger count would be cut by the cast below.
  if (mesh.triangles.size() > std::numeric_limits<std::uint32_t>::max())
    fail(FileErrorKind::InvalidDimensions, path, "STL holds at most 2^32 - 1 triangles");
  unsigned char head[84] = {};
  // The 26 characters go in without a terminator; the rest of the 80-byte header stays zero, and
  // the count takes bytes 80 to 83.
  std::memcpy(head, "binary STL written by velk", 26);
  const auto count = std::uint32_t(mesh.triangles.size());
  putLittle(head + 80, &count);
  write(file, path, head, sizeof head);
  // A record is 12 floats of 4 bytes plus 2 attribute bytes, 50 in all. With 2500 triangles the
  // chunks hold 1024, 1024 and 452 records, the last write being 22600 bytes.
  constexpr std::size_t kRecord = 50, kPerChunk = 1024;
  std::vector<unsigned char> chunk(kRecord * kPerChunk);
  for (std::size_t first = 0; first < mesh.triangles.size(); first += kPerChunk) {
    const std::size_t last = std::min(mesh.triangles.size(), first + kPerChunk);
    unsigned char* out = chunk.data();
    for (std::size_t t = first; t < last; ++t) {
      const auto& p = mesh.triangles[t];
      const auto &a = mesh.vertices[p[0]], &b = mesh.vertices[p[1]], &c = mesh.vertices[p[2]];
      // Widening before the subtraction keeps small edges of far-off corners accurate, and the
      // squares below from underflowing as they could in float.
      const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
      const double w[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
      // Cross product of the two edges from a: corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1), so
      // the winding decides the side.
      double n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                     u[0] * w[1] - u[1] * w[0]};
      const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      // The comparison also fails for a NaN length, so such a triangle gets a zero normal like a
      // degenerate one.
      for (double& x : n) x = length > 0 ? x / length : 0.0;
      for (double x : n) {
        const float f = float(x);
        out = putLittle(out, &f);
      }
      for (const auto* corner : {&a, &b, &c})
        for (float f : *corner) out = putLittle(out, &f);
      *out++ = 0;
      *out++ = 0;
    }
    write(file, path, chunk.data(), std::size_t(out - chunk.data()));
  }
}

// Shortest text that reads back to the same float.
char* putFloat(char* out, char* end, float value) {
  *out++ = ' ';
  return std::to_chars(out, end, value).ptr;
}

// Writes a 1-based corner: index 0 becomes " 1", or " 1//1" with normals. The number repeats
// because normals are stored one a vertex, in vertex order.
char* putIndex(char* out, char* end, std::uint32_t index, bool normals) {
  *out++ = ' ';
  // Widened before adding, so the sum cannot wrap to 0.
  out = std::to_chars(out, end, std::uint64_t(index) + 1).ptr;
  if (normals) {
    *out++ = '/';
    *out++ = '/';
    out = std::to_chars(out, end, std::uint64_t(index) + 1).ptr;
  }
  return out;
}

void saveObj(FILE* file, const std::string& path, const TriangleMesh& mesh) {
  constexpr std::size_t kChunk = 1 << 16, kLine = 128;
  std::vector<char> chunk(kChunk);
  char* const begin = chunk.data();
  char* const end = begin + kChunk;
  char* out = begin;
  auto line = [&](auto body) {
    out = body(out);
    *out++ = '\n';
    // Flushing here leaves each line at least kLine free bytes to start with, which is why the
    // steps above need no checks. The longest, a face with normals and 10-digit indices, takes 71
    // bytes.
    if (std::size_t(end - out) < kLine) {
      write(file, path, begin, std::size_t(out - begin));
      out = begin;
    }
  };
  const std::string head = "# written by velk\n";
  write(file, path, head.data(), head.size());
  for (const auto* list : {&mesh.vertices, &mesh.normals}) {
    const char* tag = list == &mesh.vertices ? "v" : "vn";
    for (const auto& p : *list)
      line([&](char* o) {
        o = std::copy(tag, tag + std::strlen(tag), o);
        for (float f : p) o = putFloat(o, end, f);
        return o;
      });
  }
  const bool normals = !mesh.normals.empty();
  for (const auto& t : mesh.triangles)
    line([&](char* o) {
      *o++ = 'f';
      for (std::uint32_t v : t) o = putIndex(o, end, v, normals);
      return o;
    });
  // Writes what the last flush left, possibly nothing.
  write(file, path, begin, std::size_t(out - begin));
}

}  // namespace

void saveMesh(const std::string& path, const TriangleMesh& mesh) {
  throwingCall([&] {
    const std::string extension = lowerExtension(path);
    void (*writer)(FILE*, const std::string&, const TriangleMesh&) = extension == ".ply"   ? savePly
                                                                     : extension == ".stl" ? saveStl
                                                                     : extension == ".obj"
                                                                         ? saveObj
                                                                         : nullptr;
    if (writer == nullptr)
      fail(FileErrorKind::WrongType, path, "Mesh file %s: extension not .ply, .stl or .obj",
           path.c_str());
    // Checked before the output is opened, so an invalid mesh leaves `path` untouched.
    checkMesh(mesh);
    ReplacingFile out(path);
    writer(out.get(), path, mesh);
    // Reached only if the writer did not throw; a failed write never replaces the existing file.
    out.commit();
  });
}

TriangleMesh loadMesh(const std::string& path) {
  // The extension is not looked at here, unlike in saveMesh.
  return throwingCall([&] { return internal::readPly(path); });
}

}  // namespace velk
