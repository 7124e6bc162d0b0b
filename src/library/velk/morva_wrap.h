/// \file
/// Edge sets of triangle meshes and sphere meshes made by subdividing an icosahedron.
///
/// All three functions work on time step 0 of a MorvaTimeSurface<3, Void> and read no other
/// step. A mesh without time step 0 is treated as empty; it is never given one by a read.
#ifndef VELK_MORVA_WRAP_H
#define VELK_MORVA_WRAP_H

#include <set>

#include <morva/MorvaTimeSurface.h>
#include <morva/MorvaVector.h>

#include <velk/export.h>

namespace velk {

/// The distinct edges of the triangles of `mesh`'s time step 0, each written as
/// (smaller index, larger index), in ascending lexicographic order. A triangle with a
/// repeated index, such as (4, 4, 7), contributes the edge (4, 4). The set is the caller's.
/// Throws std::bad_alloc when memory runs out.
VELK_API std::set<MorvaVector<unsigned, 2>> getEdges(const MorvaTimeSurface<3, Void>* mesh);

}  // namespace velk

/// One four-way refinement of the triangles of `input`'s time step 0 onto the sphere of
/// `centre` and `radius`, written into `output`'s time step 0 (made when missing), which
/// should be empty. `input` and `output` must be different meshes; `input` is not changed.
///
/// The output's vertex list becomes a bit-for-bit copy of the V input vertices, followed by
/// one new vertex per distinct edge in ascending edge order (the edge of rank k is vertex
/// V + k): the edge's midpoint (single-precision sum, halved), moved along the ray from the
/// centre to distance `radius` (scale factor radius / length in double precision). A midpoint
/// at the centre itself gives the centre. Each input triangle (a, b, c), in order, appends
/// (a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca) to the triangle list, where ab is the
/// new vertex of side {a, b}: each child keeps its parent's winding. The normal and texture
/// lists, the header and the other time steps of `output` are left as they were.
///
/// Throws std::out_of_range ("Vertex index out of range") when a triangle refers to a vertex
/// that does not exist, and std::length_error when V + 3T or 4T (T input triangles) exceeds
/// 2^32 - 1, the range of an index; in both cases before the output is touched. Throws
/// std::bad_alloc when memory runs out, leaving the output partly filled.
VELK_API void makeSphere_oneSubdivisionStep(const MorvaTimeSurface<3, Void>* input,
                                            MorvaTimeSurface<3, Void>* output,
                                            const MorvaVector<float, 3>& centre, float radius);

/// A sphere mesh of `centre` and `radius`: the icosahedron of morva::SurfaceGenerator refined
/// `subdivisions` times with makeSphere_oneSubdivisionStep. With 0 or fewer subdivisions it is
/// the generator's mesh unchanged (with its normals); otherwise it holds time step 0 only, with
/// 10·4^n + 2 vertices, 20·4^n triangles wound outward, no normals, no textures and an empty
/// header. The vertices begin with the generator's 12, then each refinement's new vertices.
/// A radius of 0 gives every vertex at the centre. Returned from new: the caller owns it and
/// releases it with delete. Throws std::invalid_argument for a radius that is negative, NaN or
/// infinite ("Radius negative or not finite") and for a centre with a NaN or infinite
/// coordinate ("Centre not finite"), std::length_error for more than 13 subdivisions (over
/// 2^32 - 1 triangles), and std::bad_alloc when memory runs out; nothing leaks then.
VELK_API MorvaTimeSurface<3, Void>* makeSphere(const MorvaVector<float, 3>& centre, float radius,
                                               int subdivisions);

#endif  // VELK_MORVA_WRAP_H
