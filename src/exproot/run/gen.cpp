// The sweep-point generator: Root.gen and Root.gen_rec walk the evaluation
// sequence that planning left (`seq`), evaluate every entry, rebuild the
// containers from their children's values on a value stack, loop over the
// values of every sweep and hand out one sweep point (a copy of the point
// store `cabage`) each time the walk reaches its end.
//
// The walk is lazy and keeps its sweeps on an explicit stack of frames instead
// of nesting interpreter generators: each frame holds the sweep's position,
// the iterator over its values and the value stack as it was when the sweep
// was reached (every value starts from a copy of it).
#include <optional>

#include "keypaths/keypaths.h"
#include "plan/plan.h"
#include "root/root.h"
#include "run/run.h"

namespace vesk::exproot {

namespace {

enum class Kind { List, Dict, Str, Vol, Opt, Other };

struct Entry {
    bool loaded = false;
    Kind kind = Kind::Other;
    py::object v;
    py::object order;  // element indices in evaluation order (list nodes)
    py::object path;   // global key path, when a reference targets the node
    py::object key;    // top-level key, on top-level nodes
};

struct Frame {
    Py_ssize_t pos;
    py::object it;    // iterator over the sweep's values
    py::list base;    // value stack when the sweep was reached
};

bool is_plain_leaf(PyObject *v) {
    return v == Py_None || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
           PyComplex_CheckExact(v) || PyBytes_CheckExact(v) || PyTuple_CheckExact(v);
}

using run_detail::set_item;

py::object copy_store(py::handle store) {
    if (PyDict_CheckExact(store.ptr())) {
        PyObject *c = PyDict_Copy(store.ptr());
        if (!c) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(c);
    }
    return py::dict(py::reinterpret_borrow<py::object>(store));
}

void clear_store(py::handle store) {
    if (PyDict_CheckExact(store.ptr()))
        PyDict_Clear(store.ptr());
    else
        py::reinterpret_borrow<py::object>(store).attr("clear")();
}

// Puts the roll marker into the store: clix(map(TOKEN_KEY)) = True.
void put_marker(py::handle self, py::handle store) {
    py::object s = py::reinterpret_borrow<py::object>(self);
    py::object key = clix(s.attr("map")(s.attr("TOKEN_KEY")));
    set_item(store, key, Py_True);
}

bool roll_on(py::handle self) {
    py::object r = py::reinterpret_borrow<py::object>(self).attr("roll");
    return truthy(r);
}

std::string owner_key(py::handle self, Py_ssize_t pos) {
    py::object tab = py::reinterpret_borrow<py::object>(self).attr("CabTab");
    return to_str(locate_cab(tab, py::int_(pos)));
}

// Wraps the error being handled with `context`, returning the new error.
py::error_already_set rewrap(py::error_already_set &err, const std::string &context) {
    try {
        raise_wrapped(err, context);
    } catch (py::error_already_set &wrapped) {
        return wrapped;
    }
}

// The exception that `throw(typ, val, tb)` raises, built as a generator's
// throw builds it: an exception class (instantiated with `val`) or an
// exception instance (with no separate value), with `tb` as its traceback.
py::object thrown_exception(py::handle typ, py::handle val, py::handle tb) {
    if (!tb.is_none() && !PyTraceBack_Check(tb.ptr()))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    py::object exc;
    if (PyExceptionClass_Check(typ.ptr())) {
        PyObject *t = Py_NewRef(typ.ptr()), *v = val.is_none() ? nullptr : Py_NewRef(val.ptr()), *b = nullptr;
        PyErr_NormalizeException(&t, &v, &b);
        Py_XDECREF(t);
        Py_XDECREF(b);
        if (PyErr_Occurred()) {
            Py_XDECREF(v);
            throw py::error_already_set();
        }
        exc = py::reinterpret_steal<py::object>(v);
    } else if (PyExceptionInstance_Check(typ.ptr())) {
        if (!val.is_none()) raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = py::reinterpret_borrow<py::object>(typ);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (!tb.is_none() && PyException_SetTraceback(exc.ptr(), tb.ptr()) < 0) throw py::error_already_set();
    return exc;
}

// The error a generator body raises with `exc`: a StopIteration leaving a
// generator becomes the interpreter's RuntimeError, chained to it.
[[noreturn]] void raise_from_generator(py::handle exc) {
    if (PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_StopIteration))) {
        PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        PyErr_NormalizeException(&t, &v, &b);
        PyException_SetCause(v, Py_NewRef(exc.ptr()));
        PyException_SetContext(v, Py_NewRef(exc.ptr()));
        PyErr_Restore(t, v, b);
        throw py::error_already_set();
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

class SweepWalk {
public:
    SweepWalk(py::object self, py::list stack, Py_ssize_t idx, Py_ssize_t tp)
        : self_(std::move(self)), stack_(std::move(stack)), pos_(idx), tp_(tp) {}

    py::object next() {
        if (done_) throw py::stop_iteration();
        try {
            if (!started_) {
                start();
            } else if (handed_) {
                // the consumer asks for the next point: the store starts over
                handed_ = false;
                clear_store(cabage_);
                if (!advance()) return finish();
            }
            return walk();
        } catch (py::error_already_set &err) {
            fail(err);
        }
    }

    // generator.send: the walk ignores the value it is sent
    py::object send(py::handle value) {
        if (!started_ && !done_ && !value.is_none())
            raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return next();
    }

    // generator.throw: the error is raised where the walk waits, after
    // handing out its last point, so every sweep around that point adds its
    // line, as for an error of the walk itself.
    py::object throw_(py::handle typ, py::handle val, py::handle tb) {
        py::object exc = thrown_exception(typ, val, tb);
        const bool waiting = started_ && !done_;
        done_ = true;
        if (!waiting) raise_from_generator(exc);
        try {
            raise_from_generator(exc);
        } catch (py::error_already_set &err) {
            fail(err);
        }
    }

    // generator.close: the walk ends where it stands; the point store keeps
    // what the last point put.
    void close() {
        done_ = true;
        frames_.clear();
    }

    int traverse(visitproc visit, void *arg) const {
        for (const py::object *o : {&self_, &seq_, &vb_, &cabage_, &m_isit_, &get_iter_})
            Py_VISIT(o->ptr());
        Py_VISIT(stack_.ptr());
        for (const Entry &e : entries_)
            for (const py::object *o : {&e.v, &e.order, &e.path, &e.key}) Py_VISIT(o->ptr());
        for (const Frame &f : frames_) {
            Py_VISIT(f.it.ptr());
            Py_VISIT(f.base.ptr());
        }
        return eval_.traverse(visit, arg);
    }

    void clear() {
        done_ = true;
        // dropped only when this function returns, with the walk already empty
        std::vector<Entry> entries;
        entries.swap(entries_);
        std::vector<Frame> frames;
        frames.swap(frames_);
        py::object gone[] = {std::move(self_), std::move(seq_), std::move(vb_), std::move(cabage_),
                             std::move(m_isit_), std::move(get_iter_), std::move(stack_)};
        eval_.clear();
    }

private:
    py::object finish() {
        done_ = true;
        throw py::stop_iteration();
    }

    // Ends the walk with `err`: every sweep the error happened under adds its
    // line, innermost first (errors outside the Exception class pass as they are).
    [[noreturn]] void fail(py::error_already_set &err) {
        done_ = true;
        if (!err.matches(PyExc_Exception) || frames_.empty()) {
            frames_.clear();
            throw;
        }
        std::optional<py::error_already_set> cur(err);
        for (size_t i = frames_.size(); i-- > 0;) {
            std::string ctx = format("gen : during sweeping at \"{}\" \n", {owner_key(self_, frames_[i].pos)});
            cur.emplace(rewrap(*cur, ctx));
        }
        frames_.clear();
        throw *cur;
    }

    void start() {
        started_ = true;
        seq_ = self_.attr("seq");
        vb_ = self_.attr("vb");
        cabage_ = self_.attr("cabage");
        eval_ = run_detail::RootMethod(self_, "eval_str", &root_eval_str);
        py::object cm = run_detail::common_module();
        m_isit_ = cm.attr("m_isit");
        get_iter_ = cm.attr("get_iter");
        n_ = py::len(seq_);
        entries_.assign(static_cast<size_t>(n_ > 0 ? n_ : 0), Entry());
    }

    // The entry at `pos` (negative positions count from the end, as the
    // sequence's own indexing does), read from its node on first use.
    Entry &entry(Py_ssize_t pos) {
        Py_ssize_t at = pos < 0 ? pos + n_ : pos;
        if (at < 0 || at >= n_) raise(PyExc_IndexError, "list index out of range");
        Entry &e = entries_[static_cast<size_t>(at)];
        if (e.loaded) return e;
        py::object node = PyList_CheckExact(seq_.ptr())
                              ? py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq_.ptr(), at))
                              : py::object(seq_[py::int_(at)]);
        e.v = node.attr("v");
        e.path = optional_attr(node, "path");
        e.key = optional_attr(node, "_cabage_key_");
        PyObject *v = e.v.ptr();
        if (PyList_CheckExact(v)) {
            e.kind = Kind::List;
            e.order = node.attr("order");
        } else if (PyDict_CheckExact(v)) {
            e.kind = Kind::Dict;
        } else if (PyUnicode_CheckExact(v)) {
            e.kind = Kind::Str;
        } else if (is_plain_leaf(v)) {
            e.kind = Kind::Other;
        } else if (py::bool_(m_isit_(e.v, "vol"))) {
            e.kind = Kind::Vol;
        } else if (py::bool_(m_isit_(e.v, "opt"))) {
            e.kind = Kind::Opt;
        } else {
            e.kind = Kind::Other;
        }
        e.loaded = true;
        return e;
    }

