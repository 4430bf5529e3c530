"""`python -m talvopy text` end to end on small files the tests write, and --load."""

import csv
import errno
import json
import os

import numpy as np
import pytest

from talvopy.cli import main
from talvopy.text import pipeline

WAR = "war army navy battle troops enemy"
TRADE = "trade tariff bank money taxes budget"


def documents(years, rng):
    """Two documents a year: war words up to 1805, trade words after; one empty document."""
    records = []
    for year in years:
        theme = WAR if year <= 1805 else TRADE
        for month in (3, 9):
            words = rng.choice(theme.split(), size=40)
            records.append({"date": f"{year}-{month:02d}-01", "text": " ".join(words) + " the and of"})
    records.append({"date": f"{years[0]}-06-01", "text": "   "})
    return records


def write_jsonl(path, records):
    path.write_text("".join(json.dumps(r) + "\n" for r in records), encoding="utf-8")
    return path


def read_rows(path):
    with path.open(newline="", encoding="utf-8") as handle:
        return list(csv.DictReader(handle))


OPTIONS = ["-K", "2", "--min-df", "1", "--max-df", "1.0", "--final-sweeps", "20", "--threads", "1", "--seed", "3",
           "--no-progress"]


@pytest.fixture
def first_run(tmp_path, capsys):
    rng = np.random.default_rng(5)
    path = write_jsonl(tmp_path / "speeches.jsonl", documents([1804, 1800, 1805, 1802, 1801, 1803, 1806, 1808, 1807], rng))
    out = tmp_path / "run"
    return path, out, main(["text", str(path), "--out", str(out), *OPTIONS])


def test_text_writes_topics_shares_plot_and_what_load_needs(first_run, capsys):
    path, out, code = first_run
    assert code == 0
    printed = capsys.readouterr().out
    assert "19 records, 18 documents used; skipped: 1 empty text" in printed
    for name in ("topics.csv", "topics_over_time.csv", "topics_over_time.png", "vocabulary.json", "run.json",
                 "model.talvo"):
        assert (out / name).stat().st_size > 0 and f"wrote {out / name}" in printed

    topics = read_rows(out / "topics.csv")
    assert [row["topic"] for row in topics] == ["0", "1"]
    assert sum(float(row["share"]) for row in topics) == pytest.approx(1, abs=1e-5)
    leaders = [row["top_words"].split()[0] for row in topics]
    assert sorted(word in WAR.split() for word in leaders) == [False, True]

    over_time = read_rows(out / "topics_over_time.csv")
    assert [row["t"] for row in over_time] == [str(y) for y in range(1800, 1809)]
    assert [row["start"] for row in over_time][:2] == ["1800", "1801"]
    assert [int(row["documents"]) for row in over_time] == [2] * 9 and {row["words"] for row in over_time} == {"80"}
    shares = np.array([[float(row["topic_0"]), float(row["topic_1"])] for row in over_time])
    assert shares.sum(axis=1) == pytest.approx(np.ones(9), abs=1e-5)
    war = 0 if leaders[0] in WAR.split() else 1
    assert shares[:6, war].mean() > 0.8 and shares[6:, war].mean() < 0.2  # 1800-1805 war, 1806-1808 trade


def test_load_continues_on_the_same_ids_and_steps(first_run, tmp_path, capsys):
    path, out, _ = first_run
    vocabulary = (out / "vocabulary.json").read_text()
    later = write_jsonl(tmp_path / "later.jsonl", [{"date": "1809-05-05", "text": "bank money budget unheard"},
                                                   {"date": "1808-01-01", "text": "war taxes"}])
    again = tmp_path / "again"
    capsys.readouterr()
    assert main(["text", str(later), "--load", str(out), "--out", str(again), "--final-sweeps", "2",
                 "--no-progress"]) == 0
    assert (again / "vocabulary.json").read_text() == vocabulary
    over_time = read_rows(again / "topics_over_time.csv")
    assert [row["t"] for row in over_time][-2:] == ["1808", "1809"]
    assert [(row["documents"], row["words"]) for row in over_time][-2:] == [("3", "82"), ("1", "3")]
    state = json.loads((again / "run.json").read_text())
    assert state["sources"] == [str(path), str(later)]


