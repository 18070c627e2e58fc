"""A request whose wait for the reply is interrupted (Ctrl-C, a notebook's
interrupt): the interrupt reaches the caller, and the object's next request
goes out on a socket made anew, answered by its own reply, never by the late
reply of the interrupted one."""
import contextlib
import gc
import os
import signal
import sys
import threading

import pytest
from interrupt_support import socket_interrupted_at


@pytest.fixture
def python_sigint():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def interrupting_store(values, main, release):
    """Answers GET/SET over `values`; a GET of "hold" interrupts the main
    thread (as Ctrl-C would) while it waits for this reply, and is answered
    only once `release` is set."""
    from Vesk.Utils import common

    def handle(req):
        keys = list(req.d)
        if keys == ["hold"]:
            signal.pthread_kill(main, signal.SIGINT)
            release.wait(30)
            return "late reply"
        if req.op == common.OP.SET:
            values.update(req.d)
            return "SUCCESS"
        got = [values[k] for k in keys]
        return got[0] if len(got) == 1 else got

    return handle


def test_next_request_after_an_interrupted_wait_works(rep_server, new_root, python_sigint):
    values = {"a": 1, "b": 2}
    release = threading.Event()
    server = rep_server(interrupting_store(values, threading.main_thread().ident, release))
    root = new_root(server.addr, 30000)
    before = root.__socket__
    try:
        with pytest.raises(KeyboardInterrupt):
            root.qmethod("hold")
    finally:
        release.set()
    assert root.__socket__ is not before and before.closed
    # answered by their own replies, in order
    assert root.qmethod("a") == 1
    assert root.wmethod("b", 5) == "SUCCESS"
    assert root.qbash(["a", "b"]) == [1, 5]
    assert [list(r.d) for r in server.requests] == [["hold"], ["a"], ["b"], ["a", "b"]]


def test_time_out_still_leaves_the_socket_waiting(rep_server, new_root, free_port):
    """Only an interrupted wait makes the socket anew: a time-out keeps the
    socket waiting for its reply until connect() is called."""
    import zmq

    root = new_root("127.0.0.1:%d" % free_port, 100)
    before = root.__socket__
    with pytest.raises(zmq.Again):
        root.qmethod("a")
    with pytest.raises(zmq.ZMQError) as info:
        root.qmethod("a")
    assert info.value.errno == zmq.EFSM
    assert root.__socket__ is before


INSTANTS = ["before the send", "after the send", "before the receive"]


@pytest.mark.parametrize("instant", INSTANTS)
def test_interrupt_at_any_instant_of_a_request(rep_server, new_root, python_sigint, instant):
    values = {"a": 1, "b": 2}
    server = rep_server(interrupting_store(values, threading.main_thread().ident, threading.Event()))
    root = new_root(server.addr, 30000)
    before = socket_interrupted_at(root, instant)
    with pytest.raises(KeyboardInterrupt):
        root.wmethod("a", 7)
    assert root.__socket__ is not before and before.closed
    # answered by their own replies, in order, never by the interrupted one's
    assert root.qmethod("b") == 2
    got = root.qbash(["a", "b"])
    # a message handed over may still have been in the closed socket's queue
    interrupted = [list(r.d) for r in server.requests][:-2]
    assert interrupted in ([], [["a"]]) and not (instant == "before the send" and interrupted)
    assert got == [7 if interrupted else 1, 2]
    assert [list(r.d) for r in server.requests][-2:] == [["b"], ["a", "b"]]


class RenewedUnderInterrupt:
    """A Root whose socket renewals (connect) get a second Ctrl-C: a real
    SIGINT sent at the `at`-th event (a call or return that the profiler sees)
    of the next renewal, counted on from its start; the instants run through
    the whole renewal."""

    def __init__(self, addr):
        import Vesk.Base.exproot as ex

        outer = self

        class Renewed(ex.Root):
            def connect(self):
                at, outer.at = outer.at, None
                if at is not None:
                    sys.setprofile(outer.profile(at))
                try:
                    ex.Root.connect(self)
                finally:
                    sys.setprofile(None)

        self.at, self.events = None, 0
        self.root = Renewed(addr, 30000)

    def profile(self, at):
        self.events = 0

        def count(frame, event, arg):
            f = frame
            while f is not None:
                if f.f_code.co_name == "__del__":
                    return  # a finaliser's interrupt is only reported by the interpreter
                f = f.f_back
            self.events += 1
            if self.events == at:
                sys.setprofile(None)
                os.kill(os.getpid(), signal.SIGINT)

        return count


@contextlib.contextmanager
def no_hang(limit=10.0):
    """A request that blocks for good (a send on a socket that never
    connects) is ended by a Ctrl-C after `limit` seconds and fails."""
    main = threading.main_thread().ident
    timer = threading.Timer(limit, lambda: signal.pthread_kill(main, signal.SIGINT))
    timer.start()
    try:
        yield
    except KeyboardInterrupt:
        pytest.fail("a request blocked for good")
    finally:
        timer.cancel()


def test_second_interrupt_during_the_socket_renewal_leaves_the_object_usable(rep_server, python_sigint):
    """The first Ctrl-C comes while a request waits for its reply, the second
    while the object makes its socket anew: the interrupt reaches the caller,
    and the next request works, answered by its own reply."""
    values = {"a": 1, "b": 2}
    releases = []

    def handle(req):
        if list(req.d) == ["hold"]:
            releases.append(threading.Event())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            releases[-1].wait(10)
            return "late reply"
        return store(req)

    store = interrupting_store(values, None, None)
    server = rep_server(handle)
    harness = RenewedUnderInterrupt(server.addr)
    root = harness.root
    # how many events a renewal makes: every one of them is an instant tried
    harness.at = 10 ** 9
    root.connect()
    instants = harness.events
    assert instants > 20
    # no collection meanwhile: the finalisers it would run (of objects other
    # tests left) would take the interrupt meant for the renewal
    gc.collect()
    gc.disable()
    try:
        for at in range(1, instants + 1):
            harness.at = at
            try:
                with pytest.raises(KeyboardInterrupt):
                    root.qmethod("hold")
            finally:
                releases[-1].set()
            with no_hang():
                assert root.qmethod("a") == 1, at
                assert root.wmethod("b", at) == "SUCCESS", at
                assert root.qbash(["a", "b"]) == [1, at], at
    finally:
        gc.enable()
    assert [list(r.d) for r in server.requests] == [["hold"], ["a"], ["b"], ["a", "b"]] * instants
