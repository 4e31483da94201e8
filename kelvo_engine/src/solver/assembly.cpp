#include "solver/assembly.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/avx_target.h"
#include "solver/chunks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// values[k] = 0 + source[k] (`first`: a sum from zero, so that -0 is held as 0) or values[k] += source[k], and held[k]
// set where source[k] is not zero, over `count` entries; with `kClear`, source[k] set to zero once read. Sixteen
// entries a pass in one loop over the source: the sums two at a time and the flags from the same loads' comparisons
// with zero (true for a NaN too), packed into bytes (the compiler, left to itself, took the flags entry by entry or
// through both 32-bit words of each double, in a second loop over the source).
#if KELVO_HAS_AVX_TARGET
// AddValuesAndFlags' passes of sixteen entries in AVX (where the processor runs it): the sums four at a time (the same
// additions, lane by lane) and each four comparisons' mask taken to four flag bytes through a table. Returns the
// entries done (a multiple of sixteen).
template <bool kClear>
KELVO_AVX_TARGET size_t AddValuesAndFlagsAvx(double* __restrict values, uint8_t* __restrict held,
                                             double* __restrict source, size_t count, bool first) {
  // (mask bit b set: byte b is 1)
  static constexpr uint32_t kBytes[16] = {0x00000000, 0x00000001, 0x00000100, 0x00000101, 0x00010000, 0x00010001,
                                          0x00010100, 0x00010101, 0x01000000, 0x01000001, 0x01000100, 0x01000101,
                                          0x01010000, 0x01010001, 0x01010100, 0x01010101};
  const __m256d zero = _mm256_setzero_pd();
  size_t k = 0;
  for (; k + 16 <= count; k += 16) {
    int set[4];
    for (size_t q = 0; q < 4; ++q) {
      const __m256d s = _mm256_loadu_pd(source + k + 4 * q);
      if constexpr (kClear) _mm256_storeu_pd(source + k + 4 * q, zero);
      const __m256d v = first ? zero : _mm256_loadu_pd(values + k + 4 * q);
      _mm256_storeu_pd(values + k + 4 * q, _mm256_add_pd(v, s));
      set[q] = int(kBytes[_mm256_movemask_pd(_mm256_cmp_pd(s, zero, _CMP_NEQ_UQ))]);
    }
    __m128i flags = _mm_insert_epi32(_mm_insert_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(set[0]), set[1], 1), set[2], 2),
                                     set[3], 3);
    __m128i* at = reinterpret_cast<__m128i*>(held + k);
    if (!first) flags = _mm_or_si128(flags, _mm_loadu_si128(at));
    _mm_storeu_si128(at, flags);
  }
  return k;
}
#endif

template <bool kClear>
void AddValuesAndFlags(double* __restrict values, uint8_t* __restrict held, double* __restrict source, size_t count,
                       bool first) {
  size_t k = 0;
#if KELVO_HAS_AVX_TARGET
  if (avx_detail::copiesTaken) k = AddValuesAndFlagsAvx<kClear>(values, held, source, count, first);
#endif
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  const __m128i one = _mm_set1_epi8(1);
  for (; k + 16 <= count; k += 16) {
    __m128i set[8];  // (all ones in both 32-bit halves of a double not zero)
    for (size_t q = 0; q < 8; ++q) {
      const __m128d s = _mm_loadu_pd(source + k + 2 * q);
      if constexpr (kClear) _mm_storeu_pd(source + k + 2 * q, zero);
      const __m128d v = first ? zero : _mm_loadu_pd(values + k + 2 * q);
      _mm_storeu_pd(values + k + 2 * q, _mm_add_pd(v, s));
      set[q] = _mm_castpd_si128(_mm_cmpneq_pd(s, zero));
    }
    // (two packs of 32-bit lanes take each double's mask to a 16-bit lane, a pack of those to a byte)
    const __m128i low = _mm_packs_epi32(_mm_packs_epi32(set[0], set[1]), _mm_packs_epi32(set[2], set[3]));
    const __m128i high = _mm_packs_epi32(_mm_packs_epi32(set[4], set[5]), _mm_packs_epi32(set[6], set[7]));
    __m128i flags = _mm_and_si128(_mm_packs_epi16(low, high), one);
    __m128i* at = reinterpret_cast<__m128i*>(held + k);
    if (!first) flags = _mm_or_si128(flags, _mm_loadu_si128(at));
    _mm_storeu_si128(at, flags);
  }
#endif
  for (; k < count; ++k) {
    const double s = source[k];
    if constexpr (kClear) source[k] = 0.0;
    values[k] = (first ? 0.0 : values[k]) + s;
    const uint8_t set = uint8_t(s != 0.0);
    held[k] = first ? set : uint8_t(held[k] | set);
  }
}

