/// \file
/// How the long calls over volume files (labelFile, isosurfaceFile, componentStatistics of
/// a SliceReader) report how far they have come, and how a caller stops one.
#ifndef VELK_PROGRESS_H
#define VELK_PROGRESS_H

#include <cstdint>
#include <functional>
#include <stdexcept>

#include <velk/export.h>

namespace velk {

/// Called on the calling thread after each slice a call has done (often: keep it cheap),
/// with the slices done so far of the call's `total` (each call documents what it counts;
/// `done` grows to `total`). Returning false stops the call: it removes its temporary
/// files, leaves its output as it was and throws Cancelled. What the function throws
/// leaves the call the same way and passes through it. Empty: never called.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

/// Thrown by a call that its Progress (or LabelFileOptions::cancelled) stopped; what() is
/// "Labelling cancelled" for labelFile, "Isosurface cancelled" for isosurfaceFile and
/// "Statistics cancelled" for componentStatistics.
class VELK_API Cancelled : public std::runtime_error {
 public:
  /// "Labelling cancelled", as labelFile throws it.
  Cancelled() : std::runtime_error("Labelling cancelled") {}
  /// A call's own message, `what`.
  explicit Cancelled(const char* what) : std::runtime_error(what) {}
};

}  // namespace velk

#endif  // VELK_PROGRESS_H
