"""Where training features go: Kaldi archives and HDF5; and Kaldi's wav.scp
as a list of inputs. (The manifest of a run is ``vired_tools.manifest``.)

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

import importlib
import os
import re
import secrets
from pathlib import Path, PurePath
from types import ModuleType, TracebackType
from typing import (
    TYPE_CHECKING,
    Any,
    Dict,
    List,
    Mapping,
    Optional,
    Set,
    Tuple,
    Type,
    TypeVar,
    Union,
)

import numpy as np

from vired_tools.options import Params

if TYPE_CHECKING:
    from numpy.typing import NDArray

StrPath = Union[str, "os.PathLike[str]"]

FEATURE_FORMATS = ("ark", "h5")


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
    ``fmt`` ('ark' or 'h5') cannot be imported; nothing is written."""
    if fmt == "ark":
        _require("kaldiio", "writing Kaldi archives", "kaldi")
    elif fmt == "h5":
        _require("h5py", "writing HDF5 files", "hdf5")
    else:
        raise ValueError(f"format must be 'ark' or 'h5', not {fmt!r}")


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


def _temporary(path: Path) -> Path:
    """A fresh hidden name beside ``path``, absolute, so that no library that
    reads a leading '|' as a command can take it for one."""
    return Path(
        os.path.abspath(path.with_name(f".{path.name}.{os.getpid()}.{secrets.token_hex(4)}.part"))
    )


def _unlink(path: Path) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _checked_matrix(key: str, features: Any) -> NDArray[Any]:
    array = np.asarray(features)
    if array.ndim != 2 or array.dtype not in (np.float32, np.float64):
        raise ValueError(
            f"{key}: features must be a float32 or float64 matrix, not an "
            f"array of {array.ndim} dimension(s) of {array.dtype}"
        )
    return array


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

    def __init__(self, out_dir: StrPath, *, name: str = "feats") -> None:
        super().__init__()
        kaldiio = _require("kaldiio", "writing Kaldi archives", "kaldi")
        folder = Path(out_dir)
        self.ark_path = folder / f"{name}.ark"
        self.scp_path = folder / f"{name}.scp"
        self._indexed = os.path.abspath(self.ark_path)
        self._ark_part = _temporary(self.ark_path)
        self._scp_part = _temporary(self.scp_path)
        self._parts = [(self._ark_part, self.ark_path), (self._scp_part, self.scp_path)]
        if "," in str(self._ark_part):
            # A Kaldi specifier separates its files with commas.
            raise ValueError(
                f"{folder}: Kaldi archives cannot be written under a path "
                "holding ',': choose another output folder"
            )
        folder.mkdir(parents=True, exist_ok=True)
        self._helper = kaldiio.WriteHelper(f"ark,scp:{self._ark_part},{self._scp_part}")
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
        array = _checked_matrix(key, features)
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
        self._part = _temporary(self.path)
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
        array = _checked_matrix(key, features)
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
    if fmt == "ark":
        return ArkWriter(out_dir)
    if fmt == "h5":
        return H5Writer(out_dir)
    raise ValueError(f"format must be 'ark' or 'h5', not {fmt!r}")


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
