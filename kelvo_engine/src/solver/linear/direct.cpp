#include "solver/linear/direct.h"

#include "base/avx_target.h"
#include "solver/linear/preconditioner.h"

#include <suitesparse/cholmod.h>
#ifdef KELVO_HAVE_GOMP
#include <omp.h>
#endif

#include <Eigen/SparseLU>
#include <algorithm>
#include <array>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvo::solver::linear {

Eigen::MatrixXd DiagonalBlock(const SparseMatrix& A, int begin, int size) {
  Eigen::MatrixXd block = Eigen::MatrixXd::Zero(size, size);
  for (int r = begin; r < begin + size; ++r) {
    for (SparseMatrix::InnerIterator it(A, r); it; ++it) {
      const int c = static_cast<int>(it.col());
      if (c >= begin && c < begin + size) block(r - begin, c - begin) = it.value();
    }
  }
  return block;
}

namespace {

// The inverse of the N x N diagonal block of A at `begin` into `inverse` (column-major) by a Cholesky
// factorisation of fixed size (the common 3x3 node and 6x6 body blocks), A⁻¹ = L⁻ᵀ L⁻¹; false when the
// block is not finite or not positive definite (the general path then decides). Every loop is unrolled
// (its bounds are then constants: the triangles' entries stay in registers), each sum in the same order.
template <int N>
bool InvertSpdBlock(const SparseMatrix& A, int begin, double* inverse) {
  double a[N][N];  // (each row set below: its entries, or zeros and the entries there are)
  const int* outer = A.outerIndexPtr();
  const int* counts = A.innerNonZeroPtr();  // (null when A is compressed)
  const int* inner = A.innerIndexPtr();
  const double* values = A.valuePtr();
#pragma GCC unroll 8
  for (int r = 0; r < N; ++r) {
    const int row = begin + r, last = counts != nullptr ? outer[row] + counts[row] : outer[row + 1];
    int k = outer[row];
    while (k < last && inner[k] < begin) ++k;  // (the columns of a row are in order)
    if (last - k >= N && inner[k] == begin && inner[k + N - 1] == begin + N - 1) {
      // (the block's N columns filled: the row's N entries from k, one after the other)
#pragma GCC unroll 8
      for (int c = 0; c < N; ++c) a[r][c] = values[k + c];
      continue;
    }
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) a[r][c] = 0.0;
    for (; k < last; ++k) {
      const unsigned c = unsigned(inner[k] - begin);  // (a column past the block is above N)
      if (c < unsigned(N)) a[r][c] = values[k];
    }
  }
  // L (lower triangle of a, from its lower triangle), then M = L⁻¹ (lower).
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
    double d = a[j][j];
#pragma GCC unroll 8
    for (int k = 0; k < j; ++k) d -= a[j][k] * a[j][k];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    d = std::sqrt(d);
    a[j][j] = d;
#pragma GCC unroll 8
    for (int i = j + 1; i < N; ++i) {
      double v = a[i][j];
#pragma GCC unroll 8
      for (int k = 0; k < j; ++k) v -= a[i][k] * a[j][k];
      a[i][j] = v / d;
    }
  }
  double m[N][N];  // (its lower triangle, the part read below, set here)
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
    m[j][j] = 1.0 / a[j][j];
#pragma GCC unroll 8
    for (int i = j + 1; i < N; ++i) {
      double v = 0.0;
#pragma GCC unroll 8
      for (int k = j; k < i; ++k) v -= a[i][k] * m[k][j];
      m[i][j] = v / a[i][i];
    }
  }
  // (A⁻¹)_ij = Σ_k M_ki M_kj over k ≥ max(i, j).
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
#pragma GCC unroll 8
    for (int i = j; i < N; ++i) {
      double v = 0.0;
#pragma GCC unroll 8
      for (int k = i; k < N; ++k) v += m[k][i] * m[k][j];
      if (!std::isfinite(v)) return false;
      inverse[j * N + i] = inverse[i * N + j] = v;
    }
  }
  return true;
}

// out = m in for the N x N column-major m, as Eigen's matrix-vector product of a dynamic size sums it: each
// row's products column by column from +0 (the same bits for every finite result; where two NaNs meet, the
// sign of the NaN follows the order the compiler gives an addition's operands), without its run-time sizes
// and blocking.
template <int N>
void MultiplyDenseBlock(const double* m, const double* in, double* out) {
  double sum[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) sum[i] = 0.0;
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) sum[i] += m[j * N + i] * in[j];
  }
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) out[i] = sum[i];
}

}  // namespace

bool InvertSymmetricBlock(const Eigen::MatrixXd& block, Eigen::MatrixXd& inverse, bool& notSpd) {
  if (!block.allFinite()) return false;
  const Eigen::Index n = block.rows();
  Eigen::LLT<Eigen::MatrixXd> llt(block);
  if (llt.info() == Eigen::Success) {
    inverse = llt.solve(Eigen::MatrixXd::Identity(n, n));
    return inverse.allFinite();
  }
  notSpd = true;
  Eigen::FullPivLU<Eigen::MatrixXd> lu(block);
  if (!lu.isInvertible()) return false;
  inverse = lu.inverse();
  inverse = 0.5 * (inverse + inverse.transpose()).eval();
  return inverse.allFinite();
}

// ---------------------------------------------------------------------------------------------------------------
// CHOLMOD

namespace {

// CHOLMOD's supernodal factorisation opens OpenMP regions of 4 threads for its larger supernode updates. Beside the
// engine's own workers, and on a busy machine, those threads spin-waited each other for most of the time: a
// factorisation took 100 times longer than on one thread. Every CHOLMOD call therefore runs on the calling thread
// alone: OpenMP allows that thread no active parallel level while the guard lives (a setting of the calling
// thread, put back afterwards), so each region runs with one thread.
class SerialOpenMp {
#ifdef KELVO_HAVE_GOMP
 public:
  SerialOpenMp() : saved_(omp_get_max_active_levels()) { omp_set_max_active_levels(0); }
  ~SerialOpenMp() { omp_set_max_active_levels(saved_); }

