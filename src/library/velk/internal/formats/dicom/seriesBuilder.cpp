// Series from DICOM frames. Frames group by (SeriesInstanceUID, Rows, Columns,
// ImageOrientationPatient within 1e-4); each group sorts by d = n·p, the position p
// projected on the normal n = row × column direction. The steps of d decide the
// geometry: a step below 0.01 mm is a duplicate; one over 1.5 times the median step a
// gap; one off the median by more than 1 % (and 0.01 mm) irregular spacing; a position
// off the normal line through the first (by more than 0.1 % of its distance, and
// 0.01 mm) a gantry tilt.
#include "internal/formats/dicom/seriesBuilder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>

#include "internal/core/errors.h"
#include "internal/core/threadTeam.h"

namespace velk {
namespace internal {

namespace {

// Turns the headers of DICOM frames into ordered, checked series and opens the one the caller asks
// for. Scanning yields frames in file order; these are gathered into groups, and each group is
// then sorted, given its geometry and keyed. Trouble with the stacking is recorded in the series
// rather than raised, so the series can still be listed; opening it turns the record into an error
// or, where the options permit, into a second, irregular geometry. Grouping has to come before the
// checks, because one normal serves to measure the positions of a whole group.
constexpr double kOrientationTolerance = 1e-4;
constexpr double kDuplicateStep = 0.01;     // mm
constexpr double kGapFactor = 1.5;          // of the median step
constexpr double kSpacingTolerance = 0.01;  // of the median step, and at least 0.01 mm
constexpr double kTiltTolerance = 1e-3;     // of the distance from the first slice
constexpr double kDegreesPerRadian = 57.29577951308232;
// Files whose headers a thread reads at least.
constexpr std::size_t kHeaderGrain = 8;

using Vec = std::array<double, 3>;

Vec sub(const double* a, const double* b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
double dot(const Vec& a, const Vec& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double norm(const Vec& a) {
  return std::sqrt(dot(a, a));
}
// A vector of no length has no direction and gives the z axis, which avoids a division by zero.
// Two slices at exactly the same point therefore still get a valid axis in settle.
Vec unit(const Vec& a) {
  const double n = norm(a);
  return n > 0 ? Vec{a[0] / n, a[1] / n, a[2] / n} : Vec{0, 0, 1};
}

// Takes the six orientation values, row direction first. The order of the product fixes the sign:
// row (1, 0, 0) and column (0, 1, 0) give (0, 0, 1), and swapping them would reverse the slice
// order. Parallel directions fall back to the z axis through unit.
Vec normalOf(const double* o) {
  return unit({o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]});
}

std::string positionText(const DicomFrame& f) {
  char text[200];
  std::snprintf(text, sizeof text, "%s (%.4g, %.4g, %.4g)", f.file.c_str(), f.position[0],
                f.position[1], f.position[2]);
  // The frame number is appended outside the fixed buffer, so it survives when a long path cuts
  // the text short. It counts from 1 in messages, from 0 in the frame.
  std::string out = text;
  if (f.frames > 1) out += " frame " + std::to_string(f.frame + 1);
  return out;
}

// Closeness within a tolerance is not transitive: a may match b and b match c while a and c differ
// too much. buildDicomSeries therefore compares with the first frame of a group, which keeps a
// group from drifting away from its founding orientation.
bool sameGroup(const DicomFrame& a, const DicomFrame& b) {
  if (a.uid != b.uid || a.rows != b.rows || a.columns != b.columns) return false;
  for (int i = 0; i < 6; ++i)
    if (std::fabs(a.orientation[i] - b.orientation[i]) > kOrientationTolerance) return false;
  return true;
}

// All three numbers are passed whatever the pattern uses, and printf ignores surplus arguments. A
// pattern may hold at most three conversions, each for a double.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[200];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

// Sorts and checks one group, filling its info.
void settle(DicomSeries& s) {
  std::vector<DicomFrame>& f = s.slices;
  // A reference to the first place in the vector, not to a fixed frame: after the sort it names
  // the lowest slice. The directions below are computed before the sort and so come from the frame
  // that founded the group.
  const DicomFrame& first = f.front();
  const Vec row = unit({first.orientation[0], first.orientation[1], first.orientation[2]});
  const Vec column = unit({first.orientation[3], first.orientation[4], first.orientation[5]});
  const Vec normal = normalOf(first.orientation);
  const std::size_t n = f.size();
  const auto along = [&](const DicomFrame& x) {
    return dot(normal, Vec{x.position[0], x.position[1], x.position[2]});
  };
  // Stable, so frames at equal positions keep their input order and a duplicate is reported the
  // same way for the same input.
  std::stable_sort(f.begin(), f.end(),
                   [&](const DicomFrame& a, const DicomFrame& b) { return along(a) < along(b); });
  DicomSeriesInfo& info = s.info;
  info.uid = first.uid;
  info.slices = static_cast<int>(n);
  info.dimX = f.front().columns;
  info.dimY = f.front().rows;
  info.description = f.front().description;
  info.modality = f.front().modality;
  // Frames of one multi-frame file usually follow each other, and such a run adds its file once.
  // Only neighbours are compared, so the list keeps slice order.
  for (const DicomFrame& x : f)
    if (info.files.empty() || info.files.back() != x.file) info.files.push_back(x.file);
  const DicomFrame& low = f.front();
  VolumeGeometry g;
  g.origin = {low.position[0], low.position[1], low.position[2]};
  // The directions are the columns of the matrix: x runs along a row, y down a column, z along the
  // normal.
  for (int r = 0; r < 3; ++r) {
    g.direction[r][0] = row[r];
    g.direction[r][1] = column[r];
    g.direction[r][2] = normal[r];
  }
  // A lone slice has no neighbour to measure against and keeps a thickness of 1.
  double step = 1;
  s.irregularGeometry = g;
  if (n > 1) {
    const DicomFrame& high = f.back();
    // The mean step along the normal, not the median: slices at 0, 2 and 4 mm give 2, and at 0, 2
    // and 6 mm give 3. First and last slice thus keep their true positions.
    step = (along(high) - along(low)) / static_cast<double>(n - 1);
    const Vec span = sub(high.position, low.position);
    // The irregular geometry replaces the normal by the straight line from first to last slice.
    // With normal z and a span of (0, 3, 4) over one step, the axis is (0, 0.6, 0.8) and the step
    // 5 mm, where the regular geometry has 4 mm.
    const Vec axis = unit(span);
    for (int r = 0; r < 3; ++r) s.irregularGeometry.direction[r][2] = axis[r];
    s.irregularStep = static_cast<float>(norm(span) / static_cast<double>(n - 1));
  }
  // Neighbouring voxels in x lie in different columns, so x takes the column spacing and y the row
  // spacing.
  info.voxelSize = {static_cast<float>(low.columnSpacing), static_cast<float>(low.rowSpacing),
                    static_cast<float>(step)};
  info.geometry = g;
  // Only the first problem is kept, so the order of the checks below is their precedence. Later
  // checks still run and build their texts, which are then dropped.
  const auto problem = [&](FileErrorKind kind, const std::string& text) {
    if (!info.problem.empty()) return;
    s.problemKind = kind;
    info.problem = text;
  };
  // Colour before geometry: a colour series is refused for what it is, whatever its
  // positions.
  for (const DicomFrame& x : f)
    if (x.samples != 1) {
      problem(FileErrorKind::WrongType, x.file + " holds " + std::to_string(x.samples) +
                                            " samples a pixel (colour): velk reads monochrome "
                                            "images");
      break;
    }
  if (n < 2) return;
  // The distances are doubles and may exceed the range of the float voxel size.
  if (!std::isfinite(info.voxelSize[2]) || !std::isfinite(s.irregularStep))
    problem(FileErrorKind::BadHeader, "Slice positions too far apart for a voxel size: " +
                                          positionText(low) + " and " + positionText(f.back()));

  std::vector<double> steps(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) steps[i] = along(f[i + 1]) - along(f[i]);
  // Comes before the checks of the steps, which mean nothing when a position is absent.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (!f[i].hasPosition || !f[i + 1].hasPosition)
      problem(FileErrorKind::BadHeader,
              "A slice without ImagePositionPatient in a series of several: " +
                  f[f[i].hasPosition ? i + 1 : i].file);
  // After the sort equal positions are neighbours, so comparing adjacent slices finds them all.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (steps[i] < kDuplicateStep)
      problem(FileErrorKind::DuplicateSlice, "Two slices at one position: " + positionText(f[i]) +
                                                 " and " + positionText(f[i + 1]));
  std::vector<double> sorted = steps;
  // Works on a copy, as nth_element reorders and the checks need the steps in slice order. For an
  // even count this takes the upper of the two middle steps: 2 and 5 give 5.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const double median = sorted[sorted.size() / 2];
  // A median of 2.5 mm allows 0.025 mm; one of 0.5 mm would allow 0.005 mm and is raised to 0.01
  // mm.
  const double tolerance = std::max(kDuplicateStep, kSpacingTolerance * median);
  // With a median of 2.5 mm, a step of 7.5 mm exceeds 3.75 mm and reports round(3) - 1 = 2 missing
  // slices. A gap also breaks the spacing tolerance, so this check must precede the next to be the
  // one reported.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (steps[i] > kGapFactor * median)
      problem(FileErrorKind::SliceGap,
              format("A gap of %.4g mm (about %.0f missing slices of %.4g mm) between ", steps[i],
                     std::round(steps[i] / median) - 1, median) +
                  positionText(f[i]) + " and " + positionText(f[i + 1]));
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (std::fabs(steps[i] - median) > tolerance)
      problem(FileErrorKind::IrregularSpacing,
              format("Slice spacing of %.4g mm where the others are %.4g mm, between ", steps[i],
                     median) +
                  positionText(f[i]) + " and " + positionText(f[i + 1]));
  for (std::size_t i = 1; i < n; ++i) {
    const Vec offset = sub(f[i].position, low.position);
    const double axial = dot(offset, normal);
    // What remains of the offset without its part along the normal is the sideways shift. A shift
    // of 1 mm over 5 mm along the normal reports atan2(1, 5), about 11.3 degrees.
    const Vec lateral = {offset[0] - axial * normal[0], offset[1] - axial * normal[1],
                         offset[2] - axial * normal[2]};
    if (norm(lateral) > std::max(kDuplicateStep, kTiltTolerance * norm(offset))) {
      problem(FileErrorKind::GantryTilt,
              format("Slices not stacked along their normal (a gantry tilt of %.3g degrees): ",
                     std::atan2(norm(lateral), std::fabs(axial)) * kDegreesPerRadian) +
                  positionText(low) + " and " + positionText(f[i]));
      break;
    }
  }
  if (!info.problem.empty()) info.voxelSize[2] = s.irregularStep;
}

std::string listing(const std::vector<DicomSeries>& series) {
  std::string text;
  for (const DicomSeries& s : series) {
    char line[160];
    // Long descriptions are cut to the buffer; the key is added separately and stays whole, as the
    // user has to repeat it exactly to choose the series.
    std::snprintf(line, sizeof line, " (%s, \"%s\", %d slices of %d x %d)", s.info.modality.c_str(),
                  s.info.description.c_str(), s.info.slices, s.info.dimX, s.info.dimY);
    text += "\n  " + s.info.key + line;
  }
  return text;
}

}  // namespace

bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> folderFiles(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) fail(FileErrorKind::NotFound, folder, "Folder %s not found", folder.c_str());
  std::vector<std::string> files;
  // The strings and the vector may throw while the directory is open; the handler closes it before
  // passing the exception on.
  try {
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      const std::string path = prefix + name;
      // stat follows links, so a link to a regular file counts. Entries that cannot be examined
      // are skipped.
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
    }
  } catch (...) {
    closedir(dir);
    throw;
  }
  closedir(dir);
  // readdir promises no order; sorting makes the later grouping and its ties repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<DicomFrame> scanDicomFrames(const std::vector<std::string>& files, int threads) {
  if (!dicomBuilt())
    fail(FileErrorKind::Unsupported, files.empty() ? "" : files.front(), "%s",
         dicomMissing().c_str());
  // Checked before the threads start, so a missing file is reported by name and no header is read
  // in vain.
  for (const std::string& file : files) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
      fail(FileErrorKind::NotFound, file, "File %s not found", file.c_str());
  }
  // Each file has its own slot, so threads write without a lock and the joined frames follow the
  // order of the files, whichever thread finishes first.
  std::vector<std::vector<DicomFrame>> perFile(files.size());
  std::atomic<int> next{0};
  const int count = static_cast<int>(files.size());
  ThreadTeam::run(teamSize(threads, files.size(), files.size(), kHeaderGrain),
                  [&](ThreadTeam& team, int) {
                    team.share(next, count, [&](int i) {
                      const std::size_t k = static_cast<std::size_t>(i);
                      readDicomFrames(files[k], perFile[k]);
                    });
                  });
  std::vector<DicomFrame> frames;
  for (auto& some : perFile)
    for (DicomFrame& frame : some) frames.push_back(std::move(frame));
  return frames;
}

