"""The observation-file reader, and the command line end to end (run and a tiny demo)."""

import csv
import math
import tomllib
from pathlib import Path

import numpy as np
import pytest

from talvopy.cli import main
from talvopy.csvio import ObservationFileError, read_observations


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("", "line 1: expected a header"),
        ("t,x,word\n0,1,2\n", "line 1: header 't,x,word' is neither"),
        ("t,word\n", "no observations after the header"),
        ("t,word\n0,1\n0,1,2\n", "line 3: expected 2 values"),
        ("t,word\n0,1\n\n1,abc\n", r"line 4, column 2 \(word\): expected an integer, got 'abc'"),
        ("t,x,y,word\n0,0,1.5,3\n", r"line 2, column 3 \(y\): expected an integer, got '1.5'"),
        ("word,t\n-1,0\n", r"line 2, column 1 \(word\): a word id must not be negative"),
        ("t,word\n2147483648,1\n", r"line 2, column 1 \(t\): 2147483648 does not fit"),
        ("t,word\n0,7\n0,8\n", r"line 3, column 2 \(word\): word 8 is out of range for V = 8"),
        ('t,word\n0,"1\n', "line 2"),
        ("t,word\n+1,1\n", r"column 1 \(t\): expected an integer, got '\+1'"),
        ("t,word\n1_0,1\n", "expected an integer, got '1_0'"),
        ("t,word\n\uff11,1\n", "expected an integer, got '\uff11'"),
        ("t,word\n0,\u0663\n", r"column 2 \(word\): expected an integer, got '\u0663'"),
        ("t,word\n0,\u00a01\n", "expected an integer"),
        ("t,word\n" + "9" * 5000 + ",1\n", "99999999999999999999... does not fit in a 32-bit integer"),
    ],
)
def test_reader_names_line_and_column(tmp_path, text, message):
    path = write(tmp_path / "obs.csv", text)
    with pytest.raises(ObservationFileError, match=message) as error:
        read_observations(path, V=8)
    assert str(path) in str(error.value)


def test_reader_takes_columns_in_any_order(tmp_path):
    obs = read_observations(write(tmp_path / "obs.csv", " Y , word,t,x\n5,1,0,2\n6,3,1,4\n"))
    assert obs.spatial and obs.columns == ("t", "x", "y", "word")
    assert obs.t.tolist() == [0, 1] and obs.x.tolist() == [2, 4] and obs.y.tolist() == [5, 6]
    assert obs.word.tolist() == [1, 3] and obs.pose(1) == (1, 4, 6)


def test_reader_skips_a_byte_order_mark_and_blanks_around_values(tmp_path):
    obs = read_observations(write(tmp_path / "obs.csv", "\ufefft,word\n 0 ,\t7\n-3,0001\n"))
    assert obs.t.tolist() == [0, -3] and obs.word.tolist() == [7, 1]


def test_reader_refuses_a_missing_file(tmp_path):
    with pytest.raises(ObservationFileError, match="cannot open"):
        read_observations(tmp_path / "nothing.csv")