 private:
  int saved_;
#endif
};

// Factorisations that go straight to the simplicial LDLT after the supernodal LLT met a matrix that is not
// positive definite, before the LLT is tried again.
constexpr int kSupernodalRetry = 16;

}  // namespace

// A supernodal LLT is made of the matrix already in its factor's order, A(p, p) (p: the fill-reducing ordering
// with its postorder), by its triangle below the diagonal, analysed in its natural order: CHOLMOD then factorises
// it as it is, where it would otherwise make two permuted transposes of A at every factorisation (and one of the
// triangle above the diagonal). The analysis of A(p, p) in its natural order, without
// a postorder of its own (A(p, p)'s elimination tree is already postordered), finds the same supernodes and the
// factor holds the same values: the same bits.
struct CholmodLdlt::Impl {
  cholmod_common common;
  cholmod_sparse* upper = nullptr;  // the triangle on and above the diagonal, by columns
  // CHOLMOD's choice for the pattern: a supernodal LLT (of `permuted`) where the factor is dense enough to gain
  // from it (large 3D meshes), a simplicial LDLT (of `upper`) otherwise.
  cholmod_factor* factor = nullptr;
  cholmod_factor* simplicial = nullptr;  // LDLT of a supernodal pattern whose matrix is not positive definite
  const cholmod_factor* used = nullptr;  // the factor of the last factorisation that succeeded
  int skipSupernodal = 0;  // factorisations left that use `simplicial` without trying `factor`
  std::vector<int> source;  // value index in A of each entry of `upper`
  cholmod_sparse* permuted = nullptr;  // a supernodal factor's A(p, p), its triangle on and below the diagonal
  std::vector<int> permutedSource;     // value index in A of each entry of `permuted`
  std::vector<int> order;              // p: row i of A(p, p) is row p[i] of A
  mutable Vector orderedB;  // b(p), for a solve with the factor of A(p, p)
  mutable cholmod_dense* x = nullptr;
  mutable cholmod_dense* y = nullptr;
  mutable cholmod_dense* e = nullptr;

  Impl() {
    cholmod_start(&common);
    common.print = 0;
    common.error_handler = nullptr;
    common.final_ll = 0;  // a simplicial factor stays LDLT
  }
  ~Impl() {
    Release();
    cholmod_free_dense(&x, &common);
    cholmod_free_dense(&y, &common);
    cholmod_free_dense(&e, &common);
    cholmod_finish(&common);
  }
  void Release() {
    used = nullptr;
    cholmod_free_factor(&factor, &common);
    cholmod_free_factor(&simplicial, &common);
    cholmod_free_sparse(&upper, &common);
    cholmod_free_sparse(&permuted, &common);
    order.clear();
  }
  // Column c of the upper triangle is row c of A left of and on the diagonal (A is symmetric).
  bool BuildPattern(const SparseMatrix& A) {
    Release();
    const int n = static_cast<int>(A.rows());
    source.clear();
    for (int r = 0; r < n; ++r) {
      for (int k = A.outerIndexPtr()[r]; k < A.outerIndexPtr()[r + 1]; ++k) {
        if (A.innerIndexPtr()[k] <= r) source.push_back(k);
      }
    }
    upper = cholmod_allocate_sparse(static_cast<size_t>(n), static_cast<size_t>(n), source.size(), 1, 1, 1,
                                    CHOLMOD_REAL, &common);
    if (!upper) return false;
    int* p = static_cast<int*>(upper->p);
    int* i = static_cast<int*>(upper->i);
    size_t at = 0;
    for (int r = 0; r < n; ++r) {
      p[r] = static_cast<int>(at);
      for (int k = A.outerIndexPtr()[r]; k < A.outerIndexPtr()[r + 1]; ++k) {
        if (A.innerIndexPtr()[k] <= r) i[at++] = A.innerIndexPtr()[k];
      }
    }
    p[n] = static_cast<int>(at);
    return true;
  }
  cholmod_factor* Analyze(int supernodal) {
    common.supernodal = supernodal;
    return cholmod_analyze(upper, &common);
  }
  // Replaces the supernodal `factor` of A by the one of A(p, p) in its natural order; false when out of memory.
  bool PermuteSupernodal(const SparseMatrix& A) {
    const int n = static_cast<int>(A.rows());
    order.assign(static_cast<const int*>(factor->Perm), static_cast<const int*>(factor->Perm) + n);
    std::vector<int> position(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) position[static_cast<size_t>(order[static_cast<size_t>(i)])] = i;
    // (column, row, value index) of each entry of A(p, p) on and below the diagonal, from A's left of it.
    std::vector<std::array<int, 3>> entries;
    entries.reserve(source.size());
    for (int r = 0; r < n; ++r) {
      for (int k = A.outerIndexPtr()[r]; k < A.outerIndexPtr()[r + 1]; ++k) {
        if (A.innerIndexPtr()[k] > r) continue;
        const int a = position[static_cast<size_t>(r)], b = position[static_cast<size_t>(A.innerIndexPtr()[k])];
        entries.push_back({std::min(a, b), std::max(a, b), k});
      }
    }
    std::sort(entries.begin(), entries.end());
    permuted = cholmod_allocate_sparse(static_cast<size_t>(n), static_cast<size_t>(n), entries.size(), 1, 1, -1,
                                       CHOLMOD_REAL, &common);
    if (!permuted) return false;
    int* p = static_cast<int*>(permuted->p);
    int* i = static_cast<int*>(permuted->i);
    permutedSource.resize(entries.size());
    std::fill(p, p + n + 1, 0);
    for (size_t e = 0; e < entries.size(); ++e) {
      ++p[entries[e][0] + 1];
      i[e] = entries[e][1];
      permutedSource[e] = entries[e][2];
    }
    for (int c = 0; c < n; ++c) p[c + 1] += p[c];
    const int methods = common.nmethods, ordering = common.method[0].ordering, postorder = common.postorder;
    common.nmethods = 1;
    common.method[0].ordering = CHOLMOD_NATURAL;
    common.postorder = 0;
    common.supernodal = CHOLMOD_SUPERNODAL;
    cholmod_factor* natural = cholmod_analyze(permuted, &common);
    common.nmethods = methods;
    common.method[0].ordering = ordering;
    common.postorder = postorder;
    if (!natural) return false;
    cholmod_free_factor(&factor, &common);
    factor = natural;
    return true;
  }
  // Numeric factorisation of a into f; false when CHOLMOD ran out of memory.
  bool Factorize(cholmod_sparse* a, cholmod_factor* f) {
    SerialOpenMp serial;
    cholmod_factorize(a, f, &common);
    return common.status >= CHOLMOD_OK;
  }
};

