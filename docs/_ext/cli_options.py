"""The ``quorvel-cli`` directive: the command line's reference, from its own parser.

Each subcommand of ``quorvel.cli.parser.build_parser()`` becomes a section
with its usage line, its description and epilog as ``--help`` prints them
(they are laid out by hand, so they are shown as preformatted text), a
list of its options by group, each with its help (defaults filled in), and
the longer explanation that ``--help`` points to (``DETAILS``).
Nothing is copied: a new option or subcommand appears on the next build.
"""

from __future__ import annotations

import argparse
from typing import Any

from docutils import nodes
from docutils.parsers.rst import Directive
from sphinx.application import Sphinx

from quorvel.cli.parser import DETAILS, build_parser


def _subcommands(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def _invocation(action: argparse.Action, formatter: argparse.HelpFormatter) -> str:
    if not action.option_strings:
        return formatter._metavar_formatter(action, action.dest)(1)[0]
    if action.nargs == 0:
        return ", ".join(action.option_strings)
    metavar = formatter._format_args(action, action.dest.upper())
    return ", ".join(f"{option} {metavar}" for option in action.option_strings)


def _preformatted(text: str) -> nodes.literal_block:
    block = nodes.literal_block(text, text)
    block["language"] = "text"
    return block


def _options(parser: argparse.ArgumentParser) -> list[nodes.Node]:
    formatter = parser._get_formatter()
    found: list[nodes.Node] = []
    for group in parser._action_groups:
        actions = [
            a
            for a in group._group_actions
            if a.help != argparse.SUPPRESS and not isinstance(a, argparse._SubParsersAction)
        ]
        if not actions:
            continue
        found.append(nodes.rubric(text=group.title or "options"))
        entries = nodes.definition_list()
        for action in actions:
            term = nodes.term()
            term += nodes.literal(text=_invocation(action, formatter))
            help_text = formatter._expand_help(action) if action.help else ""
            if action.required and action.option_strings:
                help_text += " (required)"
            definition = nodes.definition()
            definition += nodes.paragraph(text=help_text)
            item = nodes.definition_list_item()
            item += [term, definition]
            entries += item
        found.append(entries)
    return found


class CommandLine(Directive):
    has_content = False

    def run(self) -> list[nodes.Node]:
        parser = build_parser()
        sections: list[nodes.Node] = []
        for name, sub in _subcommands(parser).items():
            section = nodes.section(ids=[f"quorvel-{name}"], names=[f"quorvel {name}"])
            section += nodes.title(text=f"quorvel {name}")
            section += _preformatted(sub.format_usage().strip())
            if sub.description:
                section += _preformatted(sub.description.rstrip())
            section.extend(_options(sub))
            if sub.epilog:
                section += _preformatted(sub.epilog.rstrip())
            if name in DETAILS:
                # What --help leaves to this page: formats, layouts, exit status.
                section += nodes.rubric(text="in full")
                section += _preformatted(DETAILS[name].rstrip())
            self.state.document.note_implicit_target(section)
            sections.append(section)
        return sections


def setup(app: Sphinx) -> dict[str, Any]:
    app.add_directive("quorvel-cli", CommandLine)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
