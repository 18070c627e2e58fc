// The pickle machine of the restricted decoder (see pickle_vm.h). One stack,
// one memo, each opcode read once: its argument is checked and its object
// built in the same step, so what was checked is what is built.
//
// Stack entries are small records: a Python object for values, and a box (an
// index into boxes_) for whatever has a state of its own: containers (their
// nesting depth, their expanded size and whether they were placed inside
// another object), protocol objects, numpy dtypes and arrays under
// construction, and tuples of other than plain values, which keep their
// items until they are needed as a value (the arguments of a reconstruction
// may hold a dtype or a named function, which are no values). A tuple of a
// few values that hold no others is made at once and needs no box. A
// container may grow only while it is not inside another one, so that its
// depth and size are final when it is placed; honest picklers always finish
// a container before they place it.
//
// Every object made is held by pool_ until the decode ends. What the objects
// take in memory is charged as the interpreter lays them out, before they
// are made (or, for small ones, as soon as they are); what the machine keeps
// besides (stack, memo, boxes, tables) is charged on a meter of its own.
#include "pickle_vm.h"

#include "vesk/core.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace vesk::pickle_vm {

namespace {

// pickle.UnpicklingError(text); bytes of a message that are no UTF-8 shown
// escaped.
[[noreturn]] void raise_unpickling(const std::string &text) {
    py::object message = steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    PyErr_SetObject(loaded_module("pickle").attr("UnpicklingError").ptr(), message.ptr());
    throw py::error_already_set();
}

[[noreturn]] void refuse_global(const char *module, size_t ml, const char *name, size_t nl) {
    constexpr size_t kShown = 200;
    raise_unpickling("refused to unpickle global '" + std::string(module, ml < kShown ? ml : kShown) + "." +
                     std::string(name, nl < kShown ? nl : kShown) + "'");
}

}  // namespace

void refuse(const std::string &why) { raise_unpickling("pickle data refused: " + why); }

namespace {

enum Kind : uint8_t {
    V_LEAF,       // a value holding no other: None, bool, number, text, bytes, numpy array or scalar
    V_TUPLE, V_LIST, V_DICT, V_SET, V_FROZENSET,
    V_INSTANCE,   // an OP or ERROR made by this message
    V_GLOBAL,     // a class or function the message named
    V_DTYPE,      // a numpy dtype, made into an object when it is used
    V_ARRAY,      // a numpy array awaiting its state
    V_RAW,        // a bytearray's bytes, read in place: only an array's buffer
};

enum Glob : uint8_t {
    G_NONE, G_OP, G_ERROR, G_OBJECT, G_COMPLEX, G_BYTES, G_SET, G_FROZENSET, G_RECONSTRUCTOR, G_ENCODE,
    G_DTYPE, G_NDARRAY, G_RECONSTRUCT, G_SCALAR, G_FROMBUFFER
};

constexpr uint32_t kNoBox = 0xffffffffu;
constexpr size_t kKeptItems = 8;  // tuples up to this size keep their items

struct Val {
    PyObject *obj = nullptr;  // held by the pool
    uint32_t box = kNoBox;
    Kind kind = V_LEAF;
    Glob glob = G_NONE;
};

struct Box {
    PyObject *obj = nullptr;  // the object once made (held by the pool)
    uint64_t expanded = 1;
    // work steps of hashing the object and of comparing it with an equal one
    uint64_t hash_steps = 1, compare_steps = 1;
    uint32_t depth = 1;
    // a tuple's first kept item in items_, a dtype's type in specs_, a
    // bytearray's bytes in raws_
    uint32_t extra = 0;
    uint8_t count = 0;        // a tuple's kept items
    Kind kind = V_LEAF;
    bool sealed = false;      // placed inside another object
    bool built = false;       // its state was set
    Glob glob = G_NONE;       // an instance's class
};

// The items of a tuple as a reconstruction reads them: at most kKeptItems,
// `whole` false when the tuple holds more.
struct Items {
    Val v[kKeptItems];
    size_t n = 0;
    bool whole = true;
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    const Val &operator[](size_t i) const { return v[i]; }
};

struct Span {
    uint64_t off, len;
};

bool equals(const char *s, size_t n, const char *lit) {
    size_t k = std::strlen(lit);
    return n == k && std::memcmp(s, lit, k) == 0;
}

// The global a message names. Python 2's module names (__builtin__,
// copy_reg) stand for Python 3's only before protocol 3, as pickle reads them.
Glob classify(const char *m, size_t ml, const char *nm, size_t nl, unsigned proto) {
    auto is = [&](const char *mod, const char *name) { return equals(m, ml, mod) && equals(nm, nl, name); };
    if (is("Vesk.Utils.common", "OP")) return G_OP;
    if (is("Vesk.Utils.common", "ERROR")) return G_ERROR;
    const bool python2_names = proto < 3;
    for (const char *b : {"builtins", "__builtin__"}) {
        if (!python2_names && b[0] == '_') break;
        if (is(b, "object")) return G_OBJECT;
        if (is(b, "complex")) return G_COMPLEX;
        if (is(b, "bytes")) return G_BYTES;  // bytes(): an empty byte string before protocol 3
        if (is(b, "set")) return G_SET;
        if (is(b, "frozenset")) return G_FROZENSET;
    }
    if (is("copyreg", "_reconstructor") || (python2_names && is("copy_reg", "_reconstructor"))) return G_RECONSTRUCTOR;
    if (is("_codecs", "encode")) return G_ENCODE;
    if (is("numpy", "dtype")) return G_DTYPE;
    if (is("numpy", "ndarray")) return G_NDARRAY;
    for (const char *core : {"numpy.core.multiarray", "numpy._core.multiarray"}) {
        if (is(core, "_reconstruct")) return G_RECONSTRUCT;
        if (is(core, "scalar")) return G_SCALAR;
    }
    if (is("numpy.core.numeric", "_frombuffer") || is("numpy._core.numeric", "_frombuffer")) return G_FROMBUFFER;
    refuse_global(m, ml, nm, nl);
}

uint64_t read_le(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A decimal integer as a pickler writes it: an optional minus, no leading
// zero, no sign on zero.
bool canonical_decimal(const char *s, size_t n) {
    size_t i = (n > 0 && s[0] == '-') ? 1 : 0;
    if (i == n || n - i > kMaxIntDigits) return false;
    if (s[i] == '0' && (n - i > 1 || i == 1)) return false;
    for (; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Memory of the objects a message builds, as the interpreter lays them out
// (what sys.getsizeof gives, near enough).
constexpr uint64_t kFloatSize = 24, kComplexSize = 32;
constexpr uint64_t kTupleSize = 40, kListSize = 56, kDictSize = 64, kSetSize = 216;
constexpr uint64_t kSlotSize = 8;       // a tuple's item
constexpr uint64_t kListItem = 9;       // a list's item, its spare room counted
constexpr uint64_t kDictItem = 48;      // a dict's key and value, its spare room counted
constexpr uint64_t kSetItem = 48;       // a set's item, its spare room counted
constexpr uint64_t kBytesSize = 33;
constexpr uint64_t kInstanceSize = 160;  // an OP or ERROR with its namespace
constexpr uint64_t kDtypeSize = 96;
constexpr uint64_t kScalarSize = 24;     // a numpy scalar, its data apart
constexpr uint64_t kArraySize = 112;     // a numpy array, its dimensions and data apart

uint64_t tuple_size(size_t k) { return k ? kTupleSize + kSlotSize * k : 0; }  // () is shared

// An int as the interpreter keeps it: the small ones are shared.
uint64_t int_size(PyObject *o) {
    const Py_ssize_t digits = Py_SIZE(o) < 0 ? -Py_SIZE(o) : Py_SIZE(o);
    if (digits <= 1) {
        const long v = PyLong_AsLong(o);
        if (v >= -5 && v <= 256) return 0;
    }
    return 24 + 4 * static_cast<uint64_t>(digits ? digits : 1);
}

// A text object of `chars` characters of `width` bytes.
uint64_t text_size(uint64_t chars, unsigned width, bool ascii) {
    return ascii ? 41 + chars : 57 + chars * width;
}

uint64_t text_size(PyObject *o) {
    return text_size(static_cast<uint64_t>(PyUnicode_GET_LENGTH(o)), PyUnicode_KIND(o), PyUnicode_IS_ASCII(o));
}

// The text object this UTF-8 decodes to: one, two or four bytes per
// character, by the widest character.
uint64_t utf8_text_cost(const unsigned char *p, uint64_t n) {
    uint64_t chars = 0;
    unsigned width = 1;
    bool ascii = true;
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if ((c & 0xc0) != 0x80) ++chars;
        if (c >= 0x80) ascii = false;
        if (c >= 0xf0) width = 4;
        else if ((c >= 0xe0 || c >= 0xc4) && width < 2) width = 2;
    }
    return text_size(chars, width, ascii);
}

inline uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? ~uint64_t(0) : a + b; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) { return b && a > ~uint64_t(0) / b ? ~uint64_t(0) : a * b; }

// Bytes of two equal texts or byte strings compared in one step.
constexpr uint64_t kCompareBytes = 32;

// Steps of hashing a value that holds no other (ints are hashed anew each
// time, texts and bytes once) and of comparing it with an equal one (digits
// and characters walked); numpy scalars call into numpy for both.
void leaf_steps(PyObject *o, uint64_t &hash, uint64_t &compare) {
    if (PyLong_CheckExact(o)) {
        // hashing takes a division step a digit, comparing a plain one
        const uint64_t digits = static_cast<uint64_t>(Py_SIZE(o) < 0 ? -Py_SIZE(o) : Py_SIZE(o));
        hash = 1 + digits / 8;
        compare = 1 + digits / 16;
        return;
    }
    uint64_t bytes = 0;
    const bool exact = PyUnicode_CheckExact(o) || PyBytes_CheckExact(o);
    if (PyUnicode_Check(o)) bytes = static_cast<uint64_t>(PyUnicode_GET_LENGTH(o)) * PyUnicode_KIND(o);
    else if (PyBytes_Check(o)) bytes = static_cast<uint64_t>(PyBytes_GET_SIZE(o));
    if (exact) {
        hash = 1;
        compare = 1 + bytes / kCompareBytes;
    } else if (o == Py_None || PyFloat_CheckExact(o) || PyBool_Check(o) || PyComplex_CheckExact(o)) {
        hash = compare = 1;
    } else {
        hash = compare = 4 + bytes / kCompareBytes;
    }
}

// A refused dtype text as numpy names its type (dtype('O')), for the error
// text only: short plain texts; anything else cut to its first characters
// before it is shown.
std::string shown_dtype(PyObject *text) {
    constexpr Py_ssize_t kShown = 64;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length > kShown) {
        py::object head = steal(PyUnicode_Substring(text, 0, kShown));
        return to_repr(head) + "... (" + std::to_string(length) + " characters)";
    }
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) {
        PyErr_Clear();
        return "of another text";
    }
    bool plain = n > 0 && n <= 16;
    for (Py_ssize_t i = 0; plain && i < n; ++i) plain = std::isalnum(static_cast<unsigned char>(s[i])) != 0;
    if (plain) {
        PyObject *dt = PyObject_CallOneArg(loaded_module("numpy").attr("dtype").ptr(), text);
        if (dt) {
            PyObject *r = PyObject_Repr(dt);
            Py_DECREF(dt);
            if (r) {
                const char *u = PyUnicode_AsUTF8(r);
                std::string shown = u ? u : "";
                Py_DECREF(r);
                if (u) return shown;
            }
        }
        PyErr_Clear();
    }
    return to_repr(text);
}

