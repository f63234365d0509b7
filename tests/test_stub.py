"""The type stub src/module/_orbiquant_core.pyi against the running module: the same names, the
same members in the same order, the same argument names and defaults, option fields with
their defaults, read-only properties as properties, and no docstring on any function."""

import ast
import pathlib
import re

import numpy as np
import pytest

import _orbiquant_core as core

STUB = pathlib.Path(__file__).resolve().parent.parent / "src" / "module" / "_orbiquant_core.pyi"
# Members that the binding library adds to every class.
LIBRARY_MEMBERS = {"_pybind11_conduit_v1_"}


def split_top_level(text):
    """Splits at the commas that are not inside brackets."""
    parts, depth, current = [], 0, ""
    for char in text:
        depth += char in "[(" or -(char in "])")
        if char == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    if current.strip():
        parts.append(current)
    return parts


def binding_signature(callable_):
    """[(name, type text, default text or None)] from the first line of the binding's __doc__."""
    line = callable_.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1 : line.rindex(") ->")]
    params = []
    for part in split_top_level(inner):
        name, rest = part.split(":", 1)
        kind, _, default = rest.partition(" = ")
        params.append((name.strip(), kind.strip(), default.strip() or None))
    return [p for p in params if p[0] != "self"]


def load_stub():
    tree = ast.parse(STUB.read_text())
    functions, classes = {}, {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = node
    return functions, classes


FUNCTIONS, CLASSES = load_stub()


def public_names():
    return sorted(n for n in dir(core) if not n.startswith("_"))


def module_functions():
    return [n for n in public_names() if not isinstance(getattr(core, n), type)]


def module_classes():
    return [n for n in public_names() if isinstance(getattr(core, n), type)]


def class_members(cls):
    return {k: v for k, v in cls.__dict__.items()
            if k not in LIBRARY_MEMBERS and (not k.startswith("__") or k == "__init__")}


def stub_members(node):
    """name -> ("method" | "property" | "field", node), in stub order. A field is a property
    with a setter; its node is the getter's, and its setter node is in SETTERS."""
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)
            is_setter = any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in item.decorator_list)
            if is_setter:
                assert members[item.name][0] == "property", item.name
                members[item.name] = ("field", members[item.name][1])
                SETTERS[(node.name, item.name)] = item
            else:
                members[item.name] = ("property" if is_property else "method", item)
    return members


SETTERS = {}
# What a field's setter takes for each type its getter returns: the aliases of the stub.
SETTER_TYPES = {"int": "_Int", "float": "_Float", "bool": "_Bool", "str": "str",
                "list[int]": "_IntList", "list[float]": "_FloatList"}
STUB_LINES = STUB.read_text().splitlines()


def stub_default(getter):
    """The default a field's getter line gives in its trailing "# default ..." comment."""
    line = STUB_LINES[getter.lineno - 1]
    match = re.search(r"\.\.\.  # default (.+)$", line)
    assert match, line
    return ast.literal_eval(match.group(1))


def check_signature(stub_node, callable_, where):
    module_params = binding_signature(callable_)
    args = stub_node.args
    positional_only = [a.arg for a in args.posonlyargs]
    ordinary = [a.arg for a in args.args]
    if ordinary[:1] == ["self"]:
        ordinary = ordinary[1:]
    elif positional_only[:1] == ["self"]:
        positional_only = positional_only[1:]
    assert not args.kwonlyargs and args.vararg is None and args.kwarg is None, where
    stub_params = [(n, True) for n in positional_only] + [(n, False) for n in ordinary]
    assert len(stub_params) == len(module_params), f"{where}: {stub_params} against {module_params}"
    all_args = args.posonlyargs + args.args
    defaults = [None] * (len(all_args) - len(args.defaults)) + list(args.defaults)
    by_name = {a.arg: (a, d) for a, d in zip(all_args, defaults)}
    seen_default = False
    for (stub_name, is_positional_only), (name, kind, default) in zip(stub_params, module_params):
        # A name the binding prints as argN has no keyword: the stub makes it positional only.
        unnamed = re.fullmatch(r"arg\d+", name) is not None
        assert is_positional_only == unnamed, f"{where}: {name}"
        if not unnamed:
            assert stub_name == name, f"{where}: {stub_name} against {name}"
        annotation, stub_default = by_name[stub_name]
        # Where the binding prints a C++ type name, the stub gives the Python class.
        cpp = re.fullmatch(r"orbiquant::(\w+)", kind)
        if cpp:
            assert ast.unparse(annotation.annotation) == cpp.group(1), f"{where}: {name}"
        if default is None:
            # "..." stands for "no default" only where Python syntax needs a default.
            assert stub_default is None or (seen_default and isinstance(stub_default, ast.Constant)
                                            and stub_default.value is Ellipsis), f"{where}: {name}"
        else:
            seen_default = True
            assert stub_default is not None, f"{where}: {name} has the default {default}"
            assert ast.literal_eval(stub_default) == ast.literal_eval(default), f"{where}: {name}"


