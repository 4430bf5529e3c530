"""`python -m talvopy video`: frames to words, the outputs on a small video made here, refusals."""

import csv
import os
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest

from talvopy import OnlineLoop
from talvopy.cli import main
from talvopy.online import dominant_topics
from talvopy.video import FrameKeeper, VideoSettings, VideoWords, process_video
from talvopy.words import Codebook

RATE = 10
HEIGHT, WIDTH = 52, 68  # not multiples of the 8-pixel cells: a border is left out


def scene(t):
    """A BGR frame: grey, finely striped ground above, smooth green below, and from frame 6 on
    a dark red square that enters from the left."""
    frame = np.empty((HEIGHT, WIDTH, 3), dtype=np.uint8)
    frame[:24] = (150, 150, 150)
    frame[:24, ::4] = (70, 70, 70)
    frame[24:] = (40, 160, 50)
    if t >= 6:
        left = 4 * (t - 6)
        frame[10:26, left:left + 16] = (20, 20, 140)
    return frame


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    path = tmp_path_factory.mktemp("video") / "scene.avi"
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), RATE, (WIDTH, HEIGHT))
    for t in range(12):
        writer.write(scene(t))
    writer.release()
    return path


def read_rows(path):
    with path.open(newline="") as handle:
        return list(csv.DictReader(handle))


def test_video_command_writes_every_output(video, tmp_path, capsys):
    out = tmp_path / "out"
    code = main(["video", str(video), "--out", str(out), "-K", "4", "--cell-size", "8", "--frames", "10",
                 "--threads", "2", "--no-progress"])
    assert code == 0
    printed = capsys.readouterr().out
    assert "10 frames of 68 x 52" in printed and f"against its own {RATE}" in printed
    rows = read_rows(out / "perplexity.csv")
    assert [int(r["t"]) for r in rows] == list(range(10))
    assert [float(r["video_seconds"]) for r in rows] == pytest.approx([t / RATE for t in range(10)])
    # 8 x 6 whole cells of 16 words each.
    assert {int(r["words"]) for r in rows} == {8 * 6 * 16}
    assert all(1 <= float(r["perplexity"]) < 80 and float(r["process_ms"]) > 0 for r in rows)
    maps = cv2.VideoCapture(str(out / "topics.mp4"))
    frames = []
    while (frame := maps.read()[1]) is not None:
        frames.append(frame)
    assert len(frames) == 10 and frames[0].shape == (6 * 8, 2 * 8 * 8, 3)  # whole cells only
    for name in ("perplexity.png", "frames_and_topics.png"):
        assert (out / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_maps_separate_the_regions_and_the_newcomer_raises_perplexity(video, tmp_path):
    settings = VideoSettings(cell_size=8, K=4, threads=1, alpha=0.1, beta=0.1)
    run = process_video(video, tmp_path, settings, write_video=False, progress=False)
    assert run.n_frames == 12
    grid = np.array(run.maps).reshape(12, 6, 8)
    # The ground's last cell row and the lawn's first are blends: the codec smears colour
    # across the boundary. The square covers columns 2 to 4 of rows 1 to 3 in the last frame.
    ground, lawn = grid[11, :2, 6:], grid[11, 4:, :]
    ground_topic = np.bincount(ground.ravel()).argmax()
    lawn_topic = np.bincount(lawn.ravel()).argmax()
    assert not set(ground.ravel()) & set(lawn.ravel())
    assert np.mean(ground == ground_topic) >= 0.8 and np.mean(lawn == lawn_topic) >= 0.8
    # The square brings colours that no earlier frame had.
    assert max(run.perplexity[6:9]) > 1.25 * run.perplexity[5]


def test_video_words_match_the_codebook_cell_by_cell():
    rng = np.random.default_rng(3)
    # Blocks of random colours; the noise keeps gradients off the exact bin boundaries of 0 and 90 degrees.
    blocks = np.repeat(np.repeat(rng.integers(0, 256, (13, 17, 3)), 4, axis=0), 4, axis=1)
    frame = np.clip(blocks + rng.integers(-6, 7, blocks.shape), 0, 255).astype(np.uint8)
    codebook = Codebook.fit([frame[:, :, ::-1]], 8, seed=1)
    words = VideoWords(codebook, frame.shape[:2], cell_size=8, stride=2)
    assert (words.rows, words.cols) == (6, 8)
    exact = codebook.word_map(frame[:, :, ::-1])[:48:2, :64:2]
    fast = words.word_map(frame)
    # The table quantises Lab, so pixels on a colour boundary may differ.
    assert np.mean(fast == exact) > 0.9
    cells = words.words(frame)
    xs, ys = words.cell_positions()
    assert cells.shape == (48, 16)
    for i in (0, 9, 47):
        block = fast[4 * ys[i]:4 * ys[i] + 4, 4 * xs[i]:4 * xs[i] + 4]
        assert cells[i].tolist() == block.ravel().tolist()


def test_dominant_topic_takes_the_lowest_on_ties():
    labels = np.array([[2, 2, 0, 1], [3, 1, 1, 3], [0, 0, 0, 0]], dtype=np.int32)
    assert dominant_topics(labels, 4).tolist() == [2, 1, 0]


@pytest.mark.parametrize("length", [1, 2, 7, 50, 333])
def test_strip_spreads_kept_frames_from_first_to_last(length):
    keeper = FrameKeeper(6)
    frame = np.zeros((1, 1, 3), dtype=np.uint8)
    for t in range(length):
        keeper.offer(t, frame)
    shown = keeper.spread(length - 1)
    assert shown == sorted(set(shown)) and len(keeper.frames) < 12
    assert shown[0] == 0 and shown[-1] >= length - 1 - keeper.step
    assert 1 <= len(shown) <= 7 and all(t in keeper.frames for t in shown)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda tmp: tmp / "missing.avi", "no such file"),
        (lambda tmp: (tmp / "notes.avi", (tmp / "notes.avi").write_text("not a video"))[0], "cannot read a frame"),
        (lambda tmp: (tmp / "empty.avi", (tmp / "empty.avi").write_bytes(b""))[0], "cannot read a frame"),
        (lambda tmp: (tmp / "clips", (tmp / "clips").mkdir())[0], "clips: a folder, not a video file"),
        (lambda tmp: Path("/dev/zero"), "/dev/zero: a device, not a video file"),
        (lambda tmp: (tmp / "live.avi", os.mkfifo(tmp / "live.avi"))[0], "live.avi: a FIFO, not a video file"),
    ],
    ids=["missing", "text", "empty", "folder", "device", "fifo"],
)
def test_unreadable_files_are_refused(tmp_path, capsys, make, message):
    path = make(tmp_path)
    out = tmp_path / "out"
    assert main(["video", str(path), "--out", str(out), "--no-progress"]) == 2
    error = capsys.readouterr().err
    assert message in error and str(path) in error
    assert not out.exists()


