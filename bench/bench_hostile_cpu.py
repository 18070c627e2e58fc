"""CPU time of the decoder per hostile message, against pickle.loads of an
honest message of the same size and kind.

For each class of costly message and each size, several messages of the
class are tried (more or fewer keys, deeper or shallower trees, longer or
shorter leaves) and the costliest per byte is reported: the decoder's CPU
time per byte (as an experiment object decodes a reply; the server runs the
same decoder), pickle.loads's CPU time per byte of an honest message of that
size and kind, and their ratio, which is to stay at most 10. The classes
whose name begins with "honest:" are messages pickle.dumps writes (many small
tuples, numpy scalars, complex numbers, dicts, long texts), each against
pickle.loads of the same bytes: what the decoder costs where it must take
the message.

    python bench/bench_hostile_cpu.py [--json] [--sizes 81920,1048576] [--only "text"]
"""
import argparse
import json
import os
import pickle
import sys
import time

import numpy as np

HERE = os.path.abspath(os.path.dirname(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "tests", "faults"))

from pickle_asm import (EMPTY_DICT, EMPTY_LIST, APPENDS, MARK, MODULUS, NEWFALSE, NEWTRUE, NONE, POP,  # noqa: E402
                        REDUCE, SETITEM, STOP, TUPLE2, TUPLE3, equal_text_keys, get, glob, integer,
                        multiples_keys, proto, put, text_in_tuple_keys, uni)

KB, MB = 1 << 10, 1 << 20
SIZES = [80 * KB, MB, 8 * MB]
RATIO_BOUND = 10


def decoder():
    from decoder_host import canned_decoder

    decode = canned_decoder()

    def run(data):
        try:
            decode(data)
        except Exception:  # noqa: BLE001 - a refusal costs what it costs
            pass
    return run


def cpu(fn, data, repeat=3):
    best = None
    for _ in range(repeat):
        start = time.process_time()
        fn(data)
        spent = time.process_time() - start
        best = spent if best is None else min(best, spent)
    return best


def reference(data):
    try:
        pickle.loads(data)
    except Exception:  # noqa: BLE001
        pass


# ---------------------------------------------------------------- hostile messages

class Memo:
    def __init__(self):
        self.n = 0

    def keep(self):
        self.n += 1
        return put(self.n - 1) + POP

    def last(self):
        return get(self.n - 1)


def tree(memo, leaf, levels):
    """A doubling tree of tuples over one leaf, each level shared."""
    out = leaf + memo.keep()
    for _ in range(levels):
        out += memo.last() + memo.last() + TUPLE2 + memo.keep()
    return out + memo.last()


def compare_bombs(size, levels, leaf, keys=64):
    """Dicts of `keys` keys of one hash, unequal in their last item only, each
    key its own tree over its own (equal) leaf; as many dicts as fill `size`."""
    memo = Memo()
    out = bytearray(EMPTY_LIST + MARK)  # grown in place: a message of megabytes
    group = 0
    while len(out) < size:
        out += EMPTY_DICT
        for i in range(keys):
            out += tree(memo, leaf(), levels) + integer(group * 1000 + 7 + i * MODULUS) + TUPLE2 + NONE + SETITEM
        group += 1
    return proto(4) + bytes(out) + APPENDS + STOP


def hash_bomb(size, levels):
    """One dict whose keys share one doubling tree (hashed whole for each key)."""
    memo = Memo()
    out = bytearray(EMPTY_DICT + tree(memo, integer(1 << 70), levels) + POP)
    shared = memo.n - 1
    i = 0
    while len(out) < size:
        out += get(shared) + integer(i) + TUPLE2 + NONE + SETITEM
        i += 1
    return proto(4) + bytes(out) + STOP


def dtype_text(size):
    return proto(4) + glob("numpy", "dtype") + uni("\x01" * size) + NEWFALSE + NEWTRUE + TUPLE3 + REDUCE + STOP


def big_leaf_int():
    return integer((1 << 8183) + 12345)


