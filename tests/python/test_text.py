"""Dated documents: reading files, dates to time steps, the vocabulary, and grouping into cells."""

import datetime as dt
import gzip
import json
import os

import numpy as np
import pytest

from talvopy.text import Corpus, Documents, Grid, TextFileError, TimeStep, Vocabulary, parse_date, read_documents
from talvopy.text.vocabulary import VocabularyOptionError


def D(*parts):
    return dt.datetime(*parts)


@pytest.mark.parametrize(
    ("value", "expected"),
    [("1790", D(1790, 1, 1)), (1790, D(1790, 1, 1)), (1999.0, D(1999, 1, 1)), (" 2023-05 ", D(2023, 5, 1)),
     ("2023-05-17", D(2023, 5, 17)), ("2023-05-17T23:30:00-05:00", D(2023, 5, 17, 23, 30)),
     ("2023-05-17 08:30", D(2023, 5, 17, 8, 30)), ("20230517", D(2023, 5, 17))],
)
def test_parse_date_reads_iso_dates_and_years(value, expected):
    assert parse_date(value) == expected


@pytest.mark.parametrize("value", ["", "May 2023", "2023-13-01", "0", "1999.5", 1999.5, True, None, [2023]])
def test_parse_date_refuses_other_values(value):
    with pytest.raises(ValueError):
        parse_date(value)


def test_parse_date_with_a_format():
    assert parse_date("17/05/2023", "%d/%m/%Y") == D(2023, 5, 17)
    with pytest.raises(ValueError):
        parse_date("2023-05-17", "%d/%m/%Y")


@pytest.mark.parametrize(
    ("text", "unit", "width"),
    [("year", "year", 1), ("Years", "year", 1), ("5 years", "year", 5), ("decade", "year", 10),
     ("2w", "week", 2), ("quarter", "month", 3), ("2 quarters", "month", 6), ("day", "day", 1), ("12h", "hour", 12)],
)
def test_time_step_parses_units_and_widths(text, unit, width):
    assert TimeStep.parse(text) == TimeStep(unit, width)


@pytest.mark.parametrize("text", ["", "fortnight", "0 years", "-1 days", "5"])
def test_time_step_refuses_unknown_steps(text):
    with pytest.raises(ValueError):
        TimeStep.parse(text)


DATES = [D(1790, 1, 8), D(1969, 12, 31, 23, 59), D(1970, 1, 1), D(1970, 1, 4), D(1970, 1, 5), D(2000, 2, 29, 13, 5),
         D(2024, 12, 31, 23, 0)]


@pytest.mark.parametrize("step", [TimeStep(u, w) for u in ("hour", "day", "week", "month", "year") for w in (1, 3)],
                         ids=str)
def test_every_date_lies_inside_its_step(step):
    for when in DATES:
        t = step.index(when)
        assert step.start(t) <= when < step.start(t + 1)


@pytest.mark.parametrize(
    ("step", "when", "t", "label"),
    [(TimeStep("year"), D(1790, 12, 8), 1790, "1790"), (TimeStep("year", 10), D(1799, 6, 1), 179, "1790"),
     (TimeStep("month"), D(2023, 5, 17), 2023 * 12 + 4, "2023-05"),
     (TimeStep("week"), D(1970, 1, 4), 0, "1969-12-29"), (TimeStep("week"), D(1970, 1, 5), 1, "1970-01-05"),
     (TimeStep("day"), D(1969, 12, 31, 23), -1, "1969-12-31"), (TimeStep("hour", 6), D(1970, 1, 1, 13), 2,
                                                                "1970-01-01T12:00")],
)
def test_steps_are_absolute_and_aligned(step, when, t, label):
    """Steps do not depend on the first document, so a later file lands on the same steps."""
    assert step.index(when) == t
    assert step.label(t) == label


@pytest.mark.parametrize("step", [TimeStep(u, w) for u in ("hour", "day", "week", "month", "year") for w in (1, 3, 1000)],
                         ids=str)
def test_steps_in_range_are_the_ones_that_can_be_labelled_and_plotted(step):
    first, last = step.steps[0], step.steps[-1]
    for t in (first, last):
        step.label(t), step.decimal_year(t)
    for t in (first - 1, last + 1):
        with pytest.raises((ValueError, OverflowError)):
            step.label(t), step.decimal_year(t)
    assert step.check(step.start(first)) == first and step.check(step.start(last)) == last
    beyond = [when for when in (dt.datetime.min, dt.datetime.max) if step.index(when) not in step.steps]
    assert beyond
    for when in beyond:
        with pytest.raises(ValueError, match=f"time steps of {step} reach from {step.label(first)} to "
                                             f"{step.label(last)}"):
            step.check(when)


