"""Where features go: a file per recording (NumPy .npy, .csv, .txt), or one
archive for a corpus (a Kaldi archive, HDF5); and Kaldi's wav.scp as a list
of inputs. (The manifest of a run is ``vired_tools.manifest``.)

``FORMATS`` is the one table of the output formats: their suffixes, the
extra each needs, whether it is a file per recording or an archive, the
arrays it holds, and how a later run tells a whole file from a cut one.
Every output is written under one temporary name (:func:`temporary_name`)
and renamed into place only when it is whole and on the disk; a run that
fails or is interrupted leaves no file that looks finished.
:func:`write_features` writes a file per recording so; the archive writers
follow the same rule.

A corpus becomes one archive (``feats.ark`` with its index ``feats.scp``) or
one HDF5 file (``feats.h5``), written by one process: open a writer once,
``write`` each utterance under its key, close it. The files are written under
temporary names beside their final ones and renamed into place only by a
clean close; a run that fails or is interrupted leaves no file that looks
finished. kaldiio and h5py are optional (the ``kaldi`` and ``hdf5`` extras)
and imported only when a writer of theirs is opened.

Keys follow Kaldi's habit: the input's path relative to the folder it was
found in, without its suffix, with '/' kept (``spk1/utt3.wav`` is
``spk1/utt3``); see ``feature_key``.
"""

from __future__ import annotations

import functools
import importlib
import io
import os
import re
from dataclasses import dataclass
from pathlib import Path, PurePath
from types import ModuleType, TracebackType
from typing import (
    TYPE_CHECKING,
    Any,
    BinaryIO,
    Callable,
    Dict,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Set,
    Tuple,
    Type,
    TypeVar,
    Union,
    cast,
)

import numpy as np

from vired_tools.options import Params

if TYPE_CHECKING:
    from numpy.typing import NDArray

StrPath = Union[str, "os.PathLike[str]"]


class MissingExtra(ImportError):
    """An optional dependency is not installed; the message names the extra
    that brings it."""


def _require(module: str, doing: str, extra: str) -> ModuleType:
    try:
        return importlib.import_module(module)
    except ImportError as e:
        hint = f"{doing} needs {module}: pip install 'vired[{extra}]'"
        if getattr(e, "name", None) != module:
            # Installed, but something it needs is not: say what failed.
            hint += f" (importing it failed: {e})"
        raise MissingExtra(hint) from e


def require_extra(fmt: str) -> None:
    """Raise MissingExtra, naming the extra to install, when the writer of
    ``fmt`` cannot be imported; nothing is written."""
    need = get_format(fmt).extra
    if need is not None:
        _require(*need)


def feature_key(relative: StrPath) -> str:
    """The key of an input, Kaldi's way.

    Parameters
    ----------
    relative : str or os.PathLike
        The input's path relative to the folder it was found in.

    Returns
    -------
    str
        The path without its suffix, '/' kept.

    Raises
    ------
    ValueError
        If the path is absolute.

    Examples
    --------
    >>> from vired_tools import feature_key
    >>> feature_key("spk1/utt3.wav")
    'spk1/utt3'
    """
    path = PurePath(os.fspath(relative))
    if path.is_absolute():
        raise ValueError(
            f"{os.fspath(relative)}: a key is made from a relative path, not an absolute one"
        )
    return path.with_suffix("").as_posix() if path.suffix else path.as_posix()


def temporary_name(path: StrPath) -> Path:
    """The hidden name an output is written under before it is renamed to
    ``path``: ``.NAME.PID.HEX.part`` beside it (:data:`TEMPORARY` matches
    exactly these), absolute, so that no library that reads a leading '|'
    as a command can take it for one."""
    return Path(_hidden(path if isinstance(path, Path) else Path(path)))


def _hidden(final: Path) -> str:
    """:func:`temporary_name` as text, made from the path's own text (which
    a Path keeps normalised): a batch names one for each of thousands of
    short files."""
    folder, name = os.path.split(os.fspath(final))
    if name in ("", "."):
        raise ValueError(f"{final!r} has an empty name")
    return os.path.abspath(
        os.path.join(folder, f".{name}.{os.getpid()}.{os.urandom(4).hex()}.part")
    )


