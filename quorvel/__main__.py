"""``python -m quorvel``: the same command line as the ``quorvel`` script."""

from quorvel.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
