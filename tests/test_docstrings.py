"""Every public class, function and method of every registered module has a docstring, so that
`help()` teaches a new user. A failure lists the names without one and where they are declared."""

import inspect

import pytest

from public_modules import PUBLIC_MODULES, import_or_skip, native

# Classes that must stay without a docstring, and why.
WITHOUT_DOCSTRING = {
    # pydantic makes the class docstring the description of the schema a language model reads.
    "tamrix_helmsy.agent.code_fix_base_agent.SingleCodeFix",
    "tamrix_helmsy.engine.daemons.request_handlers.chat_handler.SuggestedChange",
    "tamrix_helmsy.engine.daemons.request_handlers.chat_handler.ChatOption",
    "tamrix_helmsy.engine.daemons.request_handlers.chat_handler.AgentResult",
}


def where(obj):
    """'file:line' of a toolkit function's C++ declaration, when it has one."""
    code = getattr(inspect.unwrap(obj), "__code__", None)
    return f" ({code.co_filename}:{code.co_firstlineno})" if code is not None else ""


def own_doc(cls):
    """A class's own docstring; the one a dataclass makes from its signature does not count."""
    doc = cls.__dict__.get("__doc__")
    if not isinstance(doc, str) or not doc.strip():
        return None
    if doc.startswith(cls.__name__ + "("):
        try:
            if doc == cls.__name__ + str(inspect.signature(cls)).replace(" -> None", ""):
                return None
        except (TypeError, ValueError):
            pass
    return doc


def routine(value):
    """The function behind a class-body entry, or None for other entries."""
    if isinstance(value, (classmethod, staticmethod)):
        return value.__func__
    if isinstance(value, property):
        return value
    if inspect.isfunction(value) or inspect.isroutine(value):
        return value
    return None


def missing_docstrings(module):
    missing = []
    for name in native.public_names(module):
        try:
            value = getattr(module, name)
        except AttributeError:
            continue  # exported by a module that is not part of this build
        if getattr(value, "__module__", None) != module.__name__:
            continue  # checked in the module that defines it
        if inspect.isclass(value):
            if own_doc(value) is None and f"{module.__name__}.{name}" not in WITHOUT_DOCSTRING:
                missing.append(f"class {module.__name__}.{name}")
            for attr, member in vars(value).items():
                if attr.startswith("_") or routine(member) is None:
                    continue
                # Methods inherit the docstring of the method they override, as help() shows.
                if not inspect.getdoc(getattr(value, attr, member)) and not (
                        isinstance(member, property) and member.__doc__):
                    missing.append(f"{module.__name__}.{name}.{attr}{where(routine(member))}")
        elif inspect.isroutine(value) and not inspect.getdoc(value):
            missing.append(f"{module.__name__}.{name}{where(value)}")
    return missing


@pytest.mark.parametrize("module_name", [name for name, _ in PUBLIC_MODULES])
def test_public_names_have_docstrings(module_name):
    missing = missing_docstrings(import_or_skip(module_name))
    assert not missing, (
        f"{len(missing)} public names of {module_name} have no docstring. Give each one: the "
        "text the system defines, else one line saying what it is for and what it returns:\n  "
        + "\n  ".join(missing))
