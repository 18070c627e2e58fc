"""Root's client of the instrument-server protocol, against a real REP socket
on the loopback interface."""
import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
import zmq

import Vesk.Base.exproot as ex
from Vesk.Utils import common


@pytest.fixture
def roots(new_root):
    return lambda addr, timeout=2000: new_root(addr, timeout)


def test_get_and_set_round_trip(instrument, roots):
    instrument.values.update({"dev/a": 1.5, "dev/b": "txt", "dev/c": None})
    r = roots(instrument.addr)
    assert r.qmethod("dev/a") == 1.5
    assert r.qbash(["dev/b"]) == "txt"
    assert r.qbash(["dev/a", "dev/b", "dev/c"]) == [1.5, "txt", None]
    assert r.qbash([]) == []
    assert r.wmethod("dev/a", 2) == "SUCCESS"
    assert r.wbash({"dev/a": 3, "dev/b": "x"}) == "SUCCESS"
    assert instrument.values["dev/a"] == 3 and instrument.values["dev/b"] == "x"
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a script's own request only gets the text
        assert r.wbash({"dev/a": 4, "nope": 1}) == "SOME OPERATION FAILED"
        assert r.wmethod("nope", 1) == "SOME OPERATION FAILED"
    ops = [(q.op, q.d) for q in instrument.requests]
    assert all(type(q) is common.OP for q in instrument.requests)
    assert ops[:5] == [("GET", ["dev/a"]), ("GET", ["dev/b"]), ("GET", ["dev/a", "dev/b", "dev/c"]),
                       ("GET", []), ("SET", {"dev/a": 2})]


def test_keys_sent_as_given(instrument, roots):
    instrument.values["!dev/a"] = 1
    r = roots(instrument.addr)
    r.defs.update({"dev": "other"})
    assert r.qmethod("!dev/a") == 1
    assert instrument.requests[-1].d == ["!dev/a"]


def test_namespace_members_send_requests(instrument, roots):
    instrument.values.update({"v": 7})
    r = roots(instrument.addr)
    assert r.eval_str("q_method('v') * 2") == 14
    assert r.eval_str("w_method('v', 1)") == "SUCCESS"
    assert instrument.values["v"] == 1


@pytest.mark.parametrize("value", [
    np.arange(6.0).reshape(2, 3),
    np.array(["a", "bc"]),
    np.float32(1.25),
    np.int64(-3),
    np.complex128(1 + 2j),
    1 + 2j,
    b"\x00bytes",
    {"a": (1, [2.5, None]), "b": True},
])
def test_plain_and_numeric_replies_accepted(rep_server, roots, value):
    server = rep_server(lambda req: value)
    r = roots(server.addr)
    got = r.qmethod("k")
    if isinstance(value, np.ndarray):
        assert got.dtype == value.dtype and (got == value).all()
    else:
        assert got == value and type(got) is type(value)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_reply_pickle_protocols(rep_server, raw_reply, roots, protocol):
    value = [np.arange(3), 1 - 1j, np.float64(2.0), b"raw", common.ERROR]
    r = roots(rep_server(lambda req: raw_reply(pickle.dumps(value, protocol=protocol))).addr)
    got = r.qmethod("k")
    assert (got[0] == value[0]).all() and got[1:] == value[1:]


def test_numeric_scalar_replies_in_a_row(rep_server, roots):
    # scalar replies of one dtype differ only in their last bytes: every one
    # must still give its own value, byte order and type
    values = [np.float64(1.5), np.float64(-2.0), np.array([3.25], dtype=">f8")[0], np.float64(7.0),
              np.array([-4.5], dtype=">f8")[0], np.int32(-7), np.int32(9), np.complex64(1 - 2j),
              np.complex64(3j), np.float64(0.0)]
    # more kinds than the decoder keeps heads for, each twice
    kinds = ["f2", "f4", "f8", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "c8", "c16",
             ">f4", ">f8", ">i4", ">i8", ">u4", ">c16"]
    values += [np.array([1 + 2j if k.lstrip(">").startswith("c") else 3], dtype=k)[0] for k in kinds] * 2
    replies = iter(values)
    r = roots(rep_server(lambda req: next(replies)).addr)
    for value in values:
        got = r.qmethod("k")
        assert got == value and type(got) is type(value)


