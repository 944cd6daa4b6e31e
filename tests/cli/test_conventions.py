"""What users of other command-line tools expect of ``vired``: short usage
errors with a guess at a mistyped option, ``-o -`` for standard output,
shell completion, quiet by default, and one line (never a traceback) for
inputs that cannot be read."""

import io
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from support import EXAMPLE, assert_same, module_result, run_vired
from wavefile import pcm, wave_bytes, write

from vired_tools.cli.batch import _parser as batch_parser
from vired_tools.cli.main import _parser as main_parser
from vired_tools.cli.parser import long_options


def one_error(done, status):
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr
    return " ".join(done.stderr.split())


# -- usage errors -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, words",
    [
        (["--filterz", 30, "x.wav"], "did you mean --filters?"),
        (["--window-lenght", 0.03, "x.wav"], "did you mean --window-length?"),
        (["x.wav", "--plto", "p.png"], "did you mean --plot?"),
        (["batch", "in", "-o", "out", "--jbos", 2], "did you mean --jobs?"),
        (["batch", "in", "-o", "out", "--format=akr"], "invalid choice: 'akr'"),
        ([], "the following arguments are required: FILE"),
        (["x.wav", "--filters", "many"], "--filters: not a whole number"),
    ],
)
def test_a_usage_error_is_a_short_usage_line_the_error_and_a_pointer_to_help(args, words):
    done = run_vired(*args)
    message = one_error(done, 2)
    lines = done.stderr.splitlines()
    prog = "vired batch" if args[:1] == ["batch"] else "vired"
    assert len(lines) == 3, done.stderr
    assert lines[0].startswith(f"usage: {prog} [OPTIONS]")
    assert lines[1].startswith(f"{prog}: error: ")
    assert lines[2] == f"Try '{prog} --help' for more information."
    assert words in message
    # A guess only where one option is close.
    assert ("did you mean" in message) == ("did you mean" in words)


# -- standard output --------------------------------------------------------------------


