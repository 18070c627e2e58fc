// The dry run of a message (see pickle_scan.h). Each stack entry is a small
// placeholder: scalars carry their kind (and the value of a small integer or
// the text of a short string, which the checks below need); containers,
// protocol objects, numpy dtypes and arrays carry a box with their nesting
// depth and expanded size. A container may grow only while it is not yet
// inside another one, so that the depth and size of every container are final
// when it is placed; honest picklers always finish a container before they
// place it.
#include "pickle_scan.h"

#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vesk {

namespace py = pybind11;

namespace {

// What a placeholder stands for. Kinds from K_LIST onwards are made with a box; the ones before it
// have none.
enum Kind : uint8_t {
    K_NONE, K_BOOL, K_INT, K_FLOAT, K_STR, K_BYTES, K_BYTEARRAY, K_COMPLEX, K_SCALAR, K_GLOBAL,
    K_LIST, K_DICT, K_SET, K_FROZENSET, K_TUPLE, K_INSTANCE, K_DTYPE, K_ARRAY
};

// Which permitted global a K_GLOBAL item names; other items stay at G_NONE.
enum Glob : uint8_t {
    G_NONE, G_OP, G_ERROR, G_COMPLEX, G_OBJECT, G_RECONSTRUCTOR, G_ENCODE, G_DTYPE, G_NDARRAY,
    G_RECONSTRUCT, G_SCALAR, G_FROMBUFFER, G_BYTES
};

// Marks an item without a box. boxed() refuses before an index could reach this value.
constexpr uint32_t kNoBox = 0xffffffffu;
constexpr size_t kShortText = 64;  // texts kept for the checks
constexpr size_t kSmallTuple = 8;  // tuples whose items are kept for the checks

// Items are copied freely between the stack, the memo and the kept tuple items. Copies of a
// container share one box by index, so growth or sealing through one copy is seen through the
// others.
struct Item {
    Kind kind = K_NONE;
    Glob glob = G_NONE;
    bool has_int = false;    // K_INT: ival holds the value
    bool has_text = false;   // K_STR: text at toff, tlen
    uint32_t box = kNoBox;
    int64_t ival = 0;
    uint64_t len = 0;        // K_STR, K_BYTES, K_BYTEARRAY: length in bytes
    uint64_t chars = 0;      // K_STR: characters
    bool exact = true;       // len (of bytes) and chars (of a text) are exact
    uint32_t toff = 0;
};

// The shared record of one container, dtype, array or protocol object. References to it last only
// until the next call of boxed(), which may move the vector.
struct Box {
    Kind kind;
    bool sealed = false;  // placed inside another container
    bool built = false;   // its state was set
    // An empty container has depth 1; [[], 1] has depth 2.
    uint32_t depth = 1;
    // Counts the object itself and everything below it, with a shared child counted each time it
    // is placed: a list of expanded size 3 put twice into another list makes 1 + 3 + 3 = 7.
    uint64_t expanded = 1;
    uint64_t itemsize = 0;    // a dtype's item size
    std::vector<Item> small;  // items of a small tuple
};

// Sets pickle's own error type, so callers see the same exception class as from a failed
// unpickling. It calls into Python and needs the GIL.
[[noreturn]] void refuse(const std::string &why) {
    PyErr_SetString(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                    ("pickle data refused: " + why).c_str());
    throw py::error_already_set();
}

[[noreturn]] void refuse_global(const std::string &module, const std::string &name) {
    PyErr_SetString(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                    ("refused to unpickle global '" + module + "." + name + "'").c_str());
    throw py::error_already_set();
}

// The complete list of names a message may mention, compared exactly. Old and new module names are
// both accepted, such as copy_reg and copyreg. A known module with an unlisted name falls through
// to the refusal at the end.
Glob classify(const std::string &module, const std::string &name) {
    if (module == "Vesk.Utils.common") {
        if (name == "OP") return G_OP;
        if (name == "ERROR") return G_ERROR;
    }
    if (module == "builtins" || module == "__builtin__") {
        if (name == "complex") return G_COMPLEX;
        if (name == "object") return G_OBJECT;
        if (name == "bytes") return G_BYTES;  // bytes(): an empty byte string before protocol 3
    }
    if ((module == "copyreg" || module == "copy_reg") && name == "_reconstructor") return G_RECONSTRUCTOR;
    if (module == "_codecs" && name == "encode") return G_ENCODE;
    if (module == "numpy") {
        if (name == "dtype") return G_DTYPE;
        if (name == "ndarray") return G_NDARRAY;
    }
    if (module == "numpy.core.multiarray" || module == "numpy._core.multiarray") {
        if (name == "_reconstruct") return G_RECONSTRUCT;
        if (name == "scalar") return G_SCALAR;
    }
    if ((module == "numpy.core.numeric" || module == "numpy._core.numeric") && name == "_frombuffer")
        return G_FROMBUFFER;
    refuse_global(module, name);
}

// Reads a little-endian number of at most 8 bytes, starting at the highest: 01 02 gives 0x0201, or
// 513.
uint64_t read_le(const unsigned char *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Bytes a str object of this UTF-8 text takes: one, two or four bytes per
// character, by the widest character.
uint64_t str_cost(const unsigned char *p, uint64_t n) {
    uint64_t chars = 0;
    int width = 1;
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        // Continuation bytes have the form 10xxxxxx; counting the others counts characters.
        if ((c & 0xc0) != 0x80) ++chars;
        // Lead bytes from 0xf0 start characters above U+FFFF, and those from 0xc4 start U+0100,
        // the first that no longer fits one byte. The width never shrinks again, because the later
        // branches need it below 2.
        if (c >= 0xf0) width = 4;
        else if (c >= 0xe0 && width < 2) width = 2;
        else if (c >= 0xc4 && width < 2) width = 2;
    }
    // A fixed part plus the characters: "é" costs 56 + 1 = 57 and "€" costs 56 + 2 = 58.
    return 56 + chars * width;
}

// Plays one message through without creating its objects. run() feeds opcodes to step(), which
// moves placeholders between stack, memo and boxes, while charge() and place() hold the totals
// within their limits. An instance serves a single message, whose bytes must outlive it.
class Scan {
public:
    // Both limits are a fixed allowance plus a share for each message byte, so a long message may
    // build more than a short one.
    Scan(const unsigned char *data, size_t n)
        : data_(data), n_(n), budget_(kBuildAllowance + kBuildPerByte * static_cast<uint64_t>(n)),
          expand_limit_(kExpandAllowance + kExpandPerByte * static_cast<uint64_t>(n)) {}

