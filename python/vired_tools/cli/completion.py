"""Shell completion for bash, zsh and fish, written from the argparse
parsers themselves (``vired --completion SHELL``), so that an option added
to the command is completed without another list to keep."""

from __future__ import annotations

import argparse
import re
import sys
from pathlib import Path
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

SHELLS = ("bash", "zsh", "fish")
# The metavars of options whose value is a path although argparse keeps it a string.
_PATH_METAVAR = re.compile(r"FILE|OUT|DIR|PATH|SCP|\.")


class Option(NamedTuple):
    names: Tuple[str, ...]
    help: str
    takes_value: bool
    choices: Tuple[str, ...]
    files: bool  # its value is a path


def options(parser: argparse.ArgumentParser) -> List[Option]:
    found = []
    for action in parser._actions:
        if not action.option_strings or action.help == argparse.SUPPRESS:
            continue
        takes_value = action.nargs != 0
        choices = tuple(str(c) for c in action.choices) if action.choices else ()
        if not choices and re.fullmatch(r"\w+(\|\w+)+", str(action.metavar or "")):
            choices = tuple(str(action.metavar).split("|"))  # true|false
        # A value of another type (a number, a rate) has nothing to complete.
        files = (
            takes_value
            and not choices
            and (
                action.type is Path
                or (action.type is None and bool(_PATH_METAVAR.search(str(action.metavar or ""))))
            )
        )
        text = " ".join((action.help or "").split())
        found.append(Option(tuple(action.option_strings), text, takes_value, choices, files))
    return found


def _first_sentence(text: str) -> str:
    sentence = re.split(r"(?<=[.;])\s", text, maxsplit=1)[0].rstrip(".;")
    return sentence if len(sentence) <= 70 else sentence[:67] + "..."


def _bash(commands: Dict[str, List[Option]]) -> str:
    def case_lines(opts: Sequence[Option]) -> List[str]:
        lines = []
        for o in opts:
            if not o.takes_value:
                continue
            pattern = "|".join(o.names)
            if o.choices:
                words = " ".join(o.choices)
                lines.append(
                    f'    {pattern}) COMPREPLY=($(compgen -W "{words}" -- "$cur")); return ;;'
                )
            elif o.files:
                lines.append(f'    {pattern}) COMPREPLY=($(compgen -f -- "$cur")); return ;;')
            else:
                lines.append(f"    {pattern}) return ;;")
        return lines

    main, batch = commands["vired"], commands["batch"]
    main_words = " ".join(n for o in main for n in o.names)
    batch_words = " ".join(n for o in batch for n in o.names)
    return "\n".join(
        [
            "# bash completion for vired: source it, or put it in",
            "# ~/.local/share/bash-completion/completions/vired",
            "_vired() {",
            '    local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"',
            "    if [[ ${COMP_WORDS[1]} == batch && $COMP_CWORD -gt 1 ]]; then",
            '        case "$prev" in',
            *case_lines(batch),
            "        esac",
            "        if [[ $cur == -* ]]; then",
            f'            COMPREPLY=($(compgen -W "{batch_words}" -- "$cur"))',
            "        else",
            '            COMPREPLY=($(compgen -f -- "$cur"))',
            "        fi",
            "        return",
            "    fi",
            '    case "$prev" in',
            *case_lines(main),
            "    esac",
            "    if [[ $cur == -* ]]; then",
            f'        COMPREPLY=($(compgen -W "{main_words}" -- "$cur"))',
            "    elif [[ $COMP_CWORD -eq 1 ]]; then",
            '        COMPREPLY=($(compgen -W "batch" -- "$cur") $(compgen -f -- "$cur"))',
            "    else",
            '        COMPREPLY=($(compgen -f -- "$cur"))',
            "    fi",
            "}",
            "complete -o filenames -F _vired vired",
            "",
        ]
    )


def _zsh_escape(text: str) -> str:
    return re.sub(
        r"([\[\]:\\'])", lambda m: "'\\''" if m.group(1) == "'" else "\\" + m.group(1), text
    )


def _zsh(commands: Dict[str, List[Option]]) -> str:
    def specs(opts: Sequence[Option]) -> List[str]:
        lines = []
        for o in opts:
            text = _zsh_escape(_first_sentence(o.help))
            if o.takes_value:
                value = (
                    f":value:({' '.join(o.choices)})"
                    if o.choices
                    else (":path:_files" if o.files else ":value: ")
                )
            else:
                value = ""
            if len(o.names) > 1:
                names = "{" + ",".join(o.names) + "}"
                lines.append(f"    '({' '.join(o.names)})'{names}'[{text}]{value}' \\")
            else:
                lines.append(f"    '{o.names[0]}[{text}]{value}' \\")
        return lines

    return "\n".join(
        [
            "#compdef vired",
            "# zsh completion for vired: put it as _vired in a folder of $fpath",
            "_vired() {",
            "  if [[ ${words[2]} == batch ]]; then",
            "    shift words; (( CURRENT-- ))",
            "    _arguments -s \\",
            *["  " + line for line in specs(commands["batch"])],
            "      '*:input:_files'",
            "  else",
            "    _arguments -s \\",
            *["  " + line for line in specs(commands["vired"])],
            '      \'1:file or batch:{_alternative "commands:command:(batch)" "files:file:_files"}\'',
            "  fi",
            "}",
            '_vired "$@"',
            "",
        ]
    )


def _fish_quote(text: str) -> str:
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def _fish(commands: Dict[str, List[Option]]) -> str:
    lines = [
        "# fish completion for vired: put it in ~/.config/fish/completions/vired.fish",
        "complete -c vired -f -n '__fish_use_subcommand' -a batch -d 'MFCCs of many recordings'",
        "complete -c vired -F -n 'not __fish_seen_subcommand_from batch'",
        "complete -c vired -F -n '__fish_seen_subcommand_from batch'",
    ]
    for command, condition in (
        ("vired", "not __fish_seen_subcommand_from batch"),
        ("batch", "__fish_seen_subcommand_from batch"),
    ):
        for o in commands[command]:
            words = [f"complete -c vired -n '{condition}'"]
            for name in o.names:
                words.append(f"-l {name[2:]}" if name.startswith("--") else f"-s {name[1:]}")
            if o.choices:
                words.append(f"-x -a {_fish_quote(' '.join(o.choices))}")
            elif o.takes_value:
                words.append("-r -F" if o.files else "-x")
            words.append(f"-d {_fish_quote(_first_sentence(o.help))}")
            lines.append(" ".join(words))
    return "\n".join(lines) + "\n"


WRITERS: Dict[str, Callable[[Dict[str, List[Option]]], str]] = {
    "bash": _bash,
    "zsh": _zsh,
    "fish": _fish,
}


def script(
    shell: str, main: argparse.ArgumentParser, batch: Optional[argparse.ArgumentParser]
) -> str:
    """The completion script of ``shell`` for the command's two parsers."""
    commands = {"vired": options(main), "batch": options(batch) if batch is not None else []}
    return WRITERS[shell](commands)


class CompletionAction(argparse.Action):
    """``--completion SHELL``: print the script and exit, as ``--version``
    prints and exits, before the FILE that every run otherwise needs."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: object) -> None:
        super().__init__(option_strings, dest, choices=SHELLS, metavar="SHELL", **kwargs)  # type: ignore[arg-type]

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: object,
        option_string: Optional[str] = None,
    ) -> None:
        from vired_tools.cli.batch import _parser as batch_parser

        sys.stdout.write(script(str(values), parser, batch_parser()))
        parser.exit(0)
