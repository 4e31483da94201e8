#pragma once

// A block of n^3 cubes of six tetrahedra each, nodes on a grid of the given spacing: the body the
// soft element tests and benchmarks evaluate. Needs no test framework.

#include <cstdint>
#include <vector>

namespace materials_test {

struct BlockMesh {
  std::vector<double> positions;  // 3 per node
  std::vector<int32_t> tets;      // 4 per element
};

inline BlockMesh MakeBlockMesh(int n, double spacing) {
  BlockMesh b;
  auto node = [n](int i, int j, int k) { return int32_t((k * (n + 1) + j) * (n + 1) + i); };
  for (int k = 0; k <= n; ++k)
    for (int j = 0; j <= n; ++j)
      for (int i = 0; i <= n; ++i) b.positions.insert(b.positions.end(), {spacing * i, spacing * j, spacing * k});
  // Six tetrahedra around the cube's main diagonal from corner 0 to corner 7 (corner bits x, y, z).
  static const int kCubeTets[6][4] = {{0, 1, 3, 7}, {0, 5, 1, 7}, {0, 2, 3, 7}, {0, 6, 2, 7}, {0, 4, 5, 7}, {0, 6, 4, 7}};
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        for (const auto& tet : kCubeTets)
          for (int c : tet) b.tets.push_back(node(i + (c & 1), j + (c >> 1 & 1), k + (c >> 2 & 1)));
  return b;
}

}  // namespace materials_test
