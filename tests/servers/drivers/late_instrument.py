"""A line-based TCP instrument on 127.0.0.1 whose quantities take their time.

Every line "NAME?" is answered by one line "NAME:<n>", n counting the
questions of that name, so that an answer always shows which question it
belongs to. Quantities named in `delays` are answered only after that many
seconds (a long integration); the others at once. Every other line is
answered "OK" (or, with `acknowledge` false, not at all, as a VISA
instrument answers only queries).

How the answer travels is set per instrument:
- `pieces`: the answer line is sent in that many packets, `gap` seconds apart
  (firmware that writes the value and its terminator apart, a busy network);
- `extra`: a second line sent in the same packet as the answer (answers that
  arrive joined);
- `follow`: lines sent after the answer, each in its own packet (an answer
  sent twice, a status or error line the instrument adds), each `follow_gap`
  seconds after the one before; a function of the answer gives them from it;
- `echo`: every question is sent back, in a packet of its own, before its
  answer (an instrument that echoes what it receives);
- `greeting`: bytes sent on every new connection before anything is asked,
  `greeting_delay` seconds after the connection opened (firmware that takes
  a moment before it greets); a list of them is sent in packets of their
  own, `greeting_delay` seconds apart;
- `stream`: quantities answered by bytes without end and without terminator,
  until the connection closes (a binary acquisition left running); with a
  `stream_gap`, by short lines ending in "\r" instead, one every `stream_gap`
  seconds (a meter left streaming, read to another terminator), for
  `stream_for` seconds at most;
- `hang_up`: the connection is closed after each answer (`hung_up` counts
  the connections closed so);
- `serial`: one answer at a time for all connections, as an instrument that
  is busy measuring answers nothing else meanwhile; otherwise each connection
  is served on its own.

`asked` lists every line received, in order; `sent` the answers that went
out whole and `dropped` those whose connection the driver had closed
meanwhile; `finished` counts the answers whose every packet, followers
included, has been handed to the connection (or failed), `streamed` the
bytes of endless answers.
"""
import socket
import threading
import time


class LateInstrument:
    def __init__(self, delays=None, pieces=1, gap=0.03, extra=None, serial=False, terminator=b"\n",
                 acknowledge=True, follow=(), stream=(), greeting=None, echo=False, greeting_delay=0,
                 stream_gap=0, stream_for=None, hang_up=False):
        self.delays = dict(delays or {})
        self.pieces = pieces
        self.gap = gap
        self.extra = extra
        self.follow = follow
        self.follow_gap = 0
        self.stream = set(stream)
        self.greeting = greeting
        self.greeting_delay = greeting_delay
        self.stream_gap = stream_gap
        self.stream_for = stream_for
        self.hang_up = hang_up
        self.hung_up = 0
        self.echo = echo
        self.finished = 0
        self.streamed = 0
        self.terminator = terminator
        self.acknowledge = acknowledge
        self.asked = []
        self.sent = []
        self.dropped = []
        self.connections = 0
        self._counts = {}
        self._lock = threading.Lock()
        self._busy = threading.Lock() if serial else None
        self._stop = threading.Event()
        self._conns = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def resource(self):
        return "TCPIP::127.0.0.1::%d::SOCKET" % self.port

    def driver(self, cls):
        """A driver of class `cls` on this instrument: a VISA driver (its W
        has "set_instrument") opens the SOCKET resource, a raw socket driver
        connects."""
        if "set_instrument" in cls.W:
            drv = cls()
            drv["set_instrument"] = self.resource()
        else:
            drv = cls("127.0.0.1", self.port)
            drv["connect"] = []
        return drv

    def answer(self, line):
        name = line[:-1] if line.endswith(b"?") else None
        with self._lock:
            self.asked.append(line.decode("ascii", "replace"))
            if name is None:
                return b"OK" + self.terminator if self.acknowledge else None
            n = self._counts[name] = self._counts.get(name, 0) + 1
        return name + b":" + str(n).encode() + self.terminator

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self.connections += 1
                self._conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(0.1)
        pending = b""
        with conn:
            if self.greeting is not None:
                greeting = self.greeting if isinstance(self.greeting, list) else [self.greeting]
                try:
                    for packet in greeting:
                        time.sleep(self.greeting_delay)
                        conn.sendall(packet)
                except OSError:  # the driver has already dropped this connection
                    return
            while not self._stop.is_set():
                try:
                    chunk = conn.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not chunk:
                    return
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    line = line.strip()
                    if line and not self._reply(conn, line):
                        return
                    if line and self.hang_up:
                        conn.close()
                        with self._lock:
                            self.hung_up += 1
                        return

    def _reply(self, conn, line):
        if self._busy:
            with self._busy:
                return self._send(conn, line)
        return self._send(conn, line)

    def _send(self, conn, line):
        reply = self.answer(line)
        if reply is None:
            return True
        name = line[:-1].decode("ascii", "replace")
        if name in self.stream:
            return self._stream(conn)
        delay = self.delays.get(name, 0)
        if delay:
            time.sleep(delay)
        follow = self.follow(reply) if callable(self.follow) else self.follow
        if self.extra is not None:
            reply += self.extra
        size = -(-len(reply) // self.pieces)
        answered = False
        try:
            if self.echo:
                conn.sendall(line + b"\n")
            for i in range(0, len(reply), size):
                if i:
                    time.sleep(self.gap)
                conn.sendall(reply[i:i + size])
            answered = True
            with self._lock:
                self.sent.append(reply)
            for packet in follow:
                if self.follow_gap:
                    time.sleep(self.follow_gap)
                conn.sendall(packet)
        except OSError:  # the driver has dropped this connection
            with self._lock:
                if not answered:
                    self.dropped.append(reply)
            return False
        finally:
            with self._lock:
                self.finished += 1
        return True

    def _stream(self, conn):
        if self.stream_gap:
            return self._trickle(conn)
        block = bytes(range(256)).replace(self.terminator, b"") * 256
        while not self._stop.is_set():
            try:
                sent = conn.send(block)
            except socket.timeout:  # the driver reads slower than this sends
                continue
            except OSError:  # the driver has dropped this connection
                return False
            with self._lock:
                self.streamed += sent
        return False

    def _trickle(self, conn):
        end = time.monotonic() + (self.stream_for if self.stream_for is not None else float("inf"))
        k = 0
        while not self._stop.is_set() and time.monotonic() < end:
            k += 1
            try:
                conn.sendall(b"RUN %d\r" % k)
            except OSError:  # the driver has dropped this connection
                return False
            with self._lock:
                self.streamed += 1
            time.sleep(self.stream_gap)
        return True

    def wait_for(self, test, timeout=30):
        """Waits until test(self) is true (at most `timeout` seconds)."""
        deadline = time.monotonic() + timeout
        while not test(self):
            assert time.monotonic() < deadline, "the instrument never got there"
            time.sleep(0.01)

    def close(self):
        self._stop.set()
        self._thread.join(5)
        with self._lock:
            conns, self._conns = self._conns, []
        for conn in conns:
            try:
                conn.close()
            except OSError:
                pass
        self._listener.close()
