"""Random and malformed settings documents and directories, fed to a Root's
loaders in this process (the bad-settings test runs it in a child process so
that a crash of the interpreter shows as a failed test, not a lost session).

    python settings_fuzz.py WORKDIR SEED DOCS DIRS

Prints one JSON line: counts of the outcomes, the errors that are not of the
Exception family, and the directory failures whose text does not begin with
the loader's context line.
"""
import collections
import gc
import json
import os
import random
import sys

KEYS = ["a", "b", "c", "!dev-x", "dev-y", "x-y-z", "", "-", "!", "!!a", "a!b", "a/b", "a::b", "::$m",
        "STAGING", "$m", "${a}", "&dev-v", "0", "é", "a b", "\x00", "RUN"]
TEXTS = ["1", "2.5k", "1.5m", "-3G", "$a", "${b}", "${x-y-z}", "$a * 2", "&dev-v", "${", "$", "$$a",
         "vlin(0, 1, 3)", "vspn(1, 2, 3)", "vstp(0, 1, 0.25)", "vlin(0, 1, -1)", "np.arange(3)",
         "1/0", "[", "(1, 2)", "{'a': 1}", "root.base", "self", "gkstr", "undefined_name", "'text'",
         "1e999", "nan", "np.nan", "$a + $b", "${!dev-x}", "10 ** 10 ** 2", "'x' * 3", "lambda: 1",
         "[1, 2, $a]", "None", "True", "1j", "b'bytes'", "-", "!", "a!b"]
SECTIONS = ["CONNECT", "MAP", "NAME", "STAGING_IMMEDIATE", "STAGING", "IMPORT", "IMPORT_ONCE", "ORDER",
            "RUN", "BEF", "AFF", "AHEAD", "MACRO", "PREDO", "OTHER"]
RUN_NAMES = ["SAVE_PATH", "DATA_FILE", "POINT", "TRACE", "DELAY", "CHUNK_SIZE", "GRAPHER",
             "ACTIONS", "TOKEN_KEY", "NOT_A_RUN_ATTRIBUTE", "__class__", "__dict__"]
MODULES = ["math", "json", "no_such_module_zz", "", ".", "math.nope", "json.decoder"]
PY_FILES = ["x = 1\n", "def f(:\n", "raise KeyError(1)\n", "y = undefined_name\n",
            "def g():\n    return np.arange(3)\n", "import math\nz = math.pi\n", "\xff\n",
            "root.base['from_py'] = 1\n", "q = [1] * 3\n", "class K:\n    pass\n"]


