"""Model files on disk: what save replaces and what it refuses, what load reads and what it
refuses without reading."""

import os
import stat
import threading

import numpy as np
import pytest

import talvopy
from talvopy.files import replace_file


@pytest.fixture
def model():
    m = talvopy.Model(20, 3, pose="t", seed=4)
    m.add_many(np.arange(5).reshape(-1, 1), np.arange(20) % 20, np.arange(0, 21, 4))
    return m


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".tmp"))


@pytest.mark.parametrize("kind", ["fifo", "folder", "device"])
def test_save_refuses_what_is_not_a_regular_file_and_leaves_it(tmp_path, model, kind):
    if kind == "fifo":
        target = tmp_path / "pipe"
        os.mkfifo(target)
    elif kind == "folder":
        target = tmp_path / "folder"
        target.mkdir()
    else:
        target = "/dev/null"
    with pytest.raises(ValueError, match="is not a regular file"):
        model.save(target)
    if kind == "fifo":
        assert stat.S_ISFIFO(os.stat(target).st_mode)
    assert leftovers(tmp_path) == []


def test_save_through_a_symbolic_link_replaces_its_target_and_keeps_the_link(tmp_path, model):
    real = tmp_path / "real.talvo"
    real.write_bytes(b"old")
    link = tmp_path / "link.talvo"
    link.symlink_to(real)
    model.save(link)
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert talvopy.Model.load(real).to_bytes() == model.to_bytes()


@pytest.mark.parametrize("mode", [0o600, 0o644, 0o640])
def test_save_keeps_an_existing_files_permissions(tmp_path, model, mode):
    target = tmp_path / "m.talvo"
    target.write_bytes(b"old")
    target.chmod(mode)
    model.save(target)
    assert stat.S_IMODE(target.stat().st_mode) == mode


def test_a_new_file_gets_the_usual_permissions(tmp_path, model):
    umask = os.umask(0o022)
    try:
        model.save(tmp_path / "m.talvo")
    finally:
        os.umask(umask)
    assert stat.S_IMODE((tmp_path / "m.talvo").stat().st_mode) == 0o644


def test_save_into_a_missing_folder_names_the_path_given(tmp_path, model):
    target = tmp_path / "missing" / "m.talvo"
    with pytest.raises(FileNotFoundError, match="missing/m.talvo"):
        model.save(target)


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path):
    target = tmp_path / "m.talvo"
    target.write_bytes(b"old")

    def fail(out):
        out.write(b"half")
        raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        replace_file(target, fail)
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_concurrent_saves_to_one_path_each_write_a_whole_file(tmp_path, model):
    target = tmp_path / "m.talvo"
    errors = []

    def save():
        try:
            for _ in range(5):
                model.save(target)
        except Exception as error:  # pragma: no cover - the failure this test looks for
            errors.append(error)

    threads = [threading.Thread(target=save) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert talvopy.Model.load(target).to_bytes() == model.to_bytes()
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("kind", ["fifo", "folder", "/dev/zero"])
def test_load_refuses_what_is_not_a_regular_file_without_reading_it(tmp_path, kind):
    if kind == "fifo":
        source = tmp_path / "pipe"
        os.mkfifo(source)  # nobody writes: reading it would wait for ever
    elif kind == "folder":
        source = tmp_path
    else:
        source = kind
    with pytest.raises(ValueError, match="is not a regular file"):
        talvopy.Model.load(source)
