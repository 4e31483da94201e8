// What one evaluation of the incremental potential produces: the energy, its gradient and the
// blocks of its Hessian (positive semi-definite unless exact ones are asked for) over the generalized
// coordinates of the scene.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/Sparse>
#include <cstdint>
#include <limits>
#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "solver/chunks.h"
#include "solver/linear_solver.h"

namespace kelvo::solver {

using Vec3 = Eigen::Vector3d;
using Mat3d = Eigen::Matrix3d;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Mat6 = Eigen::Matrix<double, 6, 6>;

// A square piece of the Hessian over consecutive 3-DoF nodes, DoFs [offset, offset + 3 nodes), as 3x3 blocks in a
// pattern its owner builds once and keeps (a soft body's elements): per node row i the blocks
// [rowStart[i], rowStart[i + 1]) with their columns (node numbers within the piece, ascending), and 9 values per
// block, row by row. A view: the owner keeps the arrays alive and unchanged until the matrix is written.
struct NodeBlocks {
  int offset = 0;
  int nodes = 0;
  const int32_t* rowStart = nullptr;
  const int32_t* columns = nullptr;
  const double* values = nullptr;
};

// Storage: 6x6 blocks in a flat list. The whole-scene assembly sums each (row, column) pair into one
// block, found through a slot per diagonal offset and a hash table of the off-diagonal pairs (both kept
// from one evaluation to the next); a part of a parallel assembly (`sparse`) only appends, summing runs
// of the same pair (consecutive terms of one body), and is summed into the whole by Merge. The Hessian
// is written straight into compressed rows (ToMatrix), every entry of every block kept, so the pattern
// stays while the set of blocks does.
// Node-block pieces (NodeBlocks) are merged in the same way; single entries are summed into them.
// A dense square piece (AddDenseBlock: an articulated body's coordinates) sums the single entries
// that fall in it straight into its values, and its rows are merged with the rest at ToMatrix.
class Assembly {
 public:
  // With kHessian, the form of the Hessian: by default every term makes its Hessian positive
  // semi-definite where it is not so by construction (a material's PSD strategy, a rod or shell
  // stencil's eigenvalue projection, a clamped negative curvature); kExactHessian leaves each as it
  // is. kFittedSaturation gives every force-saturation pathway (contact friction, joint friction,
  // constraint saturation) its fitted Hessian whatever its own setting. Parts of a parallel
  // assembly are reset with their whole's Want(), so they carry the same form.
  enum Want { kEnergy = 1, kGradient = 2, kHessian = 4, kExactHessian = 8, kFittedSaturation = 16 };

  // `sparse`: the gradient is kept per body block (a part of a parallel assembly; see Merge).
  void Reset(int numDofs, int want, bool sparse = false) {
    _want = want;
    _sparse = sparse;
    energy = 0.0;
    if ((want & kGradient) && !sparse) {
      // (zeroed over the fixed coordinate chunks, a pass of a few us a chunk: it wakes no sleeping worker)
      gradient.resize(numDofs);
      ForChunks(size_t(numDofs), kCoordinateChunk, [&](size_t begin, size_t end) {
        gradient.segment(Eigen::Index(begin), Eigen::Index(end - begin)).setZero();
      });
    }
    _gradientBlocks.clear();
    ClearBlocks(sparse ? 0 : numDofs);
    _gradientEntries.clear();
    _entries.clear();
    _nodeBlocks.clear();
    _denseCount = 0;
  }
  int Want() const { return _want; }

