"""The machinery behind noxfile.py, one job a module.

- ``paths``: where things are (the checkout, venvs, the host cache) and pyenv's interpreters;
- ``tally``: steps that fail by name, one row of the closing table per suite, and the table;
- ``driver``: ``python3 noxfile.py`` itself: nox from its pinned venv, sessions side by side, the table;
- ``envs``: Debian packages, venvs, pins, the module built and installed;
- ``suites``: pytest runs (in parallel where the tests allow), the refleak hunt, the sanitizers,
  valgrind, atheris, the benchmarks;
- ``roots``: Debian root file systems for Debian's own interpreters, and the arm64 roots;
- ``wheels``: the sdist, the wheels, their repair and checks;
- ``site``: the documentation site's check for references to other hosts.

Nothing here but ``paths``, ``tally`` and ``driver`` is imported before nox is.
"""