#: The names :func:`temporary_name` makes, which a later run may remove.
TEMPORARY = re.compile(r"\..+\.[0-9]+\.[0-9a-f]{8}\.part")


def _sync_file(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _unlink(path: Path) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _checked_array(what: str, features: Any, fmt: str) -> NDArray[Any]:
    """``features`` as an array that format ``fmt`` holds, or a ValueError
    that says which formats hold it."""
    array = np.asarray(features)
    if array.dtype not in (np.float32, np.float64):
        deep = " and ".join(f.name for f in FORMATS.values() if 3 in f.ndims)
        raise ValueError(
            f"{what}: features must be a float32 or float64 matrix (or, for {deep}, an "
            f"array of 3 dimensions), not {array.dtype}"
        )
    check_holds(fmt, array.ndim, what)
    return array


def check_holds(fmt: str, ndim: int, what: str = "the features") -> None:
    """Refuse, with a ValueError that names the formats that can, features
    of ``ndim`` dimensions that format ``fmt`` cannot hold (a csv file holds
    a matrix; a kind that gives chunks x columns x frames needs npy or h5)."""
    record = get_format(fmt)
    if ndim in record.ndims:
        return
    able = [f.name for f in FORMATS.values() if ndim in f.ndims]
    raise ValueError(
        f"{what}: {fmt} holds {' or '.join(_SHAPES[n] for n in record.ndims)} of float32 "
        f"or float64, not an array of {ndim} dimension(s)"
        + (f"; write {' or '.join(able)}" if able else "")
    )


_SHAPES = {2: "a matrix (frames x columns)", 3: "an array of 3 dimensions"}


# One file per recording: npy, csv, txt.


@functools.lru_cache(maxsize=64)
def npy_header(shape: Tuple[int, ...], descr: str) -> bytes:
    """The header np.save writes before an array of ``shape`` and dtype
    ``descr`` (e.g. '<f8'), C order."""
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        buffer, {"descr": descr, "fortran_order": False, "shape": shape}
    )
    return buffer.getvalue()


def _write_npy(f: BinaryIO, array: NDArray[Any]) -> None:
    # The bytes np.save writes, with the header made once per shape: a
    # batch of short files writes thousands of them.
    matrix = np.ascontiguousarray(array)
    f.write(npy_header(matrix.shape, matrix.dtype.str))
    f.write(matrix.reshape(-1).view(np.uint8).data)


def _text_writer(delimiter: str) -> Callable[[BinaryIO, NDArray[Any]], None]:
    def write(f: BinaryIO, array: NDArray[Any]) -> None:
        # 17 significant digits give back every double exactly, 9 every float.
        digits = 9 if array.dtype == np.float32 else 17
        np.savetxt(f, array, fmt=f"%.{digits}g", delimiter=delimiter)

    return write


def _npy_complete(path: StrPath, shape: Tuple[int, ...], dtype: str, size: int) -> bool:
    """The file starts with the very header written for ``shape`` and
    ``dtype``, and is exactly that header and that many values long."""
    try:
        itemsize = np.dtype(dtype).itemsize
        header = npy_header(tuple(shape), dtype)
    except (TypeError, ValueError):
        return False
    count = 1
    for n in shape:
        count *= n
    if size != len(header) + count * itemsize:
        return False
    try:
        # The descriptor alone: a rerun looks at every output of a corpus.
        fd = os.open(path, os.O_RDONLY)
        try:
            return os.read(fd, len(header)) == header
        finally:
            os.close(fd)
    except OSError:
        return False


@dataclass(frozen=True)
class Format:
    """An output format, as the command, batch and resume need it."""

    name: str
    #: The suffixes a file of it has; the first is the one written.
    suffixes: Tuple[str, ...]
    #: For ``--help``.
    description: str
    #: (module, what it is needed for, extra) when it needs an optional one.
    extra: Optional[Tuple[str, str, str]]
    #: One archive for a whole corpus (under keys), not a file per recording.
    archive: bool
    #: The dimensions of the arrays it holds: 2 (frames x columns) or 3.
    ndims: Tuple[int, ...]
    #: ``write(binary_file, array)`` for a file per recording.
    write: Optional[Callable[[BinaryIO, NDArray[Any]], None]] = None
    #: ``complete(path, shape, dtype, size)``: whether a file of this size
    #: is whole, beyond its size and time (None: nothing more to look at).
    complete: Optional[Callable[[StrPath, Tuple[int, ...], str, int], bool]] = None
    #: A binary format, never written to a terminal.
    binary: bool = False