  // Adds a part assembled separately. Parts merged in a fixed order give the same bits whichever
  // thread assembled them.
  void Merge(const Assembly& part) {
    energy += part.energy;
    for (const GradientBlock& g : part._gradientBlocks) AddGradient(g.offset, g.value);
    for (const Block& b : part._blocks) AddBlock(b.row, b.col, b.value);
    MergeRest(part);
  }
  // Merge(parts[0]), ..., Merge(parts[count - 1]), with the same bits: the blocks of the parts are
  // given their places in the whole in order, then every block of the whole sums what the parts
  // add to it, in part order, the blocks in parallel. The places the whole holds already are looked
  // up in parallel, each part's up to its first block the whole does not hold yet; from there its
  // blocks are looked up and made, in order, on the calling thread (no block looked up twice but a
  // part's first new one: pairs' blocks, new at every evaluation, are not looked up again).
  // When the parts' blocks lie in few chunks of the whole (parts of terms in body order: four chunks a
  // part at most, on average), each chunk of blocks visits the parts that reach into it, in order;
  // else the contributions are first grouped by the block they go to (a counting sort, on the calling
  // thread).
  void MergeParts(const std::vector<Assembly>& parts, size_t count) {
    if (_sparse) {
      for (size_t c = 0; c < count; ++c) Merge(parts[c]);
      return;
    }
    constexpr size_t kChunk = 256;  // blocks of the whole per chunk of the summing pass
    const size_t firstNew = _blocks.size();
    std::vector<uint32_t>& partStart = _mergePartStart;  // where each part's contributions start in slotOf
    partStart.assign(count + 1, 0);
    for (size_t c = 0; c < count; ++c) partStart[c + 1] = partStart[c] + uint32_t(parts[c]._blocks.size());
    std::vector<int>& slotOf = _mergeSlotOf;  // per contribution (part, block): its block of the whole, or -1
    slotOf.resize(partStart[count]);
    std::vector<PartReach>& reach = _mergeReach;
    reach.resize(count);
    ForEachIndex(
        count, 16,
        [&](size_t c) {
          PartReach r;
          const auto& blocks = parts[c]._blocks;
          int* slot = slotOf.data() + partStart[c];
          uint32_t k = 0;
          for (; k < blocks.size(); ++k) {
            const int s = FindSlot(blocks[k].row, blocks[k].col);
            if (s == kNotMade) break;
            slot[k] = s;
            if (s >= 0) r.Add(s, firstNew);
          }
          r.lookedUp = k;
          reach[c] = r;
        },
        SmallLoop::kAwakeOnly);
    const bool entries = std::any_of(parts.begin(), parts.begin() + std::ptrdiff_t(count),
                                     [](const Assembly& part) { return !part._gradientEntries.empty(); });
    if (!entries) MergeGradientBlocks(parts, count);
    for (size_t c = 0; c < count; ++c) {
      energy += parts[c].energy;
      if (entries) {
        for (const GradientBlock& g : parts[c]._gradientBlocks) AddGradient(g.offset, g.value);
      }
      MergeRest(parts[c]);
      for (size_t k = reach[c].lookedUp; k < parts[c]._blocks.size(); ++k) {
        const Block& b = parts[c]._blocks[k];
        int* slot = Slot(b.row, b.col);
        if (slot != nullptr && *slot < 0) {
          *slot = int(_blocks.size());
          _blocks.emplace_back(b.row, b.col);  // (its value: the first contribution)
        }
        const int s = slot != nullptr ? *slot : -1;
        slotOf[partStart[c] + k] = s;
        if (s >= 0) reach[c].Add(s, firstNew);
      }
    }
    // A block made here takes its first contribution as its value, the others are added in order.
    const size_t chunks = (_blocks.size() + kChunk - 1) / kChunk;
    size_t visits = 0;  // (part, chunk of blocks) pairs the parts' reaches meet
    for (size_t c = 0; c < count; ++c) visits += reach[c].Chunks(kChunk);
    if (partStart[count] == 0) return;  // nothing to add
    if (visits <= 4 * count + chunks) {
      ForChunks(_blocks.size(), kChunk, [&](size_t begin, size_t end) {
        uint8_t given[kChunk] = {};  // whether a block made here has its first contribution
        for (size_t c = 0; c < count; ++c) {
          if (!reach[c].Meets(int(begin), int(end))) continue;
          const int* slot = slotOf.data() + partStart[c];
          for (const Block& b : parts[c]._blocks) {
            const int s = *slot++;
            if (s < int(begin) || s >= int(end)) continue;
            Mat6& value = _blocks[size_t(s)].value;
            if (size_t(s) >= firstNew && !given[size_t(s) - begin]) {
              value = b.value;
              given[size_t(s) - begin] = 1;
            } else {
              value += b.value;
            }
          }
        }
      });
      return;
    }
    // The contributions grouped by the block of the whole they go to, in order (counting sort).
    struct Contribution {
      uint32_t part, block;
    };
    std::vector<uint32_t> start(_blocks.size() + 1, 0);
    for (int slot : slotOf) {
      if (slot >= 0) ++start[size_t(slot) + 1];
    }
    for (size_t i = 0; i < _blocks.size(); ++i) start[i + 1] += start[i];
    std::vector<Contribution> grouped(start.back());
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (size_t c = 0; c < count; ++c) {
      for (uint32_t k = 0; k < parts[c]._blocks.size(); ++k) {
        const int slot = slotOf[partStart[c] + k];
        if (slot >= 0) grouped[fill[size_t(slot)]++] = Contribution{uint32_t(c), k};
      }
    }
    ForEachIndex(_blocks.size(), kChunk, [&](size_t i) {
      uint32_t j = start[i];
      if (j == start[i + 1]) return;
      Mat6& value = _blocks[i].value;
      auto contribution = [&](uint32_t k) -> const Mat6& { return parts[grouped[k].part]._blocks[grouped[k].block].value; };
      if (i >= firstNew) value = contribution(j++);
      for (; j < start[i + 1]; ++j) value += contribution(j);
    });
  }
  // The gradient blocks of parts [0, count) added to the gradient, with the bits of AddGradient part
  // after part: a block's six coordinates are its body's, so the blocks at one offset are added in
  // part order by the chunk of coordinates that holds the offset, the chunks in parallel (each
  // visiting the parts whose offsets reach into it).
  void MergeGradientBlocks(const std::vector<Assembly>& parts, size_t count) {
    if (!(_want & kGradient) || count == 0) return;
    constexpr size_t kChunk = 4096;  // coordinates: 15 chunks for 10000 bodies
    std::vector<std::pair<int, int>> reach(count);  // the smallest and largest offset of each part
    ForEachIndex(count, 16, [&](size_t c) {
      int lo = std::numeric_limits<int>::max(), hi = -1;
      for (const GradientBlock& g : parts[c]._gradientBlocks) {
        if (g.offset < 0) continue;
        lo = std::min(lo, g.offset);
        hi = std::max(hi, g.offset);
      }
      reach[c] = {lo, hi};
    });
    ForChunks(size_t(gradient.size()), kChunk, [&](size_t begin, size_t end) {
      for (size_t c = 0; c < count; ++c) {
        if (reach[c].second < int(begin) || reach[c].first >= int(end)) continue;
        for (const GradientBlock& g : parts[c]._gradientBlocks) {
          if (g.offset >= int(begin) && g.offset < int(end)) gradient.segment<6>(g.offset) += g.value;
        }
      }
    });
  }
  // The diagonal blocks blockOf(i) at (offsetOf(i), offsetOf(i)) for i in [0, count), the offsets
  // distinct (a negative one is skipped): as AddBlock one after the other, in parallel. The blocks
  // the whole holds are looked up, and those it does not are counted, per chunk of i; the new ones
  // then take their places in i order from the counts, so each chunk makes its own (an offset outside
  // the diagonal's table has its block made on the calling thread, every block in i order).
  template <typename Offset, typename Value>
  void AddDiagonalBlocks(size_t count, const Offset& offsetOf, const Value& blockOf) {
    if (_sparse) {
      for (size_t i = 0; i < count; ++i) AddBlock(offsetOf(i), offsetOf(i), blockOf(i));
      return;
    }
    constexpr size_t kChunk = 256;
    constexpr uint32_t kOutside = ~uint32_t(0);  // a chunk with an offset outside the diagonal's table
    // (per i: its block's index, -1 for a negative offset, or kNotMade - offset for a block to make; per chunk:
    // the blocks it makes, then where its first goes; storage kept from call to call)
    std::vector<int>& slotOf = _diagonalSlotOf;
    std::vector<uint32_t>& made = _diagonalMade;
    slotOf.resize(count);
    made.assign((count + kChunk - 1) / kChunk, 0);
    const size_t firstNew = _blocks.size();
    ForChunks(
        count, kChunk,
        [&](size_t begin, size_t end) {
          uint32_t n = 0;
          for (size_t i = begin; i < end; ++i) {
            const int offset = offsetOf(i);
            int& s = slotOf[i];
            if (offset < 0) {
              s = -1;
            } else if (size_t(offset) >= _diagonalSlots.size()) {
              n = kOutside;
              break;
            } else {
              s = _diagonalSlots[size_t(offset)];
              if (s < 0) {
                s = kNotMade - offset;
                ++n;
              }
            }
          }
          made[begin / kChunk] = n;
        },
        SmallLoop::kAwakeOnly);
    if (std::find(made.begin(), made.end(), kOutside) != made.end()) {
      for (size_t i = 0; i < count; ++i) {
        const int offset = offsetOf(i);
        int* slot = Slot(offset, offset);
        slotOf[i] = -1;
        if (slot == nullptr) continue;
        if (*slot < 0) {
          *slot = int(_blocks.size());
          _blocks.emplace_back(offset, offset);
        }
        slotOf[i] = *slot;
      }
      std::fill(made.begin(), made.end(), 0);
    } else {
      uint32_t total = 0;
      for (uint32_t& n : made) total += std::exchange(n, total);
      _blocks.resize(firstNew + total);  // (made below: a block's default construction writes nothing)
    }
    ForChunks(count, kChunk, [&](size_t begin, size_t end) {
      size_t next = firstNew + made[begin / kChunk];
      for (size_t i = begin; i < end; ++i) {
        int s = slotOf[i];
        if (s == -1) continue;
        if (s <= kNotMade) {
          const int offset = kNotMade - s;
          s = int(next++);
          _diagonalSlots[size_t(offset)] = s;
          _blocks[size_t(s)].row = _blocks[size_t(s)].col = offset;
        }
        Mat6& value = _blocks[size_t(s)].value;
        if (size_t(s) >= firstNew) {
          value = blockOf(i);
        } else {
          value += blockOf(i);
        }
      }
    });
  }
  // What Merge adds besides the energy, the gradient blocks and the Hessian blocks.
  void MergeRest(const Assembly& part) {
    for (const auto& [row, value] : part._gradientEntries) {
      if (_sparse) {
        _gradientEntries.emplace_back(row, value);
      } else {
        gradient[row] += value;
      }
    }
    if (_denseCount == 0) {
      _entries.insert(_entries.end(), part._entries.begin(), part._entries.end());
    } else {
      for (const Eigen::Triplet<double>& e : part._entries) AddEntry(e.row(), e.col(), e.value());
    }
    _nodeBlocks.insert(_nodeBlocks.end(), part._nodeBlocks.begin(), part._nodeBlocks.end());
  }
  bool WantsGradient() const { return _want & kGradient; }
  // A part of a parallel assembly (gradient kept per block), rather than the whole.
  bool IsSparse() const { return _sparse; }
  bool WantsHessian() const { return _want & kHessian; }
  bool ProjectsHessian() const { return !(_want & kExactHessian); }
  bool FitsSaturation() const { return _want & kFittedSaturation; }

