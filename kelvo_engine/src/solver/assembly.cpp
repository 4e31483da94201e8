#include "solver/assembly.h"

#include <algorithm>
#include <limits>

#include "solver/chunks.h"

namespace kelvo::solver {

namespace {

// Rows per chunk of the parallel passes over the matrix.
constexpr size_t kRowChunk = 1024;

// A as rows x rows compressed rows: countRow(r) gives the number of entries of row r, forRow(r, visit) visits
// them in column order as visit(column, value). Both passes run over chunks of rows in parallel.
template <typename CountRow, typename ForRow>
void WriteRows(size_t rows, SparseMatrix& A, const CountRow& countRow, const ForRow& forRow) {
  std::vector<int> count(rows + 1, 0);
  ForChunks(rows, kRowChunk, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) count[r + 1] = countRow(r);
  });
  for (size_t r = 0; r < rows; ++r) count[r + 1] += count[r];
  A.resize(Eigen::Index(rows), Eigen::Index(rows));
  A.resizeNonZeros(count[rows]);
  std::copy(count.begin(), count.end(), A.outerIndexPtr());
  int* inner = A.innerIndexPtr();
  double* values = A.valuePtr();
  ForChunks(rows, kRowChunk, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      int at = count[r];
      forRow(r, [&](int c, double v) {
        inner[at] = c;
        values[at++] = v;
      });
    }
  });
}

}  // namespace

void Assembly::MergeRows(int numDofs, SparseMatrix& A) const {
  const size_t rows = size_t(std::max(numDofs, 0));
  // The pieces that fit, by offset, and the piece of each row (-1: none).
  std::vector<int> pieceOfRow(rows, -1);
  for (size_t p = 0; p < _nodeBlocks.size(); ++p) {
    const NodeBlocks& piece = _nodeBlocks[p];
    if (piece.offset + 3 * size_t(piece.nodes) > rows) continue;
    for (size_t r = size_t(piece.offset); r < size_t(piece.offset) + 3 * size_t(piece.nodes); ++r) pieceOfRow[r] = int(p);
  }
  // The other entries, grouped by row (stably) and sorted by column within each row (stably), so that
  // equal positions are summed in the order of Triplets: the 6x6 blocks (all 36 entries of each, so the
  // pattern does not depend on values), then the single entries.
  std::vector<Eigen::Triplet<double>> loose;
  loose.reserve(_blocks.size() * 36 + _entries.size());
  for (size_t index : SortedBlocks()) {
    const Block& b = _blocks[index];
    if (size_t(b.row) + 6 > rows || size_t(b.col) + 6 > rows) continue;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) loose.emplace_back(b.row + i, b.col + j, b.value(i, j));
    }
  }
  for (const Eigen::Triplet<double>& t : _entries) {
    if (size_t(t.row()) < rows && size_t(t.col()) < rows) loose.push_back(t);
  }
  std::vector<int> looseStart(rows + 1, 0);
  for (const auto& t : loose) ++looseStart[size_t(t.row()) + 1];
  for (size_t r = 0; r < rows; ++r) looseStart[r + 1] += looseStart[r];
  std::vector<Eigen::Triplet<double>> byRow(loose.size());
  {
    std::vector<int> next(looseStart.begin(), looseStart.end() - 1);
    for (const auto& t : loose) byRow[size_t(next[size_t(t.row())]++)] = t;
  }
  ForChunks(rows, kRowChunk, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      std::stable_sort(byRow.begin() + looseStart[r], byRow.begin() + looseStart[r + 1],
                       [](const auto& a, const auto& b) { return a.col() < b.col(); });
    }
  });

  // Visits the merged entries of row r in column order: visit(column, value).
  auto forRow = [&](size_t r, const auto& visit) {
    const Eigen::Triplet<double>* t = byRow.data() + looseStart[r];
    const Eigen::Triplet<double>* tEnd = byRow.data() + looseStart[r + 1];
    auto flushLooseBefore = [&](long long column) {
      while (t != tEnd && t->col() < column) {
        const int c = t->col();
        double v = 0.0;
        for (; t != tEnd && t->col() == c; ++t) v += t->value();
        visit(c, v);
      }
    };
    if (pieceOfRow[r] >= 0) {
      const NodeBlocks& piece = _nodeBlocks[size_t(pieceOfRow[r])];
      const size_t local = r - size_t(piece.offset);
      const size_t node = local / 3, q = local % 3;
      for (int32_t k = piece.rowStart[node]; k < piece.rowStart[node + 1]; ++k) {
        for (int j = 0; j < 3; ++j) {
          const int c = piece.offset + 3 * piece.columns[k] + j;
          flushLooseBefore(c);
          double v = piece.values[9 * size_t(k) + 3 * q + size_t(j)];
          for (; t != tEnd && t->col() == c; ++t) v += t->value();
          visit(c, v);
        }
      }
    }
    flushLooseBefore(std::numeric_limits<long long>::max());
  };

  // The entries of row r, as forRow visits them, without merging values: the piece's three per block, and each
  // distinct loose column outside the piece's blocks.
  auto countRow = [&](size_t r) {
    const Eigen::Triplet<double>* t = byRow.data() + looseStart[r];
    const Eigen::Triplet<double>* tEnd = byRow.data() + looseStart[r + 1];
    const NodeBlocks* piece = pieceOfRow[r] >= 0 ? &_nodeBlocks[size_t(pieceOfRow[r])] : nullptr;
    const int32_t *first = nullptr, *last = nullptr;
    int n = 0;
    if (piece != nullptr) {
      const size_t node = (r - size_t(piece->offset)) / 3;
      first = piece->columns + piece->rowStart[node];
      last = piece->columns + piece->rowStart[node + 1];
      n = 3 * int(last - first);
    }
    while (t != tEnd) {
      const int c = t->col();
      while (t != tEnd && t->col() == c) ++t;
      const bool inPiece = piece != nullptr && c >= piece->offset && c < piece->offset + 3 * piece->nodes &&
                           std::binary_search(first, last, int32_t((c - piece->offset) / 3));
      if (!inPiece) ++n;
    }
    return n;
  };
  WriteRows(rows, A, countRow, forRow);
}