FORMATS: Dict[str, Format] = {
    f.name: f
    for f in (
        Format(
            "npy", (".npy",), "NumPy .npy", None, False, (2, 3), _write_npy, _npy_complete, True
        ),
        Format("csv", (".csv",), "comma-separated .csv", None, False, (2,), _text_writer(",")),
        Format("txt", (".txt",), "space-separated .txt", None, False, (2,), _text_writer(" ")),
        Format(
            "ark",
            (".ark", ".scp"),
            "a Kaldi archive feats.ark with its index feats.scp",
            ("kaldiio", "writing Kaldi archives", "kaldi"),
            True,
            (2,),
            binary=True,
        ),
        Format(
            "h5",
            (".h5",),
            "one HDF5 file feats.h5",
            ("h5py", "writing HDF5 files", "hdf5"),
            True,
            (2, 3),
            binary=True,
        ),
    )
}

#: The formats of a file per recording, and those of one archive.
FILE_FORMATS = tuple(f.name for f in FORMATS.values() if not f.archive)
FEATURE_FORMATS = tuple(f.name for f in FORMATS.values() if f.archive)


def get_format(name: str) -> Format:
    """The record of format ``name``, or a ValueError that lists them."""
    try:
        return FORMATS[name]
    except (KeyError, TypeError):
        raise ValueError(
            f"format must be one of {', '.join(repr(f) for f in FORMATS)}, not {name!r}"
        ) from None


def format_of(path: StrPath) -> Optional[str]:
    """The format of a file per recording that ``path``'s suffix names
    (compared without case), or None."""
    suffix = Path(path).suffix.lower()
    for record in FORMATS.values():
        if not record.archive and suffix in record.suffixes:
            return record.name
    return None


def write_to(f: BinaryIO, features: Any, fmt: str) -> None:
    """Write ``features`` to the open binary file ``f`` as ``fmt`` (a
    format of a file per recording), the bytes a file of it gets."""
    record = get_format(fmt)
    if record.write is None:
        raise ValueError(f"{fmt} is an archive: write it with feature_writer({fmt!r}, folder)")
    record.write(f, _checked_array("the features", features, fmt))


class Unfinished(NamedTuple):
    """An output written under its temporary name, still open, not yet
    flushed to the disk nor renamed (see :func:`start_write`)."""

    fd: int
    temporary: StrPath
    path: Path
    written: os.stat_result  # the size and modification time it will have


def _naming(error: OSError, path: Path) -> OSError:
    # The temporary name is ours; the user knows the file by its own.
    return OSError(error.errno, error.strerror, str(path))


class _Descriptor:
    """The open temporary file as the writers of the formats see it: a
    binary file whose writes are gathered and written whole, without the
    file object that ``open`` builds around a descriptor (about as long to
    make as a short file takes to write on tmpfs)."""

    __slots__ = ("_fd", "_parts", "_held")

    # Small writes (a text format's rows) are gathered up to this many bytes.
    GATHER = 1 << 16

    def __init__(self, fd: int) -> None:
        self._fd = fd
        self._parts: List[Any] = []
        self._held = 0

    def write(self, data: Any) -> int:
        size = memoryview(data).nbytes  # a str is refused here, as by a binary file
        self._parts.append(data)
        self._held += size
        if self._held >= self.GATHER:
            self.flush()
        return size

    def flush(self) -> None:
        if not self._parts:
            return
        parts, self._parts, self._held = self._parts, [], 0
        whole = memoryview(parts[0] if len(parts) == 1 else b"".join(parts)).cast("B")
        done = 0
        while done < len(whole):
            done += os.write(self._fd, whole[done:])


def _discard(fd: Optional[int], temporary: StrPath) -> None:
    try:
        if fd is not None:
            os.close(fd)
    except OSError:
        pass
    try:
        os.unlink(temporary)
    except OSError:
        pass