// (the source is written only when `clear`, its own storage, is given)
void AddValuesAndFlags(double* values, uint8_t* held, const double* source, double* clear, size_t count, bool first) {
  if (clear != nullptr) {
    AddValuesAndFlags<true>(values, held, clear, count, first);
  } else {
    AddValuesAndFlags<false>(values, held, const_cast<double*>(source), count, first);
  }
}

}  // namespace

void Assembly::MergeRows(int numDofs, SparseMatrix& A) const {
  const size_t rows = size_t(std::max(numDofs, 0));
  // The other entries: the 6x6 blocks (all 36 entries of each, so the pattern does not depend on values), then the
  // single entries, in the order of Triplets. With no blocks the single entries are read where they are (those
  // outside the matrix passed over), copied only when the pattern is made anew.
  auto inside = [rows](const Eigen::Triplet<double>& t) { return size_t(t.row()) < rows && size_t(t.col()) < rows; };
  std::vector<Eigen::Triplet<double>>& loose = _loose;
  loose.clear();
  for (size_t index : SortedBlocks()) {
    const Block& b = _blocks[index];
    if (size_t(b.row) + 6 > rows || size_t(b.col) + 6 > rows) continue;
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) loose.emplace_back(b.row + i, b.col + j, b.value(i, j));
    }
  }
  const bool copied = !loose.empty();
  if (copied) std::copy_if(_entries.begin(), _entries.end(), std::back_inserter(loose), inside);
  const std::vector<Eigen::Triplet<double>>& others = copied ? loose : _entries;
  KeptRows& kept = _kept;
  A.resize(Eigen::Index(rows), Eigen::Index(rows));
  // Writes the values on the kept pattern: every entry its piece value (or zero), then the other entries added where
  // they fall, in their order (at one place, the order of Triplets). False, with the values partly written, when an
  // entry falls outside the pattern or an entry of the pattern outside the pieces' blocks gets none (the pattern is
  // then not the one made now).
  auto write = [&]() {
    A.resizeNonZeros(Eigen::Index(kept.inner.size()));
    std::copy(kept.outer.begin(), kept.outer.end(), A.outerIndexPtr());
    std::copy(kept.inner.begin(), kept.inner.end(), A.innerIndexPtr());
    double* values = A.valuePtr();
    ForChunks(rows, kRowChunk, [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) {
        const int p = kept.pieceOfRow[r];
        const double* pieceValues = p >= 0 ? _nodeBlocks[size_t(p)].values : nullptr;
        if (kept.blockRowSource[r] >= 0) {  // (three values from each block: no per-entry sources)
          const double* from = pieceValues + kept.blockRowSource[r];
          const int rowEnd = kept.outer[r + 1];  // (read once: the copies could write anything, for the compiler)
          for (int at = kept.outer[r]; at < rowEnd; at += 3, from += 9) std::memcpy(values + at, from, 3 * sizeof(double));
          continue;
        }
        for (int at = kept.outer[r]; at < kept.outer[r + 1]; ++at) {
          const int32_t source = kept.pieceSource[size_t(at)];
          values[at] = source >= 0 ? pieceValues[source] : 0.0;
        }
      }
    });
    for (auto& entry : kept.loose) entry.second = 0;  // (met yet)
    // Each entry's place is first looked for where the one before it would put it: as far from the start of its row
    // as that one's from the start of its own, plus the step in column (the next column of the same row, or the next
    // diagonal entry of a node block: rows of a node hold the same columns); the row is searched when it is not there.
    int lastRow = 0, lastColumn = 0;
    int lastAt = -1;
    for (const Eigen::Triplet<double>& t : others) {
      if (!copied && !inside(t)) continue;
      const int rowBegin = kept.outer[size_t(t.row())], rowEnd = kept.outer[size_t(t.row()) + 1];
      const int guess = lastAt + (rowBegin - kept.outer[size_t(lastRow)]) + (t.col() - lastColumn);
      int at;
      if (lastAt >= 0 && guess >= rowBegin && guess < rowEnd && kept.inner[size_t(guess)] == t.col()) {
        at = guess;
      } else {
        const int* begin = kept.inner.data() + rowBegin;
        const int* end = kept.inner.data() + rowEnd;
        const int* place = std::lower_bound(begin, end, t.col());
        if (place == end || *place != t.col()) return false;
        at = int(place - kept.inner.data());
      }
      lastRow = t.row();
      lastColumn = t.col();
      lastAt = at;
      values[at] += t.value();
      if (kept.pieceSource[at] < 0) kept.loose[size_t(-1 - kept.pieceSource[at])].second = 1;
    }
    return std::all_of(kept.loose.begin(), kept.loose.end(), [](const std::pair<int, int>& e) { return e.second != 0; });
  };
  if (!KeptRowsFit(rows) || !write()) {
    if (!copied) std::copy_if(_entries.begin(), _entries.end(), std::back_inserter(loose), inside);
    KeepRows(rows, loose);
    write();
  }
}

