// Serving one request: decode it with the restricted decoder, write the
// keys of a SET (each key on its own; failures are printed and reported in
// the status text) or read the keys of a GET, and pickle the one reply. A
// request that cannot be served is answered with an ERROR object.
#include "vesk/restricted_pickle.h"
#include "servers.h"

namespace vesk::servers {

namespace {

// Error texts and the keys they name come from the network: what is printed
// or sent back keeps at most this many bytes of each, and says how much was
// cut.
constexpr size_t kMaxErrorText = 2000;

std::string capped(const std::string &text) {
    if (text.size() <= kMaxErrorText) return text;
    size_t cut = kMaxErrorText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;  // whole characters
    return text.substr(0, cut) + "... [" + std::to_string(text.size() - cut) + " more bytes cut]";
}

// A text made by to_str/to_repr may hold lone surrogates (kept as such by
// their encoding): they come back, and printing shows them escaped.
py::str as_text(const std::string &text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string printable(py::handle text) {
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

void say(const std::string &text) { server_print(as_text(printable(as_text(text)))); }

std::string bounded_repr(py::handle obj) {
    std::string out;
    bounded_repr_into(obj, kMaxErrorText, out);
    return capped(out);
}

py::bytes pickled(py::handle value) {
    return py::module_::import("pickle").attr("dumps")(value);
}

std::string le32(size_t n) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out;
}

// Every request gets its one reply, whatever state the error class is in: when
// an ERROR cannot be made or pickled, the reply is an ERROR pickle written out
// by hand (protocol 2: the class, a bare instance, then its field e).
py::bytes error_reply(const std::string &text) {
    py::bytes out;
    std::string failure;
    if (run_caught([&] { out = pickled(py::module_::import("Vesk.Utils.common").attr("ERROR")(as_text(text))); },
                   failure))
        return out;
    std::string p = std::string("\x80\x02" "cVesk.Utils.common\nERROR\n)\x81}X") + le32(1) + "eX" +
                    le32(text.size()) + text + "sb.";
    return py::bytes(p);
}

// Keys arrive from the network: no component of a key may begin with "_",
// whichever node or driver it would reach.
void refuse_private_parts(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return;  // routing refuses what is not a text
    for (py::handle part : py::reinterpret_borrow<py::object>(key).attr("split")("-"))
        if (private_name(part))
            raise(PyExc_Exception, "key \"" + to_str(key) + "\" names the private attribute \"" +
                                       to_str(part) + "\"");
}

std::string repr_or_type(py::handle value) {
    std::string text;
    if (run_caught([&] { text = bounded_repr(value); }, text)) return text;
    return "<" + type_name(value) + ">";
}

py::bytes serve_set(py::object root, py::object d) {
    py::list items;
    std::string text;
    if (!run_caught([&] { items = py::list(d.attr("items")()); }, text)) {
        text = capped("SET request whose payload is not a mapping: " + text);
        say(text);
        return error_reply(text);
    }
    py::module_ cm = py::module_::import("Vesk.Utils.common");
    bool ok = true;
    for (py::handle item : items) {
        py::object k = item[py::int_(0)];
        py::object v = item[py::int_(1)];
        if (!run_caught([&] {
                // a key that could not even be printed in a failure line is
                // never routed
                if (PyUnicode_Check(k.ptr())) {
                    PyObject *utf8 = PyUnicode_AsUTF8String(k.ptr());
                    if (!utf8) {
                        PyErr_Clear();
                        raise(PyExc_Exception, "the key holds characters that cannot be printed");
                    }
                    Py_DECREF(utf8);
                }
                py::object routed = cm.attr("offrep")(k);
                refuse_private_parts(routed);
                root[routed] = v;
            }, text)) {
            std::string shown;
            if (PyUnicode_CheckExact(k.ptr())) shown = capped(printable(k));
            else shown = repr_or_type(k);
            say("======SERVER ERROR at setting key \"" + shown + "\"=====");
            say(capped(text));
            ok = false;
        }
    }
    return pickled(py::str(ok ? "SUCCESS" : "SOME OPERATION FAILED"));
}

py::bytes serve_get(py::object root, py::object d) {
    if (!PyList_Check(d.ptr()) && !PyTuple_Check(d.ptr()))
        raise(PyExc_Exception, "GET request whose payload is not a list of keys: " + type_name(d));
    py::list keys(d);
    py::object value;
    if (keys.size() == 1) {
        refuse_private_parts(keys[0]);
        value = root[keys[0]];
    } else {
        py::list values;
        for (py::handle k : keys) {
            refuse_private_parts(k);
            values.append(root[k]);
        }
        value = values;
    }
    return pickled(value);
}

py::bytes serve_request(py::object root, py::handle message) {
    py::object request;
    std::string text;
    if (!run_caught([&] { request = restricted_loads(message); }, text)) {
        text = capped(text);
        say(text);
        return error_reply(text);
    }

    py::object op;
    if (!run_caught([&] { op = request.attr("op"); }, text)) {
        text = capped("request without an operation: " + repr_or_type(request));
        say(text);
        return error_reply(text);
    }
    py::object OP = py::module_::import("Vesk.Utils.common").attr("OP");
    py::bytes reply;
    bool served = run_caught([&] {
        if (op.equal(OP.attr("SET"))) {
            reply = serve_set(root, request.attr("d"));
        } else if (op.equal(OP.attr("GET"))) {
            reply = serve_get(root, request.attr("d"));
        } else {
            raise(PyExc_Exception, "unknown operation " + repr_or_type(op));
        }
    }, text);
    if (served) return reply;
    text = capped(text);
    say(text);
    return error_reply(text);
}

}  // namespace

py::bytes serve_message(py::object root, py::handle message) {
    py::bytes reply;
    std::string text;
    if (run_caught([&] { reply = serve_request(root, message); }, text)) return reply;
    text = capped(text);
    say(text);
    return error_reply(text);
}

void say_failure(const std::string &text) { say(capped(text)); }

py::bytes frames_reply(size_t frames) {
    std::string text = "a request of " + std::to_string(frames) +
                       " frames was not served: a request is one message of one frame";
    say(text);
    return error_reply(text);
}

}  // namespace vesk::servers