// The decoder's own table of the keys of each (container, hash): open
// addressing over a hash mixed with a seed of this process, so that chosen
// keys cannot crowd one run of its slots.
uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint64_t process_seed() {
    static const uint64_t seed = [] {
        std::random_device device;
        return mix64((static_cast<uint64_t>(device()) << 32) ^ device() ^
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&device)));
    }();
    return seed;
}

class KeyTable {
public:
    // The slot of (container, hash), made with no key when there is none.
    size_t find(uint32_t container, uint64_t hash) {
        if (4 * (used_ + 1) > 3 * tags_.size()) grow();
        const uint64_t t = tag(container, hash);
        const size_t mask = tags_.size() - 1;
        for (size_t i = static_cast<size_t>(t) & mask;; i = (i + 1) & mask) {
            if (tags_[i] == 0) {
                tags_[i] = t;
                ++used_;
                return i;
            }
            if (tags_[i] == t) return i;
        }
    }
    // keys of the slot's hash so far, and the first of them (held by its
    // container)
    uint8_t &count(size_t slot) { return counts_[slot]; }
    PyObject *&first(size_t slot) { return firsts_[slot]; }
    // Memory the table takes once it holds one more key.
    size_t room_for_one_more() const {
        const size_t slots = 4 * (used_ + 1) > 3 * tags_.size() ? std::max<size_t>(16, 2 * tags_.size()) : tags_.size();
        return slots * (sizeof(uint64_t) + sizeof(uint8_t) + sizeof(PyObject *));
    }

private:
    // (container, hash) in 64 bits, mixed with the seed; never 0
    uint64_t tag(uint32_t container, uint64_t hash) const {
        const uint64_t t = mix64(hash ^ seed_) ^ mix64((static_cast<uint64_t>(container) << 1 | 1) + seed_);
        return t ? t : 1;
    }
    void grow() {
        const size_t size = std::max<size_t>(16, 2 * tags_.size());
        std::vector<uint64_t> tags(size, 0);
        std::vector<uint8_t> counts(size, 0);
        std::vector<PyObject *> firsts(size, nullptr);
        const size_t mask = size - 1;
        for (size_t j = 0; j < tags_.size(); ++j) {
            if (tags_[j] == 0) continue;
            size_t i = static_cast<size_t>(tags_[j]) & mask;
            while (tags[i] != 0) i = (i + 1) & mask;
            tags[i] = tags_[j];
            counts[i] = counts_[j];
            firsts[i] = firsts_[j];
        }
        tags_.swap(tags);
        counts_.swap(counts);
        firsts_.swap(firsts);
    }
    std::vector<uint64_t> tags_;
    std::vector<uint8_t> counts_;
    std::vector<PyObject *> firsts_;
    size_t used_ = 0;
    uint64_t seed_ = process_seed();
};

class Machine {
public:
    Machine(const unsigned char *data, size_t n)
        : p_(data), n_(n), budget_(kBuildAllowance + kBuildPerByte * static_cast<uint64_t>(n)),
          total_limit_(kTotalAllowance + kTotalPerByte * static_cast<uint64_t>(n)),
          expand_limit_(kExpandAllowance + kExpandPerByte * static_cast<uint64_t>(n)),
          work_limit_(kWorkAllowance + kWorkPerByte * static_cast<uint64_t>(n)) {
        // room for a short reply without growing
        stack_.reserve(16);
        memo_.reserve(32);
        pool_.reserve(32);
    }
    ~Machine() {
        for (size_t i = pool_.size(); i-- > 0;) Py_DECREF(pool_[i]);
    }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    PyObject *run();

private:
    const unsigned char *p_;
    size_t n_;
    size_t pos_ = 0;
    bool in_frame_ = false;
    size_t frame_end_ = 0;
    unsigned proto_ = 0;       // the protocol the last PROTO named
    uint64_t budget_, used_ = 0;
    uint64_t total_limit_, kept_ = 0;
    uint64_t expand_limit_, placed_ = 0;
    uint64_t work_limit_, work_ = 0;
    std::vector<Val> stack_;
    std::vector<size_t> marks_;
    std::vector<Val> memo_;
    std::deque<Box> boxes_;
    std::vector<Val> items_;   // the kept items of tuples
    std::vector<DtypeSpec> specs_;
    std::vector<Span> raws_;
    std::vector<PyObject *> pool_;
    PyObject *classes_[2] = {nullptr, nullptr};  // OP and ERROR, looked up once a decode
    KeyTable hashes_;
    size_t hashes_room_ = 0;  // the size of hashes_ last charged

