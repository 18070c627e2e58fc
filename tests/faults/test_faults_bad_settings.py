"""Bad settings: random and malformed settings documents and directories give
the loaders' errors (ordinary exceptions with the loaders' context lines),
never a crash of the interpreter, and leave the object usable."""
import json
import os
import subprocess
import sys
import threading

import pytest

from Vesk.Base.exproot import Root
from fault_env import package_env

HERE = os.path.dirname(os.path.abspath(__file__))
FILE_LINE = " -root- reading file '{}'\n"
DIR_LINE = " -root- reading directory '{}'\n"


@pytest.fixture
def root():
    r = Root("127.0.0.1:9", TIMEOUT=50)  # nothing listens there
    yield r
    r.__del__()


def run_child(args, timeout=120):
    """Runs a Python child with the package; (return code, stdout, stderr)."""
    proc = subprocess.run([sys.executable] + args, env=package_env(), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    return proc.returncode, proc.stdout, proc.stderr


def still_usable(root):
    root.load({"STAGING": {"after": 1}})
    assert root["after"] == 1


@pytest.mark.parametrize("seed", [7, 8])
def test_random_documents_and_directories_never_crash(tmp_path, seed, capsys):
    code, out, err = run_child([os.path.join(HERE, "settings_fuzz.py"), str(tmp_path), str(seed),
                                "1500", "250"])
    assert code == 0, "the interpreter ended with %d:\n%s" % (code, err[-3000:])
    summary = json.loads(out.strip().splitlines()[-1])
    outcomes = summary["outcomes"]
    with capsys.disabled():
        print("\n[seed %d] %s" % (seed, ", ".join("%s %d" % kv for kv in sorted(outcomes.items()))))
    assert summary["not_exceptions"] == []
    assert summary["no_context"] == []
    # both loaders saw documents they applied and documents they refused
    for kind in ("load", "load_dir"):
        assert outcomes.get(kind + ":ok", 0) > 0
        assert sum(n for k, n in outcomes.items() if k.startswith(kind + ":") and k != kind + ":ok") > 0


# ------------------------------------------------------------ one bad file

BAD_JSON = [
    ("truncated", b'{"STAGING": {"a": 1}', "during reading loading file"),
    ("empty", b"", "during reading loading file"),
    ("bytes", b"\xff\xfe\x00\x81{", None),
    ("array", b"[1, 2]", None),
    ("text", b'"STAGING"', None),
    ("null", b"null", None),
    ("deep", b'{"STAGING": {"a": ' + b"[" * 100000 + b"]" * 100000 + b"}}", None),
    ("macro", b'{"MACRO": [1, 2], "STAGING": {"a": 1}}', None),
    ("selection", b'{"STAGING::$nomacro": {"x": {"a": 1}}}', None),
    ("staging-list", b'{"STAGING": [1, 2]}', None),
    ("climax", b'{"STAGING": {"a!b": 1}}', "climax"),
    ("empty-key", b'{"STAGING": {"": 1}}', None),
    ("run", b'{"RUN": "SAVE_PATH"}', None),
    ("immediate", b'{"STAGING_IMMEDIATE": {"a": "1/0"}}', "eval_str"),
    ("order", b'{"ORDER": 5}', None),
    ("import", b'{"IMPORT": {"no_such_module_zz": ""}}', "no_such_module_zz"),
    ("name", b'{"NAME": 5, "STAGING": {"a": 1}}', None),
    ("bef", b'{"BEF": "x"}', None),
]


@pytest.mark.parametrize("name, content, fragment", BAD_JSON, ids=[c[0] for c in BAD_JSON])
def test_bad_json_file_gives_file_line(root, tmp_path, name, content, fragment):
    (tmp_path / "00-ok.json").write_text('{"STAGING": {"first": 1}}')
    (tmp_path / (name + ".json")).write_bytes(content)
    (tmp_path / "zz-later.json").write_text('{"STAGING": {"later": 1}}')
    with pytest.raises(Exception) as err:
        root.load_dir(str(tmp_path))
    text = str(err.value)
    assert type(err.value) is Exception
    assert text.startswith(FILE_LINE.format(name + ".json"))
    assert isinstance(err.value.__cause__, Exception)
    if fragment:
        assert fragment in text
    # the walk stopped at the bad file: what came before stays, nothing after
    assert "first" in root.base and "later" not in root.base
    still_usable(root)


@pytest.mark.parametrize("source, fragment", [
    ("def f(:\n", "SyntaxError"),
    ("raise KeyError('boom')\n", "boom"),
    ("x = undefined_name\n", "undefined_name"),
    ("\xff\xfe = 1\n", None),
])
def test_bad_python_file_gives_its_full_path(root, tmp_path, source, fragment):
    path = tmp_path / "00-lib.py"
    path.write_bytes(source.encode("latin-1"))
    with pytest.raises(Exception) as err:
        root.load_dir(str(tmp_path))
    text = str(err.value)
    assert text.startswith(FILE_LINE.format(str(path)))
    if fragment:
        assert fragment in text or fragment == type(err.value.__cause__).__name__
    still_usable(root)


def test_bad_file_deep_in_directories_gives_one_line_per_level(root, tmp_path):
    inner = tmp_path / "20-rack-b" / "30-inner-c"
    inner.mkdir(parents=True)
    (inner / "x.json").write_text('{"STAGING": {"a": ')
    with pytest.raises(Exception) as err:
        root.load_dir(str(tmp_path))
    assert str(err.value).startswith(DIR_LINE.format("20-rack-b") + DIR_LINE.format("30-inner-c") +
                                     FILE_LINE.format("x.json"))
    still_usable(root)


def test_directory_link_loop_is_an_error_not_a_crash(tmp_path):
    (tmp_path / "a.json").write_text('{"STAGING": {"a": 1}}')
    (tmp_path / "sub").mkdir()
    os.symlink("..", tmp_path / "sub" / "up")
    os.symlink(".", tmp_path / "self")
    script = ("from Vesk.Base.exproot import Root\n"
              "r = Root('127.0.0.1:9', TIMEOUT=50)\n"
              "try:\n"
              "    r.load_dir(%r)\n"
              "    print('loaded', sorted(r.base))\n"
              "except Exception as e:\n"
              "    print('error', str(e).splitlines()[0])\n" % str(tmp_path))
    code, out, err = run_child(["-c", script])
    assert code == 0, err[-3000:]
    assert out.startswith("error  -root- reading directory '"), out


def test_special_files_named_json_are_passed_over(root, tmp_path):
    fifo = tmp_path / "pipe.json"
    os.mkfifo(fifo)
    os.symlink("nowhere.json", tmp_path / "dead.json")
    (tmp_path / "ok.json").write_text('{"STAGING": {"ok": 1}}')
    done = threading.Event()

    def release():
        # a loader that opened the pipe would wait for a writer for ever
        while not done.wait(5):
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                continue
            os.close(fd)

    helper = threading.Thread(target=release, daemon=True)
    helper.start()
    try:
        root.load_dir(str(tmp_path))
    finally:
        done.set()
        helper.join()
    assert root["ok"] == 1


def test_path_that_is_no_directory_fails_without_context_line(root, tmp_path):
    path = tmp_path / "file.json"
    path.write_text("{}")
    with pytest.raises(Exception) as err:
        root.load_dir(str(path))
    assert not str(err.value).startswith(" -root-")
    with pytest.raises(Exception):
        root.load_dir(str(tmp_path / "missing"))
    still_usable(root)


# ------------------------------------------------------------ documents

def troublesome(kind):
    """Documents that a recursive walk cannot finish: containers that hold
    themselves, or nesting far deeper than the interpreter's recursion limit."""
    if kind in ("deep-list", "deep-dict"):
        v = "$b"
        for _ in range(50000):
            v = [v] if kind == "deep-list" else {"k": v}
        return {"STAGING": {"a": v, "b": 1}}
    if kind == "list":
        v = [1]
        v.append(v)
        return {"STAGING": {"a": v}}
    if kind == "dict":
        v = {"x": "$a"}
        v["self"] = v
        return {"STAGING": {"a": v}}
    doc = {}
    doc["STAGING"] = doc
    return doc


@pytest.mark.parametrize("kind", ["list", "dict", "document", "deep-list", "deep-dict"])
def test_endless_or_very_deep_document_is_an_error_not_a_crash(kind):
    script = ("import sys\n"
              "sys.path.insert(0, %r)\n"
              "from test_faults_bad_settings import troublesome\n"
              "from Vesk.Base.exproot import Root\n"
              "r = Root('127.0.0.1:9', TIMEOUT=50)\n"
              "try:\n"
              "    r.load(troublesome(%r))\n"
              "    print('loaded')\n"
              "except Exception as e:\n"
              "    print('error', type(e).__name__)\n"
              "r.load({'STAGING': {'after': 1}})\n"
              "print('usable', r['after'])\n" % (HERE, kind))
    code, out, err = run_child(["-c", script])
    assert code == 0, err[-3000:]
    lines = out.split("\n")
    assert lines[0] in ("loaded", "error RecursionError"), out
    assert "usable 1" in lines


@pytest.mark.parametrize("doc, prx", [
    (None, ""), ([1, 2], ""), ("STAGING", ""), ({"STAGING": {"a": 1}}, None),
    ({"STAGING": {"a": 1}}, 5), ({"STAGING": {"": 1}}, ""), ({"STAGING": {"a/b/c": 1}}, ""),
    ({"MAP": "x"}, ""), ({"NAME": ["x"]}, ""), ({"ORDER": [5]}, ""), ({"AHEAD": 5}, ""),
    ({"IMPORT": {"math": 5}}, ""), ({"STAGING_IMMEDIATE": {"a": "${"}}, ""),
    ({"STAGING_IMMEDIATE": {"a": "[" * 1000 + "]" * 1000}}, ""),
])
def test_malformed_document_gives_an_error_and_object_stays_usable(root, doc, prx):
    with pytest.raises(Exception):
        root.load(doc, prx)
    still_usable(root)
