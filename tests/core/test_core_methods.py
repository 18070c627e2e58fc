"""Methods of the package's classes behave like functions defined in a class
body: bound through instances, themselves through the class."""
import pickle

import Vesk.Base.exproot as ex
import Vesk.Utils.common as cm


def test_method_read_from_the_class_can_be_assigned_back():
    saved = ex.IEV.gv
    assert ex.IEV.__dict__["gv"] is saved
    ex.IEV.gv = saved
    node = ex.IEV(5)
    assert node.gv() == 5
    assert ex.IEV.gv(node) == 5
    assert saved.__name__ == "gv"


def test_subclass_overrides_and_calls_the_base():
    class Node(ex.IEV):
        def gv(self):
            return ex.IEV.gv(self) + 1

    assert Node(1).gv() == 2
    assert ex.IEV(1).gv() == 1


def test_special_methods_keep_their_names_and_instances_pickle():
    assert cm.OP.__init__.__name__ == "__init__"
    op = cm.OP(cm.OP.GET, ["a"])
    back = pickle.loads(pickle.dumps(op))
    assert (type(back), back.op, back.d) == (cm.OP, "GET", ["a"])
    d = ex.MDICT()
    d["a"] = 1
    assert d["a"] == 1 and isinstance(d, dict)
