"""A pure-Python model of the MFCC engine, written from the algorithm alone.

Python floats are IEEE doubles and every operation below is a single rounded
operation in the order the engine must perform it; sin, cos, log, log10 and
10^x are correctly rounded (tests/crmath_model.py, from mpmath), as the
engine's are. So for the same inputs the model and the library must agree to
the last bit on every machine, and the tests compare them that way.

Lists of floats stand for the C arrays. Counts are plain ints in 0 .. 2^32 - 1.
The only departures from C are where Python raises and C returns an IEEE
special value (log10 of 0, overflow, division by zero): the helpers below
return what C returns.
"""

import math

import crmath_model as cr

PI = 3.141592653589793
TWO_PI = 6.283185307179586
U32 = 0xFFFFFFFF

# ---- the C library's behaviour at the edges ---------------------------------


def _log10(v):
    return cr.log10(v)


def _log(v):
    return cr.log(v)


def _exp10(exponent):
    return cr.exp10(exponent)


def _div(a, b):
    """IEEE a / b, also for b == 0."""
    if b != 0.0:
        return a / b
    if a == 0.0 or math.isnan(a):
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def _cos(v):
    return cr.cos(v)


# ---- frame conditioning ------------------------------------------------------


def apply_emphasis(frame, length, emphasis_factor, prior):
    """Pre-emphasis of frame[0 .. length-1] in place; returns the new prior."""
    prior_orig = frame[length - 1]
    raw = frame[:length]
    frame[0] = raw[0] - prior * emphasis_factor
    for k in range(1, length):
        frame[k] = raw[k] - raw[k - 1] * emphasis_factor
    return prior_orig


def precompute_hamming(n):
    if n == 0:
        return []
    arg = _div(TWO_PI, float(n - 1))
    return [0.54 - 0.46 * _cos(float(k) * arg) for k in range(n)]


def apply_hamming(frame, frame_length, coefficients):
    for k in range(frame_length):
        frame[k] = frame[k] * coefficients[k]


# ---- spectral transform ------------------------------------------------------


