"""A small assembler of pickle opcodes, for messages no pickler writes.

Every function returns the bytes of one opcode with its argument (or of a
short, fixed run of opcodes); a message is their concatenation:

    proto(4) + uni("a") + put(0) + get(0) + TUPLE2 + STOP

`set_request(value_ops)` wraps the opcodes of one value into a SET of the key
"stash" that names no memo index of its own, so the value's memo indices
start at 0 and MEMOIZE counts from there.
"""
import pickle
import struct

MARK, STOP, POP, DUP = pickle.MARK, pickle.STOP, pickle.POP, pickle.DUP
NONE, NEWTRUE, NEWFALSE = pickle.NONE, pickle.NEWTRUE, pickle.NEWFALSE
EMPTY_TUPLE, TUPLE, TUPLE1, TUPLE2, TUPLE3 = (pickle.EMPTY_TUPLE, pickle.TUPLE, pickle.TUPLE1,
                                              pickle.TUPLE2, pickle.TUPLE3)
EMPTY_LIST, APPEND, APPENDS = pickle.EMPTY_LIST, pickle.APPEND, pickle.APPENDS
EMPTY_DICT, SETITEM, SETITEMS = pickle.EMPTY_DICT, pickle.SETITEM, pickle.SETITEMS
EMPTY_SET, ADDITEMS = pickle.EMPTY_SET, pickle.ADDITEMS
REDUCE, BUILD, NEWOBJ, MEMOIZE = pickle.REDUCE, pickle.BUILD, pickle.NEWOBJ, pickle.MEMOIZE
STACK_GLOBAL = pickle.STACK_GLOBAL

NUMPY_CORE = "numpy.core.multiarray"


def proto(n):
    return pickle.PROTO + bytes([n])


def frame(length):
    """A FRAME opcode announcing `length` bytes (which need not be true)."""
    return pickle.FRAME + struct.pack("<Q", length)


def framed(body):
    """`body` inside one frame whose length is true."""
    return frame(len(body)) + body


def glob(module, name):
    return pickle.GLOBAL + module.encode() + b"\n" + name.encode() + b"\n"


