// A plan's tables, built once from its layout, and the bounds on what a plan
// and one call over it allocate.
#include "plan_tables.h"

#include <stdint.h>

#include "vired_func.h"

namespace vired_detail {

Footprint footprint(const Layout &layout)
{
    const uint64_t n = layout.params.fft_order;
    const uint64_t fbs = layout.params.filters;
    const uint64_t dct = layout.params.kind == VIRED_KIND_FBANK ? 0 : layout.params.coefficients;
    const uint64_t d = sizeof(double);
    Footprint f;
    // The runs hold four lanes per group of filters over the bins its
    // filters cover: about six weights per bin for mel filters, never more
    // than the dense bank padded to whole groups.
    const uint64_t lanes = (fbs + 3) / 4 * 4;
    f.filter_bank = d * (layout.filters_n * fbs + layout.filters_n * (lanes < 8 ? lanes : 8));
    f.dct = d * (dct * fbs + (dct + 15) / 16 * 16 * fbs);
    f.tables = d * ((n - n / 4 + 1) + (n / 2 - n / 8 + 1) + layout.frame_length + 3 * n) + sizeof(vired_plan);
    f.call = d * (2 * n + layout.filters_n + fbs + layout.frame_length) + uint64_t{4096} * 4;
    if (layout.lanes > 1) {
        // The blocks' tables (bin positions, padded DCT rows, the filter
        // weights in groups of eight: for mel filters 1.2-1.5 times the two
        // weights per bin of their runs) and, per call, a transform, a
        // spectrum, the energies and a window per lane.
        f.tables += d * (n / 2 + (dct + 8) * fbs + 3 * layout.filters_n);
        f.call += d * ((n + layout.filters_n + fbs + layout.frame_length) * layout.lanes + 3 * kBlockGap +
                       kBlockAlign);
    }
    return f;
}

uint64_t table_bytes(const Layout &layout)
{
    const Footprint f = footprint(layout);
    return f.filter_bank + f.dct + f.tables;
}

uint64_t call_bytes(const Layout &layout) { return footprint(layout).call; }

int build_bank(vired_plan *plan)
{
    const vired_params &p = plan->layout.params;
    plan->filter_runs.reset(alloc_array<FilterRun>(p.filters));
    if (!plan->filter_runs) return VIRED_E_NO_MEMORY;
    plan->filters.reset(
        mel_filter_bank(p.fft_order, p.filters, p.sample_rate, p.upper, p.lower, plan->filter_runs.get()));
    if (!plan->filters) return VIRED_E_NO_MEMORY;
    if (p.kind == VIRED_KIND_MFCC) {
        plan->s2dct.reset(_create_dct_matrix(p.coefficients, p.filters));
        if (!plan->s2dct) return VIRED_E_NO_MEMORY;
    }
    return VIRED_OK;
}

int build_frame_tables(vired_plan *plan)
{
    const Layout &l = plan->layout;
    const vired_params &p = l.params;
    plan->sin_table_full.reset(_precompute_sin_table(p.fft_order));
    if (plan->sin_table_full)
        plan->sin_table_half.reset(half_sin_table(plan->sin_table_full.get(), p.fft_order));
    plan->hamming.reset(_precompute_hamming(l.frame_length));
    if (!plan->sin_table_full || !plan->sin_table_half || !plan->hamming) return VIRED_E_NO_MEMORY;
    if (l.lanes > 1) {
        // Blocks of frames, one per vector lane: the plain loop's kernels are not needed.
        BlockTables t;
        t.fft_order = p.fft_order;
        t.sin_table_full = plan->sin_table_full.get();
        t.sin_table_half = plan->sin_table_half.get();
        t.hamming = plan->hamming.get();
        t.frame_length = l.frame_length;
        t.emphasis_factor = p.emphasis;
        t.filters = plan->filters.get();
        t.filter_bank_size = p.filters;
        t.runs = plan->filter_runs.get();
        t.s2dct = plan->s2dct.get();
        t.mfcc_size = p.kind == VIRED_KIND_MFCC ? p.coefficients : 0;
        t.log_energies = p.kind == VIRED_KIND_FBANK;
        if (!plan->blocks.init(t, l.lanes)) return VIRED_E_NO_MEMORY;
    }
    // The plain loop's kernels too: a block of one or two frames costs as
    // much as a full one, so a stream's frame at a time, and a call's last
    // frame or two, run there.
    if (!plan->spectrum.init(p.fft_order, plan->sin_table_full.get(), plan->sin_table_half.get()) ||
        !plan->filter_bank.init(plan->filters.get(), l.filters_n, p.filters, plan->filter_runs.get())) {
        return VIRED_E_NO_MEMORY;
    }
    if (p.kind == VIRED_KIND_MFCC && !plan->cepstrum.init(plan->s2dct.get(), p.coefficients, p.filters)) {
        return VIRED_E_NO_MEMORY;
    }
    return VIRED_OK;
}

}  // namespace vired_detail