def test_scalar_reply_with_other_data_length_refused(rep_server, raw_reply, roots):
    good = pickle.dumps(np.float64(1.25), protocol=4)
    at = good.index(b"C\x08")
    bad = good[:at] + b"C\x04" + bytes(4) + good[at + 10:]
    bad = bad[:3] + (len(bad) - 11).to_bytes(8, "little") + bad[11:]  # the frame's length
    replies = iter([good, good, bad, good])
    r = roots(rep_server(lambda req: raw_reply(next(replies))).addr)
    assert r.qmethod("a") == 1.25 and r.qmethod("b") == 1.25
    with pytest.raises(pickle.UnpicklingError, match="wrong size"):
        r.qmethod("c")
    assert r.qmethod("d") == 1.25


def test_equal_replies_give_independent_values(rep_server, roots):
    r = roots(rep_server(lambda req: [1, 2] if req.d == ["list"] else "SUCCESS").addr)
    first = r.qmethod("list")
    first.append(3)
    assert r.qmethod("list") == [1, 2]
    assert r.qmethod("a") == "SUCCESS" and r.qmethod("b") == "SUCCESS"


@pytest.mark.parametrize("where", ["instance", "subclass", "class"])
def test_replaced_sdrc_carries_every_request(rep_server, roots, monkeypatch, where):
    from Vesk.Base.exproot import Root

    seen = []
    server = rep_server(lambda req: 7)
    if where == "class":
        own = Root.sdrc

        def logged(self, w):
            seen.append((w.op, w.d))
            return own(self, w)

        monkeypatch.setattr(Root, "sdrc", logged)
        r = roots(server.addr)
    elif where == "subclass":
        class Logged(Root):
            def sdrc(self, w):
                seen.append((w.op, w.d))
                return Root.sdrc(self, w)

        r = Logged(server.addr, 2000)
    else:
        r = roots(server.addr)
        own = r.sdrc
        r.sdrc = lambda w: seen.append((w.op, w.d)) or own(w)
    try:
        assert r.qmethod("k") == 7 and r.wmethod("v", 1) == 7
        assert seen == [("GET", ["k"]), ("SET", {"v": 1})]
    finally:
        if where == "subclass":
            r.__del__()


def test_error_reply_raises_and_socket_stays_ready(rep_server, roots):
    def handle(req):
        if req.d == ["bad"]:
            return common.ERROR("no such key bad")
        return 5

    r = roots(rep_server(handle).addr)
    with pytest.raises(AssertionError) as info:
        r.qmethod("bad")
    assert str(info.value) == "Error setting values : no such key bad check server for error "
    assert r.qmethod("good") == 5


class Evil:
    def __reduce__(self):
        return (os.system, ("echo evil",))


@pytest.mark.parametrize("payload", [
    pickle.dumps(Evil()),
    pickle.dumps({"ok": [1, 2], "bad": Evil()}),
    pickle.dumps(np.array([1, Evil()], dtype=object)),
    pickle.dumps(common.MSET({"a": 1})),
])
def test_refused_class_in_reply(rep_server, raw_reply, roots, payload):
    r = roots(rep_server(lambda req: raw_reply(payload) if req.d == ["x"] else 1).addr)
    with pytest.raises(pickle.UnpicklingError) as info:
        r.qmethod("x")
    # the error names what was refused: the callable, the class or the object dtype
    assert any(name in str(info.value) for name in ("posix.system", "MSET", "dtype('O')"))
    assert r.qmethod("y") == 1


def test_unpicklable_request_leaves_socket_ready(instrument, roots):
    instrument.values["a"] = 1
    r = roots(instrument.addr)
    with pytest.raises(Exception):
        r.wmethod("a", lambda x: x)
    assert instrument.requests == []
    assert r.qmethod("a") == 1


