// A plan's tables: the mel filter bank, the DCT, the sine tables, the window
// and the kernels' own tables, built once from a layout and never written
// after; and what a plan and a call over it allocate. Not installed.
#ifndef VIRED_PLAN_TABLES_H
#define VIRED_PLAN_TABLES_H

#include <stdint.h>

#include "block_kernels.h"
#include "frame_kernels.h"
#include "layout.h"
#include "transform.h"

namespace vired_detail {

// What a plan and one call over it allocate, by part, in bytes: upper bounds
// known before anything is built.
struct Footprint {
    uint64_t filter_bank;  // the dense bank and its runs of non-zero weights
    uint64_t dct;          // the DCT matrix and its transpose (MFCCs only)
    uint64_t tables;       // sine tables, the window, twiddles and split factors
    uint64_t call;         // one call's working buffers
};
Footprint footprint(const Layout &layout);
uint64_t table_bytes(const Layout &layout);
uint64_t call_bytes(const Layout &layout);

}  // namespace vired_detail

struct vired_plan {
    vired_detail::Layout layout{};
    vired_detail::HeapArray<double> filters;  // bin-major, filters_n x filters
    vired_detail::HeapArray<vired_detail::FilterRun> filter_runs;  // where each filter may be non-zero
    vired_detail::HeapArray<double> s2dct;    // coefficients x filters (MFCC only)
    vired_detail::HeapArray<double> sin_table_full;
    vired_detail::HeapArray<double> sin_table_half;
    vired_detail::HeapArray<double> hamming;
    vired_detail::PowerSpectrum spectrum;
    vired_detail::SparseFilters filter_bank;
    vired_detail::Cepstrum cepstrum;
    vired_detail::FrameBlocks blocks;  // when layout.lanes > 1, in place of the three above
};

namespace vired_detail {

// The mel filter bank, and for MFCCs the DCT matrix.
int build_bank(vired_plan *plan);
// Everything the frames need besides: sine tables, window, the kernels' tables.
int build_frame_tables(vired_plan *plan);

}  // namespace vired_detail

#endif  // VIRED_PLAN_TABLES_H
