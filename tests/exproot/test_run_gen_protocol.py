"""The sweep walks and the silent progress replacement as generators: send,
throw and close as a Python generator has them, and an experiment object
holding a live walk is collected."""
import gc
import inspect
import weakref

import pytest

from Vesk.Base import exproot as ex


@pytest.fixture
def root_of(root_of):
    """Sorted experiment objects without roll markers."""
    def build(**kw):
        root = root_of(**kw)
        root.disable_roll()
        return root

    return build


@pytest.mark.parametrize("method", ["gen", "gen_rec"])
def test_send_and_close(root_of, method):
    r = root_of(sweeps={"a": [1, 2, 3]})
    g = getattr(r, method)([], 0)
    assert inspect.isgenerator(g)
    with pytest.raises(TypeError, match="just-started generator"):
        g.send(5)
    assert g.send(None) == {"a": 1}
    assert g.send("ignored") == {"a": 2}
    assert g.close() is None
    with pytest.raises(StopIteration):
        next(g)
    # closing an abandoned walk leaves its last point in the store
    assert r.cabage == {"a": 2}
    g.close()  # closing twice is harmless, as for any generator


@pytest.mark.parametrize("method", ["gen", "gen_rec"])
def test_throw_at_the_point_goes_through_the_sweeps(root_of, method):
    r = root_of(sweeps={"a": [1, 2], "b": [10, 20]})
    g = getattr(r, method)([], 0)
    next(g)
    with pytest.raises(Exception) as info:
        g.throw(ValueError("stop here"))
    assert str(info.value) == ('gen : during sweeping at "a" \ngen : during sweeping at "b" \nstop here')
    assert isinstance(info.value.__cause__.__cause__, ValueError)
    with pytest.raises(StopIteration):
        next(g)


@pytest.mark.parametrize("method", ["gen", "gen_rec"])
def test_throw_outside_the_exception_class_and_before_start(root_of, method):
    r = root_of(sweeps={"a": [1, 2]})
    g = getattr(r, method)([], 0)
    next(g)
    with pytest.raises(KeyboardInterrupt):
        g.throw(KeyboardInterrupt)
    fresh = getattr(r, method)([], 0)
    with pytest.raises(ValueError, match="^early$"):
        fresh.throw(ValueError, "early")
    with pytest.raises(StopIteration):
        next(fresh)


def test_throw_without_sweeps_is_raised_unchanged(root_of):
    r = root_of(staging={"x": "1 + 1"})
    g = r.gen_rec([], 0)
    assert next(g) == {"x": 2}
    err = LookupError("plain")
    with pytest.raises(LookupError) as info:
        g.throw(err)
    assert info.value is err


def test_root_with_a_live_walk_is_collected(root_of):
    r = root_of(sweeps={"a": [1, 2, 3]})
    r.walk = r.gen([], 0)
    next(r.walk)
    sock = r.__socket__
    alive = weakref.ref(r)
    del r
    gc.collect()
    assert alive() is None
    assert sock.closed  # the finaliser ran


def test_quiet_bar_replace_is_a_generator():
    g = ex.quiet_bar_replace(iter([1, 2, 3]), 3, total=3, desc="x")
    assert inspect.isgenerator(g)
    assert next(g) == 1
    g.close()
    assert list(g) == []
    assert list(ex.quiet_bar_replace("ab")) == ["a", "b"]
    late = ex.quiet_bar_replace(5)  # nothing runs before the first item is asked for
    with pytest.raises(TypeError):
        next(late)
    h = ex.quiet_bar_replace([1, 2])
    next(h)
    with pytest.raises(ValueError):
        h.throw(ValueError)


def test_gen_delegates_to_a_replaced_gen_rec(root_of):
    r = root_of()
    log = []

    def rec(stack, idx, tp):
        try:
            got = yield {"p": 1}
            log.append(got)
            yield {"p": 2}
        finally:
            log.append("closed")

    r.gen_rec = rec
    g = r.gen([], 0)
    assert next(g) == {"p": 1}
    assert g.send("v") == {"p": 2}
    g.close()
    assert log == ["v", "closed"]
    g = r.gen([], 0)
    next(g)
    with pytest.raises(KeyError):
        g.throw(KeyError("k"))
    assert log[-1] == "closed"