def start_write(path: StrPath, write: Callable[[BinaryIO], None]) -> Unfinished:
    """Create the temporary file of ``path`` and let ``write`` fill it;
    :func:`finish_write` puts it in place. On failure nothing is left, and
    an OSError names ``path``, never the temporary name."""
    final = path if isinstance(path, Path) else Path(path)
    temporary = _hidden(final)
    try:
        # Created like any new file (mode 0666 less the umask), unlike mkstemp's 0600.
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    except OSError as e:
        raise _naming(e, final) from None
    except BaseException:
        _discard(None, temporary)
        raise
    try:
        f = _Descriptor(fd)
        # The formats' writers only write to it.
        write(cast(BinaryIO, f))
        f.flush()
        written = os.fstat(fd)
    except BaseException as e:
        _discard(fd, temporary)
        if isinstance(e, OSError):
            raise _naming(e, final) from None
        raise
    return Unfinished(fd, temporary, final, written)


def finish_write(unfinished: Unfinished) -> None:
    """Flush the file to the disk, then rename it into place; on failure the
    temporary file is removed and the error names the output."""
    fd, temporary, path, _ = unfinished
    try:
        # Without it the rename may reach the disk before the data does.
        os.fsync(fd)
    except BaseException as e:
        _discard(fd, temporary)
        if isinstance(e, OSError):
            raise _naming(e, path) from None
        raise
    try:
        os.close(fd)
        os.replace(temporary, path)
    except OSError as e:
        _discard(None, temporary)
        raise _naming(e, path) from None


def start_features(features: Any, path: StrPath, fmt: Optional[str] = None) -> Unfinished:
    """:func:`write_features` up to the rename: the file is written under its
    temporary name and left open; :func:`finish_write` completes it."""
    fmt = _file_format(path, fmt)
    array = _checked_array(os.fspath(path), features, fmt)
    write = get_format(fmt).write
    assert write is not None
    return start_write(path, lambda f: write(f, array))


def _file_format(path: StrPath, fmt: Optional[str]) -> str:
    if fmt is None:
        fmt = format_of(path)
        if fmt is None:
            names = ", ".join(f".{n}" for n in FILE_FORMATS)
            raise ValueError(
                f"{os.fspath(path)}: cannot tell the format from its suffix; use one of {names}"
            )
    if get_format(fmt).archive:
        raise ValueError(f"{fmt} is an archive: write it with feature_writer({fmt!r}, folder)")
    return fmt


def write_features(features: Any, path: StrPath, fmt: Optional[str] = None) -> os.stat_result:
    """Write one recording's features to ``path``, atomically.

    The file is written under a hidden temporary name beside ``path``,
    flushed to the disk and renamed into place: an interrupted run, or a
    machine that loses power, never leaves a partial file that looks
    finished.

    Parameters
    ----------
    features : numpy.ndarray
        float32 or float64, frames x columns (npy also takes a kind's 3-D
        chunks x columns x frames).
    path : str or os.PathLike
        Where it goes; its folder must exist.
    fmt : {'npy', 'csv', 'txt'}, optional
        The format; by default the one the suffix names. csv and txt hold
        every value to the bit (17 significant digits, 9 for float32).

    Returns
    -------
    os.stat_result
        The file's status as written (its size and modification time).

    Raises
    ------
    ValueError
        For a format that cannot be told or cannot hold the array.
    OSError
        Naming ``path`` (never the temporary name); nothing is left behind.

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np
    >>> from vired_tools.writers import write_features
    >>> path = os.path.join(tempfile.mkdtemp(), "utt1.mfcc.csv")
    >>> _ = write_features(np.eye(2), path)
    >>> open(path).read().splitlines()
    ['1,0', '0,1']
    """
    unfinished = start_features(features, path, fmt)
    finish_write(unfinished)
    return unfinished.written


W = TypeVar("W", bound="_Writer")