CholmodLdlt::CholmodLdlt() : impl_(std::make_unique<Impl>()) {}
CholmodLdlt::~CholmodLdlt() = default;

double CholmodLdlt::Analyze(const SparseMatrix& A) {
  Impl& m = *impl_;
  m.used = nullptr;
  if (!m.BuildPattern(A) || !(m.factor = m.Analyze(CHOLMOD_AUTO))) return -1.0;
  const double flops = m.common.fl;
  if (m.factor->is_super && !m.PermuteSupernodal(A)) return -1.0;
  m.skipSupernodal = 0;
  ++analyses_;
  return flops;
}

bool CholmodLdlt::Supernodal() const { return impl_->used != nullptr && impl_->used->is_super; }

bool CholmodLdlt::Factorize(const SparseMatrix& A, bool patternChanged, std::string& error) {
  Impl& m = *impl_;
  notSpd_ = false;
  m.used = nullptr;
  if ((patternChanged || !m.upper || !m.factor) && Analyze(A) < 0.0) {
    error = "the sparse factorisation could not analyse the matrix (out of memory)";
    return false;
  }
  // The values of the matrix a factor is made of: A(p, p) for the supernodal one, else A.
  auto fill = [&](cholmod_sparse* to, const std::vector<int>& from) {
    double* values = static_cast<double*>(to->x);
    for (size_t k = 0; k < from.size(); ++k) values[k] = A.valuePtr()[from[k]];
  };
  const char* outOfMemory = "the sparse factorisation failed (out of memory)";
  cholmod_factor* f = m.factor;
  if (f->is_super) {
    if (m.skipSupernodal == 0) {
      fill(m.permuted, m.permutedSource);
      if (!m.Factorize(m.permuted, f)) {
        error = outOfMemory;
        return false;
      }
      if (f->minor == f->n) {  // positive definite
        m.used = f;
        return true;
      }
      m.skipSupernodal = kSupernodalRetry;
    } else {
      --m.skipSupernodal;
    }
    // Not positive definite: the LDLT without pivoting may still factorise it.
    if (!m.simplicial && !(m.simplicial = m.Analyze(CHOLMOD_SIMPLICIAL))) {
      error = "the sparse factorisation could not analyse the matrix (out of memory)";
      return false;
    }
    f = m.simplicial;
  }
  fill(m.upper, m.source);
  if (!m.Factorize(m.upper, f)) {
    error = outOfMemory;
    return false;
  }
  if (f->minor < f->n) {
    notSpd_ = true;
    error = "the matrix is singular (zero pivot in the LDLT factorisation)";
    return false;
  }
  const int* p = static_cast<const int*>(f->p);
  const double* x = static_cast<const double*>(f->x);
  for (size_t j = 0; j < f->n; ++j) {
    const double d = x[p[j]];
    if (!std::isfinite(d)) {
      error = "the LDLT factorisation is not finite";
      return false;
    }
    if (d <= 0.0) notSpd_ = true;
  }
  m.used = f;
  return true;
}

void CholmodLdlt::Solve(const Vector& b, Vector& x) const {
  Impl& m = *impl_;
  if (!m.used) {  // no factorisation succeeded (callers check Factorize's result)
    x = Vector::Zero(b.size());
    return;
  }
  // A(p, p) x' = b' with b' = b(p) and x(p) = x' for the factor of A(p, p).
  const bool permuted = m.used == m.factor && m.used->is_super;
  const Eigen::Index n = b.size();
  if (permuted) {
    m.orderedB.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) m.orderedB[i] = b[m.order[static_cast<size_t>(i)]];
  }
  cholmod_dense rhs{};
  rhs.nrow = rhs.nzmax = rhs.d = static_cast<size_t>(n);
  rhs.ncol = 1;
  rhs.x = const_cast<double*>(permuted ? m.orderedB.data() : b.data());
  rhs.xtype = CHOLMOD_REAL;
  rhs.dtype = CHOLMOD_DOUBLE;
  SerialOpenMp serial;
  cholmod_solve2(CHOLMOD_A, const_cast<cholmod_factor*>(m.used), &rhs, nullptr, &m.x, nullptr, &m.y, &m.e, &m.common);
  const double* solution = static_cast<const double*>(m.x->x);
  if (!permuted) {
    x = Eigen::Map<const Vector>(solution, n);
    return;
  }
  x.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) x[m.order[static_cast<size_t>(i)]] = solution[i];
}

// ---------------------------------------------------------------------------------------------------------------
// Block inverses

const SparseMatrix& DiagonalBlockCopy::From(const SparseMatrix& A, int begin, int size, bool samePattern) {
  if (begin == 0 && size == A.rows()) return A;
  const int* outer = A.outerIndexPtr();
  const int* inner = A.innerIndexPtr();
  if (!samePattern || !built_) {
    source_.clear();
    std::vector<int> starts(static_cast<size_t>(size) + 1, 0);
    for (int r = 0; r < size; ++r) {
      for (int k = outer[begin + r]; k < outer[begin + r + 1]; ++k) {
        if (inner[k] >= begin && inner[k] < begin + size) source_.push_back(k);
      }
      starts[static_cast<size_t>(r) + 1] = static_cast<int>(source_.size());
    }
    matrix_.resize(size, size);
    matrix_.resizeNonZeros(static_cast<Eigen::Index>(source_.size()));
    std::copy(starts.begin(), starts.end(), matrix_.outerIndexPtr());
    for (size_t k = 0; k < source_.size(); ++k) matrix_.innerIndexPtr()[k] = inner[source_[k]] - begin;
    built_ = true;
  }
  for (size_t k = 0; k < source_.size(); ++k) matrix_.valuePtr()[k] = A.valuePtr()[source_[k]];
  return matrix_;
}

