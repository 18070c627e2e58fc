"""Helpers of the run-engine tests: a recording instrument server and a
ready experiment object over it."""
import os

from Vesk.Base import exproot as ex
from Vesk.Utils import common


class Recorder:
    """Handler of a loopback REP server: answers GET requests from `values`
    (unknown keys read as `default`; a callable value is called with the key)
    and SET requests with "SUCCESS"; keeps every request it saw."""

    def __init__(self, values=None, default=0.5):
        self.values = dict(values or {})
        self.default = default
        self.fail_get = set()

    def __call__(self, req):
        if req.op == common.OP.GET:
            got = []
            for k in req.d:
                if k in self.fail_get:
                    raise ValueError("no such key %s" % k)
                v = self.values.get(k, self.default)
                got.append(v(k) if callable(v) else v)
            return got[0] if len(got) == 1 else got
        return "SUCCESS"


def wire(server):
    """The requests a server has seen, as (op, keys) for GET and (op, dict) for SET."""
    out = []
    for req in server.requests:
        if req.op == common.OP.GET:
            out.append(("GET", list(req.d)))
        else:
            out.append(("SET", dict(req.d)))
    return out


def sets(server):
    return [d for op, d in wire(server) if op == "SET"]


def make_root(server, save_dir, sweeps=None, staging=None, run=None, trace=None, point=None):
    """A Root on `server` whose settings hold `sweeps` (key -> list of values,
    each stored as a sweep value) followed by `staging` (loaded as a settings
    document), saving under `save_dir`/"exp"."""
    root = ex.Root(server.addr)
    for key, values in (sweeps or {}).items():
        root[key] = ex.vol(list(values))
    doc = {"RUN": {"SAVE_PATH_MAJ": os.fspath(save_dir), "SAVE_PATH_MNR": "exp"}}
    if staging:
        doc["STAGING"] = staging
    doc["RUN"].update(run or {})
    root.load(doc)
    if trace:
        root.at(**trace)
    if point:
        root.ap(**point)
    return root


class Lab(Recorder):
    """Instrument server whose GET of a key answers `answer(state, key)`,
    `state` being every setting sent so far (the instrument as it stands)."""

    def __init__(self, answer):
        super().__init__()
        self.state = {}
        self.answer = answer

    def __call__(self, req):
        if req.op == common.OP.SET:
            self.state.update(req.d)
            return "SUCCESS"
        key, = req.d
        return self.answer(dict(self.state), key)


def points_sent(server):
    """The instrument's settings at every measured point: one SET per point,
    each adding to what was sent before (the empty SETs of the ahead stage,
    a run without ahead keys, set nothing)."""
    state, out = {}, []
    for d in sets(server):
        if d:
            state.update(d)
            out.append(dict(state))
    return out


TEXT_BYTES = 64  # bytes of a text entry of a run file
BIG = 2 ** 53 + 1  # the first integer a float64 does not hold


def cut(text):
    """A text as a run file keeps it: UTF-8, cut to 64 bytes at a character boundary."""
    data = text.encode() if isinstance(text, str) else text
    return data[:TEXT_BYTES].decode("utf-8", "ignore").encode() if isinstance(text, str) else data[:TEXT_BYTES]