class _Writer:
    """Open once, ``write`` many, ``close``; as a context manager, a clean
    exit closes and an exception discards everything written.

    A writer writes each of its files under a temporary name (``_parts``:
    temporary and final path, the data first, then any index of it)."""

    format = ""

    def __init__(self) -> None:
        self._keys: Set[str] = set()
        self._open = True
        self._parts: List[Tuple[Path, Path]] = []

    def _check_write(self, key: str) -> None:
        if not self._open:
            raise ValueError(f"the {self.format} writer is closed")
        if not isinstance(key, str) or not key:
            raise ValueError(f"a key must be a non-empty string, not {key!r}")
        try:
            key.encode("utf-8")
        except UnicodeEncodeError:
            raise ValueError(
                f"key {key!r} is not valid UTF-8; rename the file or its folder"
            ) from None
        if key in self._keys:
            raise ValueError(
                f"key {key!r} is written twice; keys must be unique "
                "(two inputs that differ only in their suffix share one)"
            )

    def write(
        self,
        key: str,
        features: NDArray[Any],
        *,
        sample_rate: Optional[int] = None,
        params: Optional[Params] = None,
        attrs: Optional[Mapping[str, Any]] = None,
    ) -> str:
        raise NotImplementedError

    def _finish(self) -> None:
        """Complete the temporary files and close them."""
        raise NotImplementedError

    def _release(self) -> None:
        """Close the temporary files, whatever state they are in."""
        raise NotImplementedError

    def close(self) -> None:
        """Complete the files and put them in place. An older index goes
        first, so that no index is ever beside data it does not describe."""
        if not self._open:
            return
        self._open = False
        try:
            self._finish()
            for part, _ in self._parts:
                # As for a file per recording: on the disk before its rename.
                _sync_file(part)
            for _, final in self._parts[1:]:
                _unlink(final)
            for part, final in self._parts:
                os.replace(part, final)
        except BaseException:
            self._discard()
            raise

    def abort(self) -> None:
        """Discard everything written; the final names are left as they were."""
        self._open = False
        try:
            self._release()
        finally:
            self._discard()

    def _discard(self) -> None:
        for part, _ in self._parts:
            _unlink(part)

    def __enter__(self: W) -> W:
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        if kind is None:
            self.close()
        else:
            self.abort()


#: Kaldi's kAutomaticMethod, what ``copy-feats --compress=true`` (and so
#: ``make_fbank.sh --compress true``) uses unless told otherwise: the
#: speech-feature method (per column, 8 bits between its quartiles) for a
#: matrix of more than 8 rows, two bytes a value over the matrix's range for
#: a shorter one.
KALDI_COMPRESSION = 1


