"""A run file held open by another process (the viewer reading, or a writer)."""
import hashlib

import numpy as np
import pytest

from file_holder import held
from Vesk.Utils import datafile as df


def digest(fn):
    with open(fn, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.fixture
def run_file(tmp_path):
    fn = str(tmp_path / "DATA.hdf5")
    df.create_basic(fn, {"x": None}, ["v", "tr"])
    df.vol_write(fn, {"x": [1, 2, 3]}, "LOG_0")
    df.data_write(fn, [[1.0], [np.zeros(3)]], ["v", "tr"], "LOG_0")
    return fn


def test_data_write_refused_while_viewer_reads_then_written_once(run_file):
    chunk = [[2.0, 3.0], [np.ones(3), np.ones(3)]]
    before = digest(run_file)
    with held(run_file, "r"):
        for _ in range(2):   # the run engine keeps the chunk and tries again
            with pytest.raises((BlockingIOError, FileExistsError)):
                df.data_write(run_file, chunk, ["v", "tr"], "LOG_0")
        assert digest(run_file) == before
        assert [len(c) for c in chunk] == [2, 2]
    df.data_write(run_file, chunk, ["v", "tr"], "LOG_0")
    data = df.load_data(run_file, "LOG_0")
    assert data["v"].tolist() == [1.0, 2.0, 3.0]
    assert data["tr"].shape == (3, 3)


@pytest.mark.parametrize("chunk", [
    [[2.0]],                                   # fewer entries than names
    [[2.0, 3.0], [np.ones(3), np.ones(4)]],    # ragged traces
])
def test_busy_file_reported_before_the_chunk_is_looked_at(run_file, chunk):
    before = digest(run_file)
    with held(run_file, "r"):
        with pytest.raises((BlockingIOError, FileExistsError)):
            df.data_write(run_file, chunk, ["v", "tr"], "LOG_0")
    assert digest(run_file) == before


@pytest.mark.parametrize("call", [
    lambda fn: df.vol_write(fn, {"x": [5]}, "LOG_1"),
    lambda fn: df.set_attr(fn, "IMPORTANT", True),
    lambda fn: df.create_basic(fn, {}, []),
])
def test_writers_refused_while_viewer_reads(run_file, call):
    before = digest(run_file)
    with held(run_file, "r"):
        with pytest.raises((BlockingIOError, FileExistsError)):
            call(run_file)
        assert digest(run_file) == before
    assert df.load(run_file)["LOG_0"]["DATA"]["v"].tolist() == [1.0]


@pytest.mark.parametrize("call", [
    lambda fn: df.load(fn),
    lambda fn: df.append_able(fn, {"x": None}, ["v", "tr"]),
    lambda fn: df.get_attr(fn, "IMPORTANT", False),
])
def test_readers_refused_while_a_writer_holds_the_file(run_file, call):
    before = digest(run_file)
    with held(run_file, "a"):
        with pytest.raises(BlockingIOError):
            call(run_file)
    assert digest(run_file) == before
    assert call(run_file) is not None