def test_labels_of_the_first_years_have_four_digits():
    assert TimeStep("hour").label(TimeStep("hour").steps[0]) == "0001-01-01T00:00"
    assert TimeStep("year").label(1) == "0001" and TimeStep("day").label(TimeStep("day").steps[0]) == "0001-01-01"


# --- files ----------------------------------------------------------------------------------


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def test_csv_documents_keep_multiline_texts_and_their_first_lines(tmp_path):
    path = write(tmp_path / "docs.csv",  # with the byte-order mark of spreadsheet exports
                 '\ufeffYear,President,Text\n1790,Washington,"Fellow-Citizens,\nof the Senate"\n\n'
                 '1791,Washington,Peace\n1792,Adams,"  "\n')
    documents = read_documents(path)
    assert documents.dates == [D(1790, 1, 1), D(1791, 1, 1)]
    assert documents.texts == ["Fellow-Citizens,\nof the Senate", "Peace"]
    assert documents.lines == [2, 5]
    assert documents.records == 3 and documents.skipped == {"empty text": 1}
    assert documents.places is None


def test_json_lines_gzipped_with_named_columns_and_places(tmp_path):
    records = [{"when": "2020-03-01", "body": "virus news", "lat": 52.5, "lon": 13.4},
               {"when": "2020-03-02", "body": "more news", "lat": None, "lon": 2.3},
               {"when": "2020-03-03", "body": "", "lat": 1, "lon": 1},
               {"when": 2021, "body": "late news", "lat": "-33.9", "lon": "151.2"}]
    path = tmp_path / "docs.jsonl.gz"
    with gzip.open(path, "wt", encoding="utf-8") as handle:
        handle.write("\n".join(json.dumps(r) for r in records) + "\n\n")
    documents = read_documents(path, date_column="when", text_column="body", x_column="lon", y_column="lat")
    assert documents.texts == ["virus news", "late news"]
    assert documents.lines == [1, 4]
    assert documents.places.tolist() == [[13.4, 52.5], [151.2, -33.9]]
    assert documents.skipped == {"empty text": 1, "no place": 1}


@pytest.mark.parametrize(
    ("name", "text", "options", "message"),
    [("a.csv", "date,text\n2020-01-01,ok\n2020-02-30,bad\n", {},
      r"a.csv, line 3: cannot read the date '2020-02-30' in column 'date'"),
     ("a.csv", 'date,text\n2020-01-01,"two\nlines"\nsoon,x\n', {}, r"line 4: cannot read the date 'soon'"),
     ("a.jsonl", '{"date": "2020", "text": "a"}\n\n{"date": "", "text": "b"}\n', {}, r"line 3: cannot read the date ''"),
     ("a.jsonl", '{"date": "2020", "text": "a"}\n{"date": 2020, "text": \n', {}, "line 2: not a JSON object"),
     ("a.jsonl", '["2020", "a"]\n', {}, "line 1: expected a JSON object, got list"),
     ("a.jsonl", '{"date": "2020", "text": 5}\n', {}, "line 1: column 'text': expected text, got int"),
     ("a.csv", "date,text\n2020,a,b\n", {}, "line 2: expected 2 values"),
     ("a.csv", "", {}, "line 1: expected a header"),
     ("a.csv", "date,text\n", {}, "no documents in the file"),
     ("a.csv", "date,text\n2020,\n2021,  \n", {}, "no usable text: none of its 2 records has text"),
     ("a.csv", "when,text\n2020,a\n", {}, "found no date column among when, text; name it with --date-column"),
     ("a.csv", "date,text\n2020,a\n", {"text_column": "body"}, "no text column 'body'; the columns are date, text"),
     ("a.csv", "date,text,x,y\n2020,a,1,north\n", {"x_column": "x", "y_column": "y"},
      r"line 2: column 'y': expected a number, got 'north'"),
     ("a.csv", "date,text\n2020,a\n", {"x_column": "x", "y_column": "y"}, "no place column 'x'")],
)
def test_bad_files_are_refused_naming_file_line_and_value(tmp_path, name, text, options, message):
    path = write(tmp_path / name, text)
    with pytest.raises(TextFileError, match=message) as error:
        read_documents(path, **options)
    assert str(error.value).startswith(str(path))