class ArkWriter(_Writer):
    """Kaldi's binary archive ``OUTDIR/feats.ark`` and its index
    ``OUTDIR/feats.scp`` (``key path:offset`` lines, read back with
    ``kaldiio.load_scp``), through ``kaldiio.WriteHelper``. float64 matrices
    are stored as Kaldi's double matrices, float32 as its float matrices.
    The index names the archive by its absolute path, as Kaldi's recipes
    do, so that it reads the same from any working folder (and a folder
    named like a command, ``|x``, is never taken for one).

    Parameters
    ----------
    out_dir : str or os.PathLike
        The folder of the archive (made if missing).
    name : str, optional
        The files' name without suffix (default ``"feats"``).
    compression_method : int, optional
        Store Kaldi's compressed matrices by this method of Kaldi's
        (:data:`KALDI_COMPRESSION`, ``copy-feats --compress``' default, picks
        one by the matrix's size); None (the default) stores them whole.

    Raises
    ------
    MissingExtra
        If kaldiio (the ``kaldi`` extra) is not installed.
    ValueError
        If the folder's path holds ',' (which Kaldi's specifiers reserve).

    Examples
    --------
    >>> import tempfile
    >>> import numpy as np
    >>> from vired_tools import ArkWriter
    >>> folder = tempfile.mkdtemp()
    >>> with ArkWriter(folder) as ark:
    ...     where = ark.write("utt1", np.ones((3, 13), dtype=np.float32))
    >>> where.endswith("feats.ark:5")
    True
    """

    format = "ark"

    def __init__(
        self, out_dir: StrPath, *, name: str = "feats", compression_method: Optional[int] = None
    ) -> None:
        super().__init__()
        kaldiio = _require("kaldiio", "writing Kaldi archives", "kaldi")
        folder = Path(out_dir)
        self.ark_path = folder / f"{name}.ark"
        self.scp_path = folder / f"{name}.scp"
        self._indexed = os.path.abspath(self.ark_path)
        self._ark_part = temporary_name(self.ark_path)
        self._scp_part = temporary_name(self.scp_path)
        self._parts = [(self._ark_part, self.ark_path), (self._scp_part, self.scp_path)]
        if "," in str(self._ark_part):
            # A Kaldi specifier separates its files with commas.
            raise ValueError(
                f"{folder}: Kaldi archives cannot be written under a path "
                "holding ',': choose another output folder"
            )
        folder.mkdir(parents=True, exist_ok=True)
        self._helper = kaldiio.WriteHelper(
            f"ark,scp:{self._ark_part},{self._scp_part}", compression_method=compression_method
        )
        self._order: List[str] = []

    def write(
        self,
        key: str,
        features: NDArray[Any],
        *,
        sample_rate: Optional[int] = None,
        params: Optional[Params] = None,
        attrs: Optional[Mapping[str, Any]] = None,
    ) -> str:
        """Append one matrix under ``key`` and return where it is (the
        index's ``/absolute/path:offset``). An archive holds the matrix alone:
        ``sample_rate``, ``params`` and ``attrs`` are accepted for the
        writers' common shape and not stored."""
        self._check_write(key)
        if any(ch.isspace() for ch in key):
            raise ValueError(
                f"key {key!r} holds whitespace; Kaldi keys are single words: "
                "rename the file or its folder"
            )
        array = _checked_array(key, features, self.format)
        offset = self._helper.fark.tell() + len(key.encode("utf-8")) + 1
        try:
            self._helper(key, array)
        except BaseException:
            # Half an entry in the archive: nothing written may be trusted.
            self.abort()
            raise
        self._keys.add(key)
        self._order.append(key)
        return f"{self._indexed}:{offset}"

    def _finish(self) -> None:
        self._helper.close()
        # kaldiio names the archive it wrote, the temporary one; the index
        # must name the archive's final path.
        written = f" {self._ark_part}:"
        with open(self._scp_part, encoding="utf-8") as f:
            lines = f.read().splitlines()
        if len(lines) != len(self._order):
            raise OSError(
                f"{self._scp_part}: {len(lines)} index lines for {len(self._order)} matrices"
            )
        rows = []
        for key, line in zip(self._order, lines):
            head, sep, offset = line.partition(written)
            if head != key or not sep or not offset.isdigit():
                raise OSError(f"{self._scp_part}: unexpected index line {line!r}")
            rows.append(f"{key} {self._indexed}:{offset}\n")
        with open(self._scp_part, "w", encoding="utf-8") as f:
            f.writelines(rows)

    def _release(self) -> None:
        self._helper.close()


def _check_hdf5_key(key: str) -> None:
    parts = key.split("/")
    if any(part in ("", ".", "..") for part in parts):
        raise ValueError(
            f"key {key!r} is not a relative path of named parts; HDF5 would "
            "read '', '.' and '..' as other places"
        )


class _Guarded:
    """The file h5py writes through: a failed write (a full disk) is kept,
    and from then on every write is taken and dropped. HDF5 writes its
    caches late (when an object is released, when the file is closed) and
    does not survive a write error there: it reports it where nothing can
    catch it and may then crash. It never sees one here; the writer reports
    the error kept, and removes the file, which nothing can trust."""

    def __init__(self, path: Path) -> None:
        # Unbuffered: an error belongs to the write that meets it.
        self._raw = open(path, "xb", buffering=0)
        self.error: Optional[OSError] = None

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        if self.error is None:
            try:
                done = 0
                while done < len(view):
                    done += self._raw.write(view[done:])
            except OSError as e:
                self.error = e
        return len(view)

    def read(self, size: int = -1) -> bytes:
        return self._raw.read(size)

    def readinto(self, buffer: Any) -> Optional[int]:
        return self._raw.readinto(buffer)

    def seek(self, offset: int, whence: int = 0) -> int:
        return self._raw.seek(offset, whence)

    def tell(self) -> int:
        return self._raw.tell()

    def truncate(self, size: Optional[int] = None) -> int:
        if self.error is None:
            try:
                return self._raw.truncate(size)
            except OSError as e:
                self.error = e
        return self._raw.tell() if size is None else size

    def flush(self) -> None:
        pass

    def fsync(self) -> None:
        if self.error is None:
            try:
                os.fsync(self._raw.fileno())
            except OSError as e:
                self.error = e

    def close(self) -> None:
        self._raw.close()

    def raise_error(self, path: Path) -> None:
        if self.error is not None:
            raise OSError(self.error.errno, self.error.strerror, str(path))