@pytest.fixture
def spatial_file(tmp_path):
    """Three time steps over a 3 x 2 grid, words from two disjoint halves of the vocabulary,
    written out of time order and with several words per pose."""
    rng = np.random.default_rng(1)
    rows = [(t, x, y, int(rng.integers(0, 5) + (5 if x == 2 else 0)))
            for t in (2, 0, 1) for x in range(3) for y in range(2) for _ in range(4)]
    with (tmp_path / "obs.csv").open("w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["t", "x", "y", "word"])
        writer.writerows(rows)
    return tmp_path / "obs.csv", rows


def read_rows(path):
    with path.open(newline="") as handle:
        return list(csv.DictReader(handle))


@pytest.mark.parametrize("labels", ["online", "final"])
def test_run_labels_every_observation(tmp_path, spatial_file, capsys, labels):
    path, rows = spatial_file
    out = tmp_path / "out"
    code = main(["run", str(path), "--out", str(out), "-K", "3", "--sweeps", "3", "--labels", labels,
                 "--plots", "--no-progress"])
    assert code == 0
    written = read_rows(out / "labels.csv")
    assert [tuple(int(r[c]) for c in ("t", "x", "y", "word")) for r in written] == rows
    assert all(0 <= int(r["topic"]) < 3 for r in written)
    ppx = read_rows(out / "perplexity.csv")
    assert [int(r["t"]) for r in ppx] == [0, 1, 2]
    assert all(math.isfinite(float(r["perplexity"])) for r in ppx)
    assert [int(r["words"]) for r in ppx] == [24, 24, 24]
    printed = capsys.readouterr().out
    for name in ("labels.csv", "perplexity.csv", "perplexity.png", "topics.png"):
        assert (out / name).is_file()
        assert f"wrote {out / name}" in printed


def test_run_time_only_file_with_auto_topics(tmp_path, capsys):
    text = "t,word\n" + "".join(f"{t},{w}\n" for t in range(5) for w in (t % 3, 3, t % 3 + 4))
    path = write(tmp_path / "obs.csv", text)
    out = tmp_path / "out"
    assert main(["run", str(path), "--out", str(out), "-K", "6", "--gamma", "0.5", "--auto-topics",
                 "--plots", "--no-progress"]) == 0
    assert len(read_rows(out / "labels.csv")) == 15
    assert (out / "topics.png").is_file()
    assert "15 observations in 5 time steps" in capsys.readouterr().out


def test_run_reports_a_bad_file(tmp_path, capsys):
    path = write(tmp_path / "obs.csv", "t,word\n0,1\n1,x\n")
    assert main(["run", str(path), "--out", str(tmp_path / "out")]) == 2
    assert "line 3, column 2 (word)" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["-K", "1"], "-K must be between 2 and 100"),
        (["-K", "101"], "-K must be between 2 and 100"),
        (["-K", "2.5"], "argument -K/--topics: expected a whole number, got '2.5'"),
        (["--auto-topics"], "--auto-topics needs --gamma > 0"),
        (["--beta", "0", "-K", "50"], "argument --beta: must be a number > 0, got 0"),
        (["--beta", "-0.1"], "argument --beta: must be a number > 0"),
        (["--alpha", "0"], "argument --alpha: must be a number > 0"),
        (["--alpha", "1e-50"], "argument --alpha: must be a number > 0"),  # 0 as a 32-bit float
        (["--alpha", "nan"], "argument --alpha: must be a finite number"),
        (["--beta", "inf"], "argument --beta: must be a finite number"),
        (["--alpha", "1e39"], "argument --alpha: must be a finite number that fits a 32-bit float"),
        (["--alpha", "x"], "argument --alpha: expected a number > 0, got 'x'"),
        (["--gamma", "-1"], "argument --gamma: must be a number >= 0"),
        (["--gamma", "nan"], "argument --gamma: must be a finite number"),
        (["--g-sigma", "-0.5"], "argument --g-sigma: must be a number >= 0"),
        (["--g-sigma", "inf"], "argument --g-sigma: must be a finite number"),
        (["--beta", "1e37", "-V", "1000"], "--beta 1e+37 times the vocabulary size 1000 does not fit"),
        (["--sweeps", "0"], "argument --sweeps: must be at least 1"),
        (["--sweeps", "2.5"], "argument --sweeps: expected a whole number, got '2.5'"),
        (["--threads", "0"], "argument --threads: must be at least 1"),
        (["--threads", "50000"], "argument --threads: must be at most 1024"),
        (["-V", str(2**32)], "argument --vocabulary/-V: must be at most 2**31"),
    ],
)
def test_run_refuses_bad_options_before_learning(tmp_path, capsys, options, message):
    path = write(tmp_path / "obs.csv", "t,word\n0,1\n")
    with pytest.raises(SystemExit) as exit:
        main(["run", str(path), "--out", str(tmp_path / "out"), *options])
    assert exit.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_run_refuses_an_out_folder_that_is_a_file(tmp_path, capsys):
    path = write(tmp_path / "obs.csv", "t,word\n0,1\n")
    taken = write(tmp_path / "taken", "keep me")
    with pytest.raises(SystemExit) as exit:
        main(["run", str(path), "--out", str(taken)])
    assert exit.value.code == 2
    assert f"--out {taken} is a file" in capsys.readouterr().err
    assert taken.read_text() == "keep me"
    # A folder that cannot be made is reported as an error line, not a traceback.
    assert main(["run", str(path), "--out", str(taken / "sub"), "--no-progress"]) == 2
    assert f"error: cannot write to {taken / 'sub'}" in capsys.readouterr().err


def test_version_is_the_installed_one(capsys):
    import talvopy

    with pytest.raises(SystemExit) as exit:
        main(["--version"])
    assert exit.value.code == 0
    assert capsys.readouterr().out == f"talvopy {talvopy.__version__}\n"
    # Written once, in pyproject.toml; read from the installed package's metadata.
    pyproject = Path(__file__).parents[2] / "pyproject.toml"
    assert talvopy.__version__ == tomllib.loads(pyproject.read_text(encoding="utf-8"))["project"]["version"]