BlockInverses::BlockInverses() = default;
BlockInverses::~BlockInverses() = default;

bool BlockInverses::Compute(const SparseMatrix& A, const Partition& part, int denseLimit, const SystemInfo& info,
                            const char* what, std::string& error, bool& notSpd, int exactLimit) {
  notSpd = false;
  const bool same = part == part_ && exactLimit == exactLimit_ && !info.patternChanged && !dataOffset_.empty();
  const int count = part.Count();
  if (!same) {
    part_ = part;
    exactLimit_ = exactLimit;
    exact_ = true;
    factored_ = false;
    dataOffset_.assign(static_cast<size_t>(count) + 1, 0);
    sparse_.clear();
    sparse_.resize(static_cast<size_t>(count));
    approximate_.clear();
    approximate_.resize(static_cast<size_t>(count));
    copies_.clear();
    copies_.resize(static_cast<size_t>(count));
    for (int b = 0; b < count; ++b) {
      const int s = part_.Size(b);
      const size_t ub = static_cast<size_t>(b);
      dataOffset_[ub + 1] = dataOffset_[ub] + (s <= denseLimit ? s * s : 0);
      if (s > exactLimit) {
        approximate_[ub] = MakeIncompletePreconditioner(PreconditionerType::IC0);
        exact_ = false;
        factored_ = true;
      } else if (s > denseLimit) {
        sparse_[ub] = std::make_unique<CholmodLdlt>();
        factored_ = true;
      }
    }
    data_.resize(static_cast<size_t>(dataOffset_.back()));
  }
  std::vector<char> failed(static_cast<size_t>(count), 0), blockNotSpd(failed);
  // (a message only from a factorised or approximated block: many dense blocks, each a few instructions' work,
  // make and free no strings on the calling thread)
  std::vector<std::string> errors(factored_ ? static_cast<size_t>(count) : 0);
  info.parallel.For(count, 64, [&](int b) {
    const size_t ub = static_cast<size_t>(b);
    const int begin = part_.Begin(b), s = part_.Size(b);
    if (s == 0) return;
    if (sparse_[ub] || approximate_[ub]) {
      const SparseMatrix& sub = copies_[ub].From(A, begin, s, same);
      if (sparse_[ub]) {
        failed[ub] = !sparse_[ub]->Factorize(sub, !same, errors[ub]);
        blockNotSpd[ub] = sparse_[ub]->NotSpd();
      } else {
        SystemInfo local;
        local.n = s;
        local.patternChanged = !same;
        failed[ub] = !approximate_[ub]->Compute(sub, local);
        blockNotSpd[ub] = approximate_[ub]->NotSpd();
        errors[ub] = approximate_[ub]->Message();
      }
      return;
    }
    double* inverse = &data_[static_cast<size_t>(dataOffset_[ub])];
    if (s == 1) {
      const double d = A.coeff(begin, begin);
      failed[ub] = !(std::isfinite(d) && d != 0.0);
      blockNotSpd[ub] = !(d > 0.0);
      inverse[0] = 1.0 / d;
      return;
    }
    // (in its AVX copy where the processor runs it: fewer register moves and spills, the same operations)
    auto invert = [](const SparseMatrix& A, int begin, int s, double* inverse) {
      return (s == 6 && InvertSpdBlock<6>(A, begin, inverse)) || (s == 3 && InvertSpdBlock<3>(A, begin, inverse));
    };
    if (CallAvxCopy(invert, A, begin, s, inverse)) return;
    Eigen::MatrixXd inv;
    bool bad = false;
    failed[ub] = !InvertSymmetricBlock(DiagonalBlock(A, begin, s), inv, bad);
    blockNotSpd[ub] = bad;
    if (!failed[ub]) Eigen::Map<Eigen::MatrixXd>(inverse, s, s) = inv;
  });
  for (int b = 0; b < count; ++b) {
    const size_t ub = static_cast<size_t>(b);
    notSpd = notSpd || blockNotSpd[ub];
    if (failed[ub]) {
      error = std::string("the ") + what + " at row " + std::to_string(part_.Begin(b)) + " is singular or not finite" +
              (errors.empty() || errors[ub].empty() ? "" : " (" + errors[ub] + ")");
      dataOffset_.clear();  // rebuilt next time
      return false;
    }
  }
  return true;
}

