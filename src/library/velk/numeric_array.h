/// \file
/// A fixed-size array of N values, copied by value.
#ifndef VELK_NUMERIC_ARRAY_H
#define VELK_NUMERIC_ARRAY_H

#include <cstddef>
#include <type_traits>

namespace velk {

/// N values of type T in order, indexed 0..N-1. Default construction gives N zeros.
/// For dimensions and offsets component 0 is x, 1 is y, 2 is z.
template <class T, int N>
class numeric_array {
  static_assert(N > 0, "numeric_array needs at least one element");

 public:
  constexpr numeric_array() : _values{} {}

  /// Exactly N values, in order: numeric_array<int, 3> dim(256, 256, 64).
  template <class... U,
            typename std::enable_if<
                sizeof...(U) == static_cast<std::size_t>(N) && (sizeof...(U) > 1), int>::type = 0>
  constexpr numeric_array(U... values) : _values{static_cast<T>(values)...} {}

  ///@{
  /// Value i, 0 <= i < N; not range-checked.
  constexpr T& operator[](int i) { return _values[i]; }
  constexpr const T& operator[](int i) const { return _values[i]; }
  ///@}

  /// N, the number of values.
  static constexpr int size() { return N; }

 private:
  T _values[N];
};

/// Whether each value of `a` equals the value of `b` at the same index.
template <class T, int N>
constexpr bool operator==(const numeric_array<T, N>& a, const numeric_array<T, N>& b) {
  for (int i = 0; i < N; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

/// Whether some value of `a` differs from the value of `b` at the same index.
template <class T, int N>
constexpr bool operator!=(const numeric_array<T, N>& a, const numeric_array<T, N>& b) {
  return !(a == b);
}

}  // namespace velk

#endif  // VELK_NUMERIC_ARRAY_H
