#include "kra_diff/compare.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <limits>

namespace kra_diff {

namespace {

// Small enough for both sides and the errors to stay in the first-level cache.
constexpr std::size_t kBlock = 1024;
constexpr double kInf = std::numeric_limits<double>::infinity();

double rank_of(const ElementDiff& element) {
    if (std::isnan(element.abs_error)) {
        return kInf;
    }
    return element.abs_error;
}

// A NaN difference first, then larger errors (an infinite one before any
// finite), equal ones by index.
bool worse(const ElementDiff& a, const ElementDiff& b) {
    const bool nan_a = std::isnan(a.abs_error);
    const bool nan_b = std::isnan(b.abs_error);
    if (nan_a != nan_b) {
        return nan_a;
    }
    if (!nan_a && a.abs_error != b.abs_error) {
        return a.abs_error > b.abs_error;
    }
    return a.index < b.index;
}

bool element_equal(double dump, double golden, const Tolerance& tolerance) {
    if (std::isnan(dump) && std::isnan(golden)) {
        return tolerance.nan_equal;
    }
    return dump == golden;
}

double relative_error(double abs_error, double golden) {
    const double magnitude = std::fabs(golden);
    if (magnitude == 0) {
        return abs_error == 0 ? 0 : kInf;
    }
    return abs_error / magnitude;
}

std::size_t histogram_bin(double abs_error) {
    std::size_t bin = 0;
    while (bin < kHistogramEdges.size() && abs_error > kHistogramEdges[bin]) {
        ++bin;
    }
    return bin;
}

// Two doubles per step: SSE2 on x86-64, NEON on AArch64, and no reliance on
// the auto-vectoriser (which leaves this many reductions scalar).
using V2d = double __attribute__((vector_size(16)));
using V2i = long long __attribute__((vector_size(16)));

struct BlockSums {
    double sum_abs = 0, sum_sq = 0, dot = 0, dump_sq = 0, golden_sq = 0, max_abs = 0;
    std::int64_t failed = 0, unequal = 0, rel_candidates = 0;
    bool non_finite = false;
};

V2d load2(const double* p) {
    V2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

V2d abs2(V2d v) {
    const V2i mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    return reinterpret_cast<V2d>(reinterpret_cast<V2i>(v) & mask);
}

std::uint64_t count_above(const double* values, std::size_t count, double edge) {
    const V2d edge2 = {edge, edge};
    V2i above = {0, 0};
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        above -= load2(values + i) > edge2;
    }
    std::uint64_t total = static_cast<std::uint64_t>(above[0] + above[1]);
    for (; i < count; ++i) {
        total += values[i] > edge ? 1 : 0;
    }
    return total;
}

// Where a block's values come from: widened already, or f32 straight from
// the file bytes (the common case, spared a widening pass and its stores).
struct WideValues {
    const double* values;
    V2d pair(std::size_t i) const { return load2(values + i); }
    double one(std::size_t i) const { return values[i]; }
};

struct F32Bytes {
    const unsigned char* bytes;
    V2d pair(std::size_t i) const {
#ifdef __SSE2__
        // One load and one cvtps2pd; GCC splits the generic form in two.
        const __m128 two =
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 4 * i)));
        return _mm_cvtps_pd(two);
#else
        using V2f = float __attribute__((vector_size(8)));
        V2f two;
        std::memcpy(&two, bytes + 4 * i, sizeof two);
        return __builtin_convertvector(two, V2d);
#endif
    }
    double one(std::size_t i) const {
        float value;
        std::memcpy(&value, bytes + 4 * i, sizeof value);
        return value;
    }
};