@pytest.mark.parametrize(
    ("name", "content", "message"),
    [("a.jsonl", b'{"date": "2020", "text": "a"}\n' + b"[" * 100_000 + b"]" * 100_000 + b"\n",
      "line 2: not a JSON object: nested too deeply"),
     ("a.jsonl", b'{"date": "2020", "text": "a"}\n\n{"date": ' + b"1" * 5000 + b', "text": "b"}\n',
      "line 3: a number has more than 4300 digits"),
     ("a.jsonl", b'{"date": "2020", "text": "a", "x": 1, "y": ' + b"9" * 400 + b"}\n",
      "line 1: column 'y': expected a number"),
     ("a.csv", b"date,text\n2020,ok\n2021,caf\xe9\n", "line 3: column 'text': not UTF-8 text"),
     ("a.jsonl", b'{"date": "2020", "text": "a"}\n{"date": "2021", "text": "\\ud800"}\n',
      "line 2: column 'text': not UTF-8 text"),
     ("a.csv", b'date,text\n2020,ok\n2021,"open\n', "line 3: cannot read: unexpected end of data"),
     ("a.csv", b"date,text\n2020,ok\n9999-03-01,late\n",
      "line 3: the date '9999-03-01' in column 'date' is out of range: time steps of year reach from 0001 to 9998"),
     ("a.jsonl", b'{"date": "0001-01-01", "text": "a"}\n', "line 1: the date '0001-01-01' in column 'date' is out "
                                                            "of range: time steps of 7 months reach from 0001-03")],
    ids=["nested", "long-number", "huge-coordinate", "latin-1", "surrogate", "open-quote", "year-9999",
         "before-the-first-step"],
)
def test_malformed_records_are_refused_naming_the_line(tmp_path, name, content, message):
    path = tmp_path / name
    path.write_bytes(content)
    places = {"x_column": "x", "y_column": "y"} if b'"x"' in content else {}
    step = TimeStep("month", 7) if b"0001-01-01" in content else TimeStep("year")
    with pytest.raises(TextFileError, match=message) as error:
        read_documents(path, step=step, **places)
    assert str(error.value).startswith(f"{path}, line ")


@pytest.mark.parametrize("kind", ["a folder", "a FIFO", "a device"])
def test_only_regular_files_are_read(tmp_path, kind):
    path = {"a folder": tmp_path, "a device": "/dev/zero"}.get(kind, tmp_path / "fifo.csv")
    if kind == "a FIFO":
        os.mkfifo(path)  # no writer: opening it to read would wait for ever
    with pytest.raises(TextFileError, match=f"^{path}: {kind}, not a file of documents$"):
        read_documents(path)


def test_a_missing_file_is_refused(tmp_path):
    with pytest.raises(TextFileError, match="cannot read"):
        read_documents(tmp_path / "none.csv")


# --- vocabulary -------------------------------------------------------------------------------

TEXTS = ["The war with Britain; war and peace.", "Tariffs, taxes and the war debt.",
         "Peace, trade and tariffs 1816.", "Banks, trade and taxes.", "The Union and slavery."]


@pytest.fixture
def vocabulary():
    return Vocabulary.fit(TEXTS, min_df=2, max_df=0.9)


def test_fit_keeps_words_by_document_frequency_without_stop_words(vocabulary):
    # 'and' is a stop word, 'the' too; 'union' and 'banks' occur once; numbers are no words.
    assert vocabulary.words == ["peace", "tariffs", "taxes", "trade", "war"]
    assert vocabulary["war"] == 4 and "and" not in vocabulary
    assert vocabulary.tokenize("The WAR of 1812, a war!") == ["war", "war"]
    assert Vocabulary.fit(TEXTS, min_df=1, max_df=2, max_words=1).words == ["war"]


def test_bags_count_known_words_and_drop_the_rest(vocabulary):
    bags = vocabulary.bags(["war, war and more war; taxes", "slavery and banks", ""])
    assert [bag.tolist() for bag in bags] == [[2, 4, 4, 4], [], []]
    assert all(bag.dtype == np.int32 for bag in bags)


