// Serving one request: decode it with the restricted unpickler, write the
// keys of a SET (each key on its own; failures are printed and reported in
// the status text) or read the keys of a GET, and pickle the one reply. A
// request that cannot be served is answered with an ERROR object.
#include "vesk/restricted_pickle.h"
#include "servers.h"

namespace vesk::servers {

namespace {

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
    if (run_caught([&] { out = pickled(py::module_::import("Vesk.Utils.common").attr("ERROR")(text)); },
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
    if (run_caught([&] { text = to_repr(value); }, text)) return text;
    return "<" + type_name(value) + ">";
}

py::bytes serve_set(py::object root, py::object d) {
    py::list items;
    std::string text;
    if (!run_caught([&] { items = py::list(d.attr("items")()); }, text)) {
        text = "SET request whose payload is not a mapping: " + text;
        vprint(text);
        return error_reply(text);
    }
    py::module_ cm = py::module_::import("Vesk.Utils.common");
    bool ok = true;
    for (py::handle item : items) {
        py::object k = item[py::int_(0)];
        py::object v = item[py::int_(1)];
        if (!run_caught([&] {
                py::object routed = cm.attr("offrep")(k);
                refuse_private_parts(routed);
                root[routed] = v;
            }, text)) {
            std::string shown;
            if (!run_caught([&] { shown = to_str(py::str("{}").format(k)); }, shown))
                shown = repr_or_type(k);
            vprint("======SERVER ERROR at setting key \"" + shown + "\"=====");
            vprint(text);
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

}  // namespace

py::bytes serve_message(py::object root, py::handle unpickler_cls, py::handle message) {
    py::object request;
    std::string text;
    if (!run_caught([&] { request = restricted_loads(unpickler_cls, message); }, text)) {
        vprint(text);
        return error_reply(text);
    }

    py::object op;
    if (!run_caught([&] { op = request.attr("op"); }, text)) {
        text = "request without an operation: " + repr_or_type(request);
        vprint(text);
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
    vprint(text);
    return error_reply(text);
}

}  // namespace vesk::servers