// Sums and counts of a block; errors[i] gets |dump[i] - golden[i]|. Two
// passes over the (first-level cached) block keep every accumulator in a
// register. The counts are only meaningful when non_finite comes back false.
template <typename Values>
BlockSums block_sums(Values dump, Values golden, std::size_t count, double atol, double rtol,
                     double rel_floor, double* errors) {
    const V2d zero = {0, 0};
    const std::size_t pairs = count & ~std::size_t{1};
    BlockSums sums;
    {
        V2d dot = zero, dump_sq = zero, golden_sq = zero;
        for (std::size_t i = 0; i < pairs; i += 2) {
            const V2d d = dump.pair(i);
            const V2d g = golden.pair(i);
            dot += d * g;
            dump_sq += d * d;
            golden_sq += g * g;
        }
        sums.dot = dot[0] + dot[1];
        sums.dump_sq = dump_sq[0] + dump_sq[1];
        sums.golden_sq = golden_sq[0] + golden_sq[1];
    }
    {
        const V2d atol2 = {atol, atol}, rtol2 = {rtol, rtol}, floor2 = {rel_floor, rel_floor};
        V2d sum_abs = zero, sum_sq = zero, max_abs = zero;
        V2i failed = {0, 0}, rel_candidates = {0, 0}, unequal = {0, 0};
        for (std::size_t i = 0; i < pairs; i += 2) {
            const V2d d = dump.pair(i);
            const V2d g = golden.pair(i);
            const V2d error = d - g;
            const V2d abs_error = abs2(error);
            const V2d abs_golden = abs2(g);
            std::memcpy(errors + i, &abs_error, sizeof abs_error);
            sum_abs += abs_error;
            sum_sq += error * error;
            failed -= ~(abs_error <= atol2 + rtol2 * abs_golden);
            rel_candidates -= abs_error > floor2 * abs_golden;
            unequal -= abs_error != zero;
            max_abs = max_abs > abs_error ? max_abs : abs_error;  // maxpd / fmax
        }
        sums.sum_abs = sum_abs[0] + sum_abs[1];
        sums.sum_sq = sum_sq[0] + sum_sq[1];
        sums.max_abs = std::max(max_abs[0], max_abs[1]);
        sums.failed = failed[0] + failed[1];
        sums.rel_candidates = rel_candidates[0] + rel_candidates[1];
        sums.unequal = unequal[0] + unequal[1];
    }
    for (std::size_t i = pairs; i < count; ++i) {
        const double d = dump.one(i), g = golden.one(i);
        const double error = d - g;
        const double abs_error = std::fabs(error);
        errors[i] = abs_error;
        sums.dot += d * g;
        sums.dump_sq += d * d;
        sums.golden_sq += g * g;
        sums.sum_abs += abs_error;
        sums.sum_sq += error * error;
        sums.failed += static_cast<std::int64_t>(!(abs_error <= atol + rtol * std::fabs(g)));
        sums.rel_candidates += static_cast<std::int64_t>(abs_error > rel_floor * std::fabs(g));
        sums.max_abs = std::max(sums.max_abs, abs_error);
        sums.unequal += static_cast<std::int64_t>(abs_error != 0);
    }
    // The values come from at most 32-bit types, so a square stays far below
    // the double range: the sums of squares are finite exactly when every
    // value of the block is.
    sums.non_finite = !std::isfinite(sums.dump_sq) || !std::isfinite(sums.golden_sq);
    return sums;
}

}  // namespace

Comparer::Comparer(DType type, const Tolerance& tolerance, std::size_t top_k)
    : type_(type),
      tolerance_(tolerance),
      top_k_(std::min(top_k, kMaxTop)),
      dump_values_(kBlock),
      golden_values_(kBlock),
      errors_(kBlock) {
    heap_.reserve(top_k_);
}

void Comparer::add(const unsigned char* dump, const unsigned char* golden, std::size_t count) {
    const std::size_t size = dtype_size(type_);
    while (count > 0) {
        const std::size_t n = std::min(count, kBlock);
        add_block(dump, golden, n);
        dump += n * size;
        golden += n * size;
        count -= n;
    }
}

void Comparer::offer_worst(const ElementDiff& element) {
    if (top_k_ == 0) {
        return;
    }
    if (heap_.size() < top_k_) {
        heap_.push_back(element);
        std::push_heap(heap_.begin(), heap_.end(), worse);
    } else if (worse(element, heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), worse);
        heap_.back() = element;
        std::push_heap(heap_.begin(), heap_.end(), worse);
    }
}

// The rare path, element by element: a block holding a NaN or an infinity.
void Comparer::add_non_finite(const unsigned char* dump_bytes, const unsigned char* golden_bytes,
                              const double* dump, const double* golden, std::size_t count) {
    const std::size_t size = dtype_size(type_);
    for (std::size_t i = 0; i < count; ++i) {
        const double d = dump[i];
        const double g = golden[i];
        // The same bits are the same value, a NaN's included.
        const bool identical =
            std::memcmp(dump_bytes + i * size, golden_bytes + i * size, size) == 0;
        const ElementDiff element{next_index_ + i, d, g, std::fabs(d - g)};
        if (std::isfinite(d) && std::isfinite(g)) {
            const double error = d - g;
            ++finite_;
            sum_abs_ += element.abs_error;
            sum_sq_ += error * error;
            dot_ += d * g;
            dump_sq_ += d * d;
            golden_sq_ += g * g;
            ++partial_.histogram[histogram_bin(element.abs_error)];
            if (element.abs_error > partial_.max_abs.abs_error) {
                partial_.max_abs = element;
            }
            const double relative = relative_error(element.abs_error, g);
            if (relative > partial_.max_rel_error) {
                partial_.max_rel_error = relative;
                partial_.max_rel = element;
            }
        } else {
            ++partial_.non_finite;
        }
        if (!identical && !element_passes(d, g, tolerance_)) {
            ++partial_.mismatches;
            if (!partial_.has_first_mismatch) {
                partial_.has_first_mismatch = true;
                partial_.first_mismatch = element;
            }
        }
        if (!identical && !element_equal(d, g, tolerance_)) {
            ++partial_.unequal;
            offer_worst(element);
        }
    }
}