    // ---- memory: what the values build, bounded on its own, and with it
    // what the machine keeps to build them (stack, memo, boxes, tables)
    void charge(uint64_t bytes) {
        used_ = sat_add(used_, bytes);
        if (used_ > budget_)
            refuse("the message would build more than " + std::to_string(budget_ >> 20) + " MB of objects");
        check_total();
    }
    bool affordable(uint64_t bytes) const { return used_ + bytes <= budget_; }
    void keep(uint64_t bytes) {
        kept_ = sat_add(kept_, bytes);
        check_total();
    }
    void check_total() const {
        if (sat_add(used_, kept_) > total_limit_)
            refuse("decoding the message would take more than " + std::to_string(total_limit_ >> 20) +
                   " MB with the decoder's own records");
    }
    // Room that was kept and is freed.
    void release(uint64_t bytes) { kept_ = kept_ > bytes ? kept_ - bytes : 0; }
    // a vector about to grow by `more`: its new room, with the old one, which
    // is freed once the items are moved
    template <class T> void keep_room(const std::vector<T> &v, size_t more) {
        if (v.size() + more <= v.capacity()) return;
        keep(sizeof(T) * std::max(v.size() + more, 2 * v.capacity()));
        release(sizeof(T) * v.capacity());
    }

    // ---- work, counted before it is done
    void spend(uint64_t steps) {
        work_ = sat_add(work_, steps);
        if (work_ > work_limit_)
            refuse("hashing and comparing the message's values would take more than " +
                   std::to_string(work_limit_) + " steps");
    }
    PyObject *own(PyObject *o) {
        if (!o) throw py::error_already_set();
        try {
            keep_room(pool_, 1);
        } catch (...) {
            Py_DECREF(o);
            throw;
        }
        pool_.push_back(o);
        return o;
    }

    // ---- reading
    size_t limit() const { return in_frame_ ? frame_end_ : n_; }
    [[noreturn]] void short_read() const {
        if (in_frame_ && frame_end_ < n_) refuse("an opcode runs past the end of its frame");
        refuse("pickle data was truncated");
    }
    const unsigned char *take(uint64_t k) {
        if (k > limit() - pos_) short_read();
        const unsigned char *s = p_ + pos_;
        pos_ += static_cast<size_t>(k);
        return s;
    }
    uint64_t arg(int bytes) { return read_le(take(static_cast<uint64_t>(bytes)), bytes); }
    // a text argument up to its line end (not included)
    const char *line(size_t &len) {
        const unsigned char *s = p_ + pos_;
        const void *end = std::memchr(s, '\n', limit() - pos_);
        if (!end) short_read();
        len = static_cast<size_t>(static_cast<const unsigned char *>(end) - s);
        pos_ += len + 1;
        return reinterpret_cast<const char *>(s);
    }

    // ---- the stack
    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    void push(const Val &v) {
        keep_room(stack_, 1);
        stack_.push_back(v);
    }
    Val pop() {
        if (stack_.size() <= fence()) refuse("unpickling stack underflow");
        Val v = stack_.back();
        stack_.pop_back();
        return v;
    }
    Val &top() {
        if (stack_.size() <= fence()) refuse("unpickling stack underflow");
        return stack_.back();
    }
    size_t pop_mark() {
        if (marks_.empty()) refuse("could not find MARK");
        size_t k = marks_.back();
        marks_.pop_back();
        return k;
    }
    void push_leaf(PyObject *o) { push(Val{o, kNoBox, V_LEAF, G_NONE}); }
    // a new object of `size` bytes
    void push_new(PyObject *o, uint64_t size) {
        PyObject *held = own(o);
        charge(size);
        push_leaf(held);
    }

    // ---- boxes
    Val boxed(Kind kind, PyObject *obj, uint64_t size) {
        charge(size);
        keep(sizeof(Box));
        if (boxes_.size() >= kNoBox - 1) refuse("too many objects");
        boxes_.emplace_back();
        Box &b = boxes_.back();
        b.obj = obj;
        b.kind = kind;
        if (kind == V_GLOBAL || kind == V_DTYPE || kind == V_ARRAY || kind == V_RAW) b.depth = 0;
        return Val{obj, static_cast<uint32_t>(boxes_.size() - 1), kind, G_NONE};
    }
    Box &box(const Val &v) { return boxes_[v.box]; }
    DtypeSpec &spec_of(const Val &v) { return specs_[boxes_[v.box].extra]; }

