"""A small TCP instrument on 127.0.0.1 for the driver tests.

Two ways of answering:
- "chunk": every received chunk is answered at once by ``answer(chunk)``
  (the exchange of a raw socket driver: one send, one receive);
- "scpi": the input is split into lines; only lines ending in "?" are
  answered (a VISA session writes commands without waiting for an answer).

Commands understood in both modes: ``VOLT <x>`` stores x, ``VOLT?`` answers it,
``*IDN?`` answers the identity, ``BIG?`` answers 40000 bytes, ``CURVE?``
answers a binary block of three floats. Every received
byte is kept in ``received``. While ``mute`` is true nothing is answered (an
instrument that has stopped answering without closing the connection);
``hang_up()`` closes every connection from the instrument's side.
"""
import socket
import struct
import threading

IDN = b"VESK,LOOPBACK,0,1.0"
BIG = bytes(range(256)) * 156 + b"\n"  # 40000 bytes with the terminator
CURVE = [1.0, 2.5, -4.0]
# IEEE 488.2 definite-length block of little-endian floats
CURVE_BLOCK = b"#212" + struct.pack("<3f", *CURVE) + b"\n"


class LoopbackInstrument:
    def __init__(self, mode="chunk"):
        self.mode = mode
        self.received = bytearray()
        self.volt = b"0"
        self.connections = 0
        self.mute = False
        self._conns = []
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._threads = []
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    # ------------------------------------------------------------ answers
    def command(self, line):
        """The answer to one command line (without terminator), or None."""
        line = line.strip()
        if line == b"*IDN?":
            return IDN + b"\n"
        if line == b"VOLT?":
            return self.volt + b"\n"
        if line == b"BIG?":
            return BIG
        if line == b"CURVE?":
            return CURVE_BLOCK
        if line.startswith(b"VOLT "):
            self.volt = line[5:]
            return b"OK\n"
        return None

    def answer(self, chunk):
        reply = self.command(chunk)
        return reply if reply is not None else b"ECHO:" + chunk

    # ------------------------------------------------------------ serving
    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                self.connections += 1
                self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _serve(self, conn):
        conn.settimeout(0.2)
        pending = b""
        with conn:
            while not self._stop.is_set():
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                with self._lock:
                    self.received += chunk
                if self.mute:
                    continue
                if self.mode == "chunk":
                    conn.sendall(self.answer(chunk))
                    continue
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    reply = self.command(line)
                    if reply is not None and line.strip().endswith(b"?"):
                        conn.sendall(reply)

    def hang_up(self):
        with self._lock:
            conns, self._conns = self._conns, []
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for t in self._threads:
            t.join(5)
        self._listener.close()
