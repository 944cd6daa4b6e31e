"""The picture of --plot: what each strip shows, its scales and a long file."""

import numpy as np
import pytest

pytest.importorskip("matplotlib", reason="matplotlib (the [plot] extra) is not installed")

from vired_tools.cli import plot  # noqa: E402
from vired_tools.options import resolve  # noqa: E402


def matrix(frames, seed=1):
    rng = np.random.default_rng(seed)
    m = rng.standard_normal((frames, 13))
    m[:, 0] = -11.369 + 5 * rng.random(frames)  # c0: far below the others
    return m


def strips(figure):
    wave, energy, image = figure.axes[:3]
    return wave, energy, image


def test_coefficient_0_has_its_own_strip_and_the_rest_a_symmetric_scale():
    m = matrix(556)
    params = resolve(16000)
    figure = plot.mfcc_figure(m, 0.01, "speech.wav", params=params, sample_rate=16000)
    _, energy, image_axes = strips(figure)
    (image,) = image_axes.get_images()
    low, high = image.get_clim()
    assert low == -high and 0 < high <= np.abs(m[:, 1:]).max()
    # The image holds coefficients 1 to 12 only, one column per frame.
    assert image.get_array().shape == (12, 556)
    (line,) = energy.get_lines()
    assert np.array_equal(line.get_ydata(), m[:, 0])
    assert image_axes.get_xlim() == pytest.approx((0.0, 5.56))
    title = figure.get_suptitle()
    for part in (
        "speech.wav",
        "16000 Hz",
        "25 ms",
        "10 ms",
        "512-point",
        "40 filters",
        "13 coefficients",
    ):
        assert part in title


def test_an_hour_is_drawn_as_means_of_frames_and_says_so():
    frames = 360000
    m = matrix(frames)
    figure = plot.mfcc_figure(m, 0.01, "hour.wav")
    _, energy, image_axes = strips(figure)
    (image,) = image_axes.get_images()
    columns = image.get_array().shape[1]
    group = -(-frames // plot.MAX_COLUMNS)
    assert columns == -(-frames // group) <= plot.MAX_COLUMNS
    assert np.allclose(image.get_array()[:, 0], m[:group, 1:].mean(axis=0))
    assert image_axes.get_xlim() == pytest.approx((0.0, 3600.0))
    notes = " ".join(t.get_text() for t in figure.texts)
    assert f"mean of {group} frames" in notes


def test_the_waveform_is_read_in_blocks_of_the_analysed_channel(tmp_path):
    soundfile = pytest.importorskip("soundfile")
    rate = 8000
    left = np.sin(np.arange(rate * 3) * 0.01) * 0.5
    right = -0.25 * np.ones(rate * 3)
    path = tmp_path / "stereo.wav"
    soundfile.write(path, np.stack([left, right], axis=1), rate, subtype="FLOAT")
    first = plot.waveform_envelope(str(path), columns=100)
    second = plot.waveform_envelope(str(path), channel=1, columns=100)
    mixed = plot.waveform_envelope(str(path), mix=True, columns=100)
    assert first.span == 240 and len(first.low) == 100 and first.sample_rate == rate
    assert first.high.max() == pytest.approx(0.5, abs=1e-3)
    assert np.all(second.low == np.float32(-0.25)) and np.all(second.high == np.float32(-0.25))
    assert mixed.low.min() == pytest.approx((-0.5 - 0.25) / 2, abs=1e-3)
    assert plot.waveform_envelope(str(tmp_path / "missing.wav")) is None


def test_nothing_to_draw_is_an_error_with_the_reason():
    from vired_tools.cli.errors import FileError

    with pytest.raises(FileError, match="no frames"):
        plot.mfcc_figure(np.zeros((0, 13)), 0.01, "empty.wav")