    void run();

private:
    const unsigned char *data_;
    size_t n_;
    // Next unread byte; it stays at or below n_, which the subtraction in need() relies on.
    size_t pos_ = 0;
    uint64_t budget_;
    // Estimated bytes charged so far. Popping an item gives nothing back.
    uint64_t used_ = 0;
    uint64_t expand_limit_;
    // Memo writes so far, including those that overwrite an entry.
    uint64_t memo_puts_ = 0;
    std::vector<Item> stack_;
    // Stack heights at the open marks. The stack never drops below the last one, which fence()
    // returns.
    std::vector<size_t> marks_;
    std::vector<Item> memo_;
    // Tells written memo slots from those that merely came into being when the vector grew.
    std::vector<uint8_t> memo_set_;
    std::vector<Box> boxes_;
    // The kept short texts end to end; items refer to them by offset, so growth of the string does
    // no harm.
    std::string texts_;

    void charge(uint64_t bytes) {
        used_ += bytes;
        if (used_ > budget_)
            refuse("the message would build more than " + std::to_string(budget_ >> 20) +
                   " MB of objects");
    }

    // ---- reading arguments
    void need(uint64_t k) {
        // Compares with what remains instead of adding k to pos_, which could wrap for an
        // eight-byte length.
        if (k > n_ - pos_) refuse("an argument runs past the end of the message");
    }
    uint64_t arg(int bytes) {
        need(bytes);
        uint64_t v = read_le(data_ + pos_, bytes);
        pos_ += bytes;
        return v;
    }
    // Returns the text up to the line end and moves past it; the line end is not part of the
    // result.
    std::string line() {
        const void *end = memchr(data_ + pos_, '\n', n_ - pos_);
        if (!end) refuse("a text argument has no line end");
        size_t len = static_cast<const unsigned char *>(end) - (data_ + pos_);
        std::string text(reinterpret_cast<const char *>(data_ + pos_), len);
        pos_ += len + 1;
        return text;
    }