// The pieces' patterns and the number of rows are the kept ones.
bool Assembly::KeptRowsFit(size_t rows) const {
  const KeptRows& kept = _kept;
  if (kept.rows != rows || kept.pieces.size() != _nodeBlocks.size()) return false;
  for (size_t p = 0; p < _nodeBlocks.size(); ++p) {
    const NodeBlocks& piece = _nodeBlocks[p];
    const KeptRows::Piece& was = kept.pieces[p];
    if (was.offset != piece.offset || was.nodes != piece.nodes ||
        !std::equal(was.rowStart.begin(), was.rowStart.end(), piece.rowStart) ||
        !std::equal(was.columns.begin(), was.columns.end(), piece.columns)) {
      return false;
    }
  }
  return true;
}

void Assembly::KeepRows(size_t rows, const std::vector<Eigen::Triplet<double>>& loose) const {
  KeptRows& kept = _kept;
  kept.rows = rows;
  kept.pieces.resize(_nodeBlocks.size());
  // The pieces that fit, by offset, and the piece of each row (-1: none).
  kept.pieceOfRow.assign(rows, -1);
  for (size_t p = 0; p < _nodeBlocks.size(); ++p) {
    const NodeBlocks& piece = _nodeBlocks[p];
    KeptRows::Piece& copy = kept.pieces[p];
    copy.offset = piece.offset;
    copy.nodes = piece.nodes;
    copy.rowStart.assign(piece.rowStart, piece.rowStart + piece.nodes + 1);
    copy.columns.assign(piece.columns, piece.columns + piece.rowStart[piece.nodes]);
    if (piece.offset + 3 * size_t(piece.nodes) > rows) continue;
    for (size_t r = size_t(piece.offset); r < size_t(piece.offset) + 3 * size_t(piece.nodes); ++r) kept.pieceOfRow[r] = int(p);
  }
  // The loose entries' places grouped by row and sorted by column within each row.
  std::vector<int> looseStart(rows + 1, 0);
  for (const auto& t : loose) ++looseStart[size_t(t.row()) + 1];
  for (size_t r = 0; r < rows; ++r) looseStart[r + 1] += looseStart[r];
  std::vector<int32_t> byRow(loose.size());
  {
    std::vector<int> next(looseStart.begin(), looseStart.end() - 1);
    for (size_t k = 0; k < loose.size(); ++k) byRow[size_t(next[size_t(loose[k].row())]++)] = int32_t(k);
  }
  for (size_t r = 0; r < rows; ++r) {
    std::stable_sort(byRow.begin() + looseStart[r], byRow.begin() + looseStart[r + 1],
                     [&](int32_t a, int32_t b) { return loose[size_t(a)].col() < loose[size_t(b)].col(); });
  }
  // Row by row in column order, the piece's entries merged with the loose ones' places: each entry's column and its
  // place in the piece's values (for one outside the pieces' blocks, -1 - its number in kept.loose).
  kept.outer.assign(1, 0);
  kept.inner.clear();
  kept.pieceSource.clear();
  kept.loose.clear();
  for (size_t r = 0; r < rows; ++r) {
    const int32_t* t = byRow.data() + looseStart[r];
    const int32_t* tEnd = byRow.data() + looseStart[r + 1];
    auto column = [&](const int32_t* at) { return loose[size_t(*at)].col(); };
    auto entry = [&](int c, int32_t source) {
      if (source < 0) {
        source = -1 - int32_t(kept.loose.size());
        kept.loose.emplace_back(int(kept.inner.size()), 0);
      }
      kept.inner.push_back(c);
      kept.pieceSource.push_back(source);
      while (t != tEnd && column(t) == c) ++t;
    };
    auto looseBefore = [&](long long c) {
      while (t != tEnd && column(t) < c) entry(column(t), -1);
    };
    if (kept.pieceOfRow[r] >= 0) {
      const NodeBlocks& piece = _nodeBlocks[size_t(kept.pieceOfRow[r])];
      const size_t local = r - size_t(piece.offset);
      const size_t node = local / 3, q = local % 3;
      for (int32_t k = piece.rowStart[node]; k < piece.rowStart[node + 1]; ++k) {
        for (int j = 0; j < 3; ++j) {
          const int c = piece.offset + 3 * piece.columns[k] + j;
          looseBefore(c);
          entry(c, int32_t(9 * k + 3 * int32_t(q) + j));
        }
      }
    }
    looseBefore(std::numeric_limits<long long>::max());
    kept.outer.push_back(int(kept.inner.size()));
  }
  kept.blockRowSource.assign(rows, -1);
  for (size_t r = 0; r < rows; ++r) {
    const int begin = kept.outer[r], end = kept.outer[r + 1];
    if (kept.pieceOfRow[r] < 0 || begin == end || (end - begin) % 3 != 0) continue;
    const int32_t first = kept.pieceSource[size_t(begin)];
    bool blocks = first >= 0;
    for (int at = begin; blocks && at < end; ++at) {
      const int m = at - begin;
      blocks = kept.pieceSource[size_t(at)] == first + 9 * (m / 3) + m % 3;
    }
    if (blocks) kept.blockRowSource[r] = first;
  }
}

