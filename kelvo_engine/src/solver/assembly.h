// What one evaluation of the incremental potential produces: the energy, its gradient and the
// blocks of its (positive semi-definite) Hessian over the generalized coordinates of the scene.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/Sparse>
#include <cstdint>
#include <map>
#include <vector>

#include "solver/linear_solver.h"

namespace kelvo::solver {

using Vec3 = Eigen::Vector3d;
using Mat3d = Eigen::Matrix3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;

class Assembly {
 public:
  enum Want { kEnergy = 1, kGradient = 2, kHessian = 4 };

  // `sparse`: the gradient is kept per body block (a part of a parallel assembly; see Merge).
  void Reset(int numDofs, int want, bool sparse = false) {
    _want = want;
    _sparse = sparse;
    energy = 0.0;
    if ((want & kGradient) && !sparse) gradient.setZero(numDofs);
    _gradientBlocks.clear();
    _blocks.clear();
    _gradientEntries.clear();
    _entries.clear();
  }
  int Want() const { return _want; }

  // Adds a part assembled separately. Parts merged in a fixed order give the same bits whichever
  // thread assembled them.
  void Merge(const Assembly& part) {
    energy += part.energy;
    for (const auto& [offset, g] : part._gradientBlocks) AddGradient(offset, g);
    for (const auto& [key, block] : part._blocks) AddBlock(int(key >> 32), int(key & 0xffffffffu), block);
    for (const auto& [row, value] : part._gradientEntries) {
      if (_sparse) {
        _gradientEntries.emplace_back(row, value);
      } else {
        gradient[row] += value;
      }
    }
    _entries.insert(_entries.end(), part._entries.begin(), part._entries.end());
  }
  bool WantsGradient() const { return _want & kGradient; }
  bool WantsHessian() const { return _want & kHessian; }

  // Blocks addressed by the first DoF of a 6-DoF body; a negative offset is a fixed body (skipped).
  void AddGradient(int offset, const Vec6& g) {
    if (offset < 0) return;
    if (!_sparse) {
      gradient.segment<6>(offset) += g;
      return;
    }
    auto [it, inserted] = _gradientBlocks.try_emplace(offset, g);
    if (!inserted) it->second += g;
  }
  // Blocks are summed per (row, column) pair: one entry per pair, whatever the number of terms.
  void AddBlock(int rowOffset, int colOffset, const Mat6& block) {
    if (rowOffset < 0 || colOffset < 0) return;
    const uint64_t key = (uint64_t(uint32_t(rowOffset)) << 32) | uint32_t(colOffset);
    auto [it, inserted] = _blocks.try_emplace(key, block);
    if (!inserted) it->second += block;
  }

  // Coordinates outside 6-DoF body blocks (a soft node's 3): the first `n` entries of `g`, and the
  // rows x cols top-left corner of `block`, kept as entries in the order they were added.
  void AddGradientEntries(int offset, const Vec6& g, int n) {
    if (offset < 0) return;
    for (int i = 0; i < n; ++i) {
      if (!_sparse) {
        gradient[offset + i] += g[i];
      } else {
        _gradientEntries.emplace_back(offset + i, g[i]);
      }
    }
  }
  void AddEntries(int rowOffset, int colOffset, const Mat6& block, int rows, int cols) {
    if (rowOffset < 0 || colOffset < 0) return;
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        if (block(i, j) != 0.0) _entries.emplace_back(rowOffset + i, colOffset + j, block(i, j));
      }
    }
  }
  void AddEntry(int row, int col, double value) {
    if (row >= 0 && col >= 0 && value != 0.0) _entries.emplace_back(row, col, value);
  }

  // The Hessian's entries, in block order, then the single entries in order (deterministic).
  std::vector<Eigen::Triplet<double>> Triplets() const {
    std::vector<Eigen::Triplet<double>> triplets;
    triplets.reserve(_blocks.size() * 36);
    for (const auto& [key, block] : _blocks) {
      const int row = int(key >> 32), col = int(key & 0xffffffffu);
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
          if (block(i, j) != 0.0) triplets.emplace_back(row + i, col + j, block(i, j));
        }
      }
    }
    triplets.insert(triplets.end(), _entries.begin(), _entries.end());
    return triplets;
  }

  double energy = 0.0;
  Vector gradient;

 private:
  int _want = 0;
  bool _sparse = false;
  std::map<int, Vec6, std::less<>, Eigen::aligned_allocator<std::pair<const int, Vec6>>> _gradientBlocks;
  std::map<uint64_t, Mat6, std::less<>, Eigen::aligned_allocator<std::pair<const uint64_t, Mat6>>> _blocks;
  std::vector<std::pair<int, double>> _gradientEntries;
  std::vector<Eigen::Triplet<double>> _entries;
};

}  // namespace kelvo::solver
