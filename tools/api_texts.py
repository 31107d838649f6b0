"""Prints the texts of the nig this interpreter imports: every __doc__, __text_signature__ and
help() text of the module, its classes and their methods, and of nig._native's functions.

Two builds give the same text where their docstrings and signatures are the same:
    python tools/api_texts.py > a.txt; PYTHONPATH=/other/build python tools/api_texts.py > b.txt
"""

import inspect
import io
import pydoc

import nig


def texts(name, obj):
    yield f"== {name} __doc__\n{obj.__doc__!r}"
    yield f"== {name} __text_signature__\n{getattr(obj, '__text_signature__', None)!r}"
    out = io.StringIO()
    pydoc.Helper(output=out).help(obj)
    # The module's FILE line names where this build lies.
    yield f"== {name} help()\n{out.getvalue().replace(nig.__file__, '<file>')}"


def members(prefix, owner):
    for attribute, value in sorted(vars(owner).items()):
        if callable(value) or isinstance(value, (property, staticmethod)):
            yield from texts(f"{prefix}.{attribute}", getattr(owner, attribute))


def main():
    parts = [*texts("nig", nig)]
    for cls in (nig.NIG, nig.FitResult, nig._native.StandardNIG):
        parts += texts(cls.__qualname__, cls)
        parts += members(cls.__qualname__, cls)
    parts += texts("nig._native", nig._native)
    for attribute, value in sorted(vars(nig._native).items()):
        if callable(value) and not inspect.isclass(value):
            parts += texts(f"nig._native.{attribute}", value)
    print("\n".join(parts))


if __name__ == "__main__":
    main()
