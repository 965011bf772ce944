// The preconditioner the command takes for a sparse B without --precond.
#include "tools/command/Preconditioners.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/system/IsolatedLibrary.h"

namespace KESTREL::tools {
namespace {

// The 7-point Dirichlet Laplacian of a side³ grid (side 1 in z: the 5-point one of a square).
SparseMatrix MeshLaplacian(std::int64_t side, std::int64_t depth) {
  std::vector<SparseEntry> entries;
  const auto at = [&](std::int64_t i, std::int64_t j, std::int64_t k) {
    return (k * side + j) * side + i;
  };
  for (std::int64_t k = 0; k < depth; ++k) {
    for (std::int64_t j = 0; j < side; ++j) {
      for (std::int64_t i = 0; i < side; ++i) {
        const std::int64_t a = at(i, j, k);
        entries.push_back({a, a, depth > 1 ? 6.0 : 4.0});
        if (i + 1 < side) entries.push_back({at(i + 1, j, k), a, -1.0});
        if (j + 1 < side) entries.push_back({at(i, j + 1, k), a, -1.0});
        if (k + 1 < depth) entries.push_back({at(i, j, k + 1), a, -1.0});
      }
    }
  }
  return FromEntries(static_cast<std::size_t>(side * side * depth), entries, true);
}

// The Laplacian (+ 0.01 I) of a random graph whose nodes each join `links` random others.
SparseMatrix RandomGraphLaplacian(std::int64_t n, int links, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<std::int64_t> node(0, n - 1);
  std::set<std::pair<std::int64_t, std::int64_t>> edges;
  for (std::int64_t a = 0; a < n; ++a) {
    for (int l = 0; l < links; ++l) {
      const std::int64_t b = node(generator);
      if (b != a) edges.insert({std::max(a, b), std::min(a, b)});
    }
  }
  std::vector<double> degree(static_cast<std::size_t>(n), 0.01);
  std::vector<SparseEntry> entries;
  for (const auto& [a, b] : edges) {
    entries.push_back({a, b, -1.0});
    degree[static_cast<std::size_t>(a)] += 1;
    degree[static_cast<std::size_t>(b)] += 1;
  }
  for (std::int64_t a = 0; a < n; ++a)
    entries.push_back({a, a, degree[static_cast<std::size_t>(a)]});
  return FromEntries(static_cast<std::size_t>(n), entries, true);
}

TEST(DefaultPreconditioner, FollowsTheFillAndTheStencilOfB) {
  const SparseMatrix grid = MeshLaplacian(60, 1);
  const SparseMatrix cube = MeshLaplacian(40, 40);
  const SparseMatrix graph = RandomGraphLaplacian(3000, 8, 2);
  const std::vector<double> positive = {3, 2, 1};
  const struct {
    const char* what;
    const SparseMatrix* B;
    std::vector<double> D;
    std::string expected;
  } cases[] = {
      {"dense B", nullptr, positive, "none"},
      {"a D that is not positive", &grid, {1, -1}, "none"},
      {"a 2-D mesh: little fill", &grid, positive, "cholesky"},
      {"a 3-D mesh: much fill, a 7-point stencil", &cube, positive,
       DeepBindAvailable() ? "amg" : "jacobi"},
      {"a random graph: much fill, 17 entries per row", &graph, positive, "jacobi"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(DefaultPreconditioner(c.B, c.D, &why), c.expected) << c.what << ": " << why;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

}  // namespace
}  // namespace KESTREL::tools