void Comparer::add_block(const unsigned char* dump_bytes, const unsigned char* golden_bytes,
                         std::size_t count) {
    // Every value finite, the common case: a vectorised pass for the sums and
    // counts, the locations looked up afterwards only in blocks that can
    // change them. A block with a NaN or an infinity goes element by element.
    const double atol = tolerance_.atol;
    const double rtol = tolerance_.rtol;
    // A shade below the maximum so that no rounding of the product hides a
    // candidate; the exact comparison follows.
    const double rel_floor = partial_.max_rel_error * (1 - 1e-9);
    double* errors = errors_.data();
    const double* dump = dump_values_.data();
    const double* golden = golden_values_.data();
    bool widened = false;
    auto widen = [&] {
        if (!widened) {
            decode_elements(type_, dump_bytes, count, dump_values_.data());
            decode_elements(type_, golden_bytes, count, golden_values_.data());
            widened = true;
        }
    };
    BlockSums sums;
    if (type_ == DType::f32) {
        sums = block_sums(F32Bytes{dump_bytes}, F32Bytes{golden_bytes}, count, atol, rtol,
                          rel_floor, errors);
    } else {
        widen();
        sums =
            block_sums(WideValues{dump}, WideValues{golden}, count, atol, rtol, rel_floor, errors);
    }
    if (sums.non_finite) {
        widen();
        add_non_finite(dump_bytes, golden_bytes, dump, golden, count);
        next_index_ += count;
        return;
    }
    const double sum_abs = sums.sum_abs, sum_sq = sums.sum_sq, dot = sums.dot;
    const double dump_sq = sums.dump_sq, golden_sq = sums.golden_sq, max_abs = sums.max_abs;
    const std::int64_t failed = sums.failed, unequal = sums.unequal,
                       rel_candidates = sums.rel_candidates;
    finite_ += count;
    sum_abs_ += sum_abs;
    sum_sq_ += sum_sq;
    dot_ += dot;
    dump_sq_ += dump_sq;
    golden_sq_ += golden_sq;
    partial_.unequal += static_cast<std::uint64_t>(unequal);

    // Histogram from the counts above each edge; edges at or above the
    // block's largest error count nothing and are skipped.
    std::array<std::uint64_t, kHistogramEdges.size()> above{};
    above[0] = static_cast<std::uint64_t>(unequal);
    for (std::size_t k = 1; k < kHistogramEdges.size() && kHistogramEdges[k] < max_abs; ++k) {
        above[k] = count_above(errors, count, kHistogramEdges[k]);
    }
    partial_.histogram[0] += count - above[0];
    for (std::size_t k = 1; k < kHistogramEdges.size(); ++k) {
        partial_.histogram[k] += above[k - 1] - above[k];
    }
    partial_.histogram[kHistogramBins - 1] += above[kHistogramEdges.size() - 1];

    partial_.mismatches += static_cast<std::uint64_t>(failed);
    if (failed > 0 && !partial_.has_first_mismatch) {
        widen();
        for (std::size_t i = 0; i < count; ++i) {
            if (!(errors[i] <= atol + rtol * std::fabs(golden[i]))) {
                partial_.has_first_mismatch = true;
                partial_.first_mismatch = {next_index_ + i, dump[i], golden[i], errors[i]};
                break;
            }
        }
    }
    if (max_abs > partial_.max_abs.abs_error) {
        widen();
        for (std::size_t i = 0; i < count; ++i) {
            if (errors[i] == max_abs) {
                partial_.max_abs = {next_index_ + i, dump[i], golden[i], errors[i]};
                break;
            }
        }
    }
    if (rel_candidates > 0) {
        widen();
        for (std::size_t i = 0; i < count; ++i) {
            const double relative = relative_error(errors[i], golden[i]);
            if (relative > partial_.max_rel_error) {
                partial_.max_rel_error = relative;
                partial_.max_rel = {next_index_ + i, dump[i], golden[i], errors[i]};
            }
        }
    }
    if (top_k_ > 0 && unequal > 0) {
        double floor = heap_.size() < top_k_ ? 0 : rank_of(heap_.front());
        if (max_abs > floor) {
            widen();
            for (std::size_t i = 0; i < count; ++i) {
                if (errors[i] > floor) {
                    offer_worst({next_index_ + i, dump[i], golden[i], errors[i]});
                    floor = heap_.size() < top_k_ ? 0 : rank_of(heap_.front());
                }
            }
        }
    }
    next_index_ += count;
}

Summary Comparer::summary() const {
    Summary result = partial_;
    result.elements = next_index_;
    if (finite_ > 0) {
        result.mean_abs_error = sum_abs_ / static_cast<double>(finite_);
        result.rmse = std::sqrt(sum_sq_ / static_cast<double>(finite_));
    }
    if (dump_sq_ == 0 && golden_sq_ == 0) {
        result.cosine = 1;
    } else if (dump_sq_ == 0 || golden_sq_ == 0) {
        result.cosine = 0;
    } else {
        // One square root of the product: exactly 1 for identical sides.
        const double product = dump_sq_ * golden_sq_;
        const double norms = std::isfinite(product) ? std::sqrt(product)
                                                    : std::sqrt(dump_sq_) * std::sqrt(golden_sq_);
        result.cosine = std::clamp(dot_ / norms, -1.0, 1.0);
    }
    result.snr_db = sum_sq_ == 0 ? kInf : 10 * std::log10(golden_sq_ / sum_sq_);
    result.worst = heap_;
    std::sort(result.worst.begin(), result.worst.end(), worse);
    return result;
}

}  // namespace kra_diff