    // What hashing, comparing and placing a value walks. A tuple of at most
    // kKeptItems values that hold no others has no box: it is walked here.
    struct Meta {
        uint64_t expanded = 1, hash = 1, compare = 1;
        uint32_t depth = 0;
    };
    Meta meta(const Val &v) const {
        Meta m;
        if (v.box != kNoBox) {
            const Box &b = boxes_[v.box];
            m.expanded = b.expanded;
            m.hash = b.hash_steps;
            m.compare = b.compare_steps;
            m.depth = b.depth;
        } else if (v.kind == V_TUPLE) {
            m.depth = 1;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v.obj); ++i) {
                uint64_t hash = 1, compare = 1;
                leaf_steps(PyTuple_GET_ITEM(v.obj, i), hash, compare);
                m.expanded += 1;
                m.hash = sat_add(m.hash, hash);
                m.compare = sat_add(m.compare, compare + 1);
            }
        } else if (v.obj) {
            leaf_steps(v.obj, m.hash, m.compare);
        }
        return m;
    }

    void count_placed(uint64_t e) {
        placed_ = sat_add(placed_, e);
        if (placed_ > expand_limit_)
            refuse("the message expands to more than " + std::to_string(expand_limit_) + " elements");
    }
    // Places `child` inside the object of box `parent`: the child may no
    // longer change, and the parent's depth and expanded size grow by it.
    void place(uint32_t parent, const Val &child) {
        if (child.box != kNoBox) {
            if (child.box == parent) refuse("an object placed inside itself");
            boxes_[child.box].sealed = true;
        }
        spend(1);
        const Meta m = meta(child);
        Box &b = boxes_[parent];
        b.hash_steps = sat_add(b.hash_steps, m.hash);
        // comparing two sets looks every item of one up in the other: a hash
        // and a comparison an item
        const bool set = b.kind == V_SET || b.kind == V_FROZENSET;
        b.compare_steps = sat_add(b.compare_steps, m.compare + 1 + (set ? m.hash : 0));
        const uint32_t d = m.depth + 1;
        if (d > b.depth) b.depth = d;
        if (b.depth > kMaxDepth) refuse("containers nested more than " + std::to_string(kMaxDepth) + " deep");
        b.expanded = sat_add(b.expanded, m.expanded);
        count_placed(m.expanded);
    }
    Box &growable(const Val &v, Kind kind, const char *what) {
        if (v.kind != kind) refuse(std::string("items added to something that is not a ") + what);
        Box &b = box(v);
        if (b.sealed) refuse(std::string("a ") + what + " changed after it was placed inside another object");
        return b;
    }

    // ---- values
    PyObject *protocol_class(Glob g) {
        PyObject *&cls = classes_[g == G_OP ? 0 : 1];
        if (!cls) {
            static PyObject *const names[2] = {kept_name("OP"), kept_name("ERROR")};
            cls = own(module_attr(loaded_module("Vesk.Utils.common"), names[g == G_OP ? 0 : 1]).release().ptr());
            if (!PyType_Check(cls)) refuse("the protocol classes are not classes");
        }
        return cls;
    }
    Items items_of(const Val &t) {
        Items out;
        if (t.kind != V_TUPLE) return out;
        PyObject *o = t.box == kNoBox ? t.obj : box(t).obj;
        if (t.box != kNoBox && box(t).count) {
            const Box &b = box(t);
            out.n = b.count;
            for (size_t i = 0; i < out.n; ++i) out.v[i] = items_[b.extra + i];
        } else if (o) {
            out.n = static_cast<size_t>(PyTuple_GET_SIZE(o));
            out.whole = out.n <= kKeptItems;
            for (size_t i = 0; out.whole && i < out.n; ++i)
                out.v[i] = Val{PyTuple_GET_ITEM(o, static_cast<Py_ssize_t>(i)), kNoBox, V_LEAF, G_NONE};
        }
        return out;
    }
    PyObject *tuple_object(const Val &v) {
        if (v.box == kNoBox) return v.obj;
        Box &b = box(v);
        if (b.obj) return b.obj;
        const size_t k = b.count;
        PyObject *t = own(PyTuple_New(static_cast<Py_ssize_t>(k)));
        for (size_t i = 0; i < k; ++i) {
            PyObject *item = value_of(items_[b.extra + i]);
            Py_INCREF(item);
            PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), item);
        }
        b.obj = t;
        return t;
    }
    // The Python object of a value of the protocol; refuses anything else.
    PyObject *value_of(const Val &v) {
        switch (v.kind) {
        case V_LEAF: case V_LIST: case V_DICT: case V_SET: case V_FROZENSET: case V_INSTANCE: return v.obj;
        case V_TUPLE: return tuple_object(v);
        case V_GLOBAL:
            if (v.glob == G_OP || v.glob == G_ERROR) return protocol_class(v.glob);
            refuse("a function or class other than the protocol classes used as a value");
        case V_ARRAY:
            if (box(v).built) return box(v).obj;
            refuse("a numpy array without its state used as a value");
        case V_DTYPE: refuse("a numpy dtype used as a value");
        case V_RAW: refuse("a bytearray used as a value");
        }
        refuse("an unknown value");
    }

    PyObject *new_tuple(size_t from) {
        const size_t k = stack_.size() - from;
        PyObject *o = own(PyTuple_New(static_cast<Py_ssize_t>(k)));
        for (size_t i = 0; i < k; ++i) {
            PyObject *item = value_of(stack_[from + i]);
            Py_INCREF(item);
            PyTuple_SET_ITEM(o, static_cast<Py_ssize_t>(i), item);
        }
        return o;
    }
    Val make_tuple(size_t from) {
        const size_t k = stack_.size() - from;
        charge(tuple_size(k));
        bool plain = k <= kKeptItems;
        for (size_t i = from; plain && i < stack_.size(); ++i) plain = stack_[i].kind == V_LEAF;
        if (plain) {
            // values that hold no others: the tuple itself, walked where it is used
            spend(k);
            count_placed(k);
            Val t{new_tuple(from), kNoBox, V_TUPLE, G_NONE};
            stack_.resize(from);
            return t;
        }
        Val t = boxed(V_TUPLE, nullptr, 0);
        for (size_t i = from; i < stack_.size(); ++i) place(t.box, stack_[i]);
        if (k <= kKeptItems) {
            keep_room(items_, k);
            box(t).extra = static_cast<uint32_t>(items_.size());
            box(t).count = static_cast<uint8_t>(k);
            if (items_.size() + k >= kNoBox) refuse("too many objects");
            items_.insert(items_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
        } else {
            box(t).obj = new_tuple(from);
        }
        stack_.resize(from);
        return t;
    }

    // Every key of a dict or set is counted in the table of its container
    // and hash before it is inserted, and the work of its insertion with it:
    // hashing the key walks all of it (`rehashes` times more when the
    // container hashes it again itself), and the insertion compares it with
    // each earlier key of its hash that is not the same object, which walks
    // both keys as far as they are equal. The hash of numbers (and of tuples
    // and frozensets of them) is the same in every process, so a sender can
    // choose many distinct keys of one hash: at most kMaxSameHash are taken.
    // Gives the key's hash.
    Py_hash_t count_hash(uint32_t container, const Val &v, PyObject *key, uint64_t rehashes) {
        const Meta m = meta(v);
        return count_hash(container, key, m.hash, m.compare, rehashes);
    }
    Py_hash_t count_hash(uint32_t container, PyObject *key, uint64_t hash, uint64_t compare, uint64_t rehashes) {
        spend(sat_mul(hash, 1 + rehashes));
        const Py_hash_t h = PyObject_Hash(key);
        if (h == -1) throw py::error_already_set();
        const size_t room = hashes_.room_for_one_more();
        if (room > hashes_room_) {
            keep(room);  // the old table is freed once its keys are moved
            release(hashes_room_);
            hashes_room_ = room;
        }
        const size_t slot = hashes_.find(container, static_cast<uint64_t>(h));
        uint8_t &keys = hashes_.count(slot);
        if (keys == 0) {
            hashes_.first(slot) = key;
            keys = 1;
            return h;
        }
        if (keys == 1 && hashes_.first(slot) == key) return h;  // the same object: found by identity
        if (keys >= kMaxSameHash)
            refuse("more than " + std::to_string(kMaxSameHash) + " keys of one hash in a dict or set");
        spend(sat_mul(compare, keys));
        ++keys;
        return h;
    }

    void add_to_list(const Val &list, size_t from) {
        growable(list, V_LIST, "list");
        charge(kListItem * (stack_.size() - from));
        for (size_t i = from; i < stack_.size(); ++i) {
            PyObject *item = value_of(stack_[i]);
            place(list.box, stack_[i]);
            if (PyList_Append(list.obj, item) < 0) throw py::error_already_set();
        }
    }
    void add_to_dict(const Val &dict, size_t from) {
        growable(dict, V_DICT, "dict");
        charge(kDictItem * ((stack_.size() - from) / 2));
        for (size_t i = from; i + 1 < stack_.size(); i += 2) {
            PyObject *key = value_of(stack_[i]);
            PyObject *value = value_of(stack_[i + 1]);
            place(dict.box, stack_[i]);
            place(dict.box, stack_[i + 1]);
            const Py_hash_t h = count_hash(dict.box, stack_[i], key, 0);
            if (_PyDict_SetItem_KnownHash(dict.obj, key, value, h) < 0) throw py::error_already_set();
        }
    }
    void add_to_set(const Val &set, size_t from) {
        charge(kSetItem * (stack_.size() - from));
        for (size_t i = from; i < stack_.size(); ++i) {
            PyObject *item = value_of(stack_[i]);
            place(set.box, stack_[i]);
            count_hash(set.box, stack_[i], item, 1);
            if (PySet_Add(set.obj, item) < 0) throw py::error_already_set();
        }
    }

    // ---- memo
    void memo_put(uint64_t index) {
        // a pickler numbers its memo entries 0, 1, 2, ... in order and never
        // stores twice at one index
        if (index < memo_.size()) refuse("a memo index stored twice");
        if (index != memo_.size()) refuse("memo index out of order");
        keep_room(memo_, 1);
        memo_.push_back(top());
    }
    void memo_get(uint64_t index) {
        if (index >= memo_.size()) refuse("memo value not found");
        push(memo_[index]);
    }
    uint64_t text_index() {
        size_t len;
        const char *s = line(len);
        if (len == 0 || len > 18) refuse("bad memo index");
        uint64_t v = 0;
        for (size_t i = 0; i < len; ++i) {
            if (s[i] < '0' || s[i] > '9') refuse("bad memo index");
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
        }
        return v;
    }

    // ---- scalars
    void push_int(PyObject *o) {
        PyObject *held = own(o);
        charge(int_size(held));
        push_leaf(held);
    }
    void text_int(const char *s, size_t n) {
        if (!canonical_decimal(s, n)) refuse("an integer written other than in plain decimal");
        std::string digits(s, n);
        push_int(PyLong_FromString(digits.c_str(), nullptr, 10));
    }
    void binary_int(uint64_t k) {
        if (k > kMaxIntBytes) refuse("an integer of more than " + std::to_string(kMaxIntBytes) + " bytes");
        const unsigned char *s = take(k);
        if (k == 0) return push_int(PyLong_FromLong(0));
        push_int(_PyLong_FromByteArray(s, static_cast<size_t>(k), 1, 1));
    }
    void utf8_text(uint64_t k) {
        if (k > limit() - pos_) short_read();
        const unsigned char *s = p_ + pos_;
        // a text takes at most four bytes a byte of UTF-8; what it takes is
        // charged, measured before it is made when four bytes a byte would
        // be too much
        const bool measured = !affordable(text_size(k, 4, false));
        if (measured) charge(utf8_text_cost(s, k));
        pos_ += static_cast<size_t>(k);
        PyObject *o = own(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(s), static_cast<Py_ssize_t>(k), "surrogatepass"));
        if (!measured) charge(text_size(o));
        push_leaf(o);
    }
    void escaped_text() {
        size_t len;
        const char *s = line(len);
        // raw-unicode-escape: one character per byte but for \u and \U
        // escapes, which may widen every character of the text
        unsigned width = 1;
        for (const char *b = s; (b = static_cast<const char *>(std::memchr(b, '\\', len - (b - s)))) && b + 1 < s + len; ++b) {
            if (b[1] == 'U') width = 4;
            else if (b[1] == 'u' && width < 2) width = 2;
        }
        const bool measured = !affordable(text_size(len, width, false));
        if (measured) charge(text_size(len, width, false));
        PyObject *o = own(PyUnicode_DecodeRawUnicodeEscape(s, static_cast<Py_ssize_t>(len), nullptr));
        if (!measured) charge(text_size(o));
        push_leaf(o);
    }
    void ascii_text(const unsigned char *s, uint64_t k) {
        charge(text_size(k, 1, true));
        push_leaf(own(PyUnicode_DecodeASCII(reinterpret_cast<const char *>(s), static_cast<Py_ssize_t>(k), "strict")));
    }
    void bytes_value(uint64_t k) {
        const unsigned char *s = take(k);
        charge(kBytesSize + k);
        push_leaf(own(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(s), static_cast<Py_ssize_t>(k))));
    }
    void float_text() {
        size_t len;
        const char *s = line(len);
        if (len == 0 || len > 64 || std::strspn(s, "0123456789+-.eEinfatINFAT") < len)
            refuse("a float written other than as a number");
        std::string t(s, len);
        char *end = nullptr;
        double d = PyOS_string_to_double(t.c_str(), &end, PyExc_OverflowError);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (end != t.c_str() + len) refuse("a float written other than as a number");
        push_new(PyFloat_FromDouble(d), kFloatSize);
    }

    // ---- reconstructions
    void reduce();
    void new_object(bool with_keywords);
    void build();
    void build_instance(Box &target, const Val &state);
    void build_dtype(Box &target, const Val &state);
    void build_array(Box &target, const Val &state);
    Val instance(Glob cls);
    Val dtype_of(const Val &text);
    PyObject *dtype_object(const Val &v);
    bool shape_of(const Val &v, std::vector<uint64_t> &shape, uint64_t itemsize, uint64_t &nbytes);

    void step(unsigned char op);
    PyObject *finish();
};