void BlockInverses::Apply(int b, const double* in, double* out) const {
  const size_t ub = static_cast<size_t>(b);
  const int s = part_.Size(b);
  if (approximate_[ub]) {  // (solved in place in out: no copies of the block's vectors)
    if (out != in) Eigen::Map<Vector>(out, s) = Eigen::Map<const Vector>(in, s);  // (vector stores: no libc call)
    approximate_[ub]->ApplyInPlace(out, s);
    return;
  }
  if (sparse_[ub]) {
    Vector x;
    sparse_[ub]->Solve(Eigen::Map<const Vector>(in, s), x);
    Eigen::Map<Vector>(out, s) = x;
    return;
  }
  const double* inverse = &data_[static_cast<size_t>(dataOffset_[ub])];
  if (s == 6) {
    MultiplyDenseBlock<6>(inverse, in, out);
  } else if (s == 3) {
    MultiplyDenseBlock<3>(inverse, in, out);
  } else {
    Eigen::Map<Vector>(out, s).noalias() = Eigen::Map<const Eigen::MatrixXd>(inverse, s, s) * Eigen::Map<const Vector>(in, s);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Whole-system factorisation

struct DirectFactor::Sparse {
  // A new pattern met while the other kind (or the dense path) was in use makes a factorisation stale.
  bool ldltStale = true;
  bool luStale = true;
  CholmodLdlt ldlt;
  Eigen::SparseLU<Eigen::SparseMatrix<double, Eigen::ColMajor, int>, Eigen::COLAMDOrdering<int>> lu;
  Eigen::SparseMatrix<double, Eigen::ColMajor, int> columns;
  bool luAnalysed = false;
  int luAnalyses = 0;
};

DirectFactor::DirectFactor() : sparse_(std::make_unique<Sparse>()) {}
DirectFactor::~DirectFactor() = default;

bool DirectFactor::NotSpd() const {
  return dense_ || kind_ == DirectKind::LU ? notSpd_ : sparse_->ldlt.NotSpd();
}

int DirectFactor::Analyses() const { return sparse_->ldlt.Analyses() + sparse_->luAnalyses; }

double DirectFactor::AnalyzeLdlt(const SparseMatrix& A) {
  const double flops = sparse_->ldlt.Analyze(A);
  sparse_->ldltStale = flops < 0.0;
  sparse_->luStale = true;
  return flops;
}

namespace {

// w_j = A(j, c) - sum over k in [k, j) of Lᵀ(k, j) w_k, in order of k, for one row j of a column.
inline void RowAlone(double* column, const double* before, Eigen::Index k, Eigen::Index j) {
  double s = column[j];
  for (; k < j; ++k) s -= column[k] * before[k];
  column[j] = s;
}

// Rows [f, i) of the C columns `columns` (adjacent columns whose envelopes all start at f): w_j = D_j Lᵀ(j, c) =
// A(j, c) - sum over k < j of Lᵀ(k, j) w_k, kept in the column until all are known. Two rows j, j + 1 at a time
// (two independent chains of sums per column, each in its own order of k: the sum of j + 1 takes w_j last); the
// rows' set-up and the loads of columns j and j + 1 are shared by the C columns.
template <int C>
inline void RowSums(const double* column0, Eigen::Index n, const Eigen::Index* envelope, double* const* columns,
                    Eigen::Index f, Eigen::Index i) {
  Eigen::Index j = f;
  for (; j + 1 < i; j += 2) {
    const double* before0 = column0 + j * n;
    const double* before1 = before0 + n;
    const Eigen::Index k0 = std::max(f, envelope[j]);
    const Eigen::Index k1 = std::max(f, envelope[j + 1]);
    double s0[C], s1[C];
    for (int c = 0; c < C; ++c) {
      s0[c] = columns[c][j];
      s1[c] = columns[c][j + 1];
    }
    Eigen::Index k = k0;
    if (k0 != k1) {
      // One row's envelope starts above the other's: its terms down to the other's start alone.
      for (; k < std::min(k1, j); ++k) {
        for (int c = 0; c < C; ++c) s0[c] -= columns[c][k] * before0[k];
      }
      for (k = k1; k < k0; ++k) {
        for (int c = 0; c < C; ++c) s1[c] -= columns[c][k] * before1[k];
      }
      k = std::max(k0, k1);
    }
    // Both sums from max(k0, k1) on: the terms of k, then those of k + 1. The first of an odd count alone,
    // then two k at a time.
    if (k < j && ((j - k) & 1) != 0) {
      for (int c = 0; c < C; ++c) {
        s0[c] -= columns[c][k] * before0[k];
        s1[c] -= columns[c][k] * before1[k];
      }
      ++k;
    }
#if defined(__SSE2__)
    // Both sums of a column in the lanes of one register: the products of k and of k + 1 for both rows, then
    // the two rows' k terms subtracted together and their k + 1 terms after (each lane the scalar chain's
    // operations in its order).
    if (k < j) {
      __m128d s[C];
      for (int c = 0; c < C; ++c) s[c] = _mm_set_pd(s1[c], s0[c]);
      for (; k < j; k += 2) {
        const __m128d b0 = _mm_loadu_pd(before0 + k);
        const __m128d b1 = _mm_loadu_pd(before1 + k);
        for (int c = 0; c < C; ++c) {
          const __m128d w = _mm_loadu_pd(columns[c] + k);
          const __m128d p0 = _mm_mul_pd(w, b0);
          const __m128d p1 = _mm_mul_pd(w, b1);
          s[c] = _mm_sub_pd(s[c], _mm_unpacklo_pd(p0, p1));
          s[c] = _mm_sub_pd(s[c], _mm_unpackhi_pd(p0, p1));
        }
      }
      for (int c = 0; c < C; ++c) {
        s0[c] = _mm_cvtsd_f64(s[c]);
        s1[c] = _mm_cvtsd_f64(_mm_unpackhi_pd(s[c], s[c]));
      }
    }
#else
    for (; k < j; ++k) {
      for (int c = 0; c < C; ++c) {
        s0[c] -= columns[c][k] * before0[k];
        s1[c] -= columns[c][k] * before1[k];
      }
    }
#endif
    for (int c = 0; c < C; ++c) {
      columns[c][j] = s0[c];
      if (k1 <= j) s1[c] -= columns[c][j] * before1[j];
      columns[c][j + 1] = s1[c];
    }
  }
  if (j < i) {  // (the last row alone)
    for (int c = 0; c < C; ++c) RowAlone(columns[c], column0 + j * n, std::max(f, envelope[j]), j);
  }
}

// Column i from its rows' w_j (rows [f, i)): Lᵀ(j, i) = w_j / D_j, and D_i = A(i, i) - sum of w_j Lᵀ(j, i) in
// order of j, the divisions two at a time. False on a zero or non-finite pivot.
inline bool FinishColumn(double* column, double* pivot, Eigen::Index f, Eigen::Index i, bool& notSpd) {
  double d = column[i];
  Eigen::Index j = f;
  if (((i - f) & 1) != 0) {
    const double u = column[j] / pivot[j];
    d -= column[j] * u;
    column[j] = u;
    ++j;
  }
#if defined(__SSE2__)
  if (j < i) {
    __m128d dd = _mm_set_sd(d);
    for (; j < i; j += 2) {
      const __m128d w = _mm_loadu_pd(column + j);
      const __m128d u = _mm_div_pd(w, _mm_loadu_pd(pivot + j));
      const __m128d p = _mm_mul_pd(w, u);
      _mm_storeu_pd(column + j, u);
      dd = _mm_sub_sd(dd, p);
      dd = _mm_sub_sd(dd, _mm_unpackhi_pd(p, p));
    }
    d = _mm_cvtsd_f64(dd);
  }
#else
  for (; j < i; ++j) {
    const double u = column[j] / pivot[j];
    d -= column[j] * u;
    column[j] = u;
  }
#endif
  if (!std::isfinite(d) || d == 0.0) return false;
  if (d < 0.0) notSpd = true;
  column[i] = d;
  pivot[i] = d;
  return true;
}

// In place, reading the upper triangle only: strictly upper part Lᵀ (unit diagonal), diagonal D (also in
// `pivots`, contiguous); `first` the envelope (each column's first non-zero row, the column's own row when none is
// above it). False on a zero or non-finite pivot (the factor then holds partial columns).
// Columns i .. i + C - 1, whose envelopes all start at f: their rows above i share each row pair's set-up and
// loads (RowSums<C>); then each column in turn is finished and the later ones' row of it summed.
template <int C>
inline bool FactorColumns(double* const column0, Eigen::Index n, const Eigen::Index* envelope, double* pivot,
                          Eigen::Index f, Eigen::Index i, bool& notSpd) {
  double* columns[C];
  for (int c = 0; c < C; ++c) columns[c] = column0 + (i + c) * n;
  RowSums<C>(column0, n, envelope, columns, f, i);
  for (int c = 0; c < C; ++c) {
    if (!FinishColumn(columns[c], pivot, f, i + c, notSpd)) return false;
    for (int later = c + 1; later < C; ++later) {
      RowAlone(columns[later], columns[c], std::max(f, envelope[i + c]), i + c);
    }
  }
  return true;
}

bool DenseLdlt(Eigen::MatrixXd& a, const std::vector<Eigen::Index>& first, std::vector<double>& pivots, bool& notSpd) {
  const Eigen::Index n = a.rows();
  pivots.resize(static_cast<size_t>(n));
  double* const pivot = pivots.data();
  double* const column0 = a.data();
  const Eigen::Index* const envelope = first.data();
  // Up-looking, in the upper triangle (A symmetric): column i of Lᵀ is found from the columns before it,
  // and every sum runs down two contiguous columns. The factor keeps the envelope (no fill above a
  // column's first non-zero), so the sums start there: a banded matrix (bodies in a chain) costs n b²
  // rather than n³.
  // Up to four adjacent columns whose envelopes start at the same row (a tree's coordinates numbered from its
  // root; from its leaves, those of one limb) are taken together: their rows above the first of them share each
  // row pair's set-up and loads. Every entry's sum is the one-column sum.
  Eigen::Index i = 0;
  while (i < n) {
    const Eigen::Index f = envelope[i];
    int C = 1;
    while (C < 4 && i + C < n && envelope[i + C] == f) ++C;
    bool factored;
    switch (C) {
      case 4: factored = FactorColumns<4>(column0, n, envelope, pivot, f, i, notSpd); break;
      case 3: factored = FactorColumns<3>(column0, n, envelope, pivot, f, i, notSpd); break;
      case 2: factored = FactorColumns<2>(column0, n, envelope, pivot, f, i, notSpd); break;
      default: factored = FactorColumns<1>(column0, n, envelope, pivot, f, i, notSpd); break;
    }
    if (!factored) return false;
    i += C;
  }
  return true;
}

// In place Doolittle LU without pivoting: strictly lower L (unit diagonal), upper U.
bool DenseLu(Eigen::MatrixXd& a) {
  const Eigen::Index n = a.rows();
  for (Eigen::Index k = 0; k < n; ++k) {
    const double pivot = a(k, k);
    if (!std::isfinite(pivot) || pivot == 0.0) return false;
    for (Eigen::Index i = k + 1; i < n; ++i) {
      const double l = a(i, k) / pivot;
      a(i, k) = l;
      if (l != 0.0) a.row(i).tail(n - k - 1) -= l * a.row(k).tail(n - k - 1);
    }
  }
  return true;
}

// The first row in [0, hi) that `held` flags, or hi when none is: sixteen flags at a time.
Eigen::Index FirstHeld(const uint8_t* held, Eigen::Index hi) {
  Eigen::Index r = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; r + 16 <= hi; r += 16) {
    const int unheld = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(held + r)), zero));
    if (unheld != 0xFFFF) return r + __builtin_ctz(unsigned(~unheld));
  }
