"""The server's address: "tcp://HOST:PORT", the form that Root's own messages
print, is the same address as HOST:PORT; an address ZeroMQ refuses gets an
error that names the expected form."""
import pytest
import zmq

import Vesk.Base.exproot as ex


def test_the_tcp_form_is_the_same_address(instrument, new_root):
    instrument.values["dev-a"] = 1.5
    r = new_root("tcp://" + instrument.addr, 2000)
    assert r.addr == instrument.addr
    assert r.__socket__.getsockopt(zmq.LAST_ENDPOINT).decode() == "tcp://" + instrument.addr
    assert r.qmethod("dev-a") == 1.5
    r.connect()  # again, on the address as it is now
    assert r.qmethod("dev-a") == 1.5


def test_the_time_out_names_the_address_once(new_root, free_port):
    r = new_root("tcp://127.0.0.1:%d" % free_port, 100)
    with pytest.raises(zmq.Again, match="^no reply from the instrument server at tcp://127.0.0.1:%d within"
                       % free_port):
        r.qmethod("a")


@pytest.mark.parametrize("addr", ["127.0.0.1", "127.0.0.1:port", "", "tcp://", "tcp://tcp://127.0.0.1:5555",
                                  "ipc://lab", "http://127.0.0.1:5555", " 127.0.0.1:5555", 5555])
def test_a_malformed_address_names_the_expected_form(addr):
    with pytest.raises(zmq.ZMQError) as info:
        ex.Root(addr, 100)
    text = str(info.value)
    assert text.startswith("the instrument server's address %r is not of the form HOST:PORT or tcp://HOST:PORT"
                           " (for example 127.0.0.1:5555)" % (
                               addr[len("tcp://"):] if isinstance(addr, str) and addr.startswith("tcp://")
                               else addr))
    assert info.value.errno == zmq.EINVAL and isinstance(info.value.__cause__, zmq.ZMQError)