std::vector<DicomSeries> buildDicomSeries(std::vector<DicomFrame> frames) {
  std::vector<DicomSeries> groups;
  for (DicomFrame& frame : frames) {
    auto at = std::find_if(groups.begin(), groups.end(), [&](const DicomSeries& g) {
      return sameGroup(g.slices.front(), frame);
    });
    if (at == groups.end()) {
      groups.emplace_back();
      // Adding a group may move the vector's storage, so the iterator is taken anew.
      at = groups.end() - 1;
    }
    at->slices.push_back(std::move(frame));
  }
  // Within a UID, the group of most slices keeps the UID as its key.
  std::stable_sort(groups.begin(), groups.end(), [](const DicomSeries& a, const DicomSeries& b) {
    if (a.slices.front().uid != b.slices.front().uid)
      return a.slices.front().uid < b.slices.front().uid;
    return a.slices.size() > b.slices.size();
  });
  for (std::size_t i = 0, rank = 0; i < groups.size(); ++i) {
    // Relies on the sort having put groups of one UID side by side. Groups of 20 and 3 slices
    // under UID A get the keys A and A#2; a new UID starts again at 1.
    rank = i > 0 && groups[i - 1].slices.front().uid == groups[i].slices.front().uid ? rank + 1 : 1;
    // Must run before the key is built, since it fills info.uid.
    settle(groups[i]);
    groups[i].info.key = groups[i].info.uid + (rank > 1 ? "#" + std::to_string(rank) : "");
  }
  return groups;
}

