import importlib
import os
import pickle

import pytest

import Vesk.Utils.common as cm


@pytest.mark.parametrize("cls,args", [
    (cm.OP, (cm.OP.SET, {"a": 1})),
    (cm.ERROR, ("boom",)),
    (cm.MSET, ({"a": 1, "b": 2},)),
    (cm.SEL_ACT, (True, 3)),
])
def test_protocol_classes_pickle_by_reference_and_survive_reload(cls, args):
    obj = cls(*args)
    cm.rl(cm)
    back = pickle.loads(pickle.dumps(obj))
    assert type(back) is getattr(cm, cls.__name__) is cls
    assert vars(back) == vars(obj)


def test_tag_tests_never_raise():
    class Weird:
        @property
        def __maj_type__(self):
            raise RuntimeError

    assert cm.isit(cm.ERROR("x"), cm.ERROR.__maj_type__)
    for value in (3, "VLX", [1], None, Weird()):
        assert cm.isit(value, "VLX") is False
        assert cm.m_isit(value, "vol") is False


@pytest.mark.parametrize("prefix,expected", [("", ""), ("a", "a-"), ("a-", "a-"), ("a-b", "a-b-")])
def test_dash(prefix, expected):
    assert cm.dash(prefix) == expected
    assert cm.dash(cm.dash(prefix)) == expected


@pytest.mark.parametrize("path,slashed", [
    ("/a/b", "/a/b/"),
    ("/a/b//", "/a/b/"),
    ("a", "a/"),
    ("/", "/"),
    ("", "./"),  # an empty base is the current directory, not the root
])
def test_os_slash(path, slashed):
    assert cm.os_slash(path) == slashed.replace("/", os.sep)


def test_paths(tmp_path):
    assert cm.os_noslash("/a/b/") == "/a/b"
    assert cm.os_noslash("/a/b") == "/a/b"
    cm.mkdir(str(tmp_path / "x" / "y"))
    assert (tmp_path / "x" / "y").is_dir()


def test_dict2attr_defaults_are_not_shared():
    class O:
        pass

    table = [["A", 1], ["L", []]]
    a, b = O(), O()
    cm.dict2attr(a, table, {})
    cm.dict2attr(b, table, {})
    assert (a.A, a.L) == (1, [])
    assert a.L is not b.L
    cm.dict2attr(a, table, {"A": 5})
    assert a.A == 5 and a.L == []


def test_get_iter_and_get_class():
    assert cm.get_iter(range(3)) == [0, 1, 2]
    assert cm.get_iter(lambda: (1.5, 2.5)) == [1.5, 2.5]
    assert cm.get_class("collections", "OrderedDict") is importlib.import_module("collections").OrderedDict
    assert cm.dkd({"a": 1}, "a", 2) == 1 and cm.dkd({}, "a", 2) == 2
