"""Initialisation of Vesk.Base.exproot: namespace, constants, classes,
start-method request, reload and failing imports."""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

import Vesk.Base.exproot as ex

ROOT_METHODS = [
    "__init__", "ctx", "connect", "sdrc", "wmethod", "wbash", "qmethod", "qbash",
    "keys", "__setitem__", "map", "set", "__getitem__", "eval_hier", "eval_str",
    "eval_str_tmp", "keep", "order", "decide_run_keys", "sort", "show_order",
    "get_vols", "get_opts", "total", "gen", "gen_rec", "dict_to_root_rec", "load",
    "load_dir", "am", "chunk_size", "path", "initiate_run", "copy_settings", "run",
    "set_val", "set_single", "run_action", "stop", "pause", "unpause", "ap", "at",
    "disable_roll", "enable_roll", "disable_grapher", "setup_opt", "set_iter_zero",
    "opt_function", "opt_function2", "run_action_ahead", "run_action_ahead2", "__del__",
]

NAMESPACE_HEAD = [
    "Iterable", "threading", "pickle", "time", "os", "regex", "np", "tqdm", "cm",
    "jsonfile", "datafile", "zmq", "mp", "PAUSE_TIME", "empl", "empd",
    "quiet_bar_replace", "shift_climax", "climax_check", "opt", "vol", "vlin", "vspn",
    "vstp", "nums", "words", "ref1", "ref2", "ref3", "ref4", "ref5", "brrrt", "nreps",
    "do_nums",
]
NAMESPACE_TAIL = ["DICT", "MDICT", "to_global_ref_str", "to_global_ref_dict",
                  "to_global_ref_list", "popn", "RK", "Root"]


def run_python(code, *flags):
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=120)
    return proc


def public_names():
    return [k for k in vars(ex) if not (k.startswith("__") and k.endswith("__"))]


def test_namespace_binding_order():
    names = public_names()
    assert names[:len(NAMESPACE_HEAD)] == NAMESPACE_HEAD
    assert names[-len(NAMESPACE_TAIL):] == NAMESPACE_TAIL
    assert names.index("InConsistentException") < names.index("incost_exception")
    assert names.index("expand_settings") < names.index("IEV") < names.index("isiev")
    assert names.index("locate_cab") < names.index("DICT")


def test_root_methods_in_class_body_order():
    methods = [k for k, v in vars(ex.Root).items() if callable(v)]
    assert methods == ROOT_METHODS
    assert ex.Root.__bases__ == (object,)
    assert ex.Root.__module__ == "Vesk.Base.exproot"


def test_constants_and_imported_modules():
    import collections.abc
    import numpy
    import regex
    import tqdm
    import zmq
    from Vesk.Utils import common, datafile, jsonfile

    assert ex.PAUSE_TIME == 1 and type(ex.PAUSE_TIME) is int
    assert len(ex.words) == 69 and all(type(w) is str for w in ex.words)
    for name in ("ref1", "ref2", "ref3", "ref4", "ref5", "brrrt"):
        assert type(getattr(ex, name)) is type(regex.compile("x"))
    assert type(ex.nums) is str
    assert ex.Iterable is collections.abc.Iterable
    assert ex.np is numpy and ex.zmq is zmq and ex.tqdm is tqdm.tqdm and ex.regex is regex
    assert ex.cm is common and ex.jsonfile is jsonfile and ex.datafile is datafile


def test_class_tags_and_bases():
    assert ex.vol.__maj_type__ == "VLX" and ex.opt.__maj_type__ == "VLX"
    assert ex.vol.__mnr_type__ == "vol" and ex.opt.__mnr_type__ == "opt"
    assert ex.IEV.__maj_type__ == "IEV"
    assert issubclass(ex.MDICT, ex.DICT) and ex.DICT.__bases__ == (dict,)
    assert issubclass(ex.InConsistentException, Exception)


def test_reload_keeps_classes_and_constants():
    words = ex.words
    r = ex.Root("127.0.0.1:1", 100)
    try:
        again = importlib.reload(ex)
        assert again.Root is type(r)
        assert again.words is words
    finally:
        r.__socket__.close(linger=0)


def test_star_import_skips_private_names():
    proc = run_python("""
        from Vesk.Base.exproot import *
        names = dir()
        assert all(n in names for n in ("Root", "vlin", "vspn", "vstp", "np", "cm", "os", "PAUSE_TIME"))
        assert "_resolve_path_" not in names
    """)
    assert proc.returncode == 0, proc.stderr


def test_import_requests_spawn_silently():
    proc = run_python("""
        import multiprocessing as mp
        import Vesk.Base.exproot
        print(mp.get_start_method(allow_none=True))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "spawn\n"


def test_start_method_chosen_before_stays():
    proc = run_python("""
        import multiprocessing as mp
        mp.set_start_method("fork")
        import Vesk.Base.exproot
        print(mp.get_start_method())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "fork\n"


@pytest.mark.parametrize("missing", ["zmq", "tqdm", "regex", "Vesk.Utils.jsonfile"])
def test_missing_dependency_fails_import(missing):
    proc = run_python(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import Vesk.Base.exproot
        except ImportError as e:
            print("ImportError")
        print("Vesk.Base.exproot" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "False"]


@pytest.mark.parametrize("setup, expected", [
    ("from Vesk.Utils import common\n"
     "class Boom(Exception):\n    pass\n"
     "def rl(m):\n    raise Boom('no reload')\n"
     "common.rl = rl\n", "Boom no reload"),
    ("sys.modules['zmq'] = None\n", "ModuleNotFoundError import of zmq halted; None in sys.modules"),
], ids=["rl-raises", "zmq-missing"])
def test_failure_during_init_propagates_unchanged(setup, expected):
    proc = run_python("import sys\n" + setup + textwrap.dedent("""
        try:
            import Vesk.Base.exproot
        except Exception as e:
            print(type(e).__name__, e)
        print("Vesk.Base.exproot" in sys.modules)
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [expected, "False"]
