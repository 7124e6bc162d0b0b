// Fixed-size vectors of N components: points, displacements, edges and triangles.
#ifndef MORVA_MORVAVECTOR_H
#define MORVA_MORVAVECTOR_H

#include <cmath>
#include <type_traits>

// N values of type T in order. A default-constructed vector is all zero. Used as
// MorvaVector<float,3> (a point or a displacement: x, y, z), MorvaVector<unsigned,2>
// (an edge: two vertex indices) and MorvaVector<unsigned,P> (a polygon: P vertex indices).
// Component indices run from 0 to N-1 and are not checked.
template <class T, int N>
class MorvaVector {
  static_assert(N > 0, "a vector has at least one component");

 public:
  MorvaVector() : _v{} {}

  // The N components in order, each converted to T: MorvaVector<unsigned, 3>(a, b, c).
  template <class... U, class = std::enable_if_t<sizeof...(U) == N && (N > 1) &&
                                                 (std::is_convertible_v<U, T> && ...)>>
  MorvaVector(U... values) : _v{static_cast<T>(values)...} {}

  T& operator[](int i) { return _v[i]; }
  const T& operator[](int i) const { return _v[i]; }
  // Component i by value; the ordering of vectors is built on it.
  T item(int i) const { return _v[i]; }

  MorvaVector& operator+=(const MorvaVector& other) {
    for (int i = 0; i < N; ++i) _v[i] += other._v[i];
    return *this;
  }
  MorvaVector& operator-=(const MorvaVector& other) {
    for (int i = 0; i < N; ++i) _v[i] -= other._v[i];
    return *this;
  }
  // Each component times `factor`, computed in double and converted back to T.
  MorvaVector& operator*=(double factor) {
    for (int i = 0; i < N; ++i) _v[i] = static_cast<T>(_v[i] * factor);
    return *this;
  }
  // Each component divided by `divisor`, computed in double and converted back to T.
  MorvaVector& operator/=(double divisor) {
    for (int i = 0; i < N; ++i) _v[i] = static_cast<T>(_v[i] / divisor);
    return *this;
  }

  // Euclidean length, summed and rooted in double precision.
  double norm() const {
    double sum = 0.0;
    for (int i = 0; i < N; ++i) sum += static_cast<double>(_v[i]) * static_cast<double>(_v[i]);
    return std::sqrt(sum);
  }

 private:
  T _v[N];
};

// Lexicographic order, component 0 first, each compared as T (so unsigned for edges).
template <class T, int N>
bool operator<(const MorvaVector<T, N>& a, const MorvaVector<T, N>& b) {
  for (int i = 0; i < N; ++i) {
    if (a.item(i) < b.item(i)) return true;
    if (b.item(i) < a.item(i)) return false;
  }
  return false;
}

// Equal when every component compares equal (so 0.0f equals -0.0f, and NaN equals nothing).
template <class T, int N>
bool operator==(const MorvaVector<T, N>& a, const MorvaVector<T, N>& b) {
  for (int i = 0; i < N; ++i) {
    if (!(a.item(i) == b.item(i))) return false;
  }
  return true;
}

#endif  // MORVA_MORVAVECTOR_H
