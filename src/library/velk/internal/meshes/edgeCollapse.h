// Quadric edge collapse (M. Garland, P. Heckbert, SIGGRAPH 1997) that keeps the topology.
//
// Every vertex carries the quadric of the planes of its input triangles (unweighted, so
// that its square root bounds the distance to each plane). Every edge is offered, in a
// heap, at the cost of its collapse to the point of least error; the cheapest edge is
// collapsed when it passes the checks of decimateMesh (meshFilters.h): the link condition
// (T. Dey, H. Edelsbrunner et al., "Topology preserving edge contraction", 1999) of the
// whole mesh and, for a collapse along a junction curve, of each label's surface; no
// turned or degenerate triangle; no rim vertex moved; no face labels merged. After a collapse the
// edges around the kept vertex are offered again; older offers of them are stale by the vertex's
// version and skipped. Each vertex's triangles are a linked list of corners, spliced onto the kept
// vertex's list on a collapse.
//
// Large meshes are cut into chunks, runs of cells of a fixed grid in Morton order, and the
// chunks decimated in parallel, each in its own compact arrays, with the vertices it shares
// with other chunks (its border) locked and their other triangles held as a locked halo, so
// that each check sees a border vertex's whole star. A collapse keeps the edges between
// locked vertices as they were, so what one chunk does around a border vertex never meets
// what another does there. Then levels of chunks of eight chunks of the level before take
// the borders in, and one pass over the whole mesh ends.
#ifndef VELK_INTERNAL_MESHES_EDGECOLLAPSE_H
#define VELK_INTERNAL_MESHES_EDGECOLLAPSE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <velk/mesh.h>

namespace velk {
namespace internal {

// Collapses edges of `mesh` (valid indices), never removing nor moving a vertex v with
// locked[v] != 0 (`locked` empty or one entry a vertex), until it has at most `target` triangles
// (0: no count target) or the next collapse costs more than `maxError`, then compacts the vertex
// and triangle lists (and face labels) in their order; normals, when the mesh has them, are
// recomputed. Throws std::bad_alloc, leaving `mesh` unchanged.
void collapseEdges(TriangleMesh& mesh, std::size_t target, double maxError,
                   const std::vector<std::uint8_t>& locked, int threads);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_MESHES_EDGECOLLAPSE_H
