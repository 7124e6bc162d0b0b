/// \file
/// Sparse histograms of float values: an ordered map from bin number to count.
#ifndef VELK_HISTOGRAM_H
#define VELK_HISTOGRAM_H

#include <cstddef>
#include <map>
#include <string>

#include <velk/export.h>

namespace velk {

/// Bins of a histogram: key (bin number) -> count, iterated in ascending numeric key
/// order. A key exists only once a value was counted in it.
typedef std::map<unsigned, unsigned> MapHistogram_def;

/// A histogram of float values in bins of a fixed width. Bin k holds the values v with
/// k <= v / binWidth < k + 1; the quotient is formed in double precision.
///
/// Values whose quotient is negative, not a number or too large are binned too: the
/// key is the quotient truncated toward zero to a signed 32-bit integer, taken as
/// unsigned (-1.5 with width 1 -> 4294967295; between -width and 0 -> 0). A quotient
/// that is NaN or whose truncation lies outside the signed 32-bit range goes to bin
/// 2147483648 (2^31), as every value does with a width of 0.
///
/// Counts are unsigned 32-bit and wrap after 2^32 values in one bin.
class VELK_API MapHistogram_float : public MapHistogram_def {
 public:
  /// Empty histogram with bins `binWidth` wide (in the units of the values). Every
  /// width is accepted.
  explicit MapHistogram_float(float binWidth);

  /// Counts one value.
  void accumulate(float value);
  /// Counts `count` values from `values` (may be null when `count` is 0). Leaves exactly
  /// the bins that one accumulate(values[i]) per value leaves, in far less time on
  /// large arrays. Throws std::bad_alloc when its work space cannot be allocated; the
  /// bins may then hold part of the values.
  void accumulate(const float* values, std::size_t count);

  /// Writes the bins to standard output, as print_def.
  void print();
  /// Writes the bins to `fileName`, as save_def with the given `scale` (pass binWidth()
  /// to write the lower edge of each bin).
  void save(std::string fileName, float scale);

  /// The width of a bin, as given to the constructor.
  float binWidth() const { return _binWidth; }

 private:
  float _binWidth;
};

/// Writes one line "key : count" per bin to standard output, in ascending key order,
/// flushing after each line. An empty histogram writes nothing.
VELK_API void print_def(const MapHistogram_def& bins);

/// Creates (or empties) the text file `fileName` and writes one line "x : count" per
/// bin in ascending key order, where x = key * scale in double precision, written in
/// the stream's default notation (1.5, 100, 1e+06, 4.29497e+09). If the file cannot be
/// opened nothing is written and nothing is reported; write errors are not detected.
VELK_API void save_def(const MapHistogram_def& bins, std::string fileName, float scale);

}  // namespace velk

#endif  // VELK_HISTOGRAM_H
