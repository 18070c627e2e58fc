"""The module as a whole and its six queue message classes."""
import multiprocessing as mp
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

from Vesk.Utils import liveplot as lp

MODULE_NAMES = ["cm", "mp", "QtCore", "QtWidgets", "Qt", "pg", "np", "style",
                "Clear", "PRoll", "CN", "Angle", "Points", "Traces", "SNAP", "RTP"]


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=dict(os.environ), timeout=120)


def test_module_binds_its_names_in_order():
    names = [n for n in vars(lp) if not n.startswith("__")]
    assert names == MODULE_NAMES
    assert lp.style == ("\nQWidget {\n    font: medium Ubuntu;\n    background-color: #011F2F;\n"
                        "    font-size: 16px;\n    font-size: 16px;\n    color:#FFFFFF; \n} \n")
    assert lp.Qt.AlignRight == 2 and lp.np.pi > 3


@pytest.mark.parametrize("before, expected", [("", "spawn"), ("mp.set_start_method('fork')", "fork")])
def test_import_requests_spawn_silently(before, expected):
    proc = run_python(f"""
        import multiprocessing as mp
        {before}
        import Vesk.Utils.liveplot
        print(mp.get_start_method())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == expected + "\n"


@pytest.mark.parametrize("cls, args, fields", [
    (lp.Clear, (), {}),
    (lp.PRoll, (), {}),
    (lp.CN, ("P", ["a", "b"]), {"mode": "P", "arg": ["a", "b"]}),
    (lp.Angle, (0.5,), {"arg": 0.5}),
    (lp.Points, ([1, 2j],), {"arg": [1, 2j]}),
    (lp.Traces, ([[1, 2], [3]],), {"arg": [[1, 2], [3]]}),
])
def test_messages_store_their_arguments(cls, args, fields):
    msg = cls(*args)
    assert vars(msg) == fields
    assert cls.__module__ == "Vesk.Utils.liveplot" and cls.__qualname__ == cls.__name__
    assert cls.__bases__ == (object,)


def test_messages_take_arguments_by_name():
    msg = lp.CN(arg_=["x"], mode_="T")
    assert (msg.mode, msg.arg) == ("T", ["x"])
    assert lp.Points(arg_=[3]).arg == [3]


@pytest.mark.parametrize("make, text", [
    (lambda: lp.Points(), "Points.__init__() missing 1 required positional argument: 'arg_'"),
    (lambda: lp.CN(), "CN.__init__() missing 2 required positional arguments: 'mode_' and 'arg_'"),
    (lambda: lp.Clear(1), "Clear.__init__() takes 1 positional argument but 2 were given"),
    (lambda: lp.Angle(1, 2), "Angle.__init__() takes 2 positional arguments but 3 were given"),
    (lambda: lp.Traces(arg=[]), "Traces.__init__() got an unexpected keyword argument 'arg'"),
    (lambda: lp.CN("P", mode_="T"), "CN.__init__() got multiple values for argument 'mode_'"),
])
def test_wrong_arguments_are_type_errors(make, text):
    with pytest.raises(TypeError) as err:
        make()
    assert str(err.value) == text


def echo(inq, outq, count):
    for _ in range(count):
        outq.put(inq.get())


def test_messages_cross_a_spawn_queue_intact():
    ctx = mp.get_context("spawn")
    inq, outq = ctx.Queue(), ctx.Queue()
    sent = [lp.Clear(), lp.PRoll(), lp.CN("T", ["a"]), lp.Angle(None), lp.Points([1, 2j]),
            lp.Traces([[1.5, 2.5]])]
    child = ctx.Process(target=echo, args=(inq, outq, len(sent)))
    child.start()
    try:
        got = []
        for msg in sent:
            inq.put(msg)
            got.append(outq.get(timeout=60))
        assert [type(m) for m in got] == [type(m) for m in sent]
        assert [vars(m) for m in got] == [vars(m) for m in sent]
    finally:
        child.join(60)
    assert child.exitcode == 0


def test_pickle_by_reference():
    msg = lp.Points([1, 2])
    again = pickle.loads(pickle.dumps(msg))
    assert type(again) is lp.Points and again.arg == [1, 2]
    assert b"Vesk.Utils.liveplot" in pickle.dumps(msg)
