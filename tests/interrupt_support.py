"""A request socket of an experiment object's own kind (a ZeroMQ socket, so
that a run's connection watch polls it as it polls the object's socket),
interrupted as by Ctrl-C (SIGINT to this process, raised as
KeyboardInterrupt by Python's handler) at one instant of its request
numbered `at` (1 for the first it carries):

- "before the send": nothing is handed over;
- "after the send": the interrupt is raised from the send once the message
  was handed over, as the interpreter raises a signal that came during it;
- "before the receive": between send and receive;
- "during the receive": the signal comes 50 ms into the wait for the reply
  of the first request from `at` on whose message holds `marker` (a slow
  instrument's reply)."""
import os
import signal
import threading

import zmq


def interrupt():
    os.kill(os.getpid(), signal.SIGINT)


class SocketInterruptedAt(zmq.Socket):
    _instant, _at, _marker, _sent, _timer = None, 0, b"", 0, None

    def _interrupt_at(self, instant):
        if instant == self._instant and type(self)._sent == self._at:
            interrupt()

    def send(self, data, *args, **kwargs):
        cls = type(self)
        cls._sent += 1
        self._interrupt_at("before the send")
        sent = super().send(data, *args, **kwargs)
        self._interrupt_at("after the send")
        if (self._instant == "during the receive" and cls._sent >= self._at and cls._timer is None
                and self._marker in bytes(data)):
            cls._timer = threading.Timer(0.05, interrupt)
            cls._timer.start()
        return sent

    def recv(self, *args, **kwargs):
        self._interrupt_at("before the receive")
        return super().recv(*args, **kwargs)


def socket_interrupted_at(root, instant, at=1, marker=b""):
    """Gives `root` a socket made like its own, interrupted at `instant` of
    its request numbered `at`; returns it."""
    cls = type("Interrupted", (SocketInterruptedAt,), {"_instant": instant, "_at": at, "_marker": marker})
    sock = cls(root.__context__, zmq.REQ)
    sock.setsockopt(zmq.RCVTIMEO, root.TIMEOUT)
    sock.connect("tcp://" + root.addr)
    root.__socket__.close(linger=0)
    root.__socket__ = sock
    return sock
