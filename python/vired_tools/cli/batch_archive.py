"""``vired batch --format ark|h5``: one archive for the run, written by the
main process alone, its entries in the order of the keys.

The records of what is in the archive wait for it to be in place: a run
that is interrupted or fails leaves no record of features it discarded,
and the manifest of the previous run, which describes the archive still
there, stays.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Dict, List, Optional, Union

from vired_tools.cli.batch_jobs import Outcome, replaced
from vired_tools.cli.errors import CliError, UsageError
from vired_tools.cli.resume import Resume
from vired_tools.kinds import get as kind_record
from vired_tools.manifest import Record
from vired_tools.writers import ArkWriter, H5Writer, MissingExtra, feature_writer

Writer = Union[ArkWriter, H5Writer]


def _name(writer: Writer) -> str:
    return str(writer.ark_path if isinstance(writer, ArkWriter) else writer.path)


def _failure(writer: Writer, doing: str, e: BaseException) -> CliError:
    if isinstance(e, OSError):
        return CliError(
            f"{e.filename or _name(writer)}: cannot {doing} the archive: {e.strerror or e}"
        )
    # h5py reports a full disk as its own errors, not always an OSError.
    return CliError(f"{_name(writer)}: cannot {doing} the archive: {e}")


class Archive:
    """The run's archive and the records held back until it is in place."""

    def __init__(
        self,
        fmt: str,
        out_dir: Path,
        resume: Resume,
        attrs: Dict[str, Any],
        kind: str = "mfcc",
    ) -> None:
        # The kind of every input's features: it reads their parameters back.
        self.kind = kind_record(kind)
        try:
            self.writer: Optional[Writer] = feature_writer(fmt, out_dir)
        except (MissingExtra, ValueError) as e:
            raise UsageError(str(e)) from None
        except OSError as e:
            raise UsageError(
                f"{e.filename or out_dir}: cannot write the archive: {e.strerror or e}"
            ) from None
        self.resume = resume
        # What an HDF5 dataset carries besides its rate and parameters.
        self.attrs = attrs
        self.held: List[Record] = []
        self.in_place = False

    def add(self, outcome: Outcome) -> Outcome:
        """Write an analysed input's features into the archive and hold its
        record; gives the outcome without its features (or failed, when the
        archive refuses the key)."""
        writer = self.writer
        assert writer is not None
        place: Optional[str] = None
        if outcome.ok and outcome.features is not None:
            made = outcome.made
            assert made is not None
            try:
                place = writer.write(
                    outcome.key,
                    outcome.features,
                    sample_rate=made.sample_rate,
                    params=self.kind.params_of(made.params),
                    attrs=self.attrs,
                )
                outcome = replaced(outcome, features=None)
            except ValueError as e:
                outcome = replaced(
                    outcome, ok=False, features=None, made=None, reason=f"{outcome.source}: {e}"
                )
            except Exception as e:  # noqa: BLE001 - the writer has discarded the archive
                self.writer = None
                raise _failure(writer, "write", e) from None
        record = self.resume.record(outcome, place)
        if outcome.ok:
            self.held.append(record)
        else:
            self.resume.write(record)
        return outcome

    def close(self) -> None:
        """Put the archive in place, then record what is in it."""
        writer, self.writer = self.writer, None
        if writer is None:
            return
        try:
            writer.close()
        except Exception as e:  # noqa: BLE001 - close discards what it could not finish
            raise _failure(writer, "finish", e) from None
        self.in_place = True
        for record in self.held:
            self.resume.write(record)

    def abort(self) -> None:
        """Not closed cleanly: nothing is left under the archive's names."""
        writer, self.writer = self.writer, None
        if writer is not None:
            writer.abort()