def test_an_out_that_is_a_file_is_a_one_line_error(video, tmp_path, capsys):
    out = tmp_path / "out"
    out.write_text("kept")
    assert main(["video", str(video), "--out", str(out), "--no-progress"]) == 2
    assert capsys.readouterr().err == f"error: {out}: a file, not a folder to write the outputs into\n"
    assert out.read_text() == "kept"


def test_frames_smaller_than_a_cell_are_refused(video, tmp_path, capsys):
    assert main(["video", str(video), "--out", str(tmp_path), "--cell-size", "64", "--no-progress"]) == 2
    assert "holds no whole cell of 64 pixels" in capsys.readouterr().err


def test_missing_opencv_names_the_extra(video, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "cv2", None)
    assert main(["video", str(video), "--out", str(tmp_path / "out"), "--no-progress"]) == 2
    assert "pip install 'talvopy[video]'" in capsys.readouterr().err


def test_ctrl_c_keeps_the_frames_learnt_so_far(video, tmp_path, capsys, monkeypatch):
    refine = OnlineLoop.refine
    calls = []

    def interrupted_at_fourth_frame(self, sweeps, n_words):
        calls.append(sweeps)
        if len(calls) == 4:
            raise KeyboardInterrupt
        return refine(self, sweeps, n_words)

    monkeypatch.setattr(OnlineLoop, "refine", interrupted_at_fourth_frame)
    out = tmp_path / "out"
    assert main(["video", str(video), "--out", str(out), "-K", "3", "--cell-size", "8", "--no-progress"]) == 130
    printed = capsys.readouterr().out
    assert "3 frames (stopped by Ctrl-C)" in printed and f"wrote {out / 'perplexity.csv'}" in printed
    assert [int(r["t"]) for r in read_rows(out / "perplexity.csv")] == [0, 1, 2]
    # Stopped before the first frame is learnt there is nothing to keep.
    calls[:] = [0, 0, 0]
    with pytest.raises(KeyboardInterrupt):
        process_video(video, tmp_path / "none", VideoSettings(cell_size=8, K=3), progress=False)


@pytest.mark.parametrize(
    ("options", "message"),
    [(["--alpha", "0"], "argument --alpha: must be a number > 0"),
     (["--beta", "0"], "argument --beta: must be a number > 0"),
     (["-K", "101"], "-K must be between 2 and 100"),
     (["--threads", "0"], "argument --threads: must be at least 1"),
     (["--cell-size", "9"], "--cell-size (9) must be a multiple of --stride (2)"),
     (["--seed", "-1"], "argument --seed: must be at least 0, got -1"),
     (["--seed", str(2**64)], "argument --seed: must be below 2**64")],
)
def test_video_refuses_bad_options_before_reading(video, tmp_path, capsys, options, message):
    out = tmp_path / "out"
    with pytest.raises(SystemExit) as exit:
        main(["video", str(video), "--out", str(out), "--no-progress", *options])
    assert exit.value.code == 2 and message in capsys.readouterr().err
    assert not out.exists()