def test_stub_has_exactly_the_module_names_in_registration_order():
    registered = [n for n in core.__dict__ if not n.startswith("_")]
    stub = list(FUNCTIONS) + list(CLASSES)
    assert sorted(stub) == sorted(registered)
    order = {n: i for i, n in enumerate(registered)}
    stub_in_file = [n.name for n in ast.parse(STUB.read_text()).body
                    if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    assert stub_in_file == sorted(stub_in_file, key=order.__getitem__)


@pytest.mark.parametrize("name", module_functions())
def test_function_signature_matches(name):
    check_signature(FUNCTIONS[name], getattr(core, name), name)


@pytest.mark.parametrize("name", [n for n in module_classes() if n != "CancelledError"])
def test_class_members_match(name):
    cls = getattr(core, name)
    members = class_members(cls)
    stub = stub_members(CLASSES[name])
    assert list(stub) == list(members), name
    option_record = name.endswith("Options")
    record = cls() if option_record else None
    for member, value in members.items():
        kind, node = stub[member]
        where = f"{name}.{member}"
        if isinstance(value, property):
            getter_type = value.fget.__doc__.splitlines()[0].rsplit("-> ", 1)[1].strip()
            if value.fset is None:
                assert kind == "property", where
                assert ast.unparse(node.returns) == getter_type, where
            else:
                assert option_record and kind == "field", where
                assert ast.unparse(node.returns) == getter_type, where
                setter = SETTERS[(name, member)]
                assert [a.arg for a in setter.args.posonlyargs] == ["self", "value"], where
                assert ast.unparse(setter.args.posonlyargs[1].annotation) == SETTER_TYPES[getter_type], where
                assert stub_default(node) == getattr(record, member), where
        else:
            assert kind == "method", where
            check_signature(node, value, where)


def test_cancelled_error_is_an_exception_in_both():
    bases = [ast.unparse(b) for b in CLASSES["CancelledError"].bases]
    assert bases == ["Exception"] and core.CancelledError.__bases__ == (Exception,)


def test_no_function_or_method_has_a_docstring():
    callables = [getattr(core, n) for n in module_functions()]
    for name in module_classes():
        if name != "CancelledError":
            callables += [v for k, v in class_members(getattr(core, name)).items() if not isinstance(v, property)]
    for item in callables:
        # pybind11 prints the signature line only; any further line would be a docstring.
        assert item.__doc__.strip().count("\n") == 0, item.__doc__


def test_the_checker_catches_a_drifted_stub():
    # A stub whose default or argument name differs from the module must fail the check.
    def drifted(change):
        node = ast.parse(ast.unparse(FUNCTIONS["compute_mbtr"])).body[0]
        change(node.args)
        return node

    def other_default(args):
        grid_n = [a.arg for a in args.args].index("grid_n") - (len(args.args) - len(args.defaults))
        args.defaults[grid_n] = ast.Constant(51)

    def other_name(args):
        args.args[-2].arg = "sharp"

    check_signature(drifted(lambda args: None), core.compute_mbtr, "compute_mbtr")
    for change in (other_default, other_name):
        with pytest.raises(AssertionError):
            check_signature(drifted(change), core.compute_mbtr, "compute_mbtr")


def test_stub_is_installed_beside_the_module():
    # scikit-build-core installs what CMake installs: the stub must go where the module goes.
    cmake = (STUB.parent.parent.parent / "CMakeLists.txt").read_text()
    module_rule = re.search(r"install\(TARGETS _orbiquant_core LIBRARY DESTINATION (\S+)\)", cmake)
    stub_rule = re.search(r"install\(FILES \$\{CMAKE_CURRENT_SOURCE_DIR\}/src/module/_orbiquant_core\.pyi "
                          r"DESTINATION (\S+)\)", cmake)
    assert module_rule and stub_rule and module_rule.group(1) == stub_rule.group(1)


def test_stub_is_installed_as_a_stub_only_package():
    # What type checkers read from site-packages (tools/check_stub.sh runs mypy on it).
    cmake = (STUB.parent.parent.parent / "CMakeLists.txt").read_text()
    assert re.search(r"install\(FILES \$\{CMAKE_CURRENT_SOURCE_DIR\}/src/module/_orbiquant_core\.pyi\s+"
                     r"DESTINATION _orbiquant_core-stubs RENAME __init__\.pyi\)", cmake)


# Values of each kind a setter alias of the stub admits, with what the getter then reads, and
# values the alias refuses that the module refuses too.
ADMITTED = {
    "_Int": [(3, 3), (np.int64(3), 3), (np.int32(3), 3), (True, 1)],
    "_Float": [(0.5, 0.5), (2, 2.0), (np.float32(0.5), 0.5), (np.float64(0.25), 0.25), (np.int64(2), 2.0)],
    "_Bool": [(True, True), (np.bool_(False), False), (np.bool_(True), True)],
    "str": [("x", "x")],
    "_IntList": [((1, 2), [1, 2]), ({5}, [5]), (np.array([1, 2], np.int32), [1, 2]), ([np.int64(7)], [7]),
                 (np.array([3], np.int64), [3])],
    "_FloatList": [((0.5, 1), [0.5, 1.0]), ({0.5}, [0.5]), (np.array([0.5, 2.0]), [0.5, 2.0]),
                   (np.array([0.5], np.float32), [0.5]), (np.array([2, 3]), [2.0, 3.0])],
}
REFUSED = {
    "_Int": [6.0, np.float64(6.0), "6"],
    "_Float": ["6.5"],
    "_IntList": [[14.0], "ab", 14],
    "_FloatList": ["ab", 0.5],
}


def option_fields():
    for name in module_classes():
        if name.endswith("Options"):
            for member, (kind, node) in stub_members(CLASSES[name]).items():
                if kind == "field":
                    yield name, member, SETTER_TYPES[ast.unparse(node.returns)]


@pytest.mark.parametrize("name,member,alias", list(option_fields()), ids=lambda v: str(v))
def test_every_field_takes_what_its_setter_type_admits(name, member, alias):
    record = getattr(core, name)()
    for value, read in ADMITTED[alias]:
        setattr(record, member, value)
        got = getattr(record, member)
        assert got == read and type(got) is type(read), (value, got)
    for value in REFUSED.get(alias, []):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(record, member, value)


def test_function_arguments_take_what_the_stub_admits():
    # One atom of silicon: the aliases of list, flag, integer and real arguments at run time.
    batch = ([14], np.zeros((1, 3)), np.eye(3)[None] * 5.0, np.ones((1, 3), np.int32), np.array([0, 1]))
    expected = core.compute_featomic_atomic_composition(*batch, [14], True)
    for species in ((14,), {14}, np.array([14], np.int32), [np.int64(14)]):
        for per_system in (True, np.bool_(True)):
            assert np.array_equal(core.compute_featomic_atomic_composition(*batch, species, per_system), expected)
    rows = core.compute_featomic_sorted_distances(*batch, [14], np.float32(3.0), np.int64(2), num_threads=np.int32(1))
    assert np.array_equal(rows, core.compute_featomic_sorted_distances(*batch, [14], 3.0, 2))
    rows = core.compute_ead(*batch, eta=np.array([1.0]), rs={0.0})
    assert np.array_equal(rows, core.compute_ead(*batch, eta=[1.0], rs=[0.0]))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        core.compute_featomic_sorted_distances(*batch, [14], 3.0, 2.0)