void Assembly::AddDense(int offset, const Eigen::MatrixXd& block, double* clear) {
  const int size = int(block.rows());
  const size_t count = size_t(size) * size_t(size);
  if (offset < 0 || size == 0) {
    if (clear != nullptr) std::fill_n(clear, size_t(block.size()), 0.0);
    return;
  }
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
    if (clear != nullptr) std::fill_n(clear, size_t(block.size()), 0.0);
    return;
  }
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
      AddValuesAndFlags(piece->values.data(), piece->held.data(), source, clear, count, true);
      return;
    }
    piece->values.assign(count, 0.0);
    piece->held.assign(count, 0);
    for (auto e = before; e != _entries.end(); ++e) IntoDense(e->row(), e->col(), e->value());
    _entries.erase(before, _entries.end());
  }
  // (a zero added changes nothing: a piece never holds -0, only sums of non-zero values)
  AddValuesAndFlags(piece->values.data(), piece->held.data(), source, clear, count, false);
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

DenseMatrixView Assembly::BlocksDense(int numDofs) const {
  const size_t n = size_t(numDofs);
  DensePiece& whole = _blocksDense;
  if (whole.size != numDofs) {
    whole.size = numDofs;
    whole.values.assign(n * n, 0.0);
    whole.held.assign(n * n, 0);
  } else {
    // Cleared where the last call's blocks were, eight places at a time by its flags (a pass over all of it
    // would write every place: the blocks hold a few of them).
    uint8_t* held = whole.held.data();
    double* values = whole.values.data();
    const size_t count = n * n;
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
      uint64_t flags;
      std::memcpy(&flags, held + k, sizeof flags);
      if (flags == 0) continue;
      std::memset(held + k, 0, 8);
      for (size_t j = 0; j < 8; ++j) values[k + j] = 0.0;
    }
    for (; k < count; ++k) {
      held[k] = 0;
      values[k] = 0.0;
    }
  }
  // (a block's columns are contiguous, as the matrix's: six values and six flags a column)
  for (const Block& b : _blocks) {
    if (b.row + 6 > numDofs || b.col + 6 > numDofs) continue;  // (as RestToMatrix leaves them out)
    const size_t at = size_t(b.col) * n + size_t(b.row);
    for (size_t j = 0; j < 6; ++j) {
      std::memcpy(whole.values.data() + at + j * n, b.value.data() + 6 * j, 6 * sizeof(double));
      std::memset(whole.held.data() + at + j * n, 1, 6);
    }
  }
  return DenseMatrixView{whole.values.data(), numDofs, whole.held.data()};
}

void Assembly::MergeDense(int numDofs, SparseMatrix& A) const {
  const DenseMatrixView whole = WholeDense(numDofs);
  if (whole.values != nullptr) {
    // Nothing else: each row of A is that row of the dense block, its held entries in column order, written row by
    // row (strided reads, but at these sizes all of it sits in the first-level cache) into room for every entry:
    // each entry is written and its place kept only when held, and the rows' starts come as they end.
    const size_t n = size_t(numDofs);
    const uint8_t* held = _dense[0].held.data();
    A.resize(numDofs, numDofs);
    A.resizeNonZeros(Eigen::Index(n * n));
    int* outer = A.outerIndexPtr();
    int* inner = A.innerIndexPtr();
    double* values = A.valuePtr();
    size_t at = 0;
    outer[0] = 0;
    for (size_t r = 0; r < n; ++r) {
#pragma GCC unroll 4
      for (size_t j = 0; j < n; ++j) {
        inner[at] = int(j);
        values[at] = whole.values[j * n + r];
        at += held[j * n + r];
      }
      outer[r + 1] = int(at);
    }
    A.resizeNonZeros(Eigen::Index(at));  // (the storage kept)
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
