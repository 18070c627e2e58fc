"""The experiment's end of the request socket, and driver descriptions of the test drivers, as the tests use them."""
import pickle
import socket

import zmq

from Vesk.Utils import common as cm


def description(name, cls, create=(), init=None):
    """The driver description of `name`, a `cls` of the test drivers' module."""
    return {"NAME": name, "MODULE": "vesk_srvtest_drivers", "CLASS": cls,
            "CREATE_INIT": list(create), "ACTUAL_INIT": init or {}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    def __init__(self, port, timeout_ms=10000):
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REQ)
        self.sock.setsockopt(zmq.RCVTIMEO, timeout_ms)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.connect("tcp://127.0.0.1:%d" % port)

    def raw(self, data):
        self.sock.send(data)
        return pickle.loads(self.sock.recv())

    def ask(self, obj, protocol=4):
        return self.raw(pickle.dumps(obj, protocol=protocol))

    def get(self, *keys):
        return self.ask(cm.OP(cm.OP.GET, list(keys)))

    def set(self, mapping):
        return self.ask(cm.OP(cm.OP.SET, mapping))

    def close(self):
        self.sock.close(0)
        self.ctx.term()


def stop_served(root, port, thread):
    """Stops a server whose main loop runs in `thread`: a request wakes the
    loop to see the stop, then its socket is closed."""
    root.stop()
    client = Client(port)
    try:
        client.set({})
    except zmq.ZMQError:
        pass
    client.close()
    thread.join(30)
    root.__socket__.close(0)


def is_error(reply):
    return cm.isit(reply, cm.ERROR.__maj_type__)
