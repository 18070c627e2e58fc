"""Runs from settings folders as labs keep them: links inside a folder copied
with the run, settings files written with a byte-order mark, and sweeps that
hold no value; every run checked against what the instrument server received."""
import os
import types

import numpy as np
import pytest

from Vesk.Base import exproot as ex
from Vesk.Utils import common, datafile

from run_support import Recorder, wire


class Bench(Recorder):
    """Instrument server: SET requests change its settings, a GET of
    "dev-v" reads twice the setting "dev-x", any other GET reads 0.5."""

    def __init__(self):
        super().__init__()
        self.state = {}

    def __call__(self, req):
        if req.op == common.OP.SET:
            self.state.update(req.d)
            return "SUCCESS"
        got = [2 * self.state["dev-x"] if k == "dev-v" else 0.5 for k in req.d]
        return got[0] if len(got) == 1 else got


def points_sent(server):
    """The instrument's settings at every point (a SET that holds "dev-x"),
    each SET adding to what was sent before."""
    state, out = {}, []
    for op, d in wire(server):
        if op == "SET":
            state.update(d)
            if "dev-x" in d:
                out.append(dict(state))
    return out


def rows(root):
    return {k: v.tolist() for k, v in datafile.load_data(root.DATA_FILE, root.LOG_KEY).items()}


@pytest.fixture
def lab(rep_server, tmp_path, monkeypatch):
    """A lab folder `lab.dir` (the working directory): settings/ (a file and a
    sub-folder), data/ (where save directories are made), and a file shared
    from outside the lab; `lab.server` records the requests."""
    root = tmp_path / "lab"
    (root / "settings" / "sub").mkdir(parents=True)
    (root / "data").mkdir()
    (root / "settings" / "a.json").write_text("{}")
    (root / "settings" / "sub" / "b.json").write_text("{}")
    (tmp_path / "shared").mkdir()
    (tmp_path / "shared" / "cal.json").write_text("{}")
    monkeypatch.chdir(root)
    return types.SimpleNamespace(dir=root, server=rep_server(Bench()))


def build(lab, sweeps, run=None):
    r = ex.Root(lab.server.addr)
    doc = {"RUN": {"SAVE_PATH_MAJ": "data", "SAVE_PATH_MNR": "exp", "POINT": {"v": "&dev-v"}}}
    doc["RUN"].update(run or {})
    r.load(doc)
    for key, sweep in sweeps.items():
        r[key] = sweep
    return r


def assert_rows_as_sent(r, server, n):
    """The run file holds the last `n` points sent, value for value: the
    channel v and the last swept instrument key."""
    sent = points_sent(server)[-n:]
    got = rows(r)
    assert got.pop("v") == [2 * p["dev-x"] for p in sent]
    (key, values), = got.items()
    assert values == [p[key[1:]] for p in sent]


# ---------------------------------------------------------------- links inside a copied folder

def tree_of(top):
    """(relative path, kind, link text) of every entry below `top`, links not followed."""
    out = set()
    for where, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(where, name)
            link = os.readlink(path) if os.path.islink(path) else None
            kind = "link" if link is not None else "dir" if os.path.isdir(path) else "file"
            out.add((os.path.relpath(path, top), kind, link))
    return out


# link inside settings/ -> its target ({lab}: the lab folder), and the save
# directories (by run) it leads into: there it is left out, elsewhere copied
# as the link it is
LINKS = {
    "results": ("../data", {0, 1}),               # the folder of the save directories
    "abs_results": ("{lab}/data", {0, 1}),
    "sub/up": ("../..", {0, 1}),                  # the lab, which holds them
    "this_run": ("../data/exp", {0}),             # the first run's save directory
    "run_file": ("../data/exp/DATA.hdf5", {0}),
    "loop": (".", set()),                         # a loop onto its own folder
    "sub/self": ("../sub", set()),
    "ping": ("pong", set()),                      # two links leading to each other
    "pong": ("ping", set()),
    "cal.json": ("{tmp}/shared/cal.json", set()),  # a file from outside the lab
    "dangling": ("gone/away", set()),
}


