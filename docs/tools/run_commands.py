"""Runs the command-line sessions of the guide's pages as a reader would type
them, from an empty folder, and checks that they print what the pages show.

Usage: python docs/tools/run_commands.py DOCS_DIR BIN_DIR

A session is a ``console`` block that the line

    <!-- commands: run from an empty folder -->

comes right before (MyST shows nothing of the comment). Its lines that begin
with ``$ `` are commands (a command whose double quotes are still open goes
on over the next lines), the lines after each what it prints, on standard
output and standard error together. All sessions of one page run, in order,
in one shell in one new empty folder, so that a later block sees the files
and variables of an earlier one. BIN_DIR (the environment's ``bin``) comes
first on the PATH, so that ``python`` and ``quorvel`` are the installed ones,
and the folder holds one link, ``.venv``, to that environment, for the pages
that call ``.venv/bin/quorvel`` as in a checkout. A command's output must be
the page's, line for line, except for durations (``in 1.5 s``), which differ
by machine. Pages without such a block are not run.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

MARKER = "<!-- commands: run from an empty folder -->"
_FENCE = re.compile(r"^```console\s*$")
_DURATION = re.compile(r"\b\d+(\.\d+)? s\b")
_END = "@@quorvel-command-ended@@"


def sessions(page: Path) -> list[tuple[str, list[str]]]:
    """The commands of the page's marked blocks, each with the lines it prints."""
    lines = page.read_text(encoding="utf-8").splitlines()
    found: list[tuple[str, list[str]]] = []
    for i, line in enumerate(lines):
        if line.strip() != MARKER or i + 1 >= len(lines) or not _FENCE.match(lines[i + 1]):
            continue
        j = i + 2
        while j < len(lines) and lines[j].strip() != "```":
            if lines[j].startswith("$ "):
                command = lines[j][2:]
                while _open_quotes(command) and j + 1 < len(lines):
                    j += 1
                    command += "\n" + lines[j]
                found.append((command, []))
            elif found:
                found[-1][1].append(lines[j])
            j += 1
    return found


def _open_quotes(command: str) -> bool:
    """Whether a double quote of the command is not closed yet."""
    return command.replace('\\"', "").count('"') % 2 == 1


def _normal(lines: list[str]) -> list[str]:
    return [_DURATION.sub("N s", line.rstrip()) for line in lines]


def run_page(page: Path, bin_dir: str) -> list[str]:
    commands = sessions(page)
    if not commands:
        return []
    script = "exec 2>&1\n" + "".join(f"{command}\necho {_END}\n" for command, _ in commands)
    env = {**os.environ, "PATH": f"{bin_dir}{os.pathsep}{os.environ.get('PATH', '')}"}
    with tempfile.TemporaryDirectory(prefix="quorvel-page-") as folder:
        os.symlink(os.path.dirname(os.path.abspath(bin_dir)), os.path.join(folder, ".venv"))
        done = subprocess.run(
            ["bash", "-c", script],
            cwd=folder,
            env=env,
            capture_output=True,
            text=True,
            timeout=600,
        )
    printed = done.stdout.split(f"{_END}\n")
    problems = []
    for index, (command, expected) in enumerate(commands):
        got = printed[index].splitlines() if index < len(printed) else ["(did not run)"]
        if _normal(got) != _normal(expected):
            problems.append(
                f"{page}: $ {command}\n  the page shows:\n    "
                + "\n    ".join(expected or ["(nothing)"])
                + "\n  it printed:\n    "
                + "\n    ".join(got or ["(nothing)"])
            )
    print(f"{page}: {len(commands)} commands {'ok' if not problems else 'FAILED'}", flush=True)
    return problems


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    docs, bin_dir = Path(argv[0]), argv[1]
    problems = []
    for page in sorted(docs.rglob("*.md")):
        if "gallery" not in page.parts:
            problems += run_page(page, bin_dir)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