def equal_keys(size, length, texts=2, keys=2, data=False):
    """equal_text_keys as many dicts as fill `size`."""
    per_dict = 3 + 3 * keys
    dicts = max(1, (size - texts * (length + 8)) // per_dict)
    return proto(4) + equal_text_keys(texts, length, dicts, keys, data) + STOP


def text_keys(size, length, frozen=False, keys=64):
    """text_in_tuple_keys as many dicts as fill `size`."""
    per_dict = 3 + keys * (17 if frozen else 15)
    dicts = max(1, (size - keys * (length + 8)) // per_dict)
    return proto(4) + text_in_tuple_keys(keys, length, frozen, dicts) + STOP


def chosen_int_keys(size, step):
    return proto(4) + multiples_keys(max(1, size // 12), step) + STOP


def text_key_dicts(size):
    """The honest counterpart of dicts of text keys: small dicts of short
    distinct texts."""
    return pickle.dumps([{"k%d" % i: None, "v%d" % i: None} for i in range(size // 24)], 4)


def honest(make, unit):
    """An honest class: the message is `make(n)` pickled, with n chosen to
    fill the size; the reference is the same message."""
    return (lambda size: [pickle.dumps(make(max(1, size // unit)), 4)],
            lambda size: pickle.dumps(make(max(1, size // unit)), 4))


LENGTHS = [KB, 64 * KB, MB]
STEPS = [1 << 16, 1 << 20, 126271, 1000003, 1 << 32, 3 << 40]

CLASSES = {
    "compare bomb, integer leaves": (
        lambda size: [compare_bombs(size, levels, big_leaf_int, keys) for levels in (4, 8, 11, 13)
                      for keys in (8, 64)],
        lambda size: pickle.dumps({(i, i * 7, "k%d" % i): None for i in range(size // 19)}, 4)),
    "compare bomb, text leaves": (
        lambda size: [compare_bombs(size, levels, lambda: uni("a" * leaf), 64) for levels in (4, 8, 11)
                      for leaf in (KB, 16 * KB) if 64 * leaf <= size],
        lambda size: pickle.dumps({(i, "a" * 64): None for i in range(size // 80)}, 4)),
    "hash bomb, shared key trees": (
        lambda size: [hash_bomb(size, levels) for levels in (6, 10, 16)],
        lambda size: pickle.dumps({(i, i * 7, "k%d" % i): None for i in range(size // 19)}, 4)),
    "dtype text": (
        lambda size: [dtype_text(size)],
        lambda size: pickle.dumps("\x01" * size, 4)),
    "numpy bytes value": (
        lambda size: [pickle.dumps(np.array([b"\x01" * size]), 4), pickle.dumps(np.bytes_(b"\x01" * size), 4)],
        lambda size: pickle.dumps(b"\x01" * size, 4)),
    "equal text keys": (
        lambda size: [equal_keys(size, n, texts, keys) for n in LENGTHS for texts, keys in ((2, 2), (64, 64))
                      if texts * n < size // 2],
        text_key_dicts),
    "equal byte-string keys": (
        lambda size: [equal_keys(size, n, 2, 2, True) for n in LENGTHS if 2 * n < size // 2],
        text_key_dicts),
    "text in tuple keys": (
        lambda size: [text_keys(size, n) for n in (256, 4 * KB, 64 * KB) if 64 * n < size // 2],
        lambda size: pickle.dumps({(i, "a" * 64): None for i in range(size // 80)}, 4)),
    "text in frozenset keys": (
        lambda size: [text_keys(size, n, True) for n in (256, 4 * KB, 64 * KB) if 64 * n < size // 2],
        lambda size: pickle.dumps({frozenset((i, "a" * 64)): None for i in range(size // 80)}, 4)),
    "chosen integer keys": (
        lambda size: [chosen_int_keys(size, step) for step in STEPS],
        lambda size: pickle.dumps({k: None for k in range(size // 8)}, 4)),
    "honest: float64 scalars": honest(lambda n: list(np.arange(float(n))), 18),
    "honest: (int, float) pairs": honest(lambda n: [(i, float(i)) for i in range(n)], 14),
    "honest: complex numbers": honest(lambda n: [complex(i, -i) for i in range(n)], 23),
    "honest: (int, int) keys": honest(lambda n: {(i, -i): i for i in range(n)}, 10),
    "honest: dicts in a list": honest(lambda n: [{"a": i, "b": float(i)} for i in range(n)], 19),
    "honest: 1 MB texts": honest(lambda n: ["%d" % i + "a" * MB for i in range(n)], MB),
}


HEADER = "%-30s %9s %10s %12s %12s %7s %7s" % ("class", "bytes", "decoder s", "decoder ns/B", "pickle ns/B",
                                                  "ratio", "within")


def shown(r):
    return "%-30s %9d %10.4f %12.2f %12.2f %7.2f %7s" % (r["class"], r["bytes"], r["decoder_s"],
                                                         r["decoder_ns_per_byte"], r["pickle_ns_per_byte"],
                                                         r["ratio"], r["within"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--sizes", default=",".join(str(s) for s in SIZES), help="message sizes in bytes")
    parser.add_argument("--only", default="", help="classes whose name holds this text")
    args = parser.parse_args()
    decode = decoder()
    rows = []
    if not args.json:
        print(HEADER, flush=True)
    for name, (hostile, honest) in CLASSES.items():
        if args.only not in name:
            continue
        for size in (int(s) for s in args.sizes.split(",")):
            worst = None
            for message in hostile(size):
                spent = cpu(decode, message)
                per_byte = spent / len(message)
                if worst is None or per_byte > worst[0]:
                    worst = (per_byte, spent, len(message))
            plain = honest(size)
            ref = cpu(reference, plain)
            ref_per_byte = max(ref, 1e-6) / len(plain)
            rows.append({"class": name, "bytes": worst[2], "decoder_s": worst[1],
                         "decoder_ns_per_byte": worst[0] * 1e9, "honest_bytes": len(plain),
                         "pickle_ns_per_byte": ref_per_byte * 1e9, "ratio": worst[0] / ref_per_byte,
                         "within": worst[0] / ref_per_byte <= RATIO_BOUND})
            if not args.json:
                print(shown(rows[-1]), flush=True)
    if args.json:
        print(json.dumps(rows))


if __name__ == "__main__":
    main()