def sin_table(m):
    size = (m - m // 4 + 1) & U32
    table = [0.0] * size
    if size > 1:
        arg = TWO_PI / m
        for k in range(1, size):
            table[k] = cr.sin(float(k) * arg)
    table[m // 2] = 0.0
    return table


def fft(x, y, m, table):
    """In-place forward complex transform of x + i*y, as the library does it."""
    mv2 = m // 2
    lf = 1
    lix = m
    lmx = lix // 2
    while lix > 3:
        for j in range(lmx):
            c = table[m // 4 + j * lf]
            s = table[j * lf]
            li = lix
            while li <= m:
                a = j + (li - lix)
                b = a + lmx
                t1 = x[a] - x[b]
                t2 = y[a] - y[b]
                x[a] = x[a] + x[b]
                y[a] = y[a] + y[b]
                x[b] = c * t1 + s * t2
                y[b] = c * t2 - s * t1
                li += lix
        lf = 2 * lf
        lix = lmx
        if lix <= 3:
            break
        lmx = lix // 2
    for i in range(mv2):
        a, b = 2 * i, 2 * i + 1
        x[a], x[b] = x[a] + x[b], x[a] - x[b]
        y[a], y[b] = y[a] + y[b], y[a] - y[b]
    j = 0
    for r in range(m - 1):
        if r < j:
            x[r], x[j] = x[j], x[r]
            y[r], y[j] = y[j], y[r]
        li = mv2
        while li <= j:
            j -= li
            li //= 2
        j += li
    return 0


def rfft(x, y, m, table_full, table_half):
    """In-place forward transform of m real samples x; y receives the imaginary parts."""
    mv2 = m // 2
    for i in range(mv2):
        x[i] = x[2 * i]
        y[i] = x[2 * i + 1]
    fft(x, y, mv2, table_half)
    x[mv2] = x[0] - y[0]
    x[0] = x[0] + y[0]
    y[0] = 0.0
    y[mv2] = 0.0
    for k in range(1, mv2):
        q = mv2 - k
        c = table_full[m // 4 + k]
        s = table_full[k]
        yt = y[k] + y[q]
        xt = x[k] - x[q]
        x[m - k] = ((x[k] + x[q]) + c * yt - s * xt) * 0.5
        y[m - k] = ((y[q] - y[k]) + s * yt + c * xt) * 0.5
    for k in range(1, mv2):
        x[k] = x[m - k]
        y[k] = -y[m - k]
    return 0


def compute_power(frame, fft_order, table_full, table_half):
    """Power spectrum of frame[0 .. fft_order-1]; frame is overwritten like the library's."""
    bins = fft_order // 2 + 1
    tmp = [0.0] * (fft_order + bins)
    rfft(frame, tmp, fft_order, table_full, table_half)
    power = [frame[0] * frame[0]]
    for k in range(1, bins):
        power.append(frame[k] * frame[k] + tmp[k] * tmp[k])
    return power


# ---- mel filter bank and DCT -------------------------------------------------


def hz2mel(f):
    return 2595.0 * _log10(1.0 + f / 700.0)


def mel2hz(m):
    return 700.0 * (_exp10(m / 2595.0) - 1.0)


def round_bin(x):
    """The library's _round."""
    if x < 0.0:
        return 0
    v = x + 0.5
    if not math.isfinite(v) or v >= 2.0**63:
        return 0  # the x86-64 conversion's "integer indefinite", whose low half is 0
    return math.floor(v) & U32


def filter_bins(fft_order, filter_bank_size, sample_rate, upper_frequency, lower_frequency):
    """(left, centre, right) bin of every filter, and the step in Hz."""
    step = float(sample_rate) / float(fft_order)
    melmax = hz2mel(upper_frequency)
    melmin = hz2mel(lower_frequency)
    melstep = (melmax - melmin) / float(filter_bank_size + 1)
    edges = [mel2hz(float(e) * melstep + melmin) for e in range(filter_bank_size + 2)]
    bins = [round_bin(_div(e, step)) for e in edges]
    return [tuple(bins[k : k + 3]) for k in range(filter_bank_size)], step


def filter_writes(fft_order, filter_bank_size, sample_rate, upper_frequency, lower_frequency):
    """Every (bin, filter, weight) the builder stores, in the order it stores them."""
    bins, step = filter_bins(
        fft_order, filter_bank_size, sample_rate, upper_frequency, lower_frequency
    )
    writes = []
    for k, (left, center, right) in enumerate(bins):
        if left == center == right:
            continue  # nothing stored; its height would be infinite
        height = 2.0 / (float(right - left) * step)
        left_slope = height / float(center - left) if center != left else 0.0
        cursor = left + 1
        while cursor < center:
            writes.append((cursor, k, float(cursor - left) * left_slope))
            cursor += 1
        if left < center:
            writes.append((cursor, k, height))
            cursor += 1
        right_slope = height / float(center - right) if center != right else 0.0
        while cursor < right:
            writes.append((cursor, k, float(cursor - right) * right_slope))
            cursor += 1
    return writes


def mel_filter_bank(fft_order, filter_bank_size, sample_rate, upper_frequency, lower_frequency):
    """The bin-major filter matrix, or None where a write would leave it."""
    filters_n = fft_order // 2 + 1
    matrix = [0.0] * (filters_n * filter_bank_size)
    for b, k, w in filter_writes(
        fft_order, filter_bank_size, sample_rate, upper_frequency, lower_frequency
    ):
        if b >= filters_n:
            return None
        matrix[b * filter_bank_size + k] = w
    return matrix


def dct_matrix(mfcc_size, filter_bank_size):
    matrix = [0.0] * (mfcc_size * filter_bank_size)
    if filter_bank_size == 0:
        return matrix
    for i in range(mfcc_size):
        frequency = (float(i) * PI) / float(filter_bank_size)
        row = i * filter_bank_size
        matrix[row] = cr.cos(0.5 * frequency) * 0.5
        for j in range(1, filter_bank_size):
            matrix[row + j] = cr.cos((float(j) + 0.5) * frequency)
    return matrix


# ---- the driver ----------------------------------------------------------------


def frame_count(product):
    """floor of window × rate as the library's 32-bit count."""
    return math.floor(product)


def refused(
    data_length,
    sample_rate,
    filter_bank_size,
    mfcc_size,
    fft_order,
    upper_frequency,
    window_length,
    window_shift,
):
    """True where the driver fails before it allocates or writes anything."""
    if upper_frequency > 0.5 * float(sample_rate):
        return True
    if fft_order < 2 or fft_order & (fft_order - 1):
        return True
    if filter_bank_size == 0:
        return True
    for product in (window_length * sample_rate, window_shift * sample_rate):
        if not (0.0 <= product < 4294967296.0):  # also catches NaN; -0.0 passes
            return True
    filters_n = fft_order // 2 + 1
    if filters_n * filter_bank_size > U32 or mfcc_size * filter_bank_size > U32:
        return True
    frame_length = frame_count(window_length * sample_rate)
    frame_shift = frame_count(window_shift * sample_rate)
    frames = data_length // frame_shift if frame_shift else 0
    return frames > 0 and frame_length < 2


def compute_mfcc(
    data,
    sample_rate,
    filter_bank_size,
    mfcc_size,
    fft_order,
    lower_frequency,
    upper_frequency,
    emphasis_factor,
    window_length,
    window_shift,
    data_length=None,
):
    """The MFCC matrix as a list of rows, or None where the driver must fail.

    A None ``data`` stands for the null data pointer with an all-zero record:
    then any frame that holds a sample fails."""
    if data_length is None:
        data_length = len(data)
    if refused(
        data_length,
        sample_rate,
        filter_bank_size,
        mfcc_size,
        fft_order,
        upper_frequency,
        window_length,
        window_shift,
    ):
        return None
    filters = mel_filter_bank(
        fft_order, filter_bank_size, sample_rate, upper_frequency, lower_frequency
    )
    s2dct = dct_matrix(mfcc_size, filter_bank_size)
    frame_length = frame_count(window_length * sample_rate)
    frame_shift = frame_count(window_shift * sample_rate)
    padded = max(frame_length, fft_order)
    frames = data_length // frame_shift if frame_shift else 0
    filters_n = fft_order // 2 + 1
    table_full = sin_table(fft_order)
    table_half = sin_table(fft_order // 2)
    hamming = precompute_hamming(frame_length)
    prior = 0.0
    rows = []
    for frame_index in range(frames):
        start = frame_index * frame_shift
        end = min(start + frame_length, data_length)
        frame = [0.0] * padded
        if end > start:
            if data is None:
                return None
            frame[: end - start] = [float(v) for v in data[start:end]]
        prior = apply_emphasis(frame, frame_length, emphasis_factor, prior)
        apply_hamming(frame, frame_length, hamming)
        power = compute_power(frame, fft_order, table_full, table_half)
        logsp = []
        for j in range(filter_bank_size):
            acc = 0.0
            for i in range(filters_n):
                acc += filters[i * filter_bank_size + j] * power[i]
            if acc < 1e-5:
                acc = 1e-5
            logsp.append(_log(acc))
        row = []
        for i in range(mfcc_size):
            acc = 0.0
            for j in range(filter_bank_size):
                acc += s2dct[i * filter_bank_size + j] * logsp[j]
            row.append(acc / float(filter_bank_size))
        # Every NaN of a result is the quiet NaN with the sign clear (Python's
        # math.nan), whichever NaN the operations left.
        rows.append([math.nan if v != v else v for v in row])
    return rows