    // Takes the next value of the innermost sweep; a sweep that has run
    // through its values ends its walk (and puts the roll marker), handing on
    // to the sweep around it. False when no sweep is left.
    bool advance() {
        while (!frames_.empty()) {
            Frame &f = frames_.back();
            PyObject *w = PyIter_Next(f.it.ptr());
            if (w) {
                py::object value = py::reinterpret_steal<py::object>(w);
                PyObject *copy = PyList_GetSlice(f.base.ptr(), 0, PyList_GET_SIZE(f.base.ptr()));
                if (!copy) throw py::error_already_set();
                py::list s = py::reinterpret_steal<py::list>(copy);
                s.append(value);
                Entry &e = entry(f.pos);
                if (e.path) set_item(vb_, e.path, value);
                if (e.key) {
                    PyObject *top = PyList_GET_ITEM(s.ptr(), PyList_GET_SIZE(s.ptr()) - 1);
                    py::object popped = py::reinterpret_borrow<py::object>(top);
                    check(PyList_SetSlice(s.ptr(), PyList_GET_SIZE(s.ptr()) - 1, PyList_GET_SIZE(s.ptr()), nullptr));
                    set_item(cabage_, e.key, popped);
                }
                stack_ = s;
                pos_ = f.pos + 1;
                return true;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            frames_.pop_back();
            if (roll_on(self_)) put_marker(self_, cabage_);
        }
        return false;
    }

    void push(py::handle value) {
        if (PyList_Append(stack_.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }

    py::object walk() {
        for (;;) {
            if (pos_ >= n_ || (tp_ > 0 && pos_ >= tp_)) {
                handed_ = true;
                return copy_store(cabage_);
            }
            Entry &e = entry(pos_);
            switch (e.kind) {
            case Kind::Vol: {
                frames_.push_back(Frame{pos_, py::object(), stack_});
                py::object values = get_iter_(e.v.attr("arg"));
                frames_.back().it = py::iter(values);
                if (!advance()) return finish();
                continue;
            }
            case Kind::List: {
                Py_ssize_t n = PyList_GET_SIZE(e.v.ptr());
                py::list taken = popn(stack_, py::int_(n));
                py::list rebuilt(n);
                for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(rebuilt.ptr(), i, Py_NewRef(Py_None));
                Py_ssize_t i = 0;
                for (py::handle o : e.order) {
                    py::object item = taken[py::int_(i)];
                    if (PyObject_SetItem(rebuilt.ptr(), o.ptr(), item.ptr()) < 0)
                        throw py::error_already_set();
                    ++i;
                }
                push(rebuilt);
                break;
            }
            case Kind::Dict: {
                Py_ssize_t n = PyDict_GET_SIZE(e.v.ptr());
                py::list taken = popn(stack_, py::int_(n));
                py::dict rebuilt;
                Py_ssize_t i = 0;
                for (auto kv : py::reinterpret_borrow<py::dict>(e.v)) {
                    if (i >= PyList_GET_SIZE(taken.ptr())) break;
                    rebuilt[kv.first] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(taken.ptr(), i));
                    ++i;
                }
                push(rebuilt);
                break;
            }
            case Kind::Str: {
                py::object value;
                try {
                    value = eval_(e.v);
                } catch (py::error_already_set &err) {
                    if (!err.matches(PyExc_Exception)) throw;
                    std::string ctx = format("gen : during evaluating key \"{}\" when evaluating : \n\"{}\"\n",
                                             {owner_key(self_, pos_), to_str(e.v)});
                    raise_wrapped(err, ctx);
                }
                push(value);
                break;
            }
            case Kind::Opt:
                push(e.v.attr("optv"));
                break;
            case Kind::Other:
                push(e.v);
                break;
            }
            Py_ssize_t size = PyList_GET_SIZE(stack_.ptr());
            if (e.path) {
                if (size == 0) raise(PyExc_IndexError, "list index out of range");
                set_item(vb_, e.path, PyList_GET_ITEM(stack_.ptr(), size - 1));
            }
            if (e.key) {
                if (size == 0) raise(PyExc_IndexError, "pop from empty list");
                py::object top = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(stack_.ptr(), size - 1));
                check(PyList_SetSlice(stack_.ptr(), size - 1, size, nullptr));
                set_item(cabage_, e.key, top);
            }
            ++pos_;
        }
    }

    py::object self_;
    py::list stack_;
    Py_ssize_t pos_;
    Py_ssize_t tp_;
    Py_ssize_t n_ = 0;
    bool started_ = false, handed_ = false, done_ = false;
    py::object seq_, vb_, cabage_, m_isit_, get_iter_;
    run_detail::RootMethod eval_;
    std::vector<Entry> entries_;
    std::vector<Frame> frames_;
};

// Root.gen: puts the roll marker when iteration starts, then hands out the
// points of Root.gen_rec as `yield from` does (send, throw and close reach
// the walk it delegates to).
class PointGen {
public:
    PointGen(py::object self, py::object stack, py::object idx, py::object tp)
        : self_(std::move(self)), stack_(std::move(stack)), idx_(std::move(idx)), tp_(std::move(tp)) {}