@pytest.mark.parametrize("fmt", ["npy", "csv", "txt"])
def test_dash_o_dash_writes_the_bytes_a_file_gets_to_standard_output(tmp_path, fmt):
    as_file = tmp_path / f"out.{fmt}"
    assert run_vired(EXAMPLE, "-o", as_file).returncode == 0
    args = ["-o", "-"] + ([] if fmt == "npy" else ["--format", fmt])
    done = subprocess.run(
        [sys.executable, "-m", "vired_tools", str(EXAMPLE), *args],
        capture_output=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == as_file.read_bytes()
    # The line for people goes beside it, to standard error.
    assert done.stderr.decode().rstrip().endswith("-> standard output")
    if fmt == "npy":
        assert_same(np.load(io.BytesIO(done.stdout)), module_result(EXAMPLE))


@pytest.mark.parametrize(
    "args, words",
    [
        (["-o", "-", "--json"], "--json and -o - would both write to standard output"),
        (["-o", "out.npy", "--format", "csv"], "the suffix says npy, --format says csv"),
        (["-q", "-v"], "-q and -v"),
    ],
)
def test_standard_output_choices_that_contradict_are_refused(tmp_path, args, words):
    done = run_vired(EXAMPLE, *args, cwd=tmp_path)
    assert words in one_error(done, 2)
    assert done.stdout == "" and list(tmp_path.iterdir()) == []


def test_a_reader_that_stops_early_gets_one_line_and_no_traceback():
    # csv of the example is about 150 kB, more than a pipe holds.
    writer = subprocess.Popen(
        [sys.executable, "-m", "vired_tools", str(EXAMPLE), "-o", "-", "--format", "csv"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    writer.stdout.read(10)
    writer.stdout.close()
    stderr = writer.stderr.read().decode()
    assert writer.wait(timeout=300) == 1
    assert (
        stderr.strip()
        == "vired: error: standard output: closed by its reader before all was written"
    )


# -- what is said -----------------------------------------------------------------------


def test_how_a_file_was_read_is_said_only_with_verbose(tmp_path):
    import soundfile

    flac = tmp_path / "speech.flac"
    soundfile.write(flac, soundfile.read(EXAMPLE)[0], 16000, subtype="PCM_16")
    quiet = run_vired(flac, "-o", tmp_path / "a.npy")
    told = run_vired(flac, "-o", tmp_path / "b.npy", "-v")
    assert quiet.returncode == told.returncode == 0
    assert quiet.stderr == ""
    assert "read by vired_tools, analysed with compute_from_data" in told.stderr


# -- inputs that cannot be read -------------------------------------------------------


@pytest.mark.parametrize(
    "fd, args, words",
    [
        (0, ["-", "-o", "out.npy"], "standard input is closed"),
        (1, [EXAMPLE, "-o", "-"], "standard output is closed"),
    ],
    ids=["stdin", "stdout"],
)
def test_a_closed_standard_stream_is_one_line(tmp_path, fd, args, words):
    done = subprocess.run(
        [sys.executable, "-m", "vired_tools", *map(str, args)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL if fd == 1 else subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        timeout=300,
        # <&- or >&- : the descriptor is closed, so sys.stdin or sys.stdout is None.
        preexec_fn=lambda: os.close(fd),
    )
    assert words in one_error(done, 2)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "args, status, words",
    [
        ([], 1, "the file's sample rate, 1 Hz, is too low"),
        # A window the user chose is still the user's to mend.
        (["--window-length", 0.5], 2, "--window-length 0.5 s is 0 samples at 1 Hz"),
    ],
)
def test_a_header_claiming_1_hz_is_blamed_for_what_it_breaks(tmp_path, args, status, words):
    path = write(tmp_path, "one.wav", wave_bytes(pcm(16, [0] * 64), sample_rate=1))
    done = run_vired(path, "-o", tmp_path / "out.npy", *args)
    message = one_error(done, status)
    assert words in message
    assert ("--window-length" in message.split("is too low")[0]) == bool(args)


# -- completion -------------------------------------------------------------------------

BASH_CASES = [
    (["vired", "--fil"], "--filters"),
    (["vired", "--features", "kaldi-f"], "kaldi-fbank"),
    (["vired", "ba"], "batch"),
    (["vired", "batch", "--jo"], "--jobs"),
    (["vired", "batch", "--format", "a"], "ark"),
    (["vired", "x.wav", "--comp"], "--completion"),
]


def completion(shell):
    done = run_vired("--completion", shell)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("words, want", BASH_CASES)
def test_bash_completes_options_values_and_the_batch_command(tmp_path, words, want):
    script = tmp_path / "vired.bash"
    script.write_text(completion("bash"))
    line = " ".join(f"'{w}'" for w in words)
    done = subprocess.run(
        [
            "bash",
            "-c",
            f"source {script}; COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}; _vired; "
            'printf "%s\\n" "${COMPREPLY[@]}"',
        ],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert want in done.stdout.split()


@pytest.mark.parametrize("words, want", BASH_CASES)
def test_fish_completes_the_same(tmp_path, words, want):
    if shutil.which("fish") is None:
        pytest.skip("fish is not installed")
    script = tmp_path / "vired.fish"
    script.write_text(completion("fish"))
    line = " ".join(words)
    done = subprocess.run(
        ["fish", "-c", f"source {script}; complete -C'{line}'"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert want in [row.split("\t")[0] for row in done.stdout.splitlines()]


@pytest.mark.parametrize("shell", ["bash", "zsh", "fish"])
def test_every_shells_script_comes_from_the_parsers_and_parses(shell):
    script = completion(shell)
    for name in long_options(main_parser()) + long_options(batch_parser()):
        assert (name if shell != "fish" else f"-l {name[2:]}") in script
    if shutil.which(shell):
        check = subprocess.run([shell, "-n"], input=script, capture_output=True, text=True)
        assert check.returncode == 0, check.stderr