  // Blocks addressed by the first DoF of a 6-DoF body; a negative offset is a fixed body (skipped).
  void AddGradient(int offset, const Vec6& g) {
    if (offset < 0) return;
    if (!_sparse) {
      gradient.segment<6>(offset) += g;
      return;
    }
    if (!_gradientBlocks.empty() && _gradientBlocks.back().offset == offset) {
      _gradientBlocks.back().value += g;
    } else {
      _gradientBlocks.push_back(GradientBlock{offset, g});
    }
  }
  // Blocks are summed per (row, column) pair: one entry per pair, whatever the number of terms.
  void AddBlock(int rowOffset, int colOffset, const Mat6& block) {
    if (rowOffset < 0 || colOffset < 0) return;
    if (_sparse) {
      if (!_blocks.empty() && _blocks.back().row == rowOffset && _blocks.back().col == colOffset) {
        _blocks.back().value += block;
      } else {
        _blocks.push_back(Block{rowOffset, colOffset, block});
      }
      return;
    }
    int* slot = Slot(rowOffset, colOffset);
    if (*slot >= 0) {
      _blocks[size_t(*slot)].value += block;
    } else {
      *slot = int(_blocks.size());
      _blocks.emplace_back(rowOffset, colOffset, block);
    }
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
      for (int j = 0; j < cols; ++j) AddEntry(rowOffset + i, colOffset + j, block(i, j));
    }
  }
  void AddEntry(int row, int col, double value) {
    if (row < 0 || col < 0 || value == 0.0) return;
    if (_denseCount == 0 || !IntoDense(row, col, value)) _entries.emplace_back(row, col, value);
  }
  // The non-zero entries of the square `block` at (offset, offset), as AddEntry one by one: summed
  // into a dense piece over [offset, offset + rows) made for them (or the one there), in which every
  // later single entry that falls is summed too, in the order it comes, starting from the entries
  // added there before (the sums of Triplets). No 6x6 block or node-block piece may fall in it.
  // A part of a parallel assembly, or a block overlapping another piece, takes the entries as such.
  void AddDenseBlock(int offset, const Eigen::MatrixXd& block) { AddDense(offset, block, nullptr); }
  // AddDenseBlock, leaving `block` zero: each entry cleared as it is summed (a sum kept from one call to the next,
  // without a pass of its own to clear it).
  void MoveDenseBlock(int offset, Eigen::MatrixXd& block) { AddDense(offset, block, block.data()); }
  // A piece over nodes (see NodeBlocks); pieces must not overlap each other.
  void AddNodeBlocks(const NodeBlocks& piece) {
    if (piece.offset >= 0 && piece.nodes > 0) _nodeBlocks.push_back(piece);
  }