    py::object next() { return resume(py::none()); }

    py::object send(py::handle value) {
        if (!inner_ && !done_ && !value.is_none())
            raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return resume(value);
    }

    py::object throw_(py::handle typ, py::handle val, py::handle tb) {
        py::object exc = thrown_exception(typ, val, tb);
        const bool waiting = inner_ && !done_;
        done_ = true;
        if (!waiting) raise_from_generator(exc);
        if (walk_) return walk_->throw_(exc, py::none(), py::none());
        if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
            close_inner();
            raise_from_generator(exc);
        }
        py::object thrower = optional_attr(inner_, "throw");
        if (!thrower) raise_from_generator(exc);
        PyObject *p = PyObject_CallOneArg(thrower.ptr(), exc.ptr());
        if (p) {
            done_ = false;
            return py::reinterpret_steal<py::object>(p);
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) PyErr_Clear();  // the delegate has ended, and so has gen
        else throw py::error_already_set();
        throw py::stop_iteration();
    }

    void close() {
        const bool waiting = inner_ && !done_;
        done_ = true;
        if (waiting) close_inner();
    }

    int traverse(visitproc visit, void *arg) const {
        for (const py::object *o : {&self_, &stack_, &idx_, &tp_, &inner_}) Py_VISIT(o->ptr());
        return 0;
    }

