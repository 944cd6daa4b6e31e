"""The feature kinds: one record per kind, which every layer consults.

A :class:`Kind` says what a kind is called, which options it takes (its
:class:`Family`: vired's eight analysis parameters, Kaldi's options, ...) and
how they are checked, how many columns a frame gives, how to compute it
whole and in a stream, how a picture and ``--help`` describe it, and what
its parameters look like in a manifest. The library (``FeatureStream``,
the memory plan), the command (``--features``, its options and help, the
picture), batch and resume look a kind up here; none of them tests a kind's
name. Adding a kind is one :func:`register` call in this module.

Examples
--------
>>> from vired_tools import kinds
>>> kinds.names()
('mfcc', 'fbank', 'kaldi-fbank', 'kaldi-mfcc', 'whisper')
>>> record = kinds.get("fbank")
>>> record.columns(record.resolve(16000, filters=80))
80
>>> kinds.get("kaldi-mfcc").can_stream
True
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Mapping, NamedTuple, Optional, Tuple

from vired_tools.options import DEFAULTS, PARAMETERS, Params, resolve

__all__ = ["Family", "Kind", "KaldiParams", "get", "names", "register", "ANALYSIS", "KALDI"]


def _lazy(module: str, name: str) -> Callable[..., Any]:
    """``module.name``, imported when first called: the registry is read at
    import, and a kind's module (Kaldi's, Whisper's) loads only when used."""

    def call(*args: Any, **kwargs: Any) -> Any:
        return getattr(importlib.import_module(module), name)(*args, **kwargs)

    call.__name__ = name
    call.__qualname__ = f"{module}.{name}"
    return call


@dataclass(frozen=True)
class Family:
    """A set of options that several kinds share, with their defaults and
    help: the command makes one group of flags per family."""

    #: Names the family in messages and in the command's option groups.
    title: str
    #: Every option with its default (None: the kind or the rate decides).
    options: Mapping[str, Any]
    #: One line of help per option.
    help: Mapping[str, str]
    #: The values an option takes, for those that take only a few.
    choices: Mapping[str, Tuple[str, ...]] = field(default_factory=dict)
    #: Options that are flags though their default is None (the kind decides).
    flags: frozenset[str] = frozenset()
    #: The parameters record of a recorded analysis (a manifest's or an HDF5
    #: dataset's ``params``), as the kinds' ``resolve`` gives it.
    params: Optional[Callable[[Mapping[str, Any]], Any]] = None


ANALYSIS = Family(
    "the analysis",
    DEFAULTS,
    {p.name: p.help for p in PARAMETERS},
    params=lambda values: Params(**values),
)

# kaldi-native-fbank's names and defaults (dither 0), as vired_tools.kaldi
# takes them; written here once so that the registry needs no import of it.
_KALDI_OPTIONS: Dict[str, Any] = {
    "frame_length_ms": 25.0,
    "frame_shift_ms": 10.0,
    "dither": 0.0,
    "dither_seed": 0,
    "preemph_coeff": 0.97,
    "remove_dc_offset": True,
    "window_type": "povey",
    "blackman_coeff": 0.42,
    "round_to_power_of_two": True,
    "snip_edges": True,
    "num_mel_bins": 23,
    "low_freq": 20.0,
    "high_freq": 0.0,
    "use_energy": None,  # fbank: False; mfcc: True
    "raw_energy": True,
    "energy_floor": 0.0,
    "htk_compat": False,
    "use_log_fbank": True,
    "use_power": True,
    "num_ceps": 13,
    "cepstral_lifter": 22.0,
}