@pytest.mark.parametrize(
    ("records", "options", "message"),
    [([{"date": "1800", "text": "war"}, {"date": "the year after", "text": "war"}], [],
      "docs.jsonl, line 2: cannot read the date 'the year after' in column 'date'"),
     ([{"date": "1800", "text": ""}, {"date": "1801", "text": " "}], [], "no usable text: none of its 2 records"),
     ([{"date": "1800", "text": "the and of"}], [], "docs.jsonl: no usable text: no word is left"),
     ([{"date": "1800", "text": "war"}], ["--step", "fortnight"], "expected a time step"),
     ([{"date": "1800", "text": "war", "lat": 95, "lon": 0}], ["--lat-column", "lat", "--lon-column", "lon"],
      "line 1: latitude 95.0 is not between -90 and 90"),
     ([{"date": "1800", "text": "war"}, {"date": "9999-05-01", "text": "war"}], [],
      "docs.jsonl, line 2: the date '9999-05-01' in column 'date' is out of range: time steps of year reach "
      "from 0001 to 9998"),
     ([{"date": "1800", "text": "war"}], ["--min-df", "0"],
      "argument --min-df: expected a count of documents (1 or more) or a fraction of them (0.0 to 1.0), got 0"),
     ([{"date": "1800", "text": "war"}], ["--max-df", "1.5"], "argument --max-df: expected a count of documents"),
     ([{"date": "1800", "text": "war"}, {"date": "1801", "text": "war"}], ["--min-df", "500"],
      "argument --min-df: 500 is more than the 2 documents"),
     ([{"date": "1800", "text": "war"}], ["--seed", "-1"], "argument --seed: must be at least 0, got -1"),
     ([{"date": "1800", "text": "war"}], ["--seed", str(2**64)], "argument --seed: must be below 2**64")],
)
def test_text_refuses_bad_input_and_writes_nothing(tmp_path, capsys, records, options, message):
    path = write_jsonl(tmp_path / "docs.jsonl", records)
    try:
        code = main(["text", str(path), "--out", str(tmp_path / "out"), "--min-df", "1", "--max-df", "1.0",
                     "--no-progress", *options])
    except SystemExit as exit:  # refused by the option parser
        code = exit.code
    assert code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    ("content", "message"),
    [('{"date": "1800", "text": "war"}\n' + "[" * 100_000 + "]" * 100_000 + "\n",
      "docs.jsonl, line 2: not a JSON object: nested too deeply"),
     ('{"date": "1800", "text": "war"}\n{"date": ' + "1" * 5000 + ', "text": "war"}\n',
      "docs.jsonl, line 2: a number has more than 4300 digits")],
    ids=["nested", "long-number"],
)
def test_malformed_records_are_one_line_errors(tmp_path, capsys, content, message):
    path = tmp_path / "docs.jsonl"
    path.write_text(content, encoding="utf-8")
    assert main(["text", str(path), "--out", str(tmp_path / "out"), "--no-progress"]) == 2
    assert capsys.readouterr().err == f"error: {tmp_path / message}\n"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("kind", ["a FIFO", "a device", "a folder"])
def test_text_refuses_what_is_not_a_regular_file_before_reading_it(tmp_path, capsys, kind):
    path = {"a device": "/dev/zero", "a folder": tmp_path}.get(kind, tmp_path / "docs.jsonl")
    if kind == "a FIFO":
        os.mkfifo(path)
    assert main(["text", str(path), "--out", str(tmp_path / "out"), "--no-progress"]) == 2
    assert capsys.readouterr().err == f"error: {path}: {kind}, not a file of documents\n"


def _no_space(*_, **__):
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


@pytest.mark.parametrize("case", ["plot fails in a new folder", "plot fails continuing in place",
                                  "model path is a folder"])
def test_outputs_are_written_all_together_or_not_at_all(first_run, tmp_path, capsys, monkeypatch, case):
    path, out, _ = first_run
    target = tmp_path / "new" if case != "plot fails continuing in place" else out
    if case == "model path is a folder":
        (target / "model.talvo").mkdir(parents=True)
    else:
        monkeypatch.setattr(pipeline, "plot_topics_over_time", _no_space)
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    capsys.readouterr()
    code = main(["text", str(path), "--load", str(out), "--out", str(target), "--final-sweeps", "1", "--no-progress"])
    assert code == 2
    error = capsys.readouterr().err
    assert error == f"error: {target}: cannot write the outputs, none was written: " + (
        f"cannot write {str(target / 'model.talvo')!r}: it is not a regular file\n" if case == "model path is a folder"
        else "No space left on device\n")
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before  # no temporary file left either
    if case == "plot fails in a new folder":
        assert not target.exists()
    elif case == "model path is a folder":
        assert [p.name for p in target.iterdir()] == ["model.talvo"] and not any((target / "model.talvo").iterdir())


def test_load_refuses_other_steps_and_folders_without_a_run(first_run, tmp_path, capsys):
    path, out, _ = first_run
    assert main(["text", str(path), "--load", str(out), "--step", "month", "--out", str(tmp_path / "x")]) == 2
    assert "was learnt with time steps of year, not month" in capsys.readouterr().err
    assert main(["text", str(path), "--load", str(tmp_path), "--out", str(tmp_path / "x")]) == 2
    assert "run.json: cannot read" in capsys.readouterr().err


def test_places_give_time_and_grid_cell_poses(tmp_path, capsys):
    rng = np.random.default_rng(2)
    records = [{"date": f"2020-01-0{day}", "text": " ".join(rng.choice((WAR if lon < 0 else TRADE).split(), 20)),
                "lat": 40.5, "lon": lon} for day in range(1, 8) for lon in (-74.0, 13.4)]
    path = write_jsonl(tmp_path / "posts.jsonl", records)
    stop_words = tmp_path / "stop.txt"
    stop_words.write_text("# not the subject\nwar\n  army\n", encoding="utf-8")
    out = tmp_path / "out"
    assert main(["text", str(path), "--out", str(out), "--step", "day", "--lat-column", "lat", "--lon-column", "lon",
                 "--grid-size", "10", "--extra-stop-words", str(stop_words), *OPTIONS]) == 0
    words = json.loads((out / "vocabulary.json").read_text())["words"]
    assert "war" not in words and "army" not in words and "navy" in words
    kept = sum(1 for r in records for w in r["text"].split() if w not in ("war", "army"))
    assert f"{kept} words in 14 cells over 7 time steps of day" in capsys.readouterr().out
    rows = read_rows(out / "topics_over_time.csv")
    assert [row["start"] for row in rows] == [f"2020-01-0{day}" for day in range(1, 8)]
    assert json.loads((out / "run.json").read_text())["grid_size"] == 10.0
