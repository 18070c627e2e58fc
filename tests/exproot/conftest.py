"""Fixtures shared by the experiment-object tests: a loopback instrument-server
stand-in (a ZeroMQ REP socket answered by a thread).

`rep_server(handler, port=None)` starts a server on 127.0.0.1 and returns it:
  - `server.addr` is the "host:port" text a `Root` connects to;
  - every request is unpickled and appended to `server.requests`, then
    `handler(request)` is called and its result pickled back as the reply;
  - a handler may return `RawReply(b"...")` (fixture `raw_reply`) to send
    bytes as they are;
  - a handler that raises sends back `common.ERROR(str(exc))`.
The servers are stopped and their sockets closed at the end of the test.
`free_port` is a loopback port where nothing listens (to start a server on
later, or to test time-outs).

`new_root(addr="127.0.0.1:1", timeout=200)` builds a `Root` (nothing is sent
until its first request) and closes its socket at the end of the test; `root`
is one such object on an address where nobody listens.

`instrument` is a ready server over a dictionary of device values
(`instrument.values`), answering GET and SET the way an instrument server
does: one key -> the bare value, several -> a list; SET -> "SUCCESS", or
"SOME OPERATION FAILED" when a key is unknown; a GET of an unknown key or any
other request -> an ERROR reply.
"""
import pickle
import socket
import threading

import pytest
import zmq


class RawReply:
    """Reply bytes sent without pickling."""

    def __init__(self, data):
        self.data = data


class RepServer:
    POLL_MS = 20

    def __init__(self, handler, port=None):
        self.handler = handler
        self.requests = []
        self._ctx = zmq.Context()
        self._sock = self._ctx.socket(zmq.REP)
        self._sock.setsockopt(zmq.LINGER, 0)
        if port is None:
            port = self._sock.bind_to_random_port("tcp://127.0.0.1")
        else:
            self._sock.bind("tcp://127.0.0.1:%d" % port)
        self.port = port
        self.addr = "127.0.0.1:%d" % port
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _reply_for(self, request):
        from Vesk.Utils import common

        try:
            reply = self.handler(request)
        except Exception as exc:  # the server side reports failures as ERROR replies
            reply = common.ERROR(str(exc))
        if isinstance(reply, RawReply):
            return reply.data
        try:
            return pickle.dumps(reply)
        except Exception as exc:
            return pickle.dumps(common.ERROR("reply cannot be pickled: %s" % exc))

    def _serve(self):
        poller = zmq.Poller()
        poller.register(self._sock, zmq.POLLIN)
        while not self._stop.is_set():
            if not poller.poll(self.POLL_MS):
                continue
            data = self._sock.recv()
            request = pickle.loads(data)
            self.requests.append(request)
            self._sock.send(self._reply_for(request))

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self._sock.close(linger=0)
        self._ctx.term()


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def free_port():
    """A loopback TCP port nobody listens on (at the moment of the call)."""
    return _free_port()


@pytest.fixture
def raw_reply():
    """The class a handler returns to send reply bytes unpickled."""
    return RawReply


@pytest.fixture
def rep_server():
    started = []

    def start(handler, port=None):
        server = RepServer(handler, port)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def store_handler(values):
    """Handler answering GET/SET requests over the dictionary `values`."""
    from Vesk.Utils import common

    def handle(req):
        if req.op == common.OP.GET:
            keys = list(req.d)
            got = [values[k] for k in keys]
            return got[0] if len(got) == 1 else got
        if req.op == common.OP.SET:
            ok = True
            for k, v in req.d.items():
                if k in values:
                    values[k] = v
                else:
                    ok = False
            return "SUCCESS" if ok else "SOME OPERATION FAILED"
        raise ValueError("unknown operation %r" % (req.op,))

    return handle


@pytest.fixture
def instrument(rep_server):
    values = {}
    server = rep_server(store_handler(values))
    server.values = values
    return server


@pytest.fixture
def new_root():
    import Vesk.Base.exproot as ex

    made = []

    def make(addr="127.0.0.1:1", timeout=200):
        r = ex.Root(addr, timeout)
        made.append(r)
        return r

    yield make
    for r in made:
        r.__socket__.close(linger=0)


@pytest.fixture
def root(new_root):
    return new_root(timeout=100)


@pytest.fixture
def root_of(rep_server, tmp_path):
    """Builds sorted experiment objects over one recording server."""
    from run_support import Recorder, make_root

    server = rep_server(Recorder())

    def build(**kw):
        root = make_root(server, tmp_path, **kw)
        root.sort()
        return root

    return build