KALDI = Family(
    "Kaldi options (kaldi-native-fbank's names and defaults)",
    _KALDI_OPTIONS,
    {
        "frame_length_ms": "Frame length in milliseconds",
        "frame_shift_ms": "Frame shift in milliseconds",
        "dither": "Standard deviation of Gaussian noise added to each sample (Kaldi's default "
        "is 1; here 0)",
        "dither_seed": "Seed of the dither noise: the same seed gives the same features",
        "preemph_coeff": "Pre-emphasis coefficient, within each frame",
        "remove_dc_offset": "Subtract each frame's mean",
        "window_type": "Window",
        "blackman_coeff": "Constant of the Blackman window",
        "round_to_power_of_two": "Pad each frame to a power of two for the FFT",
        "snip_edges": "true: only frames wholly inside the signal; false: one frame per shift, "
        "centred, the edges reflected",
        "num_mel_bins": "Number of triangular mel bins",
        "low_freq": "Low edge of the mel bins, in Hz",
        "high_freq": "High edge of the mel bins, in Hz; 0 or negative: relative to half the rate",
        "use_energy": "Add the log frame energy (fbank: an extra column; MFCC: in place of C0) "
        "(default: false for kaldi-fbank, true for kaldi-mfcc)",
        "raw_energy": "Take the energy before pre-emphasis and the window",
        "energy_floor": "Floor of the energy (0: none)",
        "htk_compat": "Put the energy (or C0) last, as HTK does",
        "use_log_fbank": "kaldi-fbank: log energies (false: the energies)",
        "use_power": "kaldi-fbank: power spectrum (false: magnitudes)",
        "num_ceps": "kaldi-mfcc: number of cepstra",
        "cepstral_lifter": "kaldi-mfcc: lifter coefficient (0: none)",
    },
    {"window_type": ("povey", "hamming", "hanning", "rectangular", "blackman")},
    frozenset({"use_energy"}),
    params=lambda values: KaldiParams(tuple(values.items())),
)


@dataclass(frozen=True)
class KaldiParams:
    """The Kaldi options of an analysis, settled for its rate (every option,
    the defaults filled in), as a record, an HDF5 dataset and a manifest
    show them."""

    values: Tuple[Tuple[str, Any], ...]

    def _asdict(self) -> Dict[str, Any]:
        return dict(self.values)

    def __getitem__(self, name: str) -> Any:
        return dict(self.values)[name]

    @property
    def window_shift(self) -> float:
        """The frame shift in seconds, as a picture's time axis needs it."""
        return float(self["frame_shift_ms"]) / 1000.0

    def frame_shift(self, sample_rate: float) -> int:
        """Samples per frame shift, as Kaldi counts them."""
        return int(sample_rate * 0.001 * float(self["frame_shift_ms"]))

    def frame_length(self, sample_rate: float) -> int:
        """Samples per frame, as Kaldi counts them."""
        return int(sample_rate * 0.001 * float(self["frame_length_ms"]))


def _kaldi_resolve(kind: str) -> Callable[..., KaldiParams]:
    def settle(sample_rate: float, **options: Any) -> KaldiParams:
        from vired_tools import kaldi

        plan = kaldi.plan(kind, sample_rate, **options)
        values = dict(plan.options)
        values.pop("sample_frequency", None)
        return KaldiParams(tuple(values.items()))

    return settle


def _analysis_describe(params: Params, sample_rate: int) -> str:
    window = params.frame_length(sample_rate) / sample_rate * 1000
    shift = params.frame_shift(sample_rate) / sample_rate * 1000
    return (
        f"{sample_rate} Hz, {window:g} ms windows every {shift:g} ms, "
        f"{params.fft_order}-point FFT, {params.filter_bank_size} filters "
        f"{params.lower_frequency:g}-{params.upper_frequency:g} Hz, pre-emphasis "
        f"{params.emphasis_factor:g}"
    )


def _kaldi_describe(cepstral: bool) -> Callable[[KaldiParams, int], str]:
    def describe(params: KaldiParams, sample_rate: int) -> str:
        high = float(params["high_freq"])
        if high <= 0:
            high += sample_rate / 2
        text = (
            f"{sample_rate} Hz, {float(params['frame_length_ms']):g} ms {params['window_type']} "
            f"windows every {float(params['frame_shift_ms']):g} ms, {params['num_mel_bins']} "
            f"mel bins {float(params['low_freq']):g}-{high:g} Hz, pre-emphasis "
            f"{float(params['preemph_coeff']):g}"
        )
        if cepstral:
            text += f", {params['num_ceps']} cepstra, lifter {float(params['cepstral_lifter']):g}"
        if params["use_energy"]:
            text += ", log energy " + ("last" if params["htk_compat"] else "first")
        return text

    return describe