    void clear() {
        done_ = true;
        walk_ = nullptr;
        py::object gone[] = {std::move(self_), std::move(stack_), std::move(idx_), std::move(tp_),
                             std::move(inner_)};
    }

private:
    py::object resume(py::handle value) {
        if (done_) throw py::stop_iteration();
        try {
            if (!inner_) start();
            if (walk_) return walk_->next();
            PyObject *p;
            if (value.is_none()) {
                p = PyIter_Next(inner_.ptr());
                if (!p && !PyErr_Occurred()) return finish();
            } else {
                p = PyObject_CallMethod(inner_.ptr(), "send", "O", value.ptr());
                if (!p && PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    PyErr_Clear();
                    return finish();
                }
            }
            if (!p) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(p);
        } catch (...) {
            done_ = true;
            throw;
        }
    }

    void start() {
        if (roll_on(self_)) put_marker(self_, self_.attr("cabage"));
        py::object rec = self_.attr("gen_rec");
        if (is_own_method(self_, interned("gen_rec"))) {
            // Root's own gen_rec: its walk, without the generator around it
            inner_ = py::cast(SweepWalk(self_, py::reinterpret_borrow<py::list>(stack_),
                                        idx_.cast<Py_ssize_t>(), tp_.cast<Py_ssize_t>()));
            walk_ = &inner_.cast<SweepWalk &>();
        } else {
            inner_ = py::iter(rec(stack_, idx_, tp_));
        }
    }

    py::object finish() {
        done_ = true;
        throw py::stop_iteration();
    }

    void close_inner() {
        if (walk_) {
            walk_->close();
            return;
        }
        if (py::object closer = optional_attr(inner_, "close")) closer();
    }