class H5Writer(_Writer):
    """One HDF5 file ``OUTDIR/feats.h5`` through h5py: one dataset per key,
    a key's folders becoming groups (``spk1/utt3`` is dataset ``utt3`` in
    group ``spk1``). Each dataset carries its ``sample_rate``, its
    ``frame_shift`` in seconds as the engine counts it (floor(shift x rate) /
    rate), the analysis parameters by their names (``filter_bank_size`` ...
    ``window_shift``) and any further ``attrs`` as attributes.

    Parameters
    ----------
    out_dir : str or os.PathLike
        The folder of the file (made if missing).
    name : str, optional
        The file's name without suffix (default ``"feats"``).

    Raises
    ------
    MissingExtra
        If h5py (the ``hdf5`` extra) is not installed.

    Examples
    --------
    >>> import tempfile
    >>> import numpy as np
    >>> import h5py
    >>> from vired_tools import H5Writer, resolve
    >>> folder = tempfile.mkdtemp()
    >>> with H5Writer(folder) as h5:
    ...     where = h5.write("spk1/utt3", np.zeros((556, 13)), sample_rate=16000,
    ...                      params=resolve(16000))
    >>> with h5py.File(f"{folder}/feats.h5", "r") as f:
    ...     print(f["spk1/utt3"].shape, f["spk1/utt3"].attrs["frame_shift"])
    (556, 13) 0.01
    """

    format = "h5"

    def __init__(self, out_dir: StrPath, *, name: str = "feats") -> None:
        super().__init__()
        h5py = _require("h5py", "writing HDF5 files", "hdf5")
        folder = Path(out_dir)
        self.path = folder / f"{name}.h5"
        self._part = temporary_name(self.path)
        self._parts = [(self._part, self.path)]
        folder.mkdir(parents=True, exist_ok=True)
        self._guard = _Guarded(self._part)
        try:
            self._file = h5py.File(self._guard, "w")
        except BaseException:
            self._guard.close()
            _unlink(self._part)
            raise

    def write(
        self,
        key: str,
        features: NDArray[Any],
        *,
        sample_rate: Optional[int] = None,
        params: Optional[Params] = None,
        attrs: Optional[Mapping[str, Any]] = None,
    ) -> str:
        """Store one matrix as dataset ``key``; returns where it is,
        ``/absolute/path/feats.h5:/key``."""
        self._check_write(key)
        _check_hdf5_key(key)
        array = _checked_array(key, features, self.format)
        parts = key.split("/")
        for depth in range(1, len(parts)):
            group = "/".join(parts[:depth])
            if group in self._keys:
                raise ValueError(
                    f"key {key!r} needs {group!r} as a group, but it is a dataset already"
                )
        if key in self._file:
            raise ValueError(f"key {key!r} is a group of earlier keys already")
        values: Dict[str, Any] = {}
        if sample_rate is not None:
            values["sample_rate"] = int(sample_rate)
            if params is not None:
                values["frame_shift"] = params.frame_shift(sample_rate) / sample_rate
        if params is not None:
            values.update(params._asdict())
        values.update(attrs or {})
        for name, value in values.items():
            if np.asarray(value).dtype.kind not in "biufUS":
                raise ValueError(f"{key}: attribute {name}={value!r} is not a number or a string")
        try:
            dataset = self._file.create_dataset(key, data=array)
            for name, value in values.items():
                dataset.attrs[name] = value
            self._guard.raise_error(self.path)
        except BaseException:
            self.abort()
            raise
        self._keys.add(key)
        return f"{os.path.abspath(self.path)}:/{key}"

    def _finish(self) -> None:
        try:
            self._file.close()
            self._guard.fsync()
        finally:
            self._guard.close()
        self._guard.raise_error(self.path)

    def _release(self) -> None:
        try:
            self._file.close()
        finally:
            self._guard.close()