@dataclass(frozen=True)
class Kind:
    """One feature kind, as every layer needs it."""

    #: The name ``--features`` and ``FeatureStream`` take.
    name: str
    #: One line for ``--help``.
    summary: str
    #: The options it takes and their defaults.
    family: Family
    #: ``resolve(sample_rate, **options)``: the options checked (each value
    #: once, NumPy scalars welcome), the defaults filled in, as a record
    #: with ``_asdict()``, ``window_shift`` and ``frame_shift(rate)``.
    resolve: Callable[..., Any]
    #: ``columns(params)``: values per frame.
    columns: Callable[[Any], int]
    #: ``compute(source, sample_rate=None, *, dtype=..., **options)``: the
    #: library's whole call, an array.
    compute: Callable[..., Any]
    #: ``stream(sample_rate, *, dtype=..., **options)``: an object with
    #: ``accept(samples)`` and ``finish()``; None when the kind cannot be
    #: streamed bit for bit (``no_stream`` says why).
    stream: Optional[Callable[..., Any]]
    #: ``describe(params, sample_rate)``: the parameters in words.
    describe: Callable[[Any, int], str]
    #: What a picture calls the values ("MFCCs"), a column, and the values.
    title: str
    column_label: str
    value_label: Callable[[Any], str]
    #: Cepstra: drawn with c0 apart and a colour scale symmetric about 0;
    #: otherwise (energies) with a sequential scale.
    cepstral: bool
    #: What a message calls the columns, plural ("coefficients").
    column_words: str
    no_stream: str = ""
    #: 2: frames x columns; 3: chunks x columns x frames (fixed-length
    #: windows of the signal, as a model takes them).
    ndim: int = 2
    #: The command reads a file at full scale 1.0 and multiplies it by this
    #: (Kaldi's kinds take integer sample values).
    file_scale: float = 1.0
    #: The engine's code of vired's own kinds (vired_tools._engine.KIND_*).
    engine_code: Optional[int] = None
    #: What a report calls the road of a kind the command computes through
    #: ``compute`` (vired's own kinds name their own: file or data).
    road: str = ""
    #: The dtype ``vired batch --format ark`` stores unless ``--dtype`` says:
    #: Kaldi's kinds float32 (``FM``), as Kaldi's own tools store them; vired's
    #: own kinds float64, every bit of the engine's result.
    archive_dtype: str = "float64"

    #: A manifest records ``frames`` and ``coefficients`` (columns) of an
    #: output: ``recorded(shape)`` gives them, ``stored_shape(frames,
    #: columns)`` the array's shape back, for the test that a file is whole.
    recorded: Callable[[Tuple[int, ...]], Tuple[int, int]] = lambda shape: (shape[0], shape[1])
    stored_shape: Callable[[int, int], Tuple[int, ...]] = lambda frames, columns: (
        frames,
        columns,
    )

    #: What a message calls the rows a manifest counts ("frames"; "chunks").
    row_words: str = "frames"
    #: The features as frames x columns, for a picture: a kind of 3-D
    #: chunks gives them one after the other.
    as_frames: Callable[[Any], Any] = lambda features: features

    @property
    def can_stream(self) -> bool:
        return self.stream is not None

    def params_of(self, values: Mapping[str, Any]) -> Any:
        """The parameters record of a recorded analysis (a manifest's
        ``params``), as ``resolve`` gives it."""
        assert self.family.params is not None, self.family.title
        return self.family.params(values)

    def manifest_params(self, params: Any) -> Dict[str, Any]:
        """What a manifest records of the parameters."""
        return dict(params._asdict())


_REGISTRY: Dict[str, Kind] = {}


def register(kind: Kind) -> Kind:
    """Add ``kind`` to the registry (a name already taken is refused)."""
    if kind.name in _REGISTRY:
        raise ValueError(f"a kind named {kind.name!r} is registered already")
    _REGISTRY[kind.name] = kind
    return kind