    // ---- the stack
    size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    // Takes only items above the latest mark; those below it belong to an unfinished group.
    Item pop() {
        if (stack_.size() <= fence()) refuse("unpickling stack underflow");
        Item it = stack_.back();
        stack_.pop_back();
        return it;
    }
    // The reference holds only until something is pushed.
    Item &top() {
        if (stack_.size() <= fence()) refuse("unpickling stack underflow");
        return stack_.back();
    }
    void push(const Item &it) {
        charge(8);
        stack_.push_back(it);
    }
    // Returns where the group above the mark begins. The caller has to take those items off
    // itself.
    size_t pop_mark() {
        if (marks_.empty()) refuse("a mark is missing");
        size_t k = marks_.back();
        marks_.pop_back();
        return k;
    }

    // ---- items
    Item scalar(Kind k, uint64_t cost) {
        charge(cost);
        Item it;
        it.kind = k;
        return it;
    }
    // `known` is false when the number was too long to keep; the checks then treat its value as
    // missing.
    Item int_item(int64_t v, bool known, uint64_t cost) {
        Item it = scalar(K_INT, cost);
        it.has_int = known;
        it.ival = v;
        return it;
    }
    Item str_item(const unsigned char *p, uint64_t len, bool exact = true) {
        Item it = scalar(K_STR, str_cost(p, len));
        it.len = len;
        it.exact = exact;
        for (uint64_t i = 0; i < len; ++i) it.chars += (p[i] & 0xc0) != 0x80;
        // A long text leaves only its length and character count behind, which keeps the scan's
        // own memory small.
        if (len <= kShortText) {
            it.has_text = true;
            it.toff = static_cast<uint32_t>(texts_.size());
            texts_.append(reinterpret_cast<const char *>(p), len);
        }
        return it;
    }
    Item str_item(const std::string &s) {  // a text line with escapes: its length is not exact
        return str_item(reinterpret_cast<const unsigned char *>(s.data()), s.size(), false);
    }
    // Gives an empty string when no text was kept, so a caller that must tell the two apart looks
    // at has_text.
    std::string text_of(const Item &it) const {
        return it.has_text ? texts_.substr(it.toff, it.len) : std::string();
    }
    Item boxed(Kind k, uint64_t cost) {
        // The scan's own record is charged too, so masses of tiny containers also use up the
        // budget.
        charge(cost + sizeof(Box));
        if (boxes_.size() >= kNoBox) refuse("too many objects");
        boxes_.push_back(Box{k});
        Item it;
        it.kind = k;
        it.box = static_cast<uint32_t>(boxes_.size() - 1);
        return it;
    }
    // No check is made here: the item must have a box, so callers test its kind or box first.
    Box &box(const Item &it) { return boxes_[it.box]; }
    uint32_t depth_of(const Item &it) const { return it.box == kNoBox ? 0 : boxes_[it.box].depth; }
    uint64_t expanded_of(const Item &it) const { return it.box == kNoBox ? 1 : boxes_[it.box].expanded; }

    // Places `child` inside the container `parent`: the child may no longer
    // change, and the parent's depth and expanded size grow by it.
    void place(Box &parent, const Item &child) {
        // The parent is about to copy the child's depth and size; sealing makes sure those figures
        // do not go stale.
        if (child.box != kNoBox) boxes_[child.box].sealed = true;
        // A scalar has depth 0 and leaves a list at 1; an empty list inside lifts it to 2.
        uint32_t d = depth_of(child) + 1;
        if (d > parent.depth) parent.depth = d;
        if (parent.depth > kMaxDepth)
            refuse("containers nested more than " + std::to_string(kMaxDepth) + " deep");
        parent.expanded += expanded_of(child);
        if (parent.expanded > expand_limit_)
            refuse("the message expands to more than " + std::to_string(expand_limit_) + " elements");
    }
    // The kind is tested before the box is fetched, because a scalar has none.
    Box &growable(Item &it, Kind kind, const char *what) {
        if (it.kind != kind) refuse(std::string("items added to something that is not a ") + what);
        Box &b = box(it);
        if (b.sealed) refuse(std::string("a ") + what + " changed after it was placed inside another object");
        return b;
    }

    // Turns all items from `from` upwards into one tuple and removes them from the stack; the
    // caller pushes the result.
    Item make_tuple(size_t from) {
        size_t k = stack_.size() - from;
        Item t = boxed(K_TUPLE, k ? 48 + 8 * k : 0);  // the empty tuple is a singleton
        // Taken after boxed(), and still valid in the loop, as place() adds no boxes.
        Box &b = box(t);
        for (size_t i = from; i < stack_.size(); ++i) place(b, stack_[i]);
        // A longer tuple keeps `small` empty, just like the empty tuple. Where that matters, the
        // expanded size tells them apart: 1 for the empty one, more for the other.
        if (k <= kSmallTuple) b.small.assign(stack_.begin() + from, stack_.end());
        stack_.resize(from);
        return t;
    }