_ARCHIVE_WRITERS: Dict[str, Callable[[StrPath], Union["ArkWriter", "H5Writer"]]] = {
    "ark": ArkWriter,
    "h5": H5Writer,
}


def feature_writer(fmt: str, out_dir: StrPath) -> Union[ArkWriter, H5Writer]:
    """The writer of one archive for a whole corpus.

    Parameters
    ----------
    fmt : {'ark', 'h5'}
        A Kaldi archive with its index (:class:`ArkWriter`) or one HDF5 file
        (:class:`H5Writer`).
    out_dir : str or os.PathLike
        The folder to write into (made if missing).

    Returns
    -------
    ArkWriter or H5Writer
        An open writer: ``write`` each utterance, then ``close`` it (or use
        it as a context manager).

    Raises
    ------
    MissingExtra
        If kaldiio (the ``kaldi`` extra) or h5py (``hdf5``) is not installed.
    ValueError
        If ``fmt`` is neither.

    Examples
    --------
    >>> import tempfile
    >>> import numpy as np
    >>> from vired_tools import feature_writer
    >>> folder = tempfile.mkdtemp()
    >>> with feature_writer("ark", folder) as writer:
    ...     where = writer.write("spk1/utt3", np.zeros((556, 13)))
    >>> import kaldiio
    >>> kaldiio.load_scp(f"{folder}/feats.scp")["spk1/utt3"].shape
    (556, 13)
    """
    writer = _ARCHIVE_WRITERS.get(fmt)
    if writer is None:
        raise ValueError(
            f"format must be {' or '.join(repr(f) for f in FEATURE_FORMATS)}, not {fmt!r}"
        )
    return writer(out_dir)


# Kaldi's wav.scp as a list of inputs.

_ARCHIVE_OFFSET = re.compile(r":[0-9]+$")


def read_wav_scp(path: StrPath) -> Dict[str, str]:
    """The inputs listed by a Kaldi ``wav.scp``.

    Parameters
    ----------
    path : str or os.PathLike
        A file of ``key path`` lines.

    Returns
    -------
    dict of str to str
        {key: path} in file order. The path is the rest of the line,
        stripped (it may hold spaces), and is returned as written: a relative
        one is relative to the working folder, as in Kaldi.

    Raises
    ------
    ValueError
        Naming the line, for a command (``sox a.sph -t wav - |``), standard
        input, an archive offset, a blank line, a line without a path or a
        repeated key.

    Examples
    --------
    >>> import os, tempfile
    >>> from vired_tools import read_wav_scp
    >>> scp = os.path.join(tempfile.mkdtemp(), "wav.scp")
    >>> with open(scp, "w") as f:
    ...     _ = f.write("utt1 /data/a.wav\\nutt2 /data/b c.flac\\n")
    >>> read_wav_scp(scp)
    {'utt1': '/data/a.wav', 'utt2': '/data/b c.flac'}
    """
    name = os.fspath(path)
    entries: Dict[str, str] = {}
    first_line: Dict[str, int] = {}
    # Paths are bytes on Linux: undecodable ones pass through as surrogates.
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    for number, raw in enumerate(lines, 1):
        line = raw.strip()
        where = f"{name}:{number}"
        if not line:
            raise ValueError(f"{where}: blank line; each line must be 'key path'")
        fields = line.split(None, 1)
        if len(fields) != 2:
            raise ValueError(f"{where}: {line!r} has no path; each line must be 'key path'")
        key, source = fields[0], fields[1].strip()
        if source.endswith("|"):
            raise ValueError(
                f"{where}: {key} is read from a command ({source!r}), which vired does not "
                f"run; for decoded streams, pipe the command into 'vired -' "
                f"(e.g. {source.rstrip('|').strip()} | vired - -o {key}.npy), or decode "
                "the files first and list them instead"
            )
        if source == "-":
            raise ValueError(
                f"{where}: {key} is read from standard input; give a file, "
                "or pipe the stream into 'vired -'"
            )
        if _ARCHIVE_OFFSET.search(source):
            raise ValueError(
                f"{where}: {key} is an offset into an archive ({source!r}); "
                "vired reads whole audio files"
            )
        if key in entries:
            raise ValueError(f"{where}: key {key!r} is on line {first_line[key]} already")
        entries[key] = source
        first_line[key] = number
    return entries