def names() -> Tuple[str, ...]:
    """The kinds, in the order they were registered."""
    return tuple(_REGISTRY)


def get(name: Any) -> Kind:
    """The record of the kind named ``name``, or a ValueError that lists them."""
    if isinstance(name, Kind):
        return name
    try:
        return _REGISTRY[name]
    except (KeyError, TypeError):
        known = ", ".join(repr(n) for n in _REGISTRY)
        raise ValueError(f"kind must be one of {known}, not {name!r}") from None


def engine_kind(name: Any) -> Tuple[Kind, int]:
    """The record of a kind that vired's own engine computes (``mfcc()``,
    ``MfccStream``, the memory plan) and its engine code, or a ValueError
    that names those kinds."""
    record = _REGISTRY.get(name) if isinstance(name, str) else None
    if record is None or record.engine_code is None:
        ours = " or ".join(repr(k.name) for k in _REGISTRY.values() if k.engine_code is not None)
        raise ValueError(f"kind must be {ours}, not {name!r}")
    return record, record.engine_code


def _analysis_compute(kind: str) -> Callable[..., Any]:
    def compute(source: Any, sample_rate: Optional[int] = None, **options: Any) -> Any:
        from vired_tools.compute import analyse

        return analyse(source, sample_rate, kind=kind, **options).result.mfccs

    return compute


def _analysis_stream(kind: str) -> Callable[..., Any]:
    def stream(sample_rate: int, **options: Any) -> Any:
        from vired_tools.stream import MfccStream

        return MfccStream(sample_rate, kind=kind, **options)

    return stream


def _kaldi_stream(kind: str) -> Callable[..., Any]:
    def stream(sample_rate: float, **options: Any) -> Any:
        from vired_tools.stream import KaldiStream

        return KaldiStream(kind, sample_rate, **options)

    return stream


def _engine_code(name: str) -> int:
    from vired_tools import _engine

    return int(getattr(_engine, name))


register(
    Kind(
        name="mfcc",
        summary="MFCCs (one column per --coefficients)",
        family=ANALYSIS,
        resolve=resolve,
        columns=lambda p: p.mfcc_size,
        compute=_analysis_compute("mfcc"),
        stream=_analysis_stream("mfcc"),
        describe=lambda p, rate: f"{_analysis_describe(p, rate)}, {p.mfcc_size} coefficients",
        title="MFCCs",
        column_label="coefficient",
        value_label=lambda p: "c1 and up",
        cepstral=True,
        column_words="coefficients",
        engine_code=_engine_code("KIND_MFCC"),
    )
)
register(
    Kind(
        name="fbank",
        summary="the floored log filter energies the MFCCs are taken from (one column per "
        "--filters)",
        family=ANALYSIS,
        resolve=resolve,
        columns=lambda p: p.filter_bank_size,
        compute=_analysis_compute("fbank"),
        stream=_analysis_stream("fbank"),
        describe=_analysis_describe,
        title="log mel filter energies",
        column_label="mel filter",
        value_label=lambda p: "ln energy (floored at 1e-5)",
        cepstral=False,
        column_words="filter energies",
        engine_code=_engine_code("KIND_FBANK"),
    )
)


def _kaldi_energy_label(p: KaldiParams) -> str:
    label = "ln energy" if p["use_log_fbank"] else "energy"
    return label if p["use_power"] else label.replace("energy", "magnitude sum")


def _energy_column(p: KaldiParams) -> int:
    return 1 if p["use_energy"] else 0