Val Machine::instance(Glob cls) {
    PyObject *type = protocol_class(cls);
    py::object empty = steal(PyTuple_New(0));
    PyObject *obj = reinterpret_cast<PyTypeObject *>(type)->tp_new(reinterpret_cast<PyTypeObject *>(type), empty.ptr(), nullptr);
    Val v = boxed(V_INSTANCE, own(obj), kInstanceSize);
    box(v).glob = cls;
    return v;
}

PyObject *Machine::dtype_object(const Val &v) {
    Box &b = box(v);
    if (!b.obj) {
        charge(kDtypeSize);
        b.obj = own(new_dtype(specs_[b.extra]));
    }
    return b.obj;
}

// numpy.dtype(text[, align[, copy]]) as numpy's pickles write it.
Val Machine::dtype_of(const Val &text) {
    if (text.kind != V_LEAF || !PyUnicode_CheckExact(text.obj)) refuse("a numpy dtype given other than by its type text");
    // the type texts taken are a few characters long
    if (PyUnicode_GET_LENGTH(text.obj) > 16) refuse("numpy dtype " + shown_dtype(text.obj));
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.obj, &n);
    if (!s) throw py::error_already_set();
    DtypeSpec spec;
    if (!parse_dtype_text(s, static_cast<size_t>(n), spec)) refuse("numpy dtype " + shown_dtype(text.obj));
    Val v = boxed(V_DTYPE, nullptr, 0);
    keep_room(specs_, 1);
    box(v).extra = static_cast<uint32_t>(specs_.size());
    specs_.push_back(spec);
    return v;
}

// A shape tuple of non-negative integers; `nbytes` the size of an array of
// that shape and item size.
bool Machine::shape_of(const Val &v, std::vector<uint64_t> &shape, uint64_t itemsize, uint64_t &nbytes) {
    if (v.kind != V_TUPLE) return false;
    const Items items = items_of(v);
    PyObject *t = items.whole ? nullptr : (v.box == kNoBox ? v.obj : box(v).obj);
    const size_t k = items.size();
    if (k > 32) return false;
    nbytes = itemsize;
    bool empty = false;
    for (size_t i = 0; i < k; ++i) {
        PyObject *d = t ? PyTuple_GET_ITEM(t, static_cast<Py_ssize_t>(i))
                        : (items[i].kind == V_LEAF ? items[i].obj : nullptr);
        if (!d || !PyLong_CheckExact(d)) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(d, &overflow);
        if (overflow || x < 0 || x > (1ll << 40)) return false;
        shape.push_back(static_cast<uint64_t>(x));
        if (x == 0) empty = true;
        else if (!empty && nbytes > (uint64_t(1) << 50) / static_cast<uint64_t>(x)) return false;
        else if (!empty) nbytes *= static_cast<uint64_t>(x);
    }
    if (empty) nbytes = 0;
    return true;
}

