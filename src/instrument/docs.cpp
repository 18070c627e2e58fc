// One-line documentation of the module's functions, classes and methods, for help().
#include "instrument.h"

namespace vesk::instrument {

void register_docs(py::module_ &m) {
    python_signatures(m);  // functions made without the core helpers
    document(m, {
        {"repargs", "Fill the command template `trgt_` with `args` (the elements of a list or tuple, else the value)."},
        {"INSTR", "Base of drivers: writes and reads keys through the class tables W and Q."},
        {"INSTR.w", "Send the command `s` to the instrument (nothing here: a link class or driver overrides it)."},
        {"INSTR.q", "Send the query `b` and return the answer (None here: a link class or driver overrides it)."},
        {"TCPINSTR", "Driver base reaching its instrument through a VISA resource; write 'set_instrument' to open it."},
        {"TCPINSTR.setd", "Open the VISA resource named `addr_` and keep it as the driver's link `d`."},
        {"TCPINSTR.w", "Write the command to the VISA resource."},
        {"TCPINSTR.q", "Query the VISA resource; the answer text."},
        {"TCPINSTR.qb", "Query binary values from the VISA resource."},
        {"TCPINSTR.qp", "Print the answer of the query."},
        {"SOCKINSTR", "Driver base reaching its instrument over a raw TCP socket to (host_, port_); write 'connect' with [] to connect. Each exchange waits at most TIMEOUT milliseconds (2000, as a VISA resource; None: no limit), set on the driver class or on one driver."},
        {"SOCKINSTR.connect", "Connect the driver's socket to (host, port)."},
        {"SOCKINSTR.w", "Send the command as ASCII and return the bytes of one receive; TimeoutError when no answer comes within TIMEOUT, ConnectionError when the instrument has closed the connection."},
        {"SOCKINSTR.q", "Send the query and return the raw bytes of one receive."},
        {"SOCKINSTR.qb", "Send the query and return the raw bytes of one receive."},
    });
}

}  // namespace vesk::instrument