def integer(n):
    if 0 <= n < 256:
        return pickle.BININT1 + bytes([n])
    if -(1 << 31) <= n < (1 << 31):
        return pickle.BININT + struct.pack("<i", n)
    data = n.to_bytes((n.bit_length() + 8) // 8, "little", signed=True)
    if len(data) > 255:
        return pickle.LONG4 + struct.pack("<i", len(data)) + data
    return pickle.LONG1 + bytes([len(data)]) + data


def uni(text, length=None):
    """BINUNICODE of `text`; `length` replaces the true length field."""
    data = text.encode("utf-8", "surrogatepass")
    return pickle.BINUNICODE + struct.pack("<I", len(data) if length is None else length) + data


def binbytes(data, length=None):
    return pickle.BINBYTES + struct.pack("<I", len(data) if length is None else length) + data


def binbytes8(data, length=None):
    return pickle.BINBYTES8 + struct.pack("<Q", len(data) if length is None else length) + data


def short_binbytes(data):
    return pickle.SHORT_BINBYTES + bytes([len(data)]) + data


def float64(x):
    return pickle.BINFLOAT + struct.pack(">d", x)


def put(index):
    if index < 256:
        return pickle.BINPUT + bytes([index])
    return pickle.LONG_BINPUT + struct.pack("<I", index)


def get(index):
    if index < 256:
        return pickle.BINGET + bytes([index])
    return pickle.LONG_BINGET + struct.pack("<I", index)


def ops(value, protocol=2):
    """The opcodes that push `value` as the pickler writes them, without the
    protocol header, the frame, the memo and the final STOP."""
    import pickletools

    return pickletools.optimize(pickle.dumps(value, protocol))[2:-1]


def call(callable_ops, *arg_ops):
    """callable(*args) through REDUCE."""
    return callable_ops + MARK + b"".join(arg_ops) + TUPLE + REDUCE


def instance(cls_name, fields_ops):
    """A fresh instance of the protocol class `cls_name` (as protocol 2 writes
    it: copyreg.__newobj__ through NEWOBJ) whose BUILD state is `fields_ops`
    (opcodes that push one dict)."""
    return glob("Vesk.Utils.common", cls_name) + EMPTY_TUPLE + NEWOBJ + fields_ops + BUILD


def dict_of(*pairs_ops):
    """EMPTY_DICT filled with (key opcodes, value opcodes) pairs."""
    if not pairs_ops:
        return EMPTY_DICT
    return EMPTY_DICT + MARK + b"".join(k + v for k, v in pairs_ops) + SETITEMS


def op_request(op, payload_ops, protocol=2):
    """A whole request message: OP(op, payload) with the payload as opcodes."""
    return (proto(protocol) + instance("OP", dict_of((uni("op"), uni(op)), (uni("d"), payload_ops))) + STOP)


def set_request(value_ops, key="stash", protocol=2):
    """A SET of the one key `key` to the value pushed by `value_ops`."""
    return op_request("SET", dict_of((uni(key), value_ops)), protocol)


def get_request(keys_ops, protocol=2):
    return op_request("GET", keys_ops, protocol)


def dtype(spec, state=None):
    """numpy.dtype(spec, False, True) with an optional BUILD of `state` (the
    opcodes of its __setstate__ tuple)."""
    out = glob("numpy", "dtype") + uni(spec) + NEWFALSE + NEWTRUE + TUPLE3 + REDUCE
    return out + state + BUILD if state is not None else out


def dtype_state(byteorder="<", elsize=-1, alignment=-1, flags=0, version=3):
    """The __setstate__ tuple numpy writes for a plain dtype, with its fields
    as given."""
    return (MARK + integer(version) + uni(byteorder) + NONE + NONE + NONE + integer(elsize) +
            integer(alignment) + integer(flags) + TUPLE)


def array(shape, dtype_ops, data_ops, fortran=False):
    """numpy's protocol-2 array: _reconstruct(ndarray, (0,), b'b') and a
    BUILD of (1, shape, dtype, fortran, data)."""
    head = glob(NUMPY_CORE, "_reconstruct") + glob("numpy", "ndarray") + ops((0,)) + short_binbytes(b"b") + \
        TUPLE3 + REDUCE
    state = MARK + integer(1) + ops(tuple(shape)) + dtype_ops + (NEWTRUE if fortran else NEWFALSE) + data_ops + TUPLE
    return head + state + BUILD


def scalar(dtype_ops, data_ops):
    return glob(NUMPY_CORE, "scalar") + dtype_ops + data_ops + TUPLE2 + REDUCE


def compare_bomb(keys=64, levels=11, leaf=lambda i: integer((1 << 8183) + 12345)):
    """A dict of `keys` keys of one hash that differ only in their last item
    (integers apart by multiples of 2**61 - 1, the modulus of numeric
    hashes); each key's first item is its own `levels`-level doubling tree of
    tuples over one leaf object pushed by `leaf(i)`. Inserting a key compares
    it with every earlier one, walking both trees to their leaves."""
    out = EMPTY_DICT
    memo = 0
    for i in range(keys):
        out += leaf(i) + put(memo) + POP
        for _ in range(levels):
            out += get(memo) + get(memo) + TUPLE2 + put(memo + 1) + POP
            memo += 1
        out += get(memo)
        memo += 1
        out += integer(7 + i * ((1 << 61) - 1)) + TUPLE2 + NONE + SETITEM
    return out


MODULUS = (1 << 61) - 1  # integers this far apart have one hash


def equal_text_keys(texts=2, length=1 << 20, dicts=1000, keys=2, data=False):
    """`texts` distinct but equal texts (byte strings when `data`) of
    `length`, each stored once in the memo, then `dicts` dicts whose `keys`
    keys are memo references to them in turn: every insertion after a dict's
    first compares two equal texts whole. Pushes a list of the dicts."""
    leaf = (lambda: binbytes(b"a" * length)) if data else (lambda: uni("a" * length))
    out = b"".join(leaf() + put(i) + POP for i in range(texts))
    out += pickle.EMPTY_LIST + MARK
    one = EMPTY_DICT + MARK + b"".join(get(k % texts) + NONE for k in range(keys)) + SETITEMS
    return out + one * dicts + APPENDS


def text_in_tuple_keys(keys=64, length=1 << 16, frozen=False, dicts=1):
    """`keys` distinct but equal texts of `length`, each stored once in the
    memo, then `dicts` dicts of `keys` keys of one hash: key i a tuple (or a
    frozenset) of memo text i and an integer, the integers apart by
    multiples of MODULUS. Inserting a key compares its text with that of
    every earlier key of its dict. Pushes a list of the dicts."""
    parts = [uni("a" * length) + put(i) + POP for i in range(keys)] + [pickle.EMPTY_LIST + MARK]
    for d in range(dicts):
        parts.append(EMPTY_DICT + MARK)
        for i in range(keys):
            pair = get(i) + integer(7 + d + i * MODULUS)
            parts.append((MARK + pair + pickle.FROZENSET if frozen else pair + TUPLE2) + NONE)
        parts.append(SETITEMS)
    return b"".join(parts) + APPENDS


def multiples_keys(count, step):
    """The opcodes of {k * step: None for k in range(count)} as the pickler
    writes them: integer keys a chosen number apart."""
    return ops({k * step: None for k in range(count)}, 4)