#endif
  while (r < hi && held[r] == 0) ++r;
  return r;
}

// The last row in (lo, hi] that `held` flags, or lo when none is: sixteen flags at a time, up from the bottom.
Eigen::Index LastHeld(const uint8_t* held, Eigen::Index lo, Eigen::Index hi) {
  Eigen::Index r = hi;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; r - 16 >= lo; r -= 16) {  // (rows r - 15 .. r)
    const int unheld =
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(held + r - 15)), zero));
    if (unheld != 0xFFFF) return r - 15 + (31 - __builtin_clz(unsigned(~unheld) & 0xFFFFu));
  }
#endif
  while (r > lo && held[r] == 0) --r;
  return r;
}

// The last row r in (lo, hi] whose entry is not zero (a NaN counts, -0 does not), or lo when none is: up from
// the bottom, two rows at a time (the column's lower part is mostly zeros in a tree's matrix). `held`, when given,
// flags the column's stored places (the others hold +0): the scan of the values starts at the last of them.
Eigen::Index LastNonZero(const double* column, Eigen::Index lo, Eigen::Index hi, const uint8_t* held) {
  Eigen::Index r = held != nullptr ? LastHeld(held, lo, hi) : hi;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  for (; r - 1 > lo; r -= 2) {
    const int held = _mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(column + r - 1), zero));
    if (held != 0) return (held & 2) != 0 ? r : r - 1;
  }