void Machine::reduce() {
    Val args = pop();
    Val &fn = top();
    if (args.kind != V_TUPLE) refuse("call arguments that are not a tuple");
    if (fn.kind != V_GLOBAL) refuse("a call of something that is not a reconstruction function");
    const Items x = items_of(args);
    if (!x.whole) refuse("a call with the wrong number of arguments");
    const size_t k = x.size();
    auto count = [&](size_t lo, size_t hi) {
        if (k < lo || k > hi) refuse("a call with the wrong number of arguments");
    };
    auto leaf = [&](size_t i, bool (*check)(PyObject *)) { return x[i].kind == V_LEAF && check(x[i].obj); };
    auto is_str = [](PyObject *o) { return PyUnicode_CheckExact(o) != 0; };
    auto is_bytes = [](PyObject *o) { return PyBytes_CheckExact(o) != 0; };
    auto is_number = [](PyObject *o) { return PyLong_Check(o) || PyFloat_CheckExact(o); };
    Val result;
    switch (fn.glob) {
    case G_COMPLEX: {
        count(1, 2);
        for (size_t i = 0; i < k; ++i)
            if (!leaf(i, is_number)) refuse("complex from other than numbers");
        double re = PyFloat_AsDouble(x[0].obj);
        if (re == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        double im = k == 2 ? PyFloat_AsDouble(x[1].obj) : 0.0;
        if (im == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        charge(kComplexSize);
        result = Val{own(PyComplex_FromDoubles(re, im)), kNoBox, V_LEAF, G_NONE};
        break;
    }
    case G_RECONSTRUCTOR:
        count(3, 3);
        if (x[0].kind != V_GLOBAL || (x[0].glob != G_OP && x[0].glob != G_ERROR) || x[1].kind != V_GLOBAL ||
            x[1].glob != G_OBJECT || x[2].kind != V_LEAF || x[2].obj != Py_None)
            refuse("an object reconstructed from other than the protocol classes");
        result = instance(x[0].glob);
        break;
    case G_BYTES:
        if (k != 0) refuse("bytes() with arguments");
        result = Val{own(PyBytes_FromStringAndSize(nullptr, 0)), kNoBox, V_LEAF, G_NONE};  // shared
        break;
    case G_ENCODE: {
        count(2, 2);
        if (!leaf(0, is_str) || !leaf(1, is_str)) refuse("byte string encoded from other than a text");
        if (PyUnicode_CompareWithASCIIString(x[1].obj, "latin1") != 0 &&
            PyUnicode_CompareWithASCIIString(x[1].obj, "latin-1") != 0) {
            Py_ssize_t n = 0;
            const char *e = PyUnicode_AsUTF8AndSize(x[1].obj, &n);
            if (!e) throw py::error_already_set();
            refuse("byte-string encoding '" + std::string(e, static_cast<size_t>(n < 64 ? n : 64)) + "'");
        }
        charge(kBytesSize + static_cast<uint64_t>(PyUnicode_GET_LENGTH(x[0].obj)));
        result = Val{own(PyUnicode_AsLatin1String(x[0].obj)), kNoBox, V_LEAF, G_NONE};
        break;
    }
    case G_SET: case G_FROZENSET: {
        count(0, 1);
        if (k == 1 && x[0].kind != V_LIST) refuse("a set made from other than a list");
        const bool frozen = fn.glob == G_FROZENSET;
        PyObject *items = k ? x[0].obj : nullptr;
        charge(kSetSize + (items ? kSetItem * static_cast<uint64_t>(PyList_GET_SIZE(items)) : 0));
        result = boxed(frozen ? V_FROZENSET : V_SET, nullptr, 0);
        // hashing every item twice (here and in the set) is what the list
        // takes; a comparison of an item that holds others is charged at most
        // what the whole list takes to compare
        if (k) spend(2 * box(x[0]).hash_steps);
        const uint64_t all = k ? box(x[0]).compare_steps : 0;
        for (Py_ssize_t i = 0; items && i < PyList_GET_SIZE(items); ++i) {
            PyObject *item = PyList_GET_ITEM(items, i);
            uint64_t hash = 1, compare = 1;
            if (PyTuple_CheckExact(item) || PyAnySet_Check(item)) compare = all;
            else leaf_steps(item, hash, compare);
            count_hash(result.box, item, 0, compare, 0);
        }
        result.obj = box(result).obj = own(frozen ? PyFrozenSet_New(items) : PySet_New(items));
        if (k) {
            Box &b = box(result);
            b.depth = box(x[0]).depth;
            b.expanded = box(x[0]).expanded;
            b.hash_steps = box(x[0]).hash_steps;
            // comparing two sets looks every item of one up in the other
            b.compare_steps = sat_add(box(x[0]).compare_steps, box(x[0]).hash_steps);
            count_placed(b.expanded);
        }
        break;
    }
    case G_DTYPE:
        // numpy writes dtype(text, False, True): not aligned, a copy of its
        // own that a BUILD may change (without the copy a BUILD meets
        // numpy's shared dtype of that text, and what it does to that one
        // is numpy's to decide)
        count(1, 3);
        if (k != 3 || x[1].kind != V_LEAF || x[1].obj != Py_False || x[2].kind != V_LEAF || x[2].obj != Py_True)
            refuse("a numpy dtype made with other flags than numpy's pickles give it");
        result = dtype_of(x[0]);
        break;
    case G_RECONSTRUCT: {
        // an empty array whose state a BUILD then sets
        count(3, 3);
        std::vector<uint64_t> shape;
        uint64_t nbytes = 0;
        if (x[0].kind != V_GLOBAL || x[0].glob != G_NDARRAY) refuse("array class other than numpy.ndarray");
        if (!shape_of(x[1], shape, 1, nbytes) || shape.size() != 1 || shape[0] != 0)
            refuse("an array reconstructed from other than the shape (0,)");
        if (!leaf(2, is_bytes) || PyBytes_GET_SIZE(x[2].obj) != 1 || PyBytes_AS_STRING(x[2].obj)[0] != 'b')
            refuse("array type code");
        result = boxed(V_ARRAY, nullptr, 0);
        break;
    }
    case G_SCALAR: {
        count(2, 2);
        if (x[0].kind != V_DTYPE || !leaf(1, is_bytes)) refuse("numpy scalar from other than a dtype and bytes");
        const DtypeSpec &spec = spec_of(x[0]);
        if (static_cast<uint64_t>(PyBytes_GET_SIZE(x[1].obj)) != spec.itemsize)
            refuse("numpy scalar data of the wrong size");
        charge(kScalarSize + std::max<uint64_t>(8, spec.itemsize));
        result = Val{own(new_scalar(dtype_object(x[0]), x[1].obj)), kNoBox, V_LEAF, G_NONE};
        break;
    }
    case G_FROMBUFFER: {
        count(4, 4);
        const char *data = nullptr;
        uint64_t size = 0;
        if (x[0].kind == V_RAW) {
            data = reinterpret_cast<const char *>(p_ + raws_[box(x[0]).extra].off);
            size = raws_[box(x[0]).extra].len;
        } else if (leaf(0, is_bytes)) {
            data = PyBytes_AS_STRING(x[0].obj);
            size = static_cast<uint64_t>(PyBytes_GET_SIZE(x[0].obj));
        } else {
            refuse("array buffer other than bytes");
        }
        if (x[1].kind != V_DTYPE) refuse("array of other than a numpy dtype");
        if (!leaf(3, is_str) || (PyUnicode_CompareWithASCIIString(x[3].obj, "C") != 0 &&
                                 PyUnicode_CompareWithASCIIString(x[3].obj, "F") != 0))
            refuse("an array order other than C or F");
        const DtypeSpec &spec = spec_of(x[1]);
        std::vector<uint64_t> shape;
        uint64_t nbytes = 0;
        if (!shape_of(x[2], shape, spec.itemsize, nbytes)) refuse("an array shape other than a tuple of sizes");
        if (spec.itemsize == 0) refuse("an array of empty items");
        if (nbytes != size) refuse("array whose buffer does not match its shape and dtype");
        charge(kArraySize + 16 * shape.size() + nbytes);
        const bool fortran = PyUnicode_CompareWithASCIIString(x[3].obj, "F") == 0;
        result = Val{own(new_array(dtype_object(x[1]), shape, fortran, data, nbytes)), kNoBox, V_LEAF, G_NONE};
        break;
    }
    default:
        refuse("a call of a class or value that is not a reconstruction function");
    }
    stack_.back() = result;
}

void Machine::new_object(bool with_keywords) {
    if (with_keywords) {
        Val kwargs = pop();
        if (kwargs.kind != V_DICT || PyDict_GET_SIZE(kwargs.obj) != 0) refuse("a protocol object made with keywords");
    }
    Val args = pop();
    Val &cls = top();
    if (cls.kind != V_GLOBAL || (cls.glob != G_OP && cls.glob != G_ERROR))
        refuse("an object created from other than the protocol classes");
    if (args.kind != V_TUPLE || !items_of(args).empty()) refuse("a protocol object created with arguments");
    stack_.back() = instance(cls.glob);
}

void Machine::build_instance(Box &target, const Val &state) {
    // the instance's own fields, in its namespace
    if (state.kind != V_DICT) refuse("a protocol object whose state is not a dict");
    py::object ns = steal(PyObject_GenericGetDict(target.obj, nullptr));
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(state.obj, &at, &key, &value)) {
        bool own_field = PyUnicode_CheckExact(key) &&
                         (target.glob == G_OP ? PyUnicode_CompareWithASCIIString(key, "op") == 0 ||
                                                    PyUnicode_CompareWithASCIIString(key, "d") == 0
                                              : PyUnicode_CompareWithASCIIString(key, "e") == 0);
        if (!own_field) refuse(std::string("a field other than the protocol's set on ") +
                               (target.glob == G_OP ? "OP" : "ERROR"));
        py::object name = py::reinterpret_borrow<py::object>(key);
        PyObject *interned = name.release().ptr();
        PyUnicode_InternInPlace(&interned);
        name = steal(interned);
        if (PyDict_SetItem(ns.ptr(), name.ptr(), value) < 0) throw py::error_already_set();
    }
}

void Machine::build_dtype(Box &target, const Val &state) {
    if (target.obj) refuse("a numpy dtype state set after the dtype was used");
    const Items s = items_of(state);
    if (state.kind != V_TUPLE || s.size() != 8) refuse("numpy dtype state of the wrong shape");
    PyObject *items[8];
    for (size_t i = 0; i < 8; ++i) {
        const Val &it = s[i];
        if (it.kind != V_LEAF) refuse("numpy dtype state with fields, sub-arrays or object flags");
        items[i] = it.obj;
    }
    if (!take_dtype_state(specs_[target.extra], items, 8))
        refuse("numpy dtype state with fields, sub-arrays or object flags");
}

void Machine::build_array(Box &target, const Val &state) {
    // (version, shape, dtype, Fortran order, raw bytes), the version optional
    if (state.kind != V_TUPLE) refuse("array state of the wrong shape");
    const Items s = items_of(state);
    if (s.size() != 4 && s.size() != 5) refuse("array state of the wrong shape");
    const size_t o = s.size() - 4;
    if (o) {
        int overflow = 0;
        if (s[0].kind != V_LEAF || !PyLong_CheckExact(s[0].obj) ||
            PyLong_AsLongLongAndOverflow(s[0].obj, &overflow) != 1 || overflow)
            refuse("array state version");
    }
    if (s[o + 1].kind != V_DTYPE) refuse("array state without a numpy dtype");
    const Val &order = s[o + 2];
    // numpy writes the Fortran flag as a boolean
    if (order.kind != V_LEAF || !PyBool_Check(order.obj)) refuse("array order flag");
    const int fortran = PyObject_IsTrue(order.obj);
    if (fortran < 0) throw py::error_already_set();
    const Val &raw = s[o + 3];
    if (raw.kind != V_LEAF || !PyBytes_CheckExact(raw.obj)) refuse("array data other than raw bytes");
    const DtypeSpec &spec = spec_of(s[o + 1]);
    std::vector<uint64_t> shape;
    uint64_t nbytes = 0;
    if (!shape_of(s[o], shape, spec.itemsize, nbytes)) refuse("an array shape other than a tuple of sizes");
    if (spec.itemsize == 0) refuse("an array of empty items");
    if (nbytes != static_cast<uint64_t>(PyBytes_GET_SIZE(raw.obj)))
        refuse("array whose raw bytes do not match its shape and dtype");
    charge(kArraySize + 16 * shape.size() + nbytes);
    // numpy's own state setting brings the items into the machine's byte order
    const unsigned swap = swap_unit(spec);
    PyObject *dtype = nullptr;
    if (swap) {
        DtypeSpec native = spec;
        native.order = '=';
        dtype = own(new_dtype(native));
    } else {
        dtype = dtype_object(s[o + 1]);
    }
    target.obj = own(new_array(dtype, shape, fortran == 1, PyBytes_AS_STRING(raw.obj), nbytes, swap));
}

void Machine::build() {
    Val state = pop();
    Val &target = top();
    if (target.kind == V_GLOBAL) refuse("state set on a class");
    if (target.kind != V_INSTANCE && target.kind != V_DTYPE && target.kind != V_ARRAY)
        refuse("state set on something that takes none");
    Box &t = box(target);
    if (t.sealed || t.built) refuse("state set twice or after the object was placed");
    switch (target.kind) {
    case V_INSTANCE:
        build_instance(t, state);
        place(target.box, state);
        break;
    case V_DTYPE: build_dtype(t, state); break;
    default: build_array(t, state); break;
    }
    if (state.box != kNoBox) box(state).sealed = true;
    t.built = true;
}

PyObject *Machine::finish() {
    if (!marks_.empty() || stack_.size() != 1) refuse("the message leaves other than one value");
    PyObject *v = value_of(stack_.back());
    Py_INCREF(v);
    return v;
}

void Machine::step(unsigned char op) {
    switch (op) {
    // ---- framing and marks
    case 0x80: {                              // PROTO
        uint64_t proto = arg(1);
        if (proto > 5) refuse("unsupported pickle protocol: " + std::to_string(proto));
        proto_ = static_cast<unsigned>(proto);
        break;
    }
    case 0x95: {                              // FRAME
        uint64_t len = arg(8);
        if (in_frame_ && pos_ < frame_end_) refuse("a frame begins before the current one ends");
        in_frame_ = false;
        if (len > n_ - pos_) refuse("a frame longer than the rest of the message");
        in_frame_ = true;
        frame_end_ = pos_ + static_cast<size_t>(len);
        break;
    }
    case '(':                                 // MARK
        keep_room(marks_, 1);
        marks_.push_back(stack_.size());
        break;
    case '0':                                 // POP
        if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
        else pop();
        break;
    case '1': stack_.resize(pop_mark()); break;  // POP_MARK
    case '2': push(Val(top())); break;           // DUP

    // ---- scalars
    case 'N': push_leaf(Py_None); break;
    case 0x88: push_leaf(Py_True); break;
    case 0x89: push_leaf(Py_False); break;
    case 'K': push_int(PyLong_FromLong(static_cast<long>(arg(1)))); break;
    case 'M': push_int(PyLong_FromLong(static_cast<long>(arg(2)))); break;
    case 'J': push_int(PyLong_FromLong(static_cast<int32_t>(static_cast<uint32_t>(arg(4))))); break;
    case 0x8a: binary_int(arg(1)); break;     // LONG1
    case 0x8b: {                              // LONG4: a signed length
        uint64_t k = arg(4);
        if (k & 0x80000000u) refuse("LONG pickle has negative byte count");
        binary_int(k);
        break;
    }
    case 'I': {                               // INT (I00/I01: booleans)
        size_t len;
        const char *s = line(len);
        if (equals(s, len, "00")) push_leaf(Py_False);
        else if (equals(s, len, "01")) push_leaf(Py_True);
        else text_int(s, len);
        break;
    }
    case 'L': {                               // LONG as text
        size_t len;
        const char *s = line(len);
        if (len && s[len - 1] == 'L') --len;
        text_int(s, len);
        break;
    }
    case 'F': float_text(); break;
    case 'G': {                               // BINFLOAT, big-endian
        const unsigned char *s = take(8);
        unsigned char le[8];
        for (int i = 0; i < 8; ++i) le[i] = s[7 - i];
        double d;
        std::memcpy(&d, le, 8);
        push_new(PyFloat_FromDouble(d), kFloatSize);
        break;
    }

    // ---- texts and bytes
    case 0x8c: utf8_text(arg(1)); break;      // SHORT_BINUNICODE
    case 'X': utf8_text(arg(4)); break;       // BINUNICODE
    case 0x8d: utf8_text(arg(8)); break;      // BINUNICODE8
    case 'V': escaped_text(); break;          // UNICODE (raw-unicode-escape)
    case 'U': { uint64_t k = arg(1); ascii_text(take(k), k); break; }  // SHORT_BINSTRING
    case 'T': {                               // BINSTRING: a signed length
        uint64_t k = arg(4);
        if (k & 0x80000000u) refuse("BINSTRING pickle has negative byte count");
        ascii_text(take(k), k);
        break;
    }
    case 'S': {                               // STRING: a quoted text without escapes
        size_t len;
        const char *s = line(len);
        if (len < 2 || s[0] != s[len - 1] || (s[0] != '\'' && s[0] != '"'))
            refuse("the STRING opcode argument must be quoted");
        if (std::memchr(s, '\\', len)) refuse("a STRING with escapes");
        ascii_text(reinterpret_cast<const unsigned char *>(s + 1), len - 2);
        break;
    }
    case 'C': bytes_value(arg(1)); break;     // SHORT_BINBYTES
    case 'B': bytes_value(arg(4)); break;     // BINBYTES
    case 0x8e: bytes_value(arg(8)); break;    // BINBYTES8
    case 0x96: {                              // BYTEARRAY8: only ever an array's buffer
        uint64_t k = arg(8);
        const unsigned char *s = take(k);
        Val v = boxed(V_RAW, nullptr, 0);
        keep_room(raws_, 1);
        box(v).extra = static_cast<uint32_t>(raws_.size());
        raws_.push_back(Span{static_cast<uint64_t>(s - p_), k});
        push(v);
        break;
    }

    // ---- containers
    case ')': push(make_tuple(stack_.size())); break;
    case 0x85: case 0x86: case 0x87: {        // TUPLE1..3
        size_t k = op - 0x84u;
        if (stack_.size() < fence() + k) refuse("unpickling stack underflow");
        push(make_tuple(stack_.size() - k));
        break;
    }
    case 't': { size_t from = pop_mark(); push(make_tuple(from)); break; }
    case ']': push(boxed(V_LIST, own(PyList_New(0)), kListSize)); break;
    case 'l': {                               // LIST
        size_t from = pop_mark();
        Val list = boxed(V_LIST, own(PyList_New(0)), kListSize);
        add_to_list(list, from);
        stack_.resize(from);
        push(list);
        break;
    }
    case '}': push(boxed(V_DICT, own(PyDict_New()), kDictSize)); break;
    case 'd': {                               // DICT
        size_t from = pop_mark();
        if ((stack_.size() - from) % 2) refuse("odd number of items for DICT");
        Val dict = boxed(V_DICT, own(PyDict_New()), kDictSize);
        add_to_dict(dict, from);
        stack_.resize(from);
        push(dict);
        break;
    }
    case 0x8f: push(boxed(V_SET, own(PySet_New(nullptr)), kSetSize)); break;  // EMPTY_SET
    case 0x91: {                              // FROZENSET
        size_t from = pop_mark();
        Val set = boxed(V_FROZENSET, own(PyFrozenSet_New(nullptr)), kSetSize);
        add_to_set(set, from);
        stack_.resize(from);
        push(set);
        break;
    }
    case 'a': {                               // APPEND
        if (stack_.size() < fence() + 2) refuse("unpickling stack underflow");
        add_to_list(stack_[stack_.size() - 2], stack_.size() - 1);
        stack_.pop_back();
        break;
    }
    case 's': {                               // SETITEM
        if (stack_.size() < fence() + 3) refuse("unpickling stack underflow");
        add_to_dict(stack_[stack_.size() - 3], stack_.size() - 2);
        stack_.resize(stack_.size() - 2);
        break;
    }
    case 'e': case 'u': case 0x90: {          // APPENDS, SETITEMS, ADDITEMS
        size_t from = pop_mark();
        if (from == 0 || from <= fence()) refuse("unpickling stack underflow");
        const Val &target = stack_[from - 1];
        if (op == 'e') {
            add_to_list(target, from);
        } else if (op == 'u') {
            if ((stack_.size() - from) % 2) refuse("odd number of items for SETITEMS");
            add_to_dict(target, from);
        } else {
            growable(target, V_SET, "set");
            add_to_set(target, from);
        }
        stack_.resize(from);
        break;
    }

    // ---- memo
    case 'p': memo_put(text_index()); break;  // PUT
    case 'q': memo_put(arg(1)); break;        // BINPUT
    case 'r': memo_put(arg(4)); break;        // LONG_BINPUT
    case 0x94: memo_put(memo_.size()); break; // MEMOIZE: the memo's length
    case 'g': memo_get(text_index()); break;  // GET
    case 'h': memo_get(arg(1)); break;        // BINGET
    case 'j': memo_get(arg(4)); break;        // LONG_BINGET

    // ---- globals and calls
    case 'c': {                               // GLOBAL
        size_t ml, nl;
        const char *m = line(ml);
        const char *nm = line(nl);
        Val g;
        g.kind = V_GLOBAL;
        g.glob = classify(m, ml, nm, nl, proto_);
        push(g);
        break;
    }
    case 0x93: {                              // STACK_GLOBAL
        Val name = pop();
        Val module = pop();
        if (name.kind != V_LEAF || module.kind != V_LEAF || !PyUnicode_CheckExact(name.obj) ||
            !PyUnicode_CheckExact(module.obj))
            refuse("STACK_GLOBAL requires str");
        Py_ssize_t ml = 0, nl = 0;
        const char *m = PyUnicode_AsUTF8AndSize(module.obj, &ml);
        const char *nm = m ? PyUnicode_AsUTF8AndSize(name.obj, &nl) : nullptr;
        if (!nm) throw py::error_already_set();
        Val g;
        g.kind = V_GLOBAL;
        g.glob = classify(m, static_cast<size_t>(ml), nm, static_cast<size_t>(nl), proto_);
        push(g);
        break;
    }
    case 'R': reduce(); break;
    case 0x81: new_object(false); break;      // NEWOBJ
    case 0x92: new_object(true); break;       // NEWOBJ_EX
    case 'b': build(); break;
    case 'i': {                               // INST names a class, then is refused
        size_t ml, nl;
        const char *m = line(ml);
        const char *nm = line(nl);
        classify(m, ml, nm, nl, proto_);
        refuse("INST is not used by the protocol");
    }
    case 'o': refuse("OBJ is not used by the protocol");
    case 'P': case 'Q': refuse("persistent ids are not used by the protocol");
    case 0x82: case 0x83: case 0x84: refuse("extension codes are not used by the protocol");
    case 0x97: case 0x98: refuse("out-of-band buffers are not used by the protocol");
    default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", op);
        refuse(std::string("invalid load key ") + buf);
    }
    }
}

PyObject *Machine::run() {
    if (n_ == 0) refuse("Ran out of input");
    for (;;) {
        if (in_frame_ && pos_ == frame_end_) in_frame_ = false;
        if (pos_ >= n_) refuse("pickle data was truncated");
        const unsigned char op = p_[pos_++];
        if (op == '.') return finish();
        step(op);
    }
}

}  // namespace

PyObject *decode(const unsigned char *data, size_t n) {
    Machine machine(data, n);
    return machine.run();
}

}  // namespace vesk::pickle_vm
