// Methods of classes made from C++. pybind11 marks a method with the
// interpreter's instancemethod wrapper, which hands out the bare built-in
// function when the method is read from the class: stored and assigned back
// (`saved = Root.run; ...; Root.run = saved`) it no longer binds `self`. This
// small descriptor behaves like a Python function instead: read through an
// instance it gives a bound method, read through the class it gives itself.
#include "vesk/core.h"

#include <structmember.h>

namespace vesk {

py::object method_signature(py::handle fn);  // signatures.cpp

namespace {

struct MethodObject {
    PyObject_HEAD
    PyObject *func;  // the callable that takes `self` first
    vectorcallfunc vectorcall;
    PyObject *name;  // the method's name in its class
};

PyObject *method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<MethodObject *>(self)->func, args, nargsf, kwnames);
}

PyObject *method_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(reinterpret_cast<MethodObject *>(self)->func, args, kwargs);
}

PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// __name__, __doc__, __qualname__ and the rest come from the wrapped function
PyObject *method_getattro(PyObject *self, PyObject *name) {
    PyObject *found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<MethodObject *>(self)->func, name);
}

PyObject *method_repr(PyObject *self) { return PyObject_Repr(reinterpret_cast<MethodObject *>(self)->func); }

int method_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<MethodObject *>(self)->func);
    Py_VISIT(reinterpret_cast<MethodObject *>(self)->name);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int method_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<MethodObject *>(self)->func);
    Py_CLEAR(reinterpret_cast<MethodObject *>(self)->name);
    return 0;
}

void method_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *method_doc(PyObject *self, void *) {
    return PyObject_GetAttrString(reinterpret_cast<MethodObject *>(self)->func, "__doc__");
}

// The exact signature of the wrapped function (None when it has none to
// give), as inspect.signature and help() read it from a Python function.
PyObject *method_signature_get(PyObject *self, void *) {
    try {
        return method_signature(reinterpret_cast<MethodObject *>(self)->func).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
}

// Like a function defined in a class body, the method itself is bound to
// nothing (the wrapped built-in function's __self__ is pybind11's capsule).
PyObject *method_self_get(PyObject *, void *) { Py_RETURN_NONE; }

PyGetSetDef method_getset[] = {
    {"__doc__", method_doc, nullptr, nullptr, nullptr},
    {"__signature__", method_signature_get, nullptr, nullptr, nullptr},
    {"__self__", method_self_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__func__", T_OBJECT, offsetof(MethodObject, func), READONLY, nullptr},
    {"__name__", T_OBJECT, offsetof(MethodObject, name), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *method_type() {
    // made once per process and kept: instances may live until the very end
    static PyTypeObject *type = nullptr;
    if (type) return type;
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(method_call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(method_get)},
        {Py_tp_getattro, reinterpret_cast<void *>(method_getattro)},
        {Py_tp_repr, reinterpret_cast<void *>(method_repr)},
        {Py_tp_traverse, reinterpret_cast<void *>(method_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(method_clear)},
        {Py_tp_dealloc, reinterpret_cast<void *>(method_dealloc)},
        {Py_tp_members, method_members},
        {Py_tp_getset, method_getset},
        {0, nullptr},
    };
    PyType_Spec spec = {"Vesk.method", sizeof(MethodObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR,
                        slots};
    PyObject *made = PyType_FromSpec(&spec);
    if (!made) throw py::error_already_set();
    type = reinterpret_cast<PyTypeObject *>(made);
    return type;
}

}  // namespace

bool is_method_object(py::handle obj) { return obj && Py_TYPE(obj.ptr()) == method_type(); }

py::object make_method(py::handle func, const char *name) {
    PyTypeObject *tp = method_type();
    auto *m = PyObject_GC_New(MethodObject, tp);
    if (!m) throw py::error_already_set();
    Py_INCREF(func.ptr());
    m->func = func.ptr();
    m->vectorcall = method_vectorcall;
    m->name = nullptr;
    m->name = PyUnicode_FromString(name);
    if (!m->name) {
        Py_DECREF(m);
        throw py::error_already_set();
    }
    PyObject_GC_Track(m);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(m));
}

}  // namespace vesk