    py::object self_, stack_, idx_, tp_;
    py::object inner_;
    SweepWalk *walk_ = nullptr;
    bool done_ = false;
};

// Garbage-collector support for a walk type: the walks hold the experiment
// object, which may hold them back (a walk kept in an attribute), and such a
// cycle must be collectable like one of plain Python objects.
template <class T>
T *walk_of(PyObject *self) {
    auto *inst = reinterpret_cast<py::detail::instance *>(self);
    py::detail::value_and_holder vh = inst->get_value_and_holder(nullptr, false);
    if (!vh || !vh.holder_constructed()) return nullptr;
    return vh.value_ptr<T>();
}

template <class T>
void collectable(PyHeapTypeObject *heap_type) {
    PyTypeObject *type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject *self, visitproc visit, void *arg) -> int {
        Py_VISIT(Py_TYPE(self));
        T *walk = walk_of<T>(self);
        return walk ? walk->traverse(visit, arg) : 0;
    };
    type->tp_clear = [](PyObject *self) -> int {
        if (T *walk = walk_of<T>(self)) walk->clear();
        return 0;
    };
    // untracked before the C++ object goes, so that a collection started
    // while it is being destroyed never visits it
    type->tp_dealloc = [](PyObject *self) {
        PyObject_GC_UnTrack(self);
        py::detail::pybind11_object_dealloc(self);
    };
}

void check_walk_args(py::handle stack, py::handle idx, py::handle tp) {
    check_exact_list(stack, "stack");
    check_exact_int(idx, "idx");
    check_exact_int(tp, "tp");
}

// Root.gen's walk, without the generator shell around it.
py::object point_walk(py::object self, py::object stack, py::object idx, py::object tp) {
    check_walk_args(stack, idx, tp);
    return py::cast(PointGen(std::move(self), std::move(stack), std::move(idx), std::move(tp)));
}

}  // namespace

py::object run_points(py::object self, py::object idx) {
    if (is_own_method(self, interned("gen"))) return point_walk(self, self.attr("stack"), idx, py::int_(-1));
    return self.attr("gen")(self.attr("stack"), idx);
}

void register_run_gen(py::module_ &m, py::object cls) {
    // iterator types of the walk; kept out of the module namespace, and kept
    // alive for the life of the process (one reference each, never dropped)
    py::class_<SweepWalk> walk_type(m, "gen_rec_walk", py::custom_type_setup(collectable<SweepWalk>));
    walk_type.def("__iter__", [](py::object it) { return it; })
        .def("__next__", &SweepWalk::next)
        .def("send", &SweepWalk::send)
        .def("throw", &SweepWalk::throw_, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
        .def("close", &SweepWalk::close);
    py::class_<PointGen> gen_type(m, "gen_walk", py::custom_type_setup(collectable<PointGen>));
    gen_type.def("__iter__", [](py::object it) { return it; })
        .def("__next__", &PointGen::next)
        .def("send", &PointGen::send)
        .def("throw", &PointGen::throw_, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
        .def("close", &PointGen::close);
    walk_type.inc_ref();
    gen_type.inc_ref();
    py::delattr(m, "gen_rec_walk");
    py::delattr(m, "gen_walk");

    // Both methods return real generators: a Python shell that delegates to
    // the C++ walk with `yield from`, so send, throw and close behave as for
    // any generator.
    const char *shell = "def walk(it):\n    return (yield from it)\n";
    py::object gen_shell = run_detail::python_function(shell, "walk", "Root.gen");
    py::object gen_rec_shell = run_detail::python_function(shell, "walk", "Root.gen_rec");
    gen_shell.attr("__name__") = "gen";
    gen_rec_shell.attr("__name__") = "gen_rec";

    def_method(cls, "gen", [gen_shell](py::object self, py::object stack, py::object idx, py::object tp) {
        return gen_shell(point_walk(std::move(self), std::move(stack), std::move(idx), std::move(tp)));
    }, py::arg("stack") = py::list(), py::arg("idx") = 0, py::arg("tp") = -1);

    def_method(cls, "gen_rec", [gen_rec_shell](py::object self, py::object stack, py::object idx, py::object tp) {
        check_walk_args(stack, idx, tp);
        return gen_rec_shell(py::cast(SweepWalk(std::move(self), py::reinterpret_borrow<py::list>(stack),
                                                idx.cast<Py_ssize_t>(), tp.cast<Py_ssize_t>())));
    }, py::arg("stack") = py::list(), py::arg("idx") = 0, py::arg("tp") = -1);
}

}  // namespace vesk::exproot