void Assembly::AddDenseBlock(int offset, const Eigen::MatrixXd& block) {
  const int size = int(block.rows());
  if (offset < 0 || size == 0) return;
  DensePiece* piece = nullptr;
  bool overlaps = false;
  for (size_t p = 0; p < _denseCount; ++p) {
    DensePiece& other = _dense[p];
    if (other.offset == offset && other.size == size) piece = &other;
    overlaps = overlaps || (offset < other.offset + other.size && other.offset < offset + size);
  }
  if (piece == nullptr && (overlaps || _sparse)) {
    for (int c = 0; c < size; ++c) {
      for (int r = 0; r < size; ++r) AddEntry(offset + r, offset + c, block(r, c));
    }
    return;
  }
  const size_t count = size_t(size) * size_t(size);
  const double* source = block.data();  // (column by column, as the piece)
  if (piece == nullptr) {
    if (_dense.size() == _denseCount) _dense.emplace_back();
    piece = &_dense[_denseCount++];
    piece->offset = offset;
    piece->size = size;
    // The entries added there before, first and in their order.
    const auto before = std::stable_partition(_entries.begin(), _entries.end(), [&](const Eigen::Triplet<double>& e) {
      return !(e.row() >= offset && e.row() < offset + size && e.col() >= offset && e.col() < offset + size);
    });
    if (before == _entries.end()) {
      // A piece made for the block alone takes its values (0 + v, as a sum from zero would give) without
      // being cleared first.
      piece->values.resize(count);
      piece->held.resize(count);
      double* values = piece->values.data();
      uint8_t* held = piece->held.data();
      for (size_t k = 0; k < count; ++k) {
        values[k] = 0.0 + source[k];
        held[k] = uint8_t(source[k] != 0.0);
      }
      return;
    }
    piece->values.assign(count, 0.0);
    piece->held.assign(count, 0);
    for (auto e = before; e != _entries.end(); ++e) IntoDense(e->row(), e->col(), e->value());
    _entries.erase(before, _entries.end());
  }
  // (a zero added changes nothing: a piece never holds -0, only sums of non-zero values)
  double* values = piece->values.data();
  uint8_t* held = piece->held.data();
  for (size_t k = 0; k < count; ++k) {
    values[k] += source[k];
    held[k] |= uint8_t(source[k] != 0.0);
  }
}

void Assembly::FixDense(DensePiece& piece, const std::vector<int>& dofs) {
  const size_t n = size_t(piece.size);
  for (const int d : dofs) {
    if (d < piece.offset || d >= piece.offset + piece.size) continue;
    const size_t i = size_t(d - piece.offset);
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      piece.values[i * n + j] = 0.0;
      piece.values[j * n + i] = 0.0;
    }
  }
}