    // ---- memo
    void memo_put(uint64_t index) {
        // Counted before the test, so the first write may use only index 0 and the third 0 to 2.
        // One huge index therefore cannot make the memo vector huge.
        ++memo_puts_;
        // a pickler numbers its memo entries 0, 1, 2, ... in order
        if (index >= memo_puts_) refuse("memo index out of range");
        if (stack_.size() <= fence()) refuse("unpickling stack underflow");
        charge(24);
        if (index >= memo_.size()) {
            memo_.resize(index + 1);
            memo_set_.resize(index + 1, 0);
        }
        memo_[index] = stack_.back();
        memo_set_[index] = 1;
    }
    void memo_get(uint64_t index) {
        // Writes to 0, 0 and 2 are allowed and leave slot 1 in range but unset, hence the second
        // test.
        if (index >= memo_.size() || !memo_set_[index]) refuse("memo value not found");
        push(memo_[index]);
    }

    // ---- calls and states
    static bool is_tuple_of(const Box &b, size_t lo, size_t hi) {
        return b.small.size() >= lo && b.small.size() <= hi;
    }
    void reduce();
    void newobj();
    void build();
    void step(unsigned char op);
};

// Handles a call: the arguments are popped, the callee stays on top until the result replaces it.
// Each permitted function has its own check of the arguments, and nothing is really called.
void Scan::reduce() {
    Item args = pop();
    Item &fn = top();
    if (args.kind != K_TUPLE) refuse("call arguments that are not a tuple");
    if (fn.kind != K_GLOBAL) refuse("a call of something that is not a global");
    // This reference dies when boxed() adds a box, so each case reads its arguments before making
    // the result.
    Box &a = box(args);
    a.sealed = true;
    size_t k = a.small.size();
    auto kind = [&](size_t i) { return a.small[i].kind; };
    auto small_args = [&](size_t lo, size_t hi) {  // lo >= 1: longer tuples keep no items
        if (!is_tuple_of(a, lo, hi)) refuse("a call with the wrong number of arguments");
    };
    Item result;
    switch (fn.glob) {
    case G_COMPLEX:
        small_args(1, 2);
        for (size_t i = 0; i < k; ++i)
            if (kind(i) != K_INT && kind(i) != K_FLOAT && kind(i) != K_BOOL) refuse("complex from other than numbers");
        result = scalar(K_COMPLEX, 32);
        break;
    case G_RECONSTRUCTOR:
        // The form older protocols use for plain objects: class, object, None. Its attributes
        // arrive later through build().
        small_args(3, 3);
        if (kind(0) != K_GLOBAL || (a.small[0].glob != G_OP && a.small[0].glob != G_ERROR) ||
            kind(1) != K_GLOBAL || a.small[1].glob != G_OBJECT || kind(2) != K_NONE)
            refuse("an object reconstructed from other than the protocol classes");
        result = boxed(K_INSTANCE, 320);
        break;
    case G_BYTES:
        // The second test catches tuples of more than 8 items, whose `small` is empty as well.
        if (!a.small.empty() || a.expanded != 1) refuse("bytes() with arguments");
        result = scalar(K_BYTES, 40);
        break;
    case G_ENCODE:
        small_args(2, 2);
        if (kind(0) != K_STR || kind(1) != K_STR) refuse("a byte string encoded from other than a text");
        // Charged by the UTF-8 length, which is never less than the number of characters.
        result = scalar(K_BYTES, 40 + a.small[0].len);
        result.len = a.small[0].chars;  // one byte per character
        result.exact = a.small[0].exact;
        break;
    case G_DTYPE:
        small_args(1, 3);
        if (kind(0) != K_STR || !a.small[0].has_text) refuse("a numpy dtype given other than as a short text");
        for (size_t i = 1; i < k; ++i)
            if (kind(i) != K_BOOL) refuse("a numpy dtype with arguments other than flags");
        {
            uint64_t itemsize = check_dtype_text(text_of(a.small[0]));
            result = boxed(K_DTYPE, 256);  // `a` is not used after this
            box(result).itemsize = itemsize;
        }
        break;
    case G_RECONSTRUCT:
        small_args(3, 3);
        if (kind(0) != K_GLOBAL || a.small[0].glob != G_NDARRAY || kind(1) != K_TUPLE ||
            (kind(2) != K_BYTES && kind(2) != K_STR))
            refuse("an array reconstructed from other than an empty numpy array");
        // Still without shape or data; `built` stays false so that build() can supply them once.
        result = boxed(K_ARRAY, 128);
        break;
    case G_SCALAR:
        small_args(2, 2);
        if (kind(0) != K_DTYPE || kind(1) != K_BYTES) refuse("a numpy scalar from other than a dtype and bytes");
        result = scalar(K_SCALAR, 48);
        break;
    case G_FROMBUFFER:
        small_args(4, 4);
        if ((kind(0) != K_BYTES && kind(0) != K_BYTEARRAY) || kind(1) != K_DTYPE || kind(2) != K_TUPLE ||
            kind(3) != K_STR)
            refuse("an array from other than a buffer, a dtype, a shape and an order");
        result = boxed(K_ARRAY, 128);
        // The buffer already gave this array its contents, so a later state is refused.
        box(result).built = true;
        break;
    default:
        refuse("a call of a class or value that is not a reconstruction function");
    }
    // Overwrites the callee, so the stack ends one entry shorter than before the call.
    stack_.back() = result;
}

// The newer protocols' way to create an object. Only the empty argument tuple passes; the expanded
// size exposes a long one that kept no items.
void Scan::newobj() {
    Item args = pop();
    Item &cls = top();
    if (cls.kind != K_GLOBAL || (cls.glob != G_OP && cls.glob != G_ERROR))
        refuse("an object created from other than the protocol classes");
    if (args.kind != K_TUPLE || !box(args).small.empty() || expanded_of(args) != 1)
        refuse("a protocol object created with arguments");
    stack_.back() = boxed(K_INSTANCE, 320);
}

// Applies a state to the object under it, which stays on the stack. A state is accepted once, and
// only before the object is placed, since its parent has already counted it by then.
void Scan::build() {
    Item state = pop();
    Item &target = top();
    if (target.box == kNoBox) refuse("state set on something that takes none");
    Box &t = box(target);
    if (t.sealed || t.built) refuse("state set twice or after the object was placed");
    if (state.box != kNoBox) boxes_[state.box].sealed = true;
    // Null for anything but a tuple. A tuple of more than 8 items gives an empty list and then
    // fails the size tests.
    auto small = [&](const Item &it) -> const std::vector<Item> * {
        return it.kind == K_TUPLE ? &box(it).small : nullptr;
    };
    switch (target.kind) {
    case K_INSTANCE:
        if (state.kind != K_DICT) refuse("a protocol object whose state is not a dict");
        // Counts the attributes into the object, so nesting through protocol objects is limited
        // like nesting through lists.
        place(t, state);
        break;
    case K_ARRAY: {
        const std::vector<Item> *s = small(state);
        if (!s || (s->size() != 4 && s->size() != 5)) refuse("an array state of the wrong shape");
        // Five items begin with a version number, four do not; `o` is 1 or 0 and skips it.
        size_t o = s->size() - 4;
        if ((o && (*s)[0].kind != K_INT) || (*s)[o].kind != K_TUPLE || (*s)[o + 1].kind != K_DTYPE ||
            ((*s)[o + 2].kind != K_BOOL && (*s)[o + 2].kind != K_INT) ||
            ((*s)[o + 3].kind != K_BYTES && (*s)[o + 3].kind != K_BYTEARRAY))
            refuse("an array state other than shape, dtype, order and raw bytes");
        // the raw bytes are exactly the array's: shape times item size
        const Box &shape = box((*s)[o]);
        // A depth above 1 means a container among the dimensions; no kept items but a larger size
        // means more than 8 dimensions.
        if (shape.depth > 1 || (shape.small.empty() && shape.expanded > 1))
            refuse("an array shape that is not a short tuple of integers");
        uint64_t total = box((*s)[o + 1]).itemsize;
        for (const Item &d : shape.small) {
            if (d.kind != K_INT || !d.has_int || d.ival < 0 || d.ival > (1ll << 40))
                refuse("an array shape that is not a short tuple of integers");
            // Tested before multiplying, so the product cannot wrap; a zero dimension skips the
            // division. Shape (3, 4) with 8-byte items ends at 96.
            if (d.ival && total > (uint64_t(1) << 62) / static_cast<uint64_t>(d.ival))
                refuse("an array shape too large");
            total *= static_cast<uint64_t>(d.ival);
        }
        const Item &raw = (*s)[o + 3];
        // Where the recorded length is not exact, the bytes only have to be no fewer than the
        // total.
        if (raw.exact ? total != raw.len : total > raw.len)
            refuse("an array whose raw bytes do not match its shape and dtype");
        charge(total);  // the array's own copy of the raw bytes
        break;
    }
    case K_DTYPE: {
        // (3, byte order, None, None, None, item size, alignment, flags): no
        // fields, no sub-array, and no flag that makes numpy read objects
        const std::vector<Item> *s = small(state);
        if (!s || s->size() != 8) refuse("a numpy dtype state of the wrong shape");
        const std::vector<Item> &v = *s;
        // Empty when the item has no kept text; the size test below then fails.
        std::string order = text_of(v[1]);
        bool ok = v[0].kind == K_INT && v[0].has_int && v[0].ival == 3 && v[1].kind == K_STR &&
                  order.size() == 1 && std::string("<>|=").find(order[0]) != std::string::npos &&
                  v[2].kind == K_NONE && v[3].kind == K_NONE && v[4].kind == K_NONE;
        for (int i = 5; i < 8 && ok; ++i) ok = v[i].kind == K_INT && v[i].has_int;
        // Numbers normally state -1, -1, 0, and "U5" states 20, 4, 8; both pass.
        ok = ok && v[5].ival >= -1 && v[5].ival < (1ll << 31) && v[6].ival >= -1 && v[6].ival <= 64 &&
             (v[7].ival & ~int64_t(0x08)) == 0;
        if (!ok) refuse("a numpy dtype state with fields, sub-arrays or object flags");
        // the item size of a text dtype is in its state
        if (v[5].ival > 0 && static_cast<uint64_t>(v[5].ival) != t.itemsize)
            refuse("a numpy dtype state whose item size differs from its type");
        break;
    }
    default:
        refuse("state set on something that takes none");
    }
    // Set last, after the checks for the kind have passed.
    t.built = true;
}

// Carries out one opcode, whose arguments start at pos_. It must change the stack, marks and memo
// just as the real unpickler does, or the later checks would judge the wrong items.
void Scan::step(unsigned char op) {
    switch (op) {
    // ---- framing and marks
    case 0x80: arg(1); break;                 // PROTO
    case 0x95: arg(8); break;                 // FRAME: its opcodes follow inline
    case '(':                                 // MARK
        // Marks are charged as well, so a long run of them meets the budget.
        charge(8);
        marks_.push_back(stack_.size());
        break;
    case '0':                                 // POP
        // With nothing above the latest mark, POP removes the mark itself.
        if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
        else pop();
        break;
    case '1': stack_.resize(pop_mark()); break;  // POP_MARK
    // The copy shares the box of the original, so both stand for one object.
    case '2': push(top()); break;              // DUP

    // ---- scalars
    case 'N': push(scalar(K_NONE, 0)); break;
    case 0x88: case 0x89: push(scalar(K_BOOL, 0)); break;
    // Costs nothing extra, as CPython keeps the integers 0 to 255 ready made.
    case 'K': push(int_item(static_cast<int64_t>(arg(1)), true, 0)); break;
    case 'M': push(int_item(static_cast<int64_t>(arg(2)), true, 32)); break;
    // Goes through 32 bits to get the sign: ff ff ff ff becomes -1.
    case 'J': push(int_item(static_cast<int32_t>(static_cast<uint32_t>(arg(4))), true, 32)); break;
    case 0x8a: case 0x8b: {                   // LONG1, LONG4
        uint64_t k = arg(op == 0x8a ? 1 : 4);
        need(k);
        int64_t v = 0;
        // Values of up to 7 bytes are kept, which also holds the sign shift below 64 bits. No
        // bytes at all means 0.
        bool known = k <= 7;
        if (known && k) {
            uint64_t u = read_le(data_ + pos_, static_cast<int>(k));
            // Fills the upper bytes when the top bit is set: the single byte ff becomes -1, while
            // ff 00 stays 255.
            if (data_[pos_ + k - 1] & 0x80) u |= ~uint64_t(0) << (8 * k);  // sign
            v = static_cast<int64_t>(u);
        }
        pos_ += k;
        push(int_item(v, known, 32 + k));
        break;
    }
    case 'I': {                               // INT (also I00/I01 booleans)
        std::string t = line();
        if (t == "00" || t == "01") { push(scalar(K_BOOL, 0)); break; }
        char *end = nullptr;
        // Fewer than 18 characters cannot overflow. A longer text leaves `end` null, and the value
        // counts as unknown.
        long long v = t.size() < 18 ? strtoll(t.c_str(), &end, 10) : 0;
        bool known = end && !t.empty() && *end == '\0';
        push(int_item(known ? v : 0, known, 32 + t.size()));
        break;
    }
    // The value is never kept, so such a number is refused as an array dimension.
    case 'L': { std::string t = line(); push(int_item(0, false, 32 + t.size())); break; }
    case 'F': line(); push(scalar(K_FLOAT, 24)); break;
    case 'G': arg(8); push(scalar(K_FLOAT, 24)); break;

    // ---- texts and bytes
    case 'X': case 0x8c: case 0x8d: {         // BINUNICODE, SHORT_BINUNICODE, BINUNICODE8
        uint64_t k = arg(op == 0x8c ? 1 : op == 'X' ? 4 : 8);
        need(k);
        // Made before pos_ moves on, since it reads the text at that place.
        push(str_item(data_ + pos_, k));
        pos_ += k;
        break;
    }
    case 'V': push(str_item(line())); break;   // UNICODE (raw-unicode-escape)
    case 'S': push(str_item(line())); break;   // STRING, decoded as a text
    case 'T': case 'U': {                     // BINSTRING, SHORT_BINSTRING
        uint64_t k = arg(op == 'U' ? 1 : 4);
        need(k);
        push(str_item(data_ + pos_, k));
        pos_ += k;
        break;
    }
    case 'B': case 'C': case 0x8e: case 0x96: {  // BINBYTES, SHORT_BINBYTES, BINBYTES8, BYTEARRAY8
        uint64_t k = arg(op == 'C' ? 1 : op == 'B' ? 4 : 8);
        need(k);
        pos_ += k;
        // The contents are passed over; later checks need only the length.
        Item it = scalar(op == 0x96 ? K_BYTEARRAY : K_BYTES, 64 + k);
        it.len = k;
        push(it);
        break;
    }
    // Requires an item on the stack and leaves it unchanged.
    case 0x98: top(); break;                  // READONLY_BUFFER

    // ---- containers
    case ')': push(boxed(K_TUPLE, 0)); break;
    case ']': push(boxed(K_LIST, 72)); break;
    case '}': push(boxed(K_DICT, 320)); break;
    case 0x8f: push(boxed(K_SET, 232)); break;
    case 0x85: case 0x86: case 0x87: {        // TUPLE1..3
        size_t k = op - 0x84;
        // Counts only items above the latest mark, so the tuple cannot reach into an unfinished
        // group.
        if (stack_.size() < fence() + k) refuse("unpickling stack underflow");
        push(make_tuple(stack_.size() - k));
        break;
    }
    case 't': { size_t from = pop_mark(); push(make_tuple(from)); break; }
    // Builds a complete container in one go; for a dict, keys and values are placed as separate
    // elements.
    case 'l': case 'd': {                     // LIST, DICT from the items above a mark
        size_t from = pop_mark();
        size_t k = stack_.size() - from;
        if (op == 'd' && k % 2) refuse("odd number of items for DICT");
        Item c = boxed(op == 'l' ? K_LIST : K_DICT, op == 'l' ? 72 + 10 * k : 320 + 36 * k);
        for (size_t i = from; i < stack_.size(); ++i) place(box(c), stack_[i]);
        stack_.resize(from);
        push(c);
        break;
    }
    case 0x91: {                              // FROZENSET
        size_t from = pop_mark();
        size_t k = stack_.size() - from;
        // Made whole from its items and never offered to growable(), so it takes no later
        // additions.
        Item c = boxed(K_FROZENSET, 232 + 64 * k);
        for (size_t i = from; i < stack_.size(); ++i) place(box(c), stack_[i]);
        stack_.resize(from);
        push(c);
        break;
    }
    case 'a': {                               // APPEND
        Item v = pop();
        Box &b = growable(top(), K_LIST, "list");
        charge(10);
        place(b, v);
        break;
    }
    case 'e': case 'u': case 0x90: {          // APPENDS, SETITEMS, ADDITEMS
        size_t from = pop_mark();
        // The container sits directly below the mark just removed, and must itself lie above the
        // next older mark.
        if (from == 0 || from <= fence()) refuse("unpickling stack underflow");
        Kind kind = op == 'e' ? K_LIST : op == 'u' ? K_DICT : K_SET;
        size_t k = stack_.size() - from;
        if (op == 'u' && k % 2) refuse("odd number of items for SETITEMS");
        Box &b = growable(stack_[from - 1], kind, op == 'e' ? "list" : op == 'u' ? "dict" : "set");
        charge((op == 'e' ? 10 : op == 'u' ? 36 : 64) * k);
        for (size_t i = from; i < stack_.size(); ++i) place(b, stack_[i]);
        stack_.resize(from);
        break;
    }
    case 's': {                               // SETITEM
        // The value lies on top of its key, so it comes off first.
        Item v = pop();
        Item k = pop();
        Box &b = growable(top(), K_DICT, "dict");
        charge(72);
        place(b, k);
        place(b, v);
        break;
    }

    // ---- memo
    case 'p': {
        std::string t = line();
        // Only digits, 18 at most: std::stoull can then neither meet a sign nor run out of range.
        if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
            refuse("bad memo index");
        memo_put(std::stoull(t));
        break;
    }
    case 'q': memo_put(arg(1)); break;
    case 'r': memo_put(arg(4)); break;
    // The argument is read before memo_put() counts the write, so the first MEMOIZE uses index 0.
    case 0x94: memo_put(memo_puts_); break;   // MEMOIZE: the next index
    case 'g': {
        std::string t = line();
        if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
            refuse("bad memo index");
        memo_get(std::stoull(t));
        break;
    }
    case 'h': memo_get(arg(1)); break;
    case 'j': memo_get(arg(4)); break;

    // ---- globals and calls
    case 'c': {                               // GLOBAL
        std::string module = line();
        std::string name = line();
        // Charged for each mention, even when the same name is repeated.
        Item g = scalar(K_GLOBAL, 256);
        g.glob = classify(module, name);
        push(g);
        break;
    }
    case 0x93: {                              // STACK_GLOBAL
        // The name is on top, the module under it. Both must be kept texts, so neither may exceed
        // 64 bytes.
        Item name = pop();
        Item module = pop();
        if (name.kind != K_STR || module.kind != K_STR || !name.has_text || !module.has_text)
            refuse("STACK_GLOBAL requires texts");
        Item g = scalar(K_GLOBAL, 256);
        g.glob = classify(text_of(module), text_of(name));
        push(g);
        break;
    }
    case 'R': reduce(); break;
    case 0x81: newobj(); break;
    case 'b': build(); break;
    case 'i': {                               // INST: names a class, then refused
        std::string module = line();
        std::string name = line();
        // An unlisted class is refused by its own name here; a listed one goes on to the refusal
        // of the opcode.
        classify(module, name);
        refuse("INST is not used by the protocol");
    }
    case 'o': refuse("OBJ is not used by the protocol");
    case 0x92: refuse("NEWOBJ_EX is not used by the protocol");
    case 'P': case 'Q': refuse("persistent ids are not used by the protocol");
    case 0x82: case 0x83: case 0x84: refuse("extension codes are not used by the protocol");
    case 0x97: refuse("out-of-band buffers are not used by the protocol");
    default: {
        // Ten bytes are not needed: "0xff" takes four characters and the terminator.
        char buf[8];
        snprintf(buf, sizeof buf, "0x%02x", op);
        refuse(std::string("invalid load key ") + buf);
    }
    }
}

// Stops at the first STOP opcode; bytes after it are not examined.
void Scan::run() {
    while (pos_ < n_) {
        unsigned char op = data_[pos_++];
        if (op == '.') {
            if (stack_.size() <= fence() && marks_.empty()) refuse("unpickling stack underflow");
            return;
        }
        step(op);
    }
    // every opcode passed: the unpickler itself reports the missing end

}

}  // namespace

// Returns normally when nothing was refused, and otherwise throws with pickle's UnpicklingError
// set. The message is only read, and the caller must hold the GIL.
void scan_message(const unsigned char *data, size_t n) { Scan(data, n).run(); }

}  // namespace vesk
