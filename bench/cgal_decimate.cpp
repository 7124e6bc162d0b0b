// CGAL's edge collapse with Garland-Heckbert plane quadrics, the reference of error and
// topology for decimateMesh in bench/compare_mesh_filters.py. Reads an OFF mesh,
// collapses edges until at most `triangles` triangles are left, writes the result as OFF
// and prints the seconds the collapses took.
//
//   cgal_decimate in.off out.off triangles
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Count_ratio_stop_predicate.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/GarlandHeckbert_policies.h>
#include <CGAL/Surface_mesh_simplification/edge_collapse.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace SMS = CGAL::Surface_mesh_simplification;
using Kernel = CGAL::Simple_cartesian<double>;
using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: cgal_decimate in.off out.off triangles\n");
    return 2;
  }
  Mesh mesh;
  std::ifstream in(argv[1]);
  if (!(in >> mesh)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const double triangles = std::atof(argv[3]);
  const auto start = std::chrono::steady_clock::now();
  SMS::GarlandHeckbert_plane_policies<Mesh, Kernel> policies(mesh);
  // A stop at a ratio of the edges: a closed mesh has 3/2 edges a triangle.
  SMS::Count_ratio_stop_predicate<Mesh> stop(triangles / double(mesh.number_of_faces()));
  SMS::edge_collapse(
      mesh, stop,
      CGAL::parameters::get_cost(policies.get_cost()).get_placement(policies.get_placement()));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  mesh.collect_garbage();
  std::ofstream out(argv[2]);
  out.precision(9);
  out << mesh;
  std::printf("%.4f\n", seconds);
  return 0;
}