void Assembly::MergeDense(int numDofs, SparseMatrix& A) const {
  const DenseMatrixView whole = WholeDense(numDofs);
  if (whole.values != nullptr) {
    // Nothing else: each row is the piece's row, its held entries in column order, written column by column
    // (contiguous reads of the piece; each row's entries arrive in column order).
    const size_t n = size_t(numDofs);
    const uint8_t* held = _dense[0].held.data();
    std::vector<int>& start = _rowCount;
    start.assign(n + 1, 0);
    for (size_t j = 0; j < n; ++j) {
      for (size_t r = 0; r < n; ++r) start[r + 1] += held[j * n + r];
    }
    for (size_t r = 0; r < n; ++r) start[r + 1] += start[r];
    A.resize(numDofs, numDofs);
    A.resizeNonZeros(start[n]);
    std::copy(start.begin(), start.end(), A.outerIndexPtr());
    int* inner = A.innerIndexPtr();
    double* values = A.valuePtr();
    std::vector<int>& at = _rank;
    at.assign(start.begin(), start.end() - 1);
    for (size_t j = 0; j < n; ++j) {
      for (size_t r = 0; r < n; ++r) {
        if (!held[j * n + r]) continue;
        inner[at[r]] = int(j);
        values[at[r]++] = whole.values[j * n + r];
      }
    }
    return;
  }
  RestToMatrix(numDofs, _rest);
  const SparseMatrix& rest = _rest;
  const size_t rows = size_t(std::max(numDofs, 0));
  // The piece of each row (-1: none); pieces reaching past the matrix are left out, as entries there are.
  std::vector<int> pieceOfRow(rows, -1);
  for (size_t p = 0; p < _denseCount; ++p) {
    const DensePiece& piece = _dense[p];
    if (size_t(piece.offset) + size_t(piece.size) > rows) continue;
    for (int i = 0; i < piece.size; ++i) pieceOfRow[size_t(piece.offset + i)] = int(p);
  }
  // Visits row r's entries in column order, the rest's merged with the piece's held ones: visit(column, value).
  auto forRow = [&](size_t r, const auto& visit) {
    const int* restColumn = rest.innerIndexPtr() + rest.outerIndexPtr()[r];
    const int* restEnd = rest.innerIndexPtr() + rest.outerIndexPtr()[r + 1];
    const double* restValue = rest.valuePtr() + rest.outerIndexPtr()[r];
    if (pieceOfRow[r] >= 0) {
      const DensePiece& piece = _dense[size_t(pieceOfRow[r])];
      const size_t n = size_t(piece.size);
      const double* values = piece.values.data() + (r - size_t(piece.offset));  // (row r, every n-th)
      const uint8_t* held = piece.held.data() + (r - size_t(piece.offset));
      for (int j = 0; j < piece.size; ++j) {
        if (!held[size_t(j) * n]) continue;
        const int c = piece.offset + j;
        for (; restColumn != restEnd && *restColumn < c; ++restColumn, ++restValue) visit(*restColumn, *restValue);
        double v = values[size_t(j) * n];
        if (restColumn != restEnd && *restColumn == c) v = *restValue++ + v, ++restColumn;
        visit(c, v);
      }
    }
    for (; restColumn != restEnd; ++restColumn, ++restValue) visit(*restColumn, *restValue);
  };
  // Row r's entries: its held ones and the rest's outside the piece's columns.
  auto countRow = [&](size_t r) {
    const int* restColumn = rest.innerIndexPtr() + rest.outerIndexPtr()[r];
    const int* restEnd = rest.innerIndexPtr() + rest.outerIndexPtr()[r + 1];
    if (pieceOfRow[r] < 0) return int(restEnd - restColumn);
    const DensePiece& piece = _dense[size_t(pieceOfRow[r])];
    const size_t size = size_t(piece.size);
    const uint8_t* held = piece.held.data() + (r - size_t(piece.offset));  // (row r, every size-th)
    int n = 0;
    for (size_t j = 0; j < size; ++j) n += held[j * size];
    for (; restColumn != restEnd; ++restColumn) {
      const unsigned j = unsigned(*restColumn - piece.offset);
      n += j < unsigned(piece.size) && held[size_t(j) * size] ? 0 : 1;
    }
    return n;
  };
  WriteRows(rows, A, countRow, forRow);
}

}  // namespace kelvo::solver