class Gen:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def key(self):
        return self.rng.choice(KEYS)

    def value(self, depth=0):
        r = self.rng.random()
        if depth > 3 or r < 0.45:
            return self.rng.choice(TEXTS)
        if r < 0.6:
            return self.rng.choice([0, 1, -1, 2.5, 1e308, True, False, None, 10 ** 30])
        if r < 0.8:
            return [self.value(depth + 1) for _ in range(self.rng.randint(0, 4))]
        return {self.key(): self.value(depth + 1) for _ in range(self.rng.randint(0, 4))}

    def section(self, name):
        rng = self.rng
        if rng.random() < 0.15:
            return self.value(2)  # a section of the wrong shape
        if name == "CONNECT":
            return rng.choice([0, 1, False, True, None, "false", 0.0, []])
        if name == "MAP":
            return {self.key(): rng.choice(["dev-x", "dev", "a-b", 5, {"x": "y"}, ""])
                    for _ in range(rng.randint(0, 3))}
        if name == "NAME":
            return rng.choice(["g1", "", "a-b", "!x", 5, None, "x/y"])
        if name in ("STAGING", "STAGING_IMMEDIATE"):
            return {self.key(): self.value(1) for _ in range(rng.randint(0, 6))}
        if name in ("IMPORT", "IMPORT_ONCE"):
            return {rng.choice(MODULES): rng.choice(["", "m", 5, None, "np"])
                    for _ in range(rng.randint(0, 2))}
        if name == "ORDER":
            return [[self.key() for _ in range(rng.randint(0, 4))] if rng.random() < 0.8
                    else self.value(2) for _ in range(rng.randint(0, 3))]
        if name == "RUN":
            return {rng.choice(RUN_NAMES): self.value(2) for _ in range(rng.randint(0, 4))}
        if name in ("BEF", "AFF", "PREDO"):
            return [self.key() for _ in range(rng.randint(0, 2))]
        if name == "AHEAD":
            return [[self.key(), self.key()] for _ in range(rng.randint(0, 2))]
        if name == "MACRO":
            return {rng.choice(["m", "n", ""]): rng.choice(["a", "b", 5]) for _ in range(rng.randint(0, 2))}
        return self.value(1)

    def document(self):
        names = self.rng.sample(SECTIONS, self.rng.randint(0, 6))
        if "PREDO" in names and self.rng.random() < 0.8:
            names.remove("PREDO")  # each request waits for the (short) time-out
        doc = {}
        for name in names:
            key = name
            if self.rng.random() < 0.1:
                key = name + self.rng.choice(["::$m", "::a", "::", "::$nomacro"])
            doc[key] = self.section(name)
        return doc

    def json_text(self):
        rng = self.rng
        text = json.dumps(self.document() if rng.random() < 0.9 else self.value())
        choice = rng.random()
        if choice < 0.35:
            return text.encode()
        if choice < 0.6:  # characters changed, removed or added
            chars = list(text)
            for _ in range(rng.randint(1, 4)):
                pos = rng.randrange(len(chars) + 1)
                op = rng.random()
                if op < 0.4 and pos < len(chars):
                    chars[pos] = rng.choice('{}[]",:$!\\ 0a')
                elif op < 0.7 and pos < len(chars):
                    del chars[pos]
                else:
                    chars.insert(pos, rng.choice('{}[]",:$!\\ 0a'))
            return "".join(chars).encode()
        if choice < 0.75:
            return text[:rng.randrange(len(text) + 1)].encode()
        if choice < 0.85:
            return rng.randbytes(rng.randint(0, 64))
        if choice < 0.9:
            depth = rng.choice([50, 900, 5000, 100000])
            return ('{"STAGING": {"a": ' + "[" * depth + "1" + "]" * depth + "}}").encode()
        return rng.choice([b"", b"null", b"[]", b"1", b'"x"', b"\xef\xbb\xbf{}", b"{}",
                           b'{"STAGING": {"a": NaN, "b": Infinity}}'])

    def tree(self, path, depth=0):
        os.makedirs(path)
        rng = self.rng
        for i in range(rng.randint(0, 5)):
            kind = rng.random()
            name = rng.choice(["", ".", "10-", "20-rack-", "a", "B", "x-"]) + str(i)
            if kind < 0.55:
                with open(os.path.join(path, name + rng.choice([".json", "json", ".JSON", ".json.bak"])),
                          "wb") as f:
                    f.write(self.json_text())
            elif kind < 0.75:
                with open(os.path.join(path, name + rng.choice([".py", "py"])), "w",
                          encoding="latin-1") as f:
                    f.write(rng.choice(PY_FILES))
            elif kind < 0.9 and depth < 3:
                self.tree(os.path.join(path, name), depth + 1)
            elif kind < 0.95:
                target = rng.choice(["nowhere.json", ".", ".."])
                try:
                    os.symlink(target, os.path.join(path, name + ".json"))
                except OSError:
                    pass
            else:
                with open(os.path.join(path, name + ".txt"), "w") as f:
                    f.write("notes")


def main():
    workdir, seed, n_docs, n_dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    sys.setrecursionlimit(1000)
    from Vesk.Base.exproot import Root

    gen = Gen(seed)
    outcomes = collections.Counter()
    not_exceptions = []
    no_context = []
    root = None

    def fresh_root(i):
        nonlocal root
        if root is None or i % 25 == 0:
            root = None
            gc.collect()
            root = Root("127.0.0.1:9", TIMEOUT=20)  # nothing listens there
        return root

    def attempt(kind, call, check=None):
        try:
            call()
            outcomes[kind + ":ok"] += 1
        except Exception as exc:  # noqa: BLE001 - every ordinary error is an outcome
            outcomes[kind + ":" + type(exc).__name__] += 1
            if check:
                check(exc)
        except BaseException as exc:  # noqa: BLE001 - reported to the test
            not_exceptions.append("%s %s: %r" % (kind, type(exc).__name__, exc))

    for i in range(n_docs):
        r = fresh_root(i)
        doc = gen.document()
        prx = gen.rng.choice(["", "p", "p-", "!", "a-b"])
        attempt("load", lambda: r.load(doc, prx))

    def has_context(exc):
        if not str(exc).startswith((" -root- reading file '", " -root- reading directory '")):
            no_context.append(str(exc)[:300])

    for i in range(n_dirs):
        r = fresh_root(i)
        path = os.path.join(workdir, "tree%d" % i)
        gen.tree(path)
        attempt("load_dir", lambda: r.load_dir(path), has_context)

    root = None
    gc.collect()
    print(json.dumps({"outcomes": outcomes, "not_exceptions": not_exceptions,
                      "no_context": no_context}))


if __name__ == "__main__":
    main()