  // The Hessian's entries, in block order, then the single entries in order, the dense pieces' (row by row) and
  // the node-block pieces' (deterministic).
  std::vector<Eigen::Triplet<double>> Triplets() const { return Triplets(true); }
  std::vector<Eigen::Triplet<double>> Triplets(bool withDense) const {
    std::vector<Eigen::Triplet<double>> triplets;
    triplets.reserve(_blocks.size() * 36 + _entries.size());
    for (size_t index : SortedBlocks()) {
      const Block& b = _blocks[index];
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
          if (b.value(i, j) != 0.0) triplets.emplace_back(b.row + i, b.col + j, b.value(i, j));
        }
      }
    }
    AppendEntries(triplets, withDense);
    return triplets;
  }
  // The blocks whole, in the order Triplets takes them: sink(row, col, value) (each entry of `value` that
  // is not zero is one of its triplets).
  template <typename Sink>
  void ForEachBlock(Sink&& sink) const {
    for (size_t index : SortedBlocks()) {
      const Block& b = _blocks[index];
      sink(b.row, b.col, b.value);
    }
  }
  // The triplets that follow the blocks' in Triplets, appended to `triplets`.
  void AppendEntries(std::vector<Eigen::Triplet<double>>& triplets, bool withDense = true) const {
    triplets.insert(triplets.end(), _entries.begin(), _entries.end());
    for (size_t p = 0; withDense && p < _denseCount; ++p) {
      const DensePiece& piece = _dense[p];
      for (int i = 0; i < piece.size; ++i) {
        for (int j = 0; j < piece.size; ++j) {
          const size_t k = size_t(j) * size_t(piece.size) + size_t(i);
          if (piece.held[k]) triplets.emplace_back(piece.offset + i, piece.offset + j, piece.values[k]);
        }
      }
    }
    for (const NodeBlocks& piece : _nodeBlocks) {
      for (int i = 0; i < piece.nodes; ++i) {
        for (int32_t k = piece.rowStart[i]; k < piece.rowStart[i + 1]; ++k) {
          for (int q = 0; q < 9; ++q) {
            triplets.emplace_back(piece.offset + 3 * i + q / 3, piece.offset + 3 * piece.columns[k] + q % 3,
                                  piece.values[9 * size_t(k) + size_t(q)]);
          }
        }
      }
    }
  }

  // The numDofs x numDofs Hessian. Blocks alone (rigid bodies) are written directly in compressed
  // rows, all 36 entries of each; with node-block pieces the pieces' rows are merged with the rest
  // (MergeRows); with single entries but no pieces it goes through the triplets. The dense pieces'
  // rows are merged with the rest's (MergeDense).
  void ToMatrix(int numDofs, SparseMatrix& A) const {
    if (_denseCount > 0) {
      MergeDense(numDofs, A);
      return;
    }
    RestToMatrix(numDofs, A);
  }
  // The numDofs x numDofs Hessian as dense columns (see DenseMatrixView) when it is one dense piece and
  // nothing else (a single articulated body), or 6x6 blocks alone over at most kDenseBlockRows coordinates (a
  // few rigid bodies: BlocksDense); else an empty view.
  DenseMatrixView WholeDense(int numDofs) const {
    if (_denseCount == 0 && !_sparse && numDofs > 0 && numDofs <= kDenseBlockRows && _entries.empty() &&
        _nodeBlocks.empty()) {
      return BlocksDense(numDofs);
    }
    if (_denseCount != 1 || _dense[0].offset != 0 || _dense[0].size != numDofs || !_blocks.empty() ||
        !_entries.empty() || !_nodeBlocks.empty()) {
      return {};
    }
    return DenseMatrixView{_dense[0].values.data(), numDofs, _dense[0].held.data()};
  }
  // The most coordinates whose 6x6 blocks WholeDense writes as dense columns: a direct solve of a system this
  // small factorises it dense whatever its pattern, and the columns take the place of the compressed rows.
  static constexpr int kDenseBlockRows = 64;
  // The Hessian but for the dense pieces; as it is made with single entries when there are dense pieces
  // (they hold single entries).
  void RestToMatrix(int numDofs, SparseMatrix& A) const {
    if (!_nodeBlocks.empty()) {
      MergeRows(numDofs, A);
      return;
    }
    if (!_entries.empty() || _sparse || _denseCount > 0) {
      const std::vector<Eigen::Triplet<double>> triplets = Triplets(false);
      A.resize(numDofs, numDofs);
      A.setFromTriplets(triplets.begin(), triplets.end());
      return;
    }
    SortedBlocks();
    std::vector<size_t>& order = _order;  // (SortedBlocks' storage, trimmed here)
    order.erase(std::remove_if(order.begin(), order.end(),
                               [&](size_t index) {
                                 return _blocks[index].row + 6 > numDofs || _blocks[index].col + 6 > numDofs;
                               }),
                order.end());
    // Every row of a block row holds 6 entries per block of that row; a block's rows start at
    // 6 x its rank within its block row.
    std::vector<int>& rowCount = _rowCount;
    std::vector<int>& rank = _rank;
    rowCount.assign(size_t(numDofs) + 1, 0);
    rank.resize(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      const Block& b = _blocks[order[k]];
      rank[k] = rowCount[size_t(b.row)] / 6;
      for (int i = 0; i < 6; ++i) rowCount[size_t(b.row + i)] += 6;
    }
    A.resize(numDofs, numDofs);
    A.resizeNonZeros(Eigen::Index(order.size() * 36));
    int* outer = A.outerIndexPtr();
    outer[0] = 0;
    for (int r = 0; r < numDofs; ++r) outer[r + 1] = outer[r] + rowCount[size_t(r)];
    int* inner = A.innerIndexPtr();
    double* values = A.valuePtr();
    // The blocks, in (row, column) order, write disjoint ranges: in parallel.
    ForEachIndex(order.size(), 512, [&](size_t k) {
      const Block& b = _blocks[order[k]];
      for (int i = 0; i < 6; ++i) {
        int at = outer[b.row + i] + 6 * rank[k];
        for (int j = 0; j < 6; ++j, ++at) {
          inner[at] = b.col + j;
          values[at] = b.value(i, j);
        }
      }
    });
  }

  // Holds the coordinates `dofs` (sorted) where they are, for a whole assembly: their gradient entries
  // become zero and their Hessian rows and columns zero but for the diagonal (kept where positive,
  // else 1), so that a Newton step leaves them unchanged.
  void FixCoordinates(const std::vector<int>& dofs) {
    if (dofs.empty() || _sparse) return;
    auto fixed = [&dofs](int i) { return std::binary_search(dofs.begin(), dofs.end(), i); };
    if (WantsGradient()) {
      for (int d : dofs) gradient[d] = 0.0;
    }
    if (!WantsHessian()) return;
    for (Block& b : _blocks) {
      for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
          const int row = b.row + i, col = b.col + j;
          if (row == col && fixed(row)) {
            if (!(b.value(i, j) > 0.0)) b.value(i, j) = 1.0;
          } else if (fixed(row) || fixed(col)) {
            b.value(i, j) = 0.0;
          }
        }
      }
    }
    for (Eigen::Triplet<double>& e : _entries) {
      if (e.row() != e.col() && (fixed(e.row()) || fixed(e.col()))) e = Eigen::Triplet<double>(e.row(), e.col(), 0.0);
    }
    for (size_t p = 0; p < _denseCount; ++p) FixDense(_dense[p], dofs);
  }

  double energy = 0.0;
  Vector gradient;

 private:
  struct Block {
    Block() {}  // (writes nothing: every block made is given its place and value)
    Block(int r, int c) : row(r), col(c) {}
    Block(int r, int c, const Mat6& v) : row(r), col(c), value(v) {}
    int row, col;
    Mat6 value;
  };
  struct GradientBlock {
    int offset;
    Vec6 value;
  };
  static uint64_t Key(int row, int col) { return (uint64_t(uint32_t(row)) << 32) | uint32_t(col); }
  // Where the index of the block (row, column) of the whole is kept (-1: none yet); null for a
  // negative offset.
  int* Slot(int rowOffset, int colOffset) {
    if (rowOffset < 0 || colOffset < 0) return nullptr;
    if (rowOffset == colOffset && size_t(rowOffset) < _diagonalSlots.size()) return &_diagonalSlots[size_t(rowOffset)];
    return &_offDiagonalSlots.Find(Key(rowOffset, colOffset));
  }
  // What FindSlot gives for a block the whole does not hold yet.
  static constexpr int kNotMade = -2;
  // The index of the block (row, column) of the whole: -1 for a negative offset, kNotMade for a block
  // not made yet. Changes nothing, so lookups may run in parallel.
  int FindSlot(int rowOffset, int colOffset) const {
    if (rowOffset < 0 || colOffset < 0) return -1;
    const int s = rowOffset == colOffset && size_t(rowOffset) < _diagonalSlots.size()
                      ? _diagonalSlots[size_t(rowOffset)]
                      : _offDiagonalSlots.Lookup(Key(rowOffset, colOffset));
    return s < 0 ? kNotMade : s;
  }
  // The blocks of the whole a part of MergeParts adds to: the least and largest of those held before the
  // merge and of those made by it (each an empty range while lo > hi), and how many of its first blocks were
  // looked up in parallel (up to the first the whole did not hold; all of them when it held every one).
  struct PartReach {
    int lo = std::numeric_limits<int>::max(), hi = -1;
    int newLo = std::numeric_limits<int>::max(), newHi = -1;
    uint32_t lookedUp = 0;
    void Add(int slot, size_t firstNew) {
      int& l = size_t(slot) < firstNew ? lo : newLo;
      int& h = size_t(slot) < firstNew ? hi : newHi;
      l = std::min(l, slot);
      h = std::max(h, slot);
    }
    // Whether a block in [begin, end) may be one of them; how many chunks of `chunk` blocks the two ranges meet.
    bool Meets(int begin, int end) const {
      return (lo < end && hi >= begin) || (newLo < end && newHi >= begin);
    }
    size_t Chunks(size_t chunk) const {
      size_t n = 0;
      if (lo <= hi) n += size_t(hi) / chunk - size_t(lo) / chunk + 1;
      if (newLo <= newHi) n += size_t(newHi) / chunk - size_t(newLo) / chunk + 1;
      return n;
    }
  };
  // Block index per off-diagonal (row, column) key: linear probing over a power-of-two table, at most half
  // full, whose storage is kept from one Reset to the next (a node-based map freed its nodes at every
  // evaluation and allocated them again as the same pairs came back).
  class PairSlots {
   public:
    // The index kept for `key`, -1 when the key is new (its entry is made; the caller sets it). The reference
    // holds until the next Find.
    int& Find(uint64_t key) {
      if (2 * (_used.size() + 1) > _table.size()) Grow();
      const size_t mask = _table.size() - 1;
      for (size_t i = Home(key);; i = (i + 1) & mask) {
        Entry& e = _table[i];
        if (e.key == key) return e.index;
        if (e.key == kEmpty) return Make(i, key);
      }
    }
    // The index kept for `key`, -1 when there is none (nothing is made).
    int Lookup(uint64_t key) const {
      if (_table.empty()) return -1;
      const size_t mask = _table.size() - 1;
      for (size_t i = Home(key);; i = (i + 1) & mask) {
        const Entry& e = _table[i];
        if (e.key == key) return e.index;
        if (e.key == kEmpty) return -1;
      }
    }
    // Every key dropped; the table keeps its size.
    void Clear() {
      for (uint32_t i : _used) _table[i].key = kEmpty;
      _used.clear();
    }

   private:
    static constexpr uint64_t kEmpty = ~uint64_t(0);  // (no key: offsets are below 2^31)
    struct Entry {
      uint64_t key = kEmpty;
      int index = -1;
    };
    size_t Home(uint64_t key) const { return size_t((key * 0x9E3779B97F4A7C15ull) >> _shift); }
    // (out of line, as Grow: Find is inlined into every AddBlock, which stays small enough for its callers to
    // inline their own block arithmetic)
    [[gnu::noinline]] int& Make(size_t i, uint64_t key) {
      _table[i] = Entry{key, -1};
      _used.push_back(uint32_t(i));
      return _table[i].index;
    }
    [[gnu::noinline]] void Grow() {
      std::vector<Entry> old;
      old.swap(_table);
      _table.assign(std::max<size_t>(64, 2 * old.size()), Entry{});
      _shift = 64 - std::countr_zero(_table.size());
      const size_t mask = _table.size() - 1;
      std::vector<uint32_t> used;
      used.swap(_used);
      for (uint32_t k : used) {
        size_t i = Home(old[k].key);
        while (_table[i].key != kEmpty) i = (i + 1) & mask;
        _table[i] = old[k];
        _used.push_back(uint32_t(i));
      }
    }
    std::vector<Entry> _table;
    std::vector<uint32_t> _used;  // the entries in use, in the order they were made
    int _shift = 64;
  };

  void ClearBlocks(int numDofs) {
    for (const Block& b : _blocks) {
      if (b.row == b.col && size_t(b.row) < _diagonalSlots.size()) _diagonalSlots[size_t(b.row)] = -1;
    }
    _blocks.clear();
    _offDiagonalSlots.Clear();
    if (_diagonalSlots.size() != size_t(numDofs)) _diagonalSlots.assign(size_t(numDofs), -1);
  }
  // The matrix from the node-block pieces, every entry of each kept, merged row by row with the 6x6 blocks
  // and the single entries (summed in the order Triplets gives them, after the piece's value). The merged
  // pattern, with each entry's place in its piece, is kept from call to call: while the pieces' patterns stay
  // and the other entries (contacts included) fall on the pattern and meet each of its places outside the
  // pieces, only the values are written.
  void MergeRows(int numDofs, SparseMatrix& A) const;
  struct KeptRows {
    struct Piece {
      int offset = 0, nodes = 0;
      std::vector<int32_t> rowStart, columns;
    };
    size_t rows = ~size_t(0);  // (none kept yet)
    std::vector<std::pair<int, int>> loose;  // the entries outside the pieces' blocks: (entry, met by an entry yet)
    std::vector<Piece> pieces;
    std::vector<int> pieceOfRow;  // (-1: none)
    std::vector<int> outer, inner;
    std::vector<int32_t> pieceSource;  // per entry, its place in its row's piece's values (else -1 - its index in `loose`)
    // Per row whose entries are the node blocks of its NodeBlocks alone (consecutive blocks, three entries each: the
    // row's entries at 9 k + 3 q + j from its first block k on), the place of its first entry in their values; -1 for
    // the other rows.
    std::vector<int32_t> blockRowSource;
  };
  bool KeptRowsFit(size_t rows) const;
  void KeepRows(size_t rows, const std::vector<Eigen::Triplet<double>>& loose) const;

  // A dense piece over [offset, offset + size): per entry, column by column (the order of the Hessians
  // given to AddDenseBlock), its sum and whether some non-zero value was summed there (the entries
  // Triplets would list).
  // AddDenseBlock, and `block`'s entries set to zero when `clear` (its storage) is given.
  void AddDense(int offset, const Eigen::MatrixXd& block, double* clear);
  struct DensePiece {
    int offset = 0, size = 0;
    std::vector<double> values;
    std::vector<uint8_t> held;
  };
  // Sums an entry into the piece holding it; false when none does.
  bool IntoDense(int row, int col, double value) {
    for (size_t p = 0; p < _denseCount; ++p) {
      DensePiece& piece = _dense[p];
      const unsigned i = unsigned(row - piece.offset), j = unsigned(col - piece.offset);
      if (i < unsigned(piece.size) && j < unsigned(piece.size)) {
        const size_t k = size_t(j) * size_t(piece.size) + i;
        piece.values[k] += value;
        piece.held[k] = 1;
        return true;
      }
    }
    return false;
  }
  // The entries of fixed coordinates off the diagonal set to zero (kept in the pattern), as FixCoordinates
  // does for single entries.
  static void FixDense(DensePiece& piece, const std::vector<int>& dofs);
  void MergeDense(int numDofs, SparseMatrix& A) const;
  // The 6x6 blocks as dense columns in _blocksDense, the matrix RestToMatrix writes: every entry of each block
  // within numDofs held, +0 elsewhere.
  DenseMatrixView BlocksDense(int numDofs) const;

  // Block indices ordered by (row, column); equal pairs (a part's) keep their order.
  // (in storage kept from call to call, valid until the next call; blocks of one pair in the order they were
  // added, as a stable sort leaves them: ties go by index, so the sort needs no scratch of its own)
  const std::vector<size_t>& SortedBlocks() const {
    std::vector<size_t>& order = _order;
    order.resize(_blocks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    bool sorted = true;  // (often so: the inertia's diagonal blocks come first, in body order)
    for (size_t i = 1; i < order.size() && sorted; ++i) {
      sorted = Key(_blocks[i - 1].row, _blocks[i - 1].col) <= Key(_blocks[i].row, _blocks[i].col);
    }
    if (sorted) return order;
    std::sort(order.begin(), order.end(), [this](size_t a, size_t b) {
      const auto ka = Key(_blocks[a].row, _blocks[a].col), kb = Key(_blocks[b].row, _blocks[b].col);
      return ka < kb || (ka == kb && a < b);
    });
    return order;
  }

  int _want = 0;
  bool _sparse = false;
  std::vector<GradientBlock, Eigen::aligned_allocator<GradientBlock>> _gradientBlocks;
  std::vector<Block, Eigen::aligned_allocator<Block>> _blocks;
  std::vector<int> _diagonalSlots;                   // block index per diagonal offset, or -1
  PairSlots _offDiagonalSlots;                       // block index per off-diagonal pair
  std::vector<std::pair<int, double>> _gradientEntries;
  std::vector<Eigen::Triplet<double>> _entries;
  std::vector<NodeBlocks> _nodeBlocks;
  std::vector<DensePiece> _dense;  // the first _denseCount in use (the others keep their storage)
  size_t _denseCount = 0;
  mutable SparseMatrix _rest;  // MergeDense's matrix of the rest
  mutable DensePiece _blocksDense;  // BlocksDense's columns, kept from call to call
  // ToMatrix's row counts and block ranks, kept from call to call (no fresh pages to fault in).
  mutable std::vector<int> _rowCount, _rank;
  mutable std::vector<Eigen::Triplet<double>> _loose;  // MergeRows' other entries
  mutable KeptRows _kept;                              // MergeRows' pattern
  mutable std::vector<size_t> _order;                  // SortedBlocks'
  std::vector<int> _diagonalSlotOf;                    // AddDiagonalBlocks' scratch
  std::vector<uint32_t> _diagonalMade;
  std::vector<uint32_t> _mergePartStart;  // MergeParts' scratch
  std::vector<int> _mergeSlotOf;
  std::vector<PartReach> _mergeReach;
};

}  // namespace kelvo::solver
