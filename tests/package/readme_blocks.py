"""The fenced examples of a Markdown file, with what each says it needs.

A fence may follow a marker, an HTML comment on the line right above it that
the rendered page does not show:

    <!-- docs-test: WORD KEY=VALUE NAME=VALUE ... -->

read like a shell line (quotes group).  Words and keys:

    skip="why"          not run, for the reason given
    syntax-only="why"   parsed by bash and the scripts it names looked for, not run
    file=DIR/NAME       not run: the block is the file DIR/NAME of a project
    cwd=DIR             run in the project DIR (where its file= blocks are)
    checkout            run at the root of a checkout, not in a scratch directory
    venv                run with a new virtual environment's Python first on PATH
    serves="REGEX"      a server: run until it prints a line matching REGEX, then interrupted
    studio              with gleamix-studio running
    scheduler           with a Dask scheduler and workers running
    http-errors         curl may be answered an HTTP error (the block shows one)
    output-of="CMD"     a plain block: what CMD prints, byte for byte
    id=NAME             the test's own checks for this block
    NAME=VALUE          (capitals) set in the environment, with {port}, {token},
                        {url} of the studio and {scheduler} of the scheduler filled in
"""
import dataclasses
import re
import shlex

RUN_LANGUAGES = {"sh": "shell", "bash": "shell", "shell": "shell", "python": "python", "cpp": "cpp",
                 "cmake": "cmake"}
TEXT_LANGUAGES = {"", "text"}
WORDS = {"checkout", "venv", "studio", "scheduler", "http-errors"}
KEYS = {"skip", "syntax-only", "file", "cwd", "serves", "output-of", "id"}

FENCE = re.compile(r"^```(\S*)\s*$")
MARKER = re.compile(r"^<!--\s*docs-test:(.*?)-->\s*$")


@dataclasses.dataclass
class Block:
    line: int  # of the opening fence, from 1
    language: str  # "shell", "python", "cpp", "cmake" or "text"
    text: str
    options: dict
    environment: dict

    @property
    def name(self):
        return f"line{self.line}-{self.language}"


class MarkdownError(ValueError):
    pass


def parse_marker(text, where):
    options, environment = {}, {}
    for token in shlex.split(text):
        key, equals, value = token.partition("=")
        if equals and re.fullmatch(r"[A-Z][A-Z0-9_]*", key):
            environment[key] = value
        elif equals and key in KEYS:
            options[key] = value
        elif not equals and token in WORDS:
            options[token] = True
        else:
            raise MarkdownError(f"{where}: unknown docs-test marker '{token}'")
    return options, environment


def blocks(markdown, path="README.md"):
    """Every fenced block of the text, in order."""
    lines = markdown.splitlines()
    found, marker, i = [], None, 0
    while i < len(lines):
        where = f"{path}:{i + 1}"
        if m := MARKER.match(lines[i]):
            marker = parse_marker(m.group(1), where)
        elif m := FENCE.match(lines[i]):
            start, language = i, m.group(1)
            if language not in RUN_LANGUAGES and language not in TEXT_LANGUAGES:
                raise MarkdownError(f"{where}: a block of '{language}', which no test knows how to run")
            i += 1
            while i < len(lines) and lines[i] != "```":
                i += 1
            if i == len(lines):
                raise MarkdownError(f"{where}: the block is never closed")
            options, environment = marker or ({}, {})
            text = "\n".join(lines[start + 1:i]) + "\n" if i > start + 1 else ""
            found.append(Block(start + 1, RUN_LANGUAGES.get(language, "text"), text, options, environment))
            marker = None
        elif marker is not None:
            raise MarkdownError(f"{where}: a docs-test marker not right above a block")
        i += 1
    for block in found:
        check(block, path)
    return found


def check(block, path):
    where = f"{path}:{block.line}"
    o = block.options
    if block.language in ("cpp", "cmake") and "file" not in o and "skip" not in o:
        raise MarkdownError(f"{where}: a {block.language} block must say which file of a project it is (file=)")
    if block.language == "text" and (set(o) - {"output-of"} or block.environment):
        raise MarkdownError(f"{where}: a plain block takes output-of= alone")
    if "file" in o and len(o["file"].split("/")) != 2:
        raise MarkdownError(f"{where}: file= names DIR/NAME, not '{o['file']}'")
    if "cwd" in o and "checkout" in o:
        raise MarkdownError(f"{where}: cwd= and checkout are two different places")