@pytest.mark.parametrize("entry, copied_as, inside", [
    ("settings", "settings", ""),
    ("settings/", "settings", ""),
    ("settings_link", "settings_link", ""),   # the folder named through a link of its own
    (".", "lab", "settings/"),                 # the lab, which holds the save directories
    ("{lab}/settings", "settings", ""),
])
def test_links_inside_a_copied_folder(lab, entry, copied_as, inside):
    for name, (target, _) in LINKS.items():
        os.symlink(target.format(lab=lab.dir, tmp=lab.dir.parent), lab.dir / "settings" / name)
    os.symlink("settings", lab.dir / "settings_link")
    r = build(lab, {"!dev-x": ex.vol([0, 1, 2])}, run={"DIR_TO_SAVE": [entry.format(lab=lab.dir)]})
    source_dir = lab.dir if entry == "." else lab.dir / "settings"
    for run in range(2):
        source = tree_of(source_dir)
        r.run("N")
        assert len(points_sent(lab.server)) == 3 * (run + 1)
        assert_rows_as_sent(r, lab.server, 3)
        copy = tree_of(os.path.join(r.SAVE_PATH, copied_as))
        assert copy <= source  # at most what the folder held, no link followed
        for name, (target, leads_into) in LINKS.items():
            link = (inside + name, "link", target.format(lab=lab.dir, tmp=lab.dir.parent))
            assert (link in copy) is (run not in leads_into), link
        assert ("settings/a.json" if inside else "a.json", "file", None) in copy
        assert ("settings/sub/b.json" if inside else "sub/b.json", "file", None) in copy
        # nothing below the run's save directory went into its own copy
        assert not any(rel.startswith("data/" + os.path.basename(r.SAVE_PATH)) for rel, _, _ in copy)
    assert sorted(os.listdir(lab.dir / "data")) == ["exp", "exp_1"]


def test_an_entry_naming_the_save_directory_through_a_link(lab):
    os.symlink("data/exp", lab.dir / "this_run")
    r = build(lab, {"!dev-x": ex.vol([0, 1, 2])}, run={"DIR_TO_SAVE": ["this_run", "settings"]})
    r.run("N")
    assert_rows_as_sent(r, lab.server, 3)
    assert sorted(os.listdir(r.SAVE_PATH)) == ["DATA.hdf5", "settings"]
    # the first run's directory is not the second run's: copied as it is
    r.run("N")
    assert_rows_as_sent(r, lab.server, 3)
    assert sorted(os.listdir(r.SAVE_PATH)) == ["DATA.hdf5", "settings", "this_run"]
    assert sorted(os.listdir(os.path.join(r.SAVE_PATH, "this_run"))) == ["DATA.hdf5", "settings"]


# ---------------------------------------------------------------- sweeps without values

EMPTY = {
    "vstp, step against the span": lambda: ex.vstp(0, 1, -0.1),
    "vstp, no span": lambda: ex.vstp(1, 0, 0.1),
    "vlin of 0 values": lambda: ex.vlin(0, 1, 0),
    "vspn of 0 values": lambda: ex.vspn(0.5, 1, 0),
    "empty list": lambda: ex.vol([]),
    "empty range": lambda: ex.vol(range(5, 0)),
    "empty array": lambda: ex.vol(np.zeros(0)),
    "empty text": lambda: ex.vol(""),
    "callable giving nothing": lambda: ex.vol(lambda: []),
    "generator giving nothing": lambda: ex.vol(x for x in ()),
    "two empty joined": lambda: ex.vol([]) + ex.vol(()),
}


