// The public names of pyqtgraph's example application (PythonHighlighter
// among them), reached through the module's __getattr__ at their first use.
// Importing that example module as it stands creates a Qt application, puts
// the examples folder first on sys.path and imports its helper modules under
// the top-level names "utils" and "exampleLoaderTemplate_generic". Here it is
// imported only when one of its names is asked for, with none of that left
// behind: no application is made (the script's own is used when it exists),
// sys.path is restored, and the two top-level names are given back to what
// held them before.
#include "viewer.h"

namespace vesk::log_viewer {

namespace {

const char *const kExampleModule = "pyqtgraph.examples.ExampleApp";
const char *const kHelperNames[] = {"utils", "exampleLoaderTemplate_generic"};

[[noreturn]] void no_attribute(py::handle name) {
    PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", kModuleName, name.ptr());
    throw py::error_already_set();
}

py::object import_example_module() {
    py::module_ sys = py::module_::import("sys");
    py::dict modules = sys.attr("modules");
    if (modules.contains(kExampleModule)) return modules[kExampleModule];

    py::object saved_path = py::reinterpret_steal<py::object>(PySequence_List(sys.attr("path").ptr()));
    if (!saved_path) throw py::error_already_set();
    py::dict saved_helpers;
    for (const char *n : kHelperNames) {
        if (modules.contains(n)) saved_helpers[n] = modules.attr("pop")(n);
    }
    py::module_ pg = py::module_::import("pyqtgraph");
    py::object qapp_cls = py::module_::import("PyQt5.QtWidgets").attr("QApplication");
    py::object saved_mkqapp;
    if (qapp_cls.attr("instance")().is_none()) {
        // no application yet: the example module's mkQApp() must not make one
        saved_mkqapp = pg.attr("mkQApp");
        pg.attr("mkQApp") = py::cpp_function(
            [qapp_cls](py::args, py::kwargs) { return qapp_cls.attr("instance")(); }, py::name("mkQApp"));
    }
    auto restore = [&]() {
        if (saved_mkqapp) pg.attr("mkQApp") = saved_mkqapp;
        sys.attr("path").attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), saved_path);
        for (const char *n : kHelperNames) {
            modules.attr("pop")(n, py::none());
            if (saved_helpers.contains(n)) modules[n] = saved_helpers[n];
        }
    };
    py::object ex;
    try {
        ex = py::module_::import(kExampleModule);
    } catch (py::error_already_set &) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        restore();
        PyErr_Restore(t, v, tb);
        throw;
    }
    restore();
    return ex;
}

}  // namespace

void register_example_names(py::module_ &m) {
    def_function(m, "__getattr__", [](py::object name) {
        if (!is_exact_str(name)) no_attribute(py::str(name));
        std::string n = name.cast<std::string>();
        if (n.empty() || n[0] == '_') no_attribute(name);
        py::object ex = import_example_module();
        bool exported;
        if (has_attr(ex, "__all__")) {
            int found = PySequence_Contains(ex.attr("__all__").ptr(), name.ptr());
            if (found < 0) throw py::error_already_set();
            exported = found == 1;
        } else {
            exported = has_attr(ex, n.c_str());
        }
        if (!exported || !has_attr(ex, n.c_str())) no_attribute(name);
        return ex.attr(name);
    }, py::arg("name"));
}

}  // namespace vesk::log_viewer