register(
    Kind(
        name="kaldi-fbank",
        summary="Kaldi's filterbank features, as compute-fbank-feats makes them (one column "
        "per --num-mel-bins)",
        family=KALDI,
        resolve=_kaldi_resolve("fbank"),
        columns=lambda p: int(p["num_mel_bins"]) + _energy_column(p),
        compute=_lazy("vired_tools.kaldi", "fbank"),
        stream=_kaldi_stream("fbank"),
        describe=_kaldi_describe(cepstral=False),
        title="Kaldi filterbank energies",
        column_label="mel bin",
        value_label=_kaldi_energy_label,
        cepstral=False,
        column_words="filter energies",
        file_scale=32768.0,
        road="kaldi",
        archive_dtype="float32",
    )
)
register(
    Kind(
        name="kaldi-mfcc",
        summary="Kaldi's MFCCs, as compute-mfcc-feats makes them (one column per --num-ceps)",
        family=KALDI,
        resolve=_kaldi_resolve("mfcc"),
        columns=lambda p: int(p["num_ceps"]),
        compute=_lazy("vired_tools.kaldi", "mfcc"),
        stream=_kaldi_stream("mfcc"),
        describe=_kaldi_describe(cepstral=True),
        title="Kaldi MFCCs",
        column_label="cepstrum",
        value_label=lambda p: "c1 and up",
        cepstral=True,
        column_words="coefficients",
        file_scale=32768.0,
        road="kaldi",
        archive_dtype="float32",
    )
)


class WhisperParams(NamedTuple):
    """The options of Whisper's log-mel, as a record and a manifest show them."""

    n_mels: int
    # Whisper's frames: 25 ms Hann windows every 10 ms (160 samples at 16 kHz).
    window_shift: float = 0.01

    def frame_shift(self, sample_rate: float) -> int:
        return int(sample_rate * self.window_shift)


# Whisper's chunks are 30 s of 16 kHz audio: 3000 frames.
WHISPER_FRAMES = 3000

WHISPER = Family(
    "Whisper options (transformers' WhisperFeatureExtractor's names)",
    {"n_mels": 80},
    {"n_mels": "Number of mel bins: 80, or 128 for the large-v3 models"},
    params=lambda values: WhisperParams(**values),
)


def _whisper_resolve(sample_rate: Any, n_mels: Any = 80) -> WhisperParams:
    from vired_tools.options import whole_number

    rate = whole_number("sample_rate", sample_rate, 1)
    if rate != 16000:
        raise ValueError(
            f"sample_rate: Whisper's features are of 16 kHz audio, not {rate} Hz; "
            "resample it first (rate=16000, or --rate 16000)"
        )
    return WhisperParams(whole_number("n_mels", n_mels, 1))


def _whisper_chunks(source: Any, sample_rate: Any = 16000, **options: Any) -> Any:
    _whisper_resolve(sample_rate, **options)  # the options' checks, NumPy scalars welcome
    from vired_tools import whisper

    return whisper.chunks(source, sample_rate=int(sample_rate), **options)


register(
    Kind(
        name="whisper",
        summary="Whisper's log-mel input features, per 30 s chunk (chunks x --n-mels x 3000; "
        "npy or h5)",
        family=WHISPER,
        resolve=_whisper_resolve,
        columns=lambda p: p.n_mels,
        compute=_whisper_chunks,
        stream=None,
        no_stream="Whisper's log-mel is clamped to 8 below the largest value of its 30 s "
        "chunk and scaled by it, so no frame is known before its chunk ends; compute "
        "whole chunks with vired_tools.whisper.input_features",
        describe=lambda p, rate: (
            f"{rate} Hz, 25 ms Hann windows every 10 ms, {p.n_mels} Slaney mel bins, 30 s chunks"
        ),
        title="Whisper log-mel",
        column_label="mel bin",
        value_label=lambda p: "log10 energy, clamped and scaled",
        cepstral=False,
        column_words="mel bins",
        row_words="chunks",
        ndim=3,
        recorded=lambda shape: (shape[0], shape[1]),
        stored_shape=lambda chunks, mels: (chunks, mels, WHISPER_FRAMES),
        as_frames=lambda a: a.transpose(0, 2, 1).reshape(-1, a.shape[1]),
        road="whisper",
    )
)


def family_kinds(family: Family) -> Tuple[str, ...]:
    """The names of the kinds that take ``family``'s options."""
    return tuple(k.name for k in _REGISTRY.values() if k.family is family)


def families() -> Tuple[Family, ...]:
    """Every family of options, in the order of the kinds that take them."""
    seen: Dict[int, Family] = {}
    for k in _REGISTRY.values():
        seen.setdefault(id(k.family), k.family)
    return tuple(seen.values())