def place(empty, where):
    """Sweeps of a run with the empty one at `where`; returns them and the
    name the refusal gives."""
    if where == "outer":
        return {"!dev-x": empty, "!dev-y": ex.vol([1, 2])}, "!dev-x"
    if where == "inner":
        return {"!dev-y": ex.vol([1, 2]), "!dev-x": empty}, "!dev-x"
    return {"!dev-x": ex.vol([1, 2]), "src": {"f": 1, "g": [0, empty]}}, "src_g_1"


@pytest.mark.parametrize("where", ["outer", "inner", "nested"])
@pytest.mark.parametrize("case", list(EMPTY))
def test_empty_sweep_is_refused_before_anything(lab, case, where):
    sweeps, name = place(EMPTY[case](), where)
    r = build(lab, sweeps, run={"DIR_TO_SAVE": ["settings"], "GRAPHER": "plot"})
    message = 'the sweep of setting "%s" has no values' % name
    for attempt in (lambda: r.run("N"), lambda: r.run("N", mode="A"), lambda: r.run("A", block=False),
                    lambda: r.initiate_run("N")):
        with pytest.raises(ValueError, match=message):
            attempt()
        # no save folder, no settings copy, no run file or group, nothing sent
        assert os.listdir(lab.dir / "data") == [] and wire(lab.server) == []
    assert not hasattr(r, "th")
    # the same object runs once the sweep has values
    if where == "nested":
        r["src/g/#1"] = ex.vol([5])
    else:
        r["!dev-x"] = ex.vol([0.5, 1.5])
    r.run("N")
    assert sorted(os.listdir(r.SAVE_PATH)) == ["DATA.hdf5", "settings"]
    assert datafile.load(r.DATA_FILE)["LOGS"] == ["LOG_0"]
    n = 2 * (1 if where == "nested" else 2)
    assert len(points_sent(lab.server)) == n
    assert_rows_as_sent(r, lab.server, n)


# ---------------------------------------------------------------- files written with a byte-order mark

BOM = b"\xef\xbb\xbf"
PY_FILE = "from Vesk.Base.exproot import vlin, vstp\nSTEP = 0.5\n"
JSON_FILE = ('{\n\t"RUN": {"SAVE_PATH_MAJ": "data", "SAVE_PATH_MNR": "exp", "POINT": {"v": "&dev-v"}},\n'
             '\t"STAGING_IMMEDIATE": {"!dev-x": "%s"},\n'
             '\t"STAGING": {"!dev-note": "\'\\u00b5A range \u00b0C\'"}\n}')


@pytest.mark.parametrize("marked", [("json",), ("py",), ("json", "py")])
@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
def test_settings_files_with_a_byte_order_mark(lab, marked, line_end):
    def put(name, text, kind):
        data = text.replace("\n", line_end).encode("utf-8")
        (lab.dir / "settings" / name).write_bytes((BOM if kind in marked else b"") + data)

    os.remove(lab.dir / "settings" / "a.json")
    put("00-lab.py", PY_FILE, "py")
    put("10-main.json", JSON_FILE % "vstp(1, 2, STEP)", "json")
    r = ex.Root(lab.server.addr)
    r.load_dir("settings")
    assert r.globals["STEP"] == 0.5
    r.run("N")
    sent = points_sent(lab.server)
    assert [p["dev-x"] for p in sent] == [0.0, 0.5, 1.0, 1.5]
    assert all(p["dev-note"] == "\u00b5A range \u00b0C" for p in sent)
    assert_rows_as_sent(r, lab.server, 4)
    # an empty sweep read from such a file is refused like any other
    put("10-main.json", JSON_FILE % "vstp(1, 2, -STEP)", "json")
    lab.server.requests.clear()
    r2 = ex.Root(lab.server.addr)
    r2.load_dir("settings")
    with pytest.raises(ValueError, match='sweep of setting "!dev-x" has no values'):
        r2.run("N")
    assert wire(lab.server) == [] and os.listdir(lab.dir / "data") == ["exp"]