#endif
  for (; r > lo; --r) {
    if (column[r] != 0.0) return r;
  }
  return lo;
}

// The first row r in [0, hi) whose entry is not zero (a NaN counts, -0 does not), or hi when none is: row 0 first
// (a tree numbered from its root couples every column with the root's rows), then down two rows at a time
// (LastNonZero's scan the other way: a few rigid bodies' columns start at their neighbour's rows; `held` as
// LastNonZero's, the scan after row 0 starting at the first stored place).
Eigen::Index FirstNonZero(const double* column, Eigen::Index hi, const uint8_t* held) {
  if (hi == 0 || column[0] != 0.0) return 0;
  Eigen::Index r = held != nullptr ? std::max<Eigen::Index>(1, FirstHeld(held, hi)) : 1;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  for (; r + 2 <= hi; r += 2) {
    const int held = _mm_movemask_pd(_mm_cmpneq_pd(_mm_loadu_pd(column + r), zero));
    if (held != 0) return (held & 1) != 0 ? r : r + 1;
  }
#endif
  for (; r < hi; ++r) {
    if (column[r] != 0.0) return r;
  }
  return hi;
}

// The dense copy of A's envelopes, in `a` (its storage kept from one factorisation to the next), with its rows
// and columns in reverse order when the LDLT costs less so; sets `first` to the envelope of the copy's columns
// (DenseLdlt).
// The factor keeps each column's envelope, and a column's work grows with the square of its height. A tree of
// bodies numbered from its root (each body's coordinates after its parent's) couples every column with the
// root's rows, so all of its envelope is full; numbered from the leaves, a column reaches only as far as its
// subtree does. Both envelopes come from A's stored non-zeros, without a pass over the dense copy.
bool DenseCopyForLdlt(const SparseMatrix* A, const DenseMatrixView* dense, Eigen::MatrixXd& a,
                      std::vector<Eigen::Index>& first) {
  const Eigen::Index n = dense != nullptr ? dense->size : A->rows();
  // Per column i: its first non-zero row above i and its last below i (i itself where there is none).
  // (on the stack for the small systems a direct solve takes dense: no allocation a factorisation)
  // (after them, from A, per row: where its entries on and past the diagonal start, its columns being in order)
  Eigen::Index lastSmall[128];
  std::vector<Eigen::Index> lastHeap;
  if (n > 64) lastHeap.resize(static_cast<size_t>(dense != nullptr ? n : 2 * n));
  Eigen::Index* const last = n > 64 ? lastHeap.data() : lastSmall;
  Eigen::Index* const split = last + n;
  first.resize(static_cast<size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) first[static_cast<size_t>(i)] = last[static_cast<size_t>(i)] = i;
  // The factorisation and the solves read each column within its envelope and no further: only that part is
  // written (the rest of the storage keeps whatever it held; from A, its stored zeros above the envelopes are not
  // written, or land there unread).
  a.resize(n, n);
  double* const out = a.data();
  if (dense != nullptr) {
    for (Eigen::Index c = 0; c < n; ++c) {
      const double* column = dense->values + c * n;
      const uint8_t* held = dense->held != nullptr ? dense->held + c * n : nullptr;
      first[static_cast<size_t>(c)] = FirstNonZero(column, c, held);
      last[static_cast<size_t>(c)] = LastNonZero(column, c, n - 1, held);
    }
  } else {
    // (rows in order: a column's first row above it is the first row met, its last row below it the last one; a
    // row's columns in order, as a sparse matrix keeps them: those below the diagonal, then the rest)
    // The copy in A's order is made in the same pass: column c's envelope cleared below the first row that meets
    // it, and A's entries on and above the diagonal written from there on (the copy reversed, when it costs less,
    // is made after it, below; what this pass wrote is then not read).
    const int* outer = A->outerIndexPtr();
    const int* counts = A->innerNonZeroPtr();  // (null when A is compressed)
    const int* inner = A->innerIndexPtr();
    const double* values = A->valuePtr();
    for (Eigen::Index r = 0; r < n; ++r) {
      const int begin = outer[r], end = counts != nullptr ? begin + counts[r] : outer[r + 1];
      const int diagonal = int(std::lower_bound(inner + begin, inner + end, int(r)) - inner);
      split[r] = diagonal;
      for (int k = begin; k < diagonal; ++k) {
        if (values[k] != 0.0) last[inner[k]] = r;  // (no row before it was greater)
      }
      const bool stored = diagonal < end && inner[diagonal] == r;
      out[r + r * n] = stored ? values[diagonal] : 0.0;
      for (int k = diagonal + int(stored); k < end; ++k) {
        const Eigen::Index c = inner[k];
        const double v = values[k];
        double* const column = out + c * n;
        if (first[static_cast<size_t>(c)] == c) {  // (no row above met it yet)
          if (v == 0.0) continue;
          first[static_cast<size_t>(c)] = r;
          std::fill(column + r + 1, column + c, 0.0);
        }
        column[r] = v;
      }
    }
  }
  double forward = 0.0, reverse = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double up = double(i - first[static_cast<size_t>(i)]), down = double(last[static_cast<size_t>(i)] - i);
    forward += up * up;
    reverse += down * down;
  }
  const bool reversed = reverse < forward;
  // (reversed, column n - 1 - i starts where column i ended)
  if (reversed) {
    for (Eigen::Index i = 0; i < n; ++i) first[static_cast<size_t>(n - 1 - i)] = n - 1 - last[static_cast<size_t>(i)];
  }
  if (dense != nullptr) {
    // Column j of the copy within its envelope: the dense column's rows [first, j], or reversed the rows from
    // n - 1 - j down of column n - 1 - j.
    for (Eigen::Index j = 0; j < n; ++j) {
      const Eigen::Index fj = first[static_cast<size_t>(j)];
      double* to = out + j * n;
      if (reversed) {
        const double* column = dense->values + (n - 1 - j) * n + (n - 1);
        Eigen::Index i = fj;
#if defined(__SSE2__)
        for (; i + 1 <= j; i += 2) {  // (rows i and i + 1 from the two entries below and at -i, swapped)
          const __m128d below = _mm_loadu_pd(column - i - 1);
          _mm_storeu_pd(to + i, _mm_shuffle_pd(below, below, 1));
        }
#endif
        for (; i <= j; ++i) to[i] = column[-i];
      } else {
        const double* column = dense->values + j * n;
        for (Eigen::Index i = fj; i <= j; ++i) to[i] = column[i];
      }
    }
    return reversed;
  }
  if (!reversed) return false;  // (made above)
  for (Eigen::Index i = 0; i < n; ++i) std::fill(&a(first[static_cast<size_t>(i)], i), &a(i, i) + 1, 0.0);
  // The entries on and below A's diagonal, on and above the copy's: those of the envelopes among them; the others
  // are not read.
  const int* outer = A->outerIndexPtr();
  const int* counts = A->innerNonZeroPtr();
  const int* inner = A->innerIndexPtr();
  const double* values = A->valuePtr();
  for (Eigen::Index r = 0; r < n; ++r) {
    const int begin = outer[r], end = counts != nullptr ? begin + counts[r] : outer[r + 1];
    const int diagonal = int(split[r]);
    // (row n - 1 - r of the copy, its columns n - 1 - c for the columns c <= r)
    double* row = out + (n - 1 - r) + (n - 1) * n;
    const int upTo = diagonal + (diagonal < end && inner[diagonal] == r);
    for (int k = begin; k < upTo; ++k) row[-Eigen::Index(inner[k]) * n] = values[k];
  }
  return true;
}

}  // namespace

