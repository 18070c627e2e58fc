"""A whole settings directory loaded and planned, then its channels and
settings exchanged with a loopback server."""
import json

import numpy as np
import pytest

import Vesk.Base.exproot as ex


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(content if isinstance(content, str) else json.dumps(content))


@pytest.fixture
def experiment(tmp_path):
    exp = tmp_path / "exp"
    write(exp / "00-defs.py", "from Vesk.Base.exproot import vlin\nscale = 10\n")
    write(exp / "10-main.json", {
        "MACRO": {"band": "low"},
        "MAP": {"amp": "gen-amp"},
        "RUN": {"SAVE_PATH_MAJ": str(tmp_path / "data"), "DELAY": 0.5},
        "STAGING_IMMEDIATE": {"!volt": "vlin(0, 1, 3)"},
        "STAGING": {"f::$band": {"low": "1k", "high": "1M"}, "amp": "2m", "n": "scale"},
        "ORDER": [["n", "f"]],
    })
    write(exp / "20-rack-gen" / "dev.json", {
        "NAME": "ch",
        "STAGING": {"level": "$amp * 2", "offs": "$level + 1", "list": [1, "$offs"]},
    })
    write(exp / "30-chan.json", {"RUN": {
        "TRACE": {"*raw": "&scope/trace", "spec": "$raw * $gen-amp"},
        "POINT": {"peak": "max($spec) + $!volt"},
    }})
    write(exp / "notes.txt", "not read")
    return exp


def test_load_and_plan(experiment, instrument):
    r = ex.Root(instrument.addr, 3000)
    try:
        r.load_dir(str(experiment))
        assert list(r.base) == ["!volt", "f", "gen-amp", "n", "gen-ch-level", "gen-ch-offs",
                                "gen-ch-list"]
        assert type(r.base["!volt"]) is ex.vol
        assert {k: v for k, v in r.base.items() if k != "!volt"} == {
            "f": "1k", "gen-amp": "2m", "n": "scale", "gen-ch-level": "${gen-amp} * 2",
            "gen-ch-offs": "${gen-ch-level} + 1", "gen-ch-list": [1, "${gen-ch-offs}"]}
        assert r.exos == [["n", "f"]] and r.MACROS == {"band": "low"}
        assert r.DELAY == 0.5 and r.globals["scale"] == 10

        r.sort()
        order = ["gen-amp", "n", "gen-ch-level", "f", "gen-ch-offs", "gen-ch-list", "!volt"]
        assert list(r.s) == order
        assert list(r.dyn) == ["!volt"] and r.dynstart == 8
        assert r.CabTab == {0: "gen-amp", 1: "n", 2: "gen-ch-level", 3: "f", 4: "gen-ch-offs",
                            7: "gen-ch-list", 8: "!volt"}
        lst = r.s["gen-ch-list"]
        assert r.seq[5:8] == [lst.v[0], lst.v[1], lst]
        assert {k: (rk.rec_idx, rk.content) for k, rk in {**r.TRACE_SHOT, **r.POINT_SHOT}.items()} == {
            "raw": (-1, 'q_method("scope/trace")'),
            "spec": (0, 'self.Temp["CHANNEL-raw" ]  * gkstr(self.Temp ,"gen-amp")'),
            "peak": (1, 'max(self.Temp["CHANNEL-spec" ] ) + gkstr(self.Temp ,"!volt")'),
        }
        assert r.CHANNEL_NAMES == ["spec", "peak"] and r.CHANNEL_NAMES_SHOT == ["raw", "spec", "peak"]
        assert list(r.get_vols()) == ["!volt"]

        # walk the static part as a run does: texts evaluated, referenced values kept in vb
        values = {}
        for node in r.seq[:r.dynstart]:
            if type(node.v) is str:
                node.v = r.eval_str(node.v)
            if hasattr(node, "path"):
                r.vb[node.path] = node.v
            if hasattr(node, "_cabage_key_") and type(node.v) is not list:
                values[node._cabage_key_] = node.v
        assert values == pytest.approx({"gen-amp": 0.002, "n": 10, "gen-ch-level": 0.004,
                                        "f": 1000, "gen-ch-offs": 1.004})

        # channels and settings through the server
        instrument.values.update({"scope/trace": np.array([1.0, 3.0]), "gen-amp": 0})
        r.Temp = {"gen-amp": 0.5, "!volt": 0.25}
        for name, rk in r.TRACE_SHOT.items():
            r.Temp["CHANNEL-" + name] = r.eval_str_tmp(rk.content)
        peak = r.eval_str(r.POINT_SHOT["peak"].content)
        assert peak == pytest.approx(1.75)
        assert r.wbash({"gen-amp": 0.5}) == "SUCCESS" and instrument.values["gen-amp"] == 0.5
        assert [(q.op, q.d) for q in instrument.requests] == [("GET", ["scope/trace"]), ("SET", {"gen-amp": 0.5})]
    finally:
        r.__socket__.close(linger=0)
