// One-line documentation of the module's functions, classes and methods, for help().
#include "instrument.h"

namespace vesk::instrument {

// Attaches help texts to objects that already exist, so it runs after the other register functions
// of the module: the entries name `repargs`, INSTR and both link classes, which those calls put
// there. It changes no behaviour of a driver; a new public function or method gets its help by a
// new entry in the table below.
void register_docs(py::module_ &m) {
    python_signatures(m);  // functions made without the core helpers
    // Each pair is a name and its text, a method being written as "Class.method". A hook that a
    // link class overrides has an entry for each class, since INSTR.q gives None where TCPINSTR.q
    // gives text and SOCKINSTR.q raw bytes. The limits are plain text, not built from the
    // constants, so a change in instrument.h must be repeated here: 100 ms is kGreetingQuietMs, 1
    // s is kGreetingBoundMs (1000), and 64 MiB is kDefaultMaxAnswer, 64 << 20 = 67108864 bytes.
    // The same goes for the TIMEOUT and TERMINATOR defaults quoted for SOCKINSTR.
    document(m, {
        {"repargs", "Fill the command template `trgt_` with `args` (the elements of a list or tuple, else the value)."},
        {"INSTR", "Base of drivers: writes and reads keys through the class tables W and Q."},
        {"INSTR.w", "Send the command `s` to the instrument (nothing here: a link class or driver overrides it)."},
        {"INSTR.q", "Send the query `b` and return the answer (None here: a link class or driver overrides it)."},
        {"TCPINSTR", "Driver base reaching its instrument through a VISA resource; write 'set_instrument' to open it."},
        {"TCPINSTR.setd", "Open the VISA resource named `addr_` and keep it as the driver's link `d`; a SOCKET resource sends without delay (TCP no-delay), and its first exchange first takes what the instrument sends on connecting."},
        {"TCPINSTR.w", "Write the command to the VISA resource. After a failed exchange the next one first opens a SOCKET resource anew, or clears any other device and its buffers. Bytes waiting on a SOCKET resource (after it was opened, what came until the line was quiet for 100 ms), or in a serial port's input buffer, are dropped first (said once per driver)."},
        {"TCPINSTR.q", "Query the VISA resource; the answer text, read within MAX_ANSWER bytes (ValueError beyond) and by one deadline, the resource's timeout. Bytes already waiting are dropped first. A failure (a time-out, a connection the instrument closed) closes a SOCKET resource's session, or clears the device and its buffers, and says so in its error."},
        {"TCPINSTR.qb", "Query binary values from the VISA resource, read within MAX_ANSWER bytes and by one deadline, as q."},
        {"TCPINSTR.qp", "Print the answer of the query."},
        {"SOCKINSTR", "Driver base reaching its instrument over a raw TCP socket to (host_, port_); write 'connect' with [] to connect. Each exchange waits at most TIMEOUT milliseconds (2000, as a VISA resource; None: no limit) and reads one receive, or up to TERMINATOR (text or bytes; None by default), at most MAX_ANSWER bytes (64 MiB), all set on the driver class or on one driver. A failed exchange closes the connection; the next one connects anew."},
        {"SOCKINSTR.connect", "Connect the driver's socket to (host, port); a socket closed after a failed exchange is replaced by a new one first. The first exchange then takes what the instrument sends on connecting (until the line is quiet for 100 ms, at most 1 s)."},
        {"SOCKINSTR.w", "Drop the bytes already waiting (said once per driver), send the command as ASCII and return the bytes of one receive, or those up to and including TERMINATOR; TimeoutError when no (whole) answer comes within TIMEOUT (one deadline for the exchange), ConnectionError when the instrument has closed the connection, ValueError when the answer is longer than MAX_ANSWER; each closes the connection, and the next exchange connects anew."},
        {"SOCKINSTR.q", "Send the query and return the raw bytes of its answer (as w)."},
        {"SOCKINSTR.qb", "Send the query and return the raw bytes of its answer (as w)."},
    });
}

}  // namespace vesk::instrument