bool DirectFactor::Factorize(const SparseMatrix& A, DirectKind kind, bool patternChanged, std::string& error,
                             const DenseMatrixView* dense) {
  const int n = static_cast<int>(A.rows());
  const double filled = static_cast<double>(A.nonZeros());
  kind_ = kind;
  notSpd_ = false;
  if (patternChanged) sparse_->ldltStale = sparse_->luStale = true;
  dense_ = TakesDense(n, filled);
  if (dense_) {
    reversed_ = false;
    if (kind == DirectKind::LDLT) {
      return DenseLdltOf(&A, dense != nullptr && dense->size == n ? dense : nullptr, error);
    } else if (factor_ = Eigen::MatrixXd(A); !DenseLu(factor_)) {
      error = "the matrix is singular or not finite (zero pivot in the LU factorisation)";
      return false;
    }
    return true;
  }
  Sparse& s = *sparse_;
  if (kind == DirectKind::LDLT) {
    const bool stale = s.ldltStale;
    s.ldltStale = false;
    return s.ldlt.Factorize(A, stale, error);
  }
  s.columns = A;
  if (s.luStale || !s.luAnalysed) {
    s.luStale = false;
    s.lu.analyzePattern(s.columns);
    s.luAnalysed = true;
    ++s.luAnalyses;
  }
  s.lu.factorize(s.columns);
  if (s.lu.info() != Eigen::Success) {
    error = "the LU factorisation failed: " + s.lu.lastErrorMessage();
    return false;
  }
  return true;
}

bool DirectFactor::FactorizeDenseLdlt(const DenseMatrixView& dense, std::string& error) {
  kind_ = DirectKind::LDLT;
  notSpd_ = false;
  dense_ = true;
  return DenseLdltOf(nullptr, &dense, error);
}

bool DirectFactor::DenseLdltOf(const SparseMatrix* A, const DenseMatrixView* dense, std::string& error) {
  reversed_ = DenseCopyForLdlt(A, dense, factor_, envelope_);
  // (in its AVX copy where the processor runs it: the same SSE2 operations in AVX's three-operand encoding)
  auto factor = [](Eigen::MatrixXd& a, const std::vector<Eigen::Index>& first, std::vector<double>& pivots,
                   bool& notSpd) { return DenseLdlt(a, first, pivots, notSpd); };
  if (!CallAvxCopy(factor, factor_, envelope_, pivots_, notSpd_)) {
    notSpd_ = true;
    error = "the matrix is singular or not finite (zero pivot in the LDLT factorisation)";
    return false;
  }
  return true;
}

void DirectFactor::Solve(const Vector& b, Vector& x) const {
  if (!dense_) {
    if (kind_ == DirectKind::LDLT) {
      sparse_->ldlt.Solve(b, x);
    } else {
      x = sparse_->lu.solve(b);
    }
    return;
  }
  if (kind_ == DirectKind::LDLT) {
    // L y = b, D z = y, Lᵀ x = z down and up the columns of Lᵀ, within their envelope (in the order
    // the factor was taken in); in its AVX copy where the processor runs it.
    auto solve = [this](const Vector& b, Vector& x) {
      const Eigen::Index n = factor_.rows();
      x = b;
      if (reversed_) x.reverseInPlace();
      for (Eigen::Index i = 0; i < n; ++i) {
        const double* column = &factor_(0, i);
        double s = x[i];
        for (Eigen::Index k = envelope_[static_cast<size_t>(i)]; k < i; ++k) s -= column[k] * x[k];
        x[i] = s;
      }
      for (Eigen::Index i = 0; i < n; ++i) x[i] /= factor_(i, i);
      for (Eigen::Index i = n - 1; i >= 0; --i) {
        const double* column = &factor_(0, i);
        const double xi = x[i];
        for (Eigen::Index k = envelope_[static_cast<size_t>(i)]; k < i; ++k) x[k] -= column[k] * xi;
      }
      if (reversed_) x.reverseInPlace();
    };
    CallAvxCopy(solve, b, x);
    return;
  }
  x = factor_.triangularView<Eigen::UnitLower>().solve(b);
  x = factor_.triangularView<Eigen::Upper>().solve(x);
}

}  // namespace kelvo::solver::linear
