// One pass over a dump and its golden data, element by element: the verdict
// and the statistics of the report, in memory that does not grow with the
// number of elements.
#ifndef KRA_DIFF_COMPARE_H
#define KRA_DIFF_COMPARE_H

#include "kra_diff/dtype.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kra_diff {

// Element i passes when its bytes are the same in both files, or when
// |dump - golden| <= atol + rtol * |golden|; NaN equals a NaN of other bits
// only with nan_equal; an infinity only equals itself.
using kra_tolerance::Tolerance;

struct ElementDiff {
    std::uint64_t index = 0;
    double dump = 0;
    double golden = 0;
    double abs_error = 0;  // |dump - golden|; NaN when either side is NaN
};

// Bin 0 counts errors of exactly 0; bin k (1..10) errors in
// (kHistogramEdges[k-1], kHistogramEdges[k]]; bin 11 errors above 1000.
constexpr std::size_t kHistogramBins = 12;
constexpr std::array<double, kHistogramBins - 1> kHistogramEdges = {
    0, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1, 10, 100, 1000};

// The largest --top a run accepts; it bounds the memory of the worst list.
constexpr std::size_t kMaxTop = 10000;

struct Summary {
    std::uint64_t elements = 0;
    std::uint64_t mismatches = 0;  // outside the tolerance
    std::uint64_t unequal = 0;     // not equal as numbers (the tolerance aside)
    std::uint64_t non_finite = 0;  // a NaN or an infinity on either side
    bool has_first_mismatch = false;
    ElementDiff first_mismatch;
    // Over the pairs where both values are finite (the statistics below too).
    // A location only when the error is above 0: the first element with it.
    ElementDiff max_abs;
    double max_rel_error = 0;  // |error| / |golden|; infinite for golden 0
    ElementDiff max_rel;
    double mean_abs_error = 0;
    double rmse = 0;
    double cosine = 1;  // 1 when both sides are all zero, 0 when only one is
    double snr_db = 0;  // 10 log10(sum golden^2 / sum error^2); inf without error
    // Largest errors first (non-finite differences before any finite one),
    // equal errors by index; only elements that are unequal.
    std::vector<ElementDiff> worst;
    std::array<std::uint64_t, kHistogramBins> histogram{};

    bool within_tolerance() const { return mismatches == 0; }
};

class Comparer {
public:
    Comparer(DType type, const Tolerance& tolerance, std::size_t top_k);

    // The next count elements of both sides; calls continue the index.
    void add(const unsigned char* dump, const unsigned char* golden, std::size_t count);
    Summary summary() const;

private:
    void add_block(const unsigned char* dump, const unsigned char* golden, std::size_t count);
    void add_non_finite(const unsigned char* dump_bytes, const unsigned char* golden_bytes,
                        const double* dump, const double* golden, std::size_t count);
    void offer_worst(const ElementDiff& element);

    DType type_;
    Tolerance tolerance_;
    std::size_t top_k_;
    std::uint64_t next_index_ = 0;
    std::uint64_t finite_ = 0;
    double sum_abs_ = 0;
    double sum_sq_ = 0;
    double dot_ = 0;
    double dump_sq_ = 0;
    double golden_sq_ = 0;
    Summary partial_;
    std::vector<ElementDiff> heap_;  // the worst so far, the least bad on top
    std::vector<double> dump_values_;
    std::vector<double> golden_values_;
    std::vector<double> errors_;
};

// The tolerance test of one element, as the comparer applies it.
using kra_tolerance::element_passes;

}  // namespace kra_diff

#endif  // KRA_DIFF_COMPARE_H