def test_a_saved_vocabulary_tokenises_and_numbers_as_before(tmp_path):
    fitted = Vocabulary.fit(TEXTS, min_df=1, stop_words=["war"], extra_stop_words=["peace"], max_df=1.0,
                            token_pattern=r"(?u)\b\w+\b", lowercase=False, strip_accents="unicode")
    loaded = Vocabulary.load(fitted.save(tmp_path / "v" / "vocabulary.json"))
    assert loaded == fitted
    new = ["The Tariffs, the war, the péace 1816", "Trade and taxes"]
    assert [b.tolist() for b in loaded.bags(new)] == [b.tolist() for b in fitted.bags(new)]
    assert loaded.tokenize(new[0]) == ["The", "Tariffs", "the", "the", "1816"]  # accents go before stop words


def test_fit_refuses_texts_without_a_word_to_keep():
    with pytest.raises(ValueError, match="no word is left"):
        Vocabulary.fit(["the and of", "a an the"], min_df=1)
    with pytest.raises(ValueError, match="no word is left"):
        Vocabulary.fit(TEXTS, min_df=5)


@pytest.mark.parametrize(
    ("settings", "option", "message"),
    [({"min_df": 0}, "min_df", "expected a count of documents (1 or more) or a fraction of them (0.0 to 1.0), got 0"),
     ({"min_df": True}, "min_df", "got True"), ({"min_df": 1.5}, "min_df", "got 1.5"),
     ({"max_df": 0}, "max_df", "got 0"), ({"max_df": -0.5}, "max_df", "got -0.5"),
     ({"min_df": 500}, "min_df", "500 is more than the 5 documents; no word can be in that many (give at most 5"),
     ({"min_df": 3, "max_df": 0.2}, "max_df", "0.2 (1 of the 5 documents) is fewer than the least document "
                                              "frequency (3)"),
     ({"max_words": 0}, "max_words", "expected a whole number from 1, or None, got 0"),
     ({"stop_words": "french"}, "stop_words", "got 'french'"),
     ({"strip_accents": "all"}, "strip_accents", "got 'all'"),
     ({"token_pattern": "(\\w+"}, "token_pattern", "not a regular expression"),
     ({"token_pattern": "(a)(b)"}, "token_pattern", "has 2 groups")],
)
def test_fit_refuses_settings_out_of_range_in_its_own_terms(settings, option, message):
    with pytest.raises(VocabularyOptionError) as error:
        Vocabulary.fit(TEXTS, **settings)
    assert error.value.option == option and str(error.value) == f"{option}: {error.value.reason}"
    assert message in error.value.reason


def test_fit_without_a_word_to_keep_says_why_in_its_own_terms():
    with pytest.raises(ValueError) as error:
        Vocabulary.fit(["the and of", "a an the"], min_df=1)
    assert str(error.value) == ("no word is left to learn from: every word of the 2 texts is a stop word or in fewer "
                                "than min_df = 1 or more than max_df = 1.0 of them")


@pytest.mark.parametrize(
    ("content", "message"),
    [("{", "not a vocabulary file"), ('{"kind": "x"}', "not a vocabulary file"),
     ('{"kind": "talvopy vocabulary", "version": 2}', "version 2 is not supported"),
     ('{"kind": "talvopy vocabulary", "version": 1, "words": ["a"], "settings": {}}', "settings lack"),
     ('{"kind": "talvopy vocabulary", "version": 1, "words": [1], "settings": {}}', "holds a list of words")],
)
def test_load_refuses_files_that_are_no_vocabulary(tmp_path, content, message):
    with pytest.raises(ValueError, match=message):
        Vocabulary.load(write(tmp_path / "v.json", content))


def test_load_refuses_repeated_words(tmp_path, vocabulary):
    path = vocabulary.save(tmp_path / "v.json")
    document = json.loads(path.read_text())
    document["words"].append("war")
    with pytest.raises(ValueError, match="every word once"):
        Vocabulary.load(write(path, json.dumps(document)))


# --- cells --------------------------------------------------------------------------------------


def test_documents_group_into_cells_by_time_step_whatever_the_file_order(tmp_path, vocabulary):
    path = write(tmp_path / "docs.csv", "date,text\n1812-06-18,war war\n1790-01-08,peace\n1812-01-01,taxes\n"
                                        "1800-05-05,slavery\n1790-12-08,trade peace\n")
    corpus = Corpus.from_documents(read_documents(path), vocabulary, TimeStep("year"))
    assert corpus.poses.tolist() == [[1790], [1812]]
    assert corpus.documents.tolist() == [2, 2] and corpus.empty == 1
    assert corpus.offsets.tolist() == [0, 3, 6] and corpus.n_words == 6
    # Documents of a step keep file order inside their cell, each one's words sorted by id.
    assert [vocabulary.words[w] for w in corpus.words] == ["peace", "peace", "trade", "war", "war", "taxes"]
    steps = list(corpus.time_steps())
    assert [t for t, _ in steps] == [1790, 1812]
    poses, words, offsets = corpus.cells(steps[1][1])
    assert poses.tolist() == [[1812]] and words.tolist() == [4, 4, 2] and offsets.tolist() == [0, 3]
    assert poses.dtype == np.int32 and words.dtype == np.int32 and offsets.dtype == np.int64