std::unique_ptr<SliceReader> openChosenSeries(std::vector<DicomSeries> series,
                                              const DicomOptions& options, const std::string& where,
                                              const std::string& containing) {
  if (series.empty()) fail(FileErrorKind::NotFound, where, "No DICOM image in %s", where.c_str());
  const DicomSeries* chosen = nullptr;
  // An explicit key takes precedence over the containing file.
  if (!options.series.empty()) {
    for (const DicomSeries& s : series)
      if (s.info.key == options.series) chosen = &s;
    if (chosen == nullptr)
      fail(FileErrorKind::BadHeader, where, "No series %s in %s; it holds:%s",
           options.series.c_str(), where.c_str(), listing(series).c_str());
  } else if (!containing.empty()) {
    // Paths are compared as text, so containing must be spelled as it was when scanned.
    for (const DicomSeries& s : series)
      if (std::find(s.info.files.begin(), s.info.files.end(), containing) != s.info.files.end())
        chosen = &s;
    if (chosen == nullptr)
      fail(FileErrorKind::NotFound, containing, "%s is not a DICOM image", containing.c_str());
  } else if (series.size() == 1) {
    chosen = &series.front();
  } else {
    // Tells one UID split by orientation or size from truly separate series; the two cases raise
    // different errors, both with the keys to choose from.
    const bool oneUid = std::all_of(series.begin(), series.end(), [&](const DicomSeries& s) {
      return s.info.uid == series.front().info.uid;
    });
    if (oneUid)
      fail(FileErrorKind::MixedSlices, where,
           "Series %s in %s holds slices of several orientations or sizes; choose one:%s",
           series.front().info.uid.c_str(), where.c_str(), listing(series).c_str());
    fail(FileErrorKind::SeveralSeries, where, "%s holds %zu series; choose one:%s", where.c_str(),
         series.size(), listing(series).c_str());
  }
  const DicomSeries& s = *chosen;
  const bool irregular = !s.info.problem.empty();
  // Even with readIrregular, duplicates, bad headers and colour are refused. Gaps, irregular
  // spacing and gantry tilt can pass, as they still leave an axis and a mean step.
  if (irregular &&
      (!options.readIrregular || s.problemKind == FileErrorKind::DuplicateSlice ||
       s.problemKind == FileErrorKind::BadHeader || s.problemKind == FileErrorKind::WrongType))
    fail(s.problemKind, s.info.files.front(), "%s (series %s)", s.info.problem.c_str(),
         s.info.key.c_str());
  numeric_array<float, 3> size = s.info.voxelSize;
  if (irregular) size[2] = s.irregularStep;
  // Geometry and step must come from the same pair: the irregular step is measured along the
  // irregular axis, the regular one along the normal.
  return makeDicomSeriesReader(where, s.slices, irregular ? s.irregularGeometry : s.info.geometry,
                               size, options);
}

// Takes no options, so a caller here cannot name a series or ask for irregular reading.
std::unique_ptr<SliceReader> openDicomVolume(const std::string& path) {
  return openDicomSeries(path);
}

}  // namespace internal
}  // namespace velk
