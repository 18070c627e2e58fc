"""Behaviour with assertions disabled (the interpreter's -O): the assertion
checks are skipped and what follows them decides."""
import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(r'''
    import sys
    import Vesk.Utils.jsonfile as jf
    assert sys.flags.optimize

    def raised(f, *a):
        try:
            f(*a)
        except BaseException as e:
            return type(e).__name__, str(e).split("\n")
        return None

    out = {
        "dumps_tuple": raised(jf.dumps, (1,)),
        "dumps_int_key": jf.dumps({1: [2]}),
        "dumps_none_key": jf.dumps({None: 0}),
        "pre_dup": jf.pre_mux_keys(["a::1", "b", "a::2"]),
        "act_macro": raised(jf.mux_act, "$m", {"a": 1}),
        "act_missing": raised(jf.mux_act, "c", {"a": 1}),
        "act_nested_not_dict": raised(jf.mux_act, "x", {"x::y": 3}),
        "dict_merge_not_dict": raised(jf.mux_dict, {"::a": {"a": 3}}),
        "dict_merge_subclass": jf.mux_dict({"::a": {"a": __import__("collections").OrderedDict(z=1)}}),
    }
    print(repr(out))
''')


def run_optimized():
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-O", "-c", SCRIPT], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return eval(proc.stdout)


def test_checks_are_skipped_under_optimize():
    out = run_optimized()
    # a type outside the table fails at the look-up
    assert out["dumps_tuple"][0] == "KeyError"
    # a key that is no text is written as the JSON string of its str()
    assert out["dumps_int_key"] == '{\n\t"1":[2]\n}'
    assert out["dumps_none_key"] == '{\n\t"None":0\n}'
    # a later duplicate base replaces the earlier one
    assert out["pre_dup"] == {"a": "a::2", "b": "b"}
    assert out["act_macro"] == ("KeyError", ["'m'"])
    assert out["act_missing"] == ("KeyError", ["'c'"])
    assert out["act_nested_not_dict"][0] == "Exception"
    assert out["act_nested_not_dict"][1][0] == 'during handling mux key "y"'
    assert out["dict_merge_not_dict"][0] == "Exception"
    assert out["dict_merge_not_dict"][1][0] == 'during handling key "::a"'
    assert out["dict_merge_subclass"] == {"z": 1}
