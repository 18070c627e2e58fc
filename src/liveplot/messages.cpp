// The six message classes of the window's queue. Each is a plain class whose
// constructor only stores its arguments as instance attributes; instances
// pickle by reference to this module, so a spawn-started queue carries them.
#include "liveplot.h"

#include <vector>

namespace vesk::liveplot {

namespace {

struct Field {
    const char *arg;    // constructor argument name
    const char *field;  // instance attribute it is stored in
};

std::string quoted_list(const std::vector<std::string> &names) {
    // 'a', 'b' and 'c' -- the interpreter's wording for missing arguments
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// Binds positional and keyword arguments to `fields` the way a Python
// function with required parameters does, with the interpreter's TypeError
// texts for every mismatch.
std::vector<py::object> bind_arguments(const std::string &func, const std::vector<Field> &fields,
                                       const py::args &args, const py::kwargs &kwargs) {
    const size_t n = fields.size();
    std::vector<py::object> values(n);
    if (args.size() > n) {
        const size_t want = n + 1, given = args.size() + 1;  // self counts
        raise(PyExc_TypeError, func + "() takes " + std::to_string(want) + " positional argument" +
                                   (want == 1 ? "" : "s") + " but " + std::to_string(given) +
                                   (given == 1 ? " was" : " were") + " given");
    }
    for (size_t i = 0; i < args.size(); ++i) values[i] = args[i];
    for (auto item : kwargs) {
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        std::string name = to_str(key);
        size_t k = 0;
        while (k < n && name != fields[k].arg) ++k;
        if (k == n) raise(PyExc_TypeError, func + "() got an unexpected keyword argument '" + name + "'");
        if (values[k]) raise(PyExc_TypeError, func + "() got multiple values for argument '" + name + "'");
        values[k] = py::reinterpret_borrow<py::object>(item.second);
    }
    std::vector<std::string> missing;
    for (size_t k = 0; k < n; ++k)
        if (!values[k]) missing.emplace_back(fields[k].arg);
    if (!missing.empty())
        raise(PyExc_TypeError, func + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    return values;
}

void add_message_class(py::module_ &m, const char *name, std::vector<Field> fields) {
    py::object cls = make_class(name, kModule);
    const std::string func = std::string(name) + ".__init__";
    def_method(cls, "__init__", [func, fields](py::object self, py::args args, py::kwargs kwargs) {
        std::vector<py::object> values = bind_arguments(func, fields, args, kwargs);
        for (size_t k = 0; k < fields.size(); ++k) self.attr(fields[k].field) = values[k];
    });
    m.add_object(name, cls);
}

}  // namespace

void register_messages(py::module_ &m) {
    add_message_class(m, "Clear", {});
    add_message_class(m, "PRoll", {});
    add_message_class(m, "CN", {{"mode_", "mode"}, {"arg_", "arg"}});
    add_message_class(m, "Angle", {{"arg_", "arg"}});
    add_message_class(m, "Points", {{"arg_", "arg"}});
    add_message_class(m, "Traces", {{"arg_", "arg"}});
}

}  // namespace vesk::liveplot