def test_tiny_demo_writes_its_plots(tmp_path, capsys):
    out = tmp_path / "demo"
    assert main(["demo", "--out", str(out), "--frames", "3", "--view", "48", "-K", "3", "--no-progress"]) == 0
    printed = capsys.readouterr().out
    for line in ("frames            3", "topics in use", "perplexity        first frame", "tokens per second"):
        assert line in printed
    for name in ("frames_and_topics.png", "world_topics.png", "perplexity.png"):
        assert (out / name).stat().st_size > 1000
        assert str(out / name) in printed


def test_run_seeded_saves_topics_and_continues_from_a_saved_model(tmp_path, spatial_file):
    path, rows = spatial_file
    runs = []
    for name in ("a", "b"):
        out = tmp_path / name
        assert main(["run", str(path), "--out", str(out), "-K", "3", "--seed", "3", "--threads", "1",
                     "--save", str(out / "model.talvo"), "--no-progress"]) == 0
        runs.append(out)
    assert (runs[0] / "labels.csv").read_text() == (runs[1] / "labels.csv").read_text()
    topics = read_rows(runs[0] / "topics.csv")
    assert {int(r["topic"]) for r in topics} == {0, 1, 2}
    assert all(int(r["count"]) >= 0 and 0 <= int(r["word"]) < 10 for r in topics)
    assert [int(r["rank"]) for r in topics if r["topic"] == "0"] == list(range(1, len(topics) // 3 + 1))

    later = write(tmp_path / "later.csv", "t,x,y,word\n" + "".join(f"3,{x},0,{x + 5}\n" for x in range(3)) + "3,0,0,1\n")
    out = tmp_path / "continued"
    assert main(["run", str(later), "--out", str(out), "--load", str(runs[0] / "model.talvo"),
                 "--save", str(out / "model.talvo"), "--labels", "final", "--no-progress"]) == 0
    assert len(read_rows(out / "labels.csv")) == 4
    from talvopy import Model

    continued = Model.load(out / "model.talvo")
    assert len(continued) == 3 * 3 * 2 + 3 and continued.n_words == len(rows) + 4


@pytest.mark.parametrize(
    ("options", "message"),
    [(["--full", "--window", "2"], "--full sweeps every cell"), (["--full", "--budget", "10"], "--full sweeps"),
     (["--window", "0"], "must be at least 1"), (["--budget", "-1"], "must be at least 0"),
     (["--load", "m.talvo", "--seed", "1"], "--seed cannot be combined with --load")],
)
def test_run_refuses_bad_schedules(tmp_path, capsys, options, message):
    path = write(tmp_path / "obs.csv", "t,word\n0,1\n")
    with pytest.raises(SystemExit) as exit:
        main(["run", str(path), *options])
    assert exit.value.code == 2
    assert message in capsys.readouterr().err


def test_run_reports_a_model_it_cannot_continue(tmp_path, capsys):
    from talvopy import Model

    spatial = write(tmp_path / "obs.csv", "t,x,y,word\n0,0,0,1\n")
    Model(10, 3, pose="t").save(tmp_path / "t.talvo")
    (tmp_path / "broken.talvo").write_bytes(b"not a model")
    for name, message in (("missing.talvo", "cannot load"), ("broken.talvo", "cannot load"),
                          ("t.talvo", "takes poses of 1 integer")):
        assert main(["run", str(spatial), "--out", str(tmp_path / "out"), "--load", str(tmp_path / name)]) == 2
        assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_learner_settings_hold_every_model_setting_with_its_default():
    import dataclasses

    from talvopy.options import ModelOptions
    from talvopy.settings import LearnerSettings

    # Every setting of a model but those the data decides, so that no command misses a new one.
    model = {f.name: f.default for f in dataclasses.fields(ModelOptions) if f.name not in ("V", "pose", "K")}
    learner = {f.name: f.default for f in dataclasses.fields(LearnerSettings)}
    assert {name: learner[name] for name in model} == model
    settings = LearnerSettings(K=5, alpha=0.2, g_sigma=0.0, auto_topics=True, gamma=0.5, seed=7)
    assert settings.model_options(30, "t") == ModelOptions(30, 5, pose="t", alpha=0.2, g_sigma=0.0,
                                                           auto_topics=True, gamma=0.5, seed=7)
