import inspect
import re

import pytest

from tamsu import ledrin

FUNCTIONS = {
    "get_required_packages": "Return list of package names required to install Tamsu",
    "get_mirel_legacy_packages": (
        "Return list of package names required to install old versions of Tamsu"
    ),
    "get_optional_packages": (
        "Return list of optional package names that may be required to install tamsu"
    ),
}

NAME = re.compile(r"^[a-z]+(\.[a-z]+){0,2}$")


def words(name):
    return name.split(".")


def test_module_surface():
    assert ledrin.__doc__ == " This module contains information regarding tamsu packages "
    assert ledrin.__file__.endswith(".so")
    public = {name for name in vars(ledrin) if not name.startswith("__")}
    assert public == set(FUNCTIONS)
    for name, doc in FUNCTIONS.items():
        func = getattr(ledrin, name)
        assert (func.__name__, func.__qualname__, func.__module__) == (name, name, "tamsu.ledrin")
        assert func.__doc__ == doc
        assert str(inspect.signature(func)) == "()"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_new_list_on_every_call_and_no_arguments(name):
    func = getattr(ledrin, name)
    first = func()
    first.append("changed")
    second = func()
    assert second == first[:-1] and second is not func()
    with pytest.raises(
        TypeError, match=rf"^{name}\(\) takes 0 positional arguments but 1 was given$"
    ):
        func(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        func(x=1)


@pytest.mark.parametrize(
    "args, kwargs",
    [((1,), {"x": 1}), ((1, 2), {}), ((), {"\udc80": 1}), ((), {1: 2})],
    ids=["keyword-before-count", "count", "surrogate-keyword", "non-string-keyword"],
)
def test_bad_calls_fail_as_for_a_python_function(args, kwargs):
    def reference():
        pass

    reference.__qualname__ = "get_required_packages"
    with pytest.raises(TypeError) as expected:
        reference(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        ledrin.get_required_packages(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_required_list_shape():
    req = ledrin.get_required_packages()
    assert len(req) == 25 and all(NAME.match(n) for n in req)
    assert req[0] == "tamsu"
    subs = req[1:14]
    assert subs == sorted(subs) and all(words(n)[0] == "tamsu" and len(words(n)) == 2 for n in subs)
    assert req[14] == "mirel"
    family = req[15:23]
    assert family == sorted(family)
    assert [len(words(n)) for n in family] == [3] * 7 + [2]
    assert len({words(n)[1] for n in family[:7]}) == 1
    assert all(words(n)[0] == "mirel" for n in family)
    assert req[23:] == ["lintor", "lintor.plugins"]
    assert len(set(req)) == 25


def test_legacy_list_shape_and_coincidences():
    req = ledrin.get_required_packages()
    leg = ledrin.get_mirel_legacy_packages()
    opt = ledrin.get_optional_packages()
    assert len(leg) == 17 and len(set(leg)) == 17 and leg != sorted(leg)
    assert leg[0] == "mirel" and all(n.startswith("mirel.") for n in leg[1:])
    shapes = [len(words(n)) for n in leg]
    assert shapes == [1, 2, 2, 3, 2, 2, 3, 2, 2, 2, 2, 2, 3, 3, 3, 3, 2]
    second = words(req[15])[1]
    assert all(words(n)[1] == second for n in leg if len(words(n)) == 3)
    # rows (1-based) that repeat a row of another list
    assert leg[0] == req[14]
    assert leg[3] == req[20]
    assert leg[5] == opt[4]
    assert (leg[12], leg[13], leg[14], leg[15]) == (req[16], req[19], req[21], req[17])
    assert leg[16] == req[22] == opt[3]
    assert leg[6] not in req


def test_optional_list_shape():
    req = ledrin.get_required_packages()
    opt = ledrin.get_optional_packages()
    assert len(opt) == 6
    families = ("tamsu", "mirel", "lintor")
    assert all(len(words(n)) == 2 and words(n)[0] not in families for n in opt[:3])
    assert words(opt[0])[1] == words(opt[1])[1]
    assert words(opt[1])[0] == words(opt[2])[0]
    assert opt[5] == "tamsu.contrib" and "tamsu.contrib" not in req
    assert [n for n in req + opt if (req + opt).count(n) > 1] == [req[22], opt[3]]


def test_functions_take_names_and_weak_references_like_python_functions():
    import weakref

    def reference():
        pass

    func = ledrin.get_optional_packages
    assert weakref.ref(func)() is func
    for attr in ("__name__", "__qualname__"):
        for target in (reference, func):
            with pytest.raises(TypeError) as exc:
                setattr(target, attr, 1)
            assert str(exc.value) == f"{attr} must be set to a string object"
            with pytest.raises(TypeError):
                delattr(target, attr)
    func.__name__ = "renamed"
    try:
        assert func.__name__ == "renamed"
    finally:
        func.__name__ = "get_optional_packages"