def test_timeout_then_state_error_then_reconnect(rep_server, roots, free_port):
    port = free_port
    r = roots("127.0.0.1:%d" % port, timeout=150)
    with pytest.raises(zmq.Again) as info:
        r.qmethod("a")
    assert str(info.value) == "no reply from the instrument server at tcp://127.0.0.1:%d within 150 ms" % port
    assert info.value.errno == zmq.EAGAIN and isinstance(info.value.__cause__, zmq.Again)
    with pytest.raises(zmq.ZMQError) as info:
        r.qmethod("a")
    assert info.value.errno == zmq.EFSM
    old = r.__socket__
    r.TIMEOUT = 5000  # room for the background reconnection once the server is up
    r.connect()
    assert old.closed
    server = rep_server(lambda req: "up", port=port)
    assert r.qmethod("a") == "up"
    # the request left waiting in the replaced socket was dropped with it
    assert len(server.requests) == 1


def test_timeout_attribute_applies_at_connect(roots, free_port):
    r = roots("127.0.0.1:%d" % free_port, timeout=150)
    r.TIMEOUT = 300
    assert r.__socket__.getsockopt(zmq.RCVTIMEO) == 150
    r.connect()
    assert r.__socket__.getsockopt(zmq.RCVTIMEO) == 300
    assert r.__socket__.getsockopt(zmq.CONNECT_TIMEOUT) == 300
    assert r.__socket__.type == zmq.REQ


def test_error_reply_raises_under_optimize(rep_server):
    server = rep_server(lambda req: common.ERROR("boom"))
    code = textwrap.dedent(f"""
        import Vesk.Base.exproot as ex
        r = ex.Root({server.addr!r}, 3000)
        try:
            got = r.qmethod("k")
            print("returned", type(got).__name__)
        except AssertionError as e:
            print("raised", e)
        r.__socket__.close(linger=0)
    """)
    proc = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                          timeout=60)
    assert proc.stdout.startswith("raised Error setting values : boom"), proc.stdout + proc.stderr


def test_finalisation_stops_then_closes(instrument):
    calls = []

    class Stoppable(ex.Root):
        def stop(self):
            calls.append(self.__socket__.closed)

    r = Stoppable(instrument.addr, 500)
    sock = r.__socket__
    r.__del__()
    assert calls == [False]
    assert sock.closed


def test_cycle_collection_finalises(instrument):
    import gc
    r = ex.Root(instrument.addr, 500)
    sock = r.__socket__
    del r
    gc.collect()
    assert sock.closed


def test_explicit_finalisation_sets_stop_flag(instrument):
    r = ex.Root(instrument.addr, 500)
    r.__del__()
    assert r.ShouldStop is True and r.__socket__.closed


@pytest.mark.parametrize("script", [
    "r.connect()",  # a socket made anew by hand, as after an interrupt
    "r.qmethod('k'); r.connect(); r.qmethod('k')",
    "del r; gc.collect()",  # the object reclaimed while the script goes on
    "r.__del__()",
], ids=["connect", "requests", "reclaimed", "finalised"])
def test_no_context_left_unclosed(instrument, script):
    instrument.values["k"] = 1
    code = textwrap.dedent(f"""
        import gc
        import Vesk.Base.exproot as ex
        r = ex.Root({instrument.addr!r}, 3000)
        {script}
        gc.collect()
        print("done")
    """)
    proc = subprocess.run([sys.executable, "-W", "error::ResourceWarning", "-c", code], capture_output=True,
                          text=True, timeout=60)
    assert proc.stdout == "done\n" and proc.stderr == "", proc.stderr


def test_one_context_per_object_closed_at_finalisation(instrument):
    instrument.values["k"] = 1
    r = ex.Root(instrument.addr, 500)
    context, sock = r.__context__, r.__socket__
    r.connect()
    assert r.__context__ is context and sock.closed and r.qmethod("k") == 1
    r.__del__()
    assert context.closed and r.__socket__.closed
