"""griffe extensions for the reference pages (mkdocs.yml loads them).

- StubOverloads: a stub declares an overloaded function as its overloads alone (a stub may
  not have the implementation), which griffe keeps aside, so the function would be missing
  from the reference. The last overload stands in for it, with every overload shown; its
  docstring is the one the reference gives.
- SphinxRoles: the handles' docstrings are also read by Sphinx-minded tools and may use
  roles such as :meth:`close`; the pages are Markdown, where a role would show as typed,
  so each becomes the code span it stands for.
"""

import re

import griffe

ROLE = re.compile(r":(?:py:)?(?:meth|func|class|attr|exc|mod|data|obj|const):`~?\.?([^`]+)`")


class StubOverloads(griffe.Extension):
    def on_members(self, *, obj, **kwargs):
        overloads = getattr(obj, "overloads", None)
        if not overloads or not obj.filepath or obj.filepath.suffix != ".pyi":
            return
        for name, found in list(overloads.items()):
            if found and name not in obj.members:
                stand_in = found[-1]
                obj.set_member(name, stand_in)
                stand_in.overloads = list(found)
                del overloads[name]


class SphinxRoles(griffe.Extension):
    def on_instance(self, *, obj, **kwargs):
        if obj.docstring is not None:
            obj.docstring.value = ROLE.sub(r"`\1`", obj.docstring.value)