def test_places_file_documents_under_time_and_grid_cell(tmp_path, vocabulary):
    path = write(tmp_path / "docs.csv", "date,text,lon,lat\n2020-01-01,war,13.4,52.5\n2020-01-03,peace,13.9,52.1\n"
                                        "2020-01-02,trade,-0.1,51.5\n2020-01-09,taxes,13.4,52.5\n")
    documents = read_documents(path, x_column="lon", y_column="lat")
    corpus = Corpus.from_documents(documents, vocabulary, TimeStep("week"), Grid(2.0))
    week = TimeStep("week").index(D(2020, 1, 1))
    assert corpus.poses.tolist() == [[week, -1, 25], [week, 6, 26], [week + 1, 6, 26]]
    assert corpus.documents.tolist() == [1, 2, 1]
    with pytest.raises(ValueError, match="need a grid"):
        Corpus.from_documents(documents, vocabulary, TimeStep("week"))


def test_a_corpus_without_words_is_empty(vocabulary):
    corpus = Corpus.from_bags([[1], [2]], vocabulary.bags(["slavery", "1812"]))
    assert len(corpus) == 0 and corpus.empty == 2 and corpus.n_words == 0
    assert list(corpus.time_steps()) == []


def test_grid_cells_beyond_32_bits_are_refused(tmp_path, vocabulary):
    path = write(tmp_path / "docs.csv", "date,text,x,y\n2020,war,0,0\n2021,war,0,3e12\n")
    documents = read_documents(path, x_column="x", y_column="y")
    with pytest.raises(ValueError, match="line 3: grid y 3000000000000 does not fit in a 32-bit integer"):
        Corpus.from_documents(documents, vocabulary, TimeStep("year"), Grid(1.0))


def test_documents_from_lists_in_memory(vocabulary):
    documents = Documents.from_records([dt.date(1812, 6, 18), "1790", D(1790, 12, 8, 10)], ["war war", "", "peace"])
    assert documents.dates == [D(1812, 6, 18), D(1790, 12, 8, 10)] and documents.lines == [1, 3]
    assert documents.skipped == {"empty text": 1}
    corpus = Corpus.from_documents(documents, vocabulary, TimeStep("year"))
    assert corpus.poses.tolist() == [[1790], [1812]] and corpus.words.tolist() == [0, 4, 4]
    with pytest.raises(ValueError, match="documents, record 2: cannot read the date 'soon'"):
        Documents.from_records(["1790", "soon"], ["a", "b"])
    with pytest.raises(ValueError, match="2 dates, 1 texts do not match"):
        Documents.from_records(["1790", "1791"], ["a"])


@pytest.mark.parametrize(
    ("schedule", "resampled"),
    [({}, lambda sizes: np.cumsum(sizes).sum()),  # every sweep covers every cell so far
     ({"window": 1}, lambda sizes: sum(sizes)),  # the latest step only: no default budget of older cells
     ({"window": 2, "budget": 0}, lambda sizes: sum(sizes[:1]) + sum(a + b for a, b in zip(sizes, sizes[1:])))],
    ids=["full", "window", "window-and-budget"],
)
def test_learn_sweeps_each_step_on_its_schedule(schedule, resampled):
    from talvopy import Model
    from talvopy.text import learn

    sizes = [3, 5, 2, 6, 4, 7, 1, 5, 3, 8, 2, 6, 4, 5, 3]
    rng = np.random.default_rng(4)
    corpus = Corpus.from_bags([[t] for t in range(len(sizes))], [rng.integers(0, 9, n) for n in sizes])
    stats = learn(Model(9, 3, pose="t", seed=1), corpus, sweeps=2, final_sweeps=0, threads=1, schedule=schedule,
                  progress=False)
    assert stats.steps == len(sizes) and stats.tokens_sampled == 2 * resampled(sizes)
