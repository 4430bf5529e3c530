"""Every code block of README.md and docs/*.md runs as written.

What a block must do depends on the language its fence names:

- python: the python blocks of one page run in order in one namespace, in a fresh temporary
  working directory. A page whose blocks import Ray (`ray`, `talvopy.distributed`) or OpenCV
  (`cv2`) is skipped when that module is missing.
- cpp: every block is a whole program (it has `int main`): compiled with
  `g++ -std=c++20 -I include` (warnings as errors) and run; it must exit with status 0.
- sh: listings that cannot run inside a test (builds, demos, benchmarks, a cluster). Every
  command they name must exist: `make T` a target of the Makefile, `python -m talvopy C`
  (or `talvopy C`) a subcommand whose help lists every option the listing gives it,
  `python FILE` a file of the repository, and any other program one of pip, cmake and ray.
  A line that starts with white space continues the command above it; `#` starts a comment.
- cmake: lines of tests/consumer/CMakeLists.txt, the host project that the C++ suite builds
  against an installed copy of the library.

A fence with any other language, or none, fails: what is not code goes in the text.
"""

from __future__ import annotations

import concurrent.futures
import functools
import os
import re
import shlex
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RESULTS = ROOT / "bench" / "results"
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md")), RESULTS / "README.md"]
LANGUAGES = {"python", "cpp", "sh", "cmake"}
OTHER_PROGRAMS = {"pip", "cmake", "ray"}
# Modules a page's python blocks may need beyond the test extras, and what stands for them.
OPTIONAL_MODULES = {"ray": "ray", "talvopy.distributed": "ray", "cv2": "cv2"}


@dataclass(frozen=True)
class Block:
    page: Path
    line: int  # line of the page on which the block's code starts
    language: str
    code: str

    @property
    def name(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def blocks_of(page: Path) -> list[Block]:
    """The fenced blocks of a page, in order; an unclosed fence is an error."""
    blocks = []
    lines = page.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        opening = re.match(r"^(\s*)```(.*)$", lines[i])
        if not opening:
            i += 1
            continue
        indent, language = len(opening.group(1)), opening.group(2).strip()
        start = i + 1
        i = start
        while i < len(lines) and lines[i].strip() != "```":
            i += 1
        if i == len(lines):
            raise AssertionError(f"{page.name}:{start}: the code block is never closed")
        code = "\n".join(line[indent:] for line in lines[start:i])
        blocks.append(Block(page, start + 1, language, code))
        i += 1
    return blocks


ALL_BLOCKS = [block for page in PAGES for block in blocks_of(page)]


def by_language(language: str) -> list[Block]:
    return [block for block in ALL_BLOCKS if block.language == language]


def test_every_page_is_found_and_every_block_has_a_known_language():
    assert (ROOT / "docs" / "python-api.md") in PAGES
    unknown = [f"{block.name}: {block.language or '(no language)'}" for block in ALL_BLOCKS
               if block.language not in LANGUAGES]
    assert not unknown, "code blocks of a language the docs test does not run:\n" + "\n".join(unknown)


def anchors_of(page: Path) -> set[str]:
    """The anchors a page's headings get: lowercased, punctuation dropped, spaces as hyphens."""
    headings = re.findall(r"^#+\s+(.*)$", page.read_text(encoding="utf-8"), flags=re.MULTILINE)
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-") for heading in headings}


def test_links_between_pages_resolve():
    """A relative link in a page points at a file of the repository, and at one of its headings
    when it names an anchor."""
    broken = []
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+://", target):
                continue
            file, _, anchor = target.partition("#")
            path = (page.parent / file).resolve() if file else page
            if not path.exists() or (anchor and path.suffix == ".md" and anchor not in anchors_of(path)):
                broken.append(f"{page.relative_to(ROOT)}: {target}")
    assert not broken, "links to files or headings that do not exist:\n" + "\n".join(broken)


def test_results_index_lists_every_result_file_once():
    index = (RESULTS / "README.md").read_text(encoding="utf-8")
    rows = re.findall(r"^\| \[([^\]]+)\]", index, flags=re.MULTILINE)
    files = sorted(path.name for path in RESULTS.iterdir() if path.name != "README.md")
    assert sorted(rows) == files


# --- python -----------------------------------------------------------------------------

PYTHON_PAGES = sorted({block.page for block in by_language("python")})


def needed_modules(code: str) -> set[str]:
    imported = re.findall(r"^\s*(?:from|import)\s+([\w.]+)", code, flags=re.MULTILINE)
    return {OPTIONAL_MODULES[name] for name in imported if name in OPTIONAL_MODULES}


@pytest.fixture
def ray_for_docs():
    """A quiet local Ray that the page's sharded model joins, stopped afterwards if started here."""
    import ray

    started = not ray.is_initialized()
    if started:
        ray.init(num_cpus=4, include_dashboard=False, log_to_driver=False, logging_level="ERROR")
    yield
    if started:
        ray.shutdown()


@pytest.mark.parametrize("page", PYTHON_PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_python_blocks_of_a_page_run_in_order(page, tmp_path, monkeypatch, request):
    blocks = [block for block in blocks_of(page) if block.language == "python"]
    needed = set().union(*(needed_modules(block.code) for block in blocks))
    for module in sorted(needed):
        pytest.importorskip(module)
    if "ray" in needed:
        request.getfixturevalue("ray_for_docs")
    monkeypatch.chdir(tmp_path)
    namespace: dict[str, object] = {"__name__": "__docs__"}
    for block in blocks:
        # Padding with blank lines makes a traceback name the page's own line numbers.
        source = "\n" * (block.line - 1) + block.code
        exec(compile(source, str(block.page), "exec"), namespace)


# --- cpp --------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def built_programs(tmp_path_factory):
    """Every cpp block compiled at once (each takes seconds): {block name: (program, errors)}."""
    compiler = shutil.which(os.environ.get("CXX", "g++"))
    if compiler is None:
        pytest.skip("no C++ compiler")
    folder = tmp_path_factory.mktemp("cpp")

    def build(index_block):
        index, block = index_block
        source, program = folder / f"example{index}.cpp", folder / f"example{index}"
        source.write_text(block.code + "\n", encoding="utf-8")
        result = subprocess.run([compiler, "-std=c++20", "-O1", "-pthread", "-Wall", "-Wextra", "-Wpedantic",
                                 "-Werror", "-I", str(ROOT / "include"), str(source), "-o", str(program)],
                                capture_output=True, text=True)
        return block.name, (program if result.returncode == 0 else None, result.stderr)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(pool.map(build, enumerate(by_language("cpp"))))


@pytest.mark.parametrize("block", by_language("cpp"), ids=lambda block: block.name)
def test_cpp_block_compiles_and_runs(block, built_programs, tmp_path):
    assert re.search(r"\bint\s+main\s*\(", block.code), f"{block.name}: a cpp block is a whole program"
    program, errors = built_programs[block.name]
    assert program is not None, f"{block.name} does not compile:\n{errors[-4000:]}"
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert run.returncode == 0, f"{block.name} exits with {run.returncode}:\n{run.stdout}\n{run.stderr}"


# --- sh ---------------------------------------------------------------------------------


def commands_of(code: str) -> list[list[str]]:
    """The commands of a listing as words: comments dropped, continuation lines joined, and
    `&&`, `;` and `|` splitting one line into several commands."""
    joined: list[str] = []
    for line in code.splitlines():
        line = re.sub(r"(^|\s)#.*$", "", line).rstrip()
        if not line.strip():
            continue
        if line[0].isspace() and joined:
            joined[-1] += " " + line.strip()
        else:
            joined.append(line.rstrip("\\").strip())
    commands = []
    for line in joined:
        for part in split_commands(line.replace("\\", " ")):
            words = [word for word in shlex.split(part) if not re.match(r"^\w+=", word)]
            if words:
                commands.append(words)
    return commands


def split_commands(line: str) -> list[str]:
    """A line split at `&&`, `;` and `|`, except inside a synopsis's brackets, where `a | b`
    offers a choice."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(line):
        depth += {"[": 1, "]": -1}.get(line[i], 0)
        separator = 2 if line.startswith("&&", i) else 1 if line[i] in ";|" else 0
        if separator and depth == 0:
            parts.append(line[start:i])
            start = i + separator
        i += separator or 1
    return parts + [line[start:]]


@functools.cache
def makefile_targets() -> frozenset[str]:
    targets = set()
    for line in (ROOT / "Makefile").read_text(encoding="utf-8").splitlines():
        rule = re.match(r"^([\w./$()%-]+(?:\s+[\w./$()%-]+)*)\s*:(?!=)", line)
        if rule:
            targets.update(rule.group(1).split())
    return frozenset(targets)


@functools.cache
def talvopy_help(command: str | None) -> str:
    arguments = [sys.executable, "-m", "talvopy", *([command] if command else []), "--help"]
    result = subprocess.run(arguments, capture_output=True, text=True, timeout=60)
    return result.stdout if result.returncode == 0 else ""


def options_of(words: list[str]) -> list[str]:
    """The options a command gives, as written, from `--name`, `--name=value` and `[--name ...]`."""
    return [match for word in words for match in re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", word)]


def check_command(words: list[str]) -> str | None:
    """What is wrong with one command of a listing, or None."""
    program, rest = Path(words[0]).name, words[1:]
    if program == "make":
        missing = [target for target in rest if not target.startswith("-") and target not in makefile_targets()]
        return f"no Makefile target {missing}" if missing else None
    if program == "talvopy" or (program.startswith("python") and rest[:2] == ["-m", "talvopy"]):
        rest = rest if program == "talvopy" else rest[2:]
        command = rest[0] if rest and not rest[0].startswith("-") else None
        text = talvopy_help(command)
        if not text:
            return f"no talvopy command {command!r}"
        unknown = [option for option in options_of(rest) if not re.search(rf"(?<![\w-]){re.escape(option)}\b", text)]
        return f"talvopy {command or ''} takes no {unknown}" if unknown else None
    if program.startswith("python"):
        script = next((word for word in rest if not word.startswith("-")), None)
        if script is None or not (ROOT / script).is_file():
            return f"no file {script!r} in the repository"
        return None
    return None if program in OTHER_PROGRAMS else f"{program!r} is not a command the docs may name"


@pytest.mark.parametrize("block", by_language("sh"), ids=lambda block: block.name)
def test_sh_block_names_only_commands_that_exist(block):
    problems = [f"{' '.join(words)}: {problem}" for words in commands_of(block.code)
                if (problem := check_command(words))]
    assert not problems, f"{block.name}:\n" + "\n".join(problems)


@pytest.mark.parametrize("listing, problem", [
    ("make demo   # a comment", None),
    ("make no-such-target", "no Makefile target"),
    ("python -m talvopy video FILE [--out DIR]\n    [--frames N]", None),
    ("python -m talvopy run obs.csv --no-such-option", "takes no"),
    ("python -m talvopy no-such-command", "no talvopy command"),
    ("python bench/no_such_script.py", "no file"),
    ("FUZZ_SECONDS=5 make fuzz && make soak", None),
    ("make test | make no-such-target", "no Makefile target"),
    ("python -m talvopy run obs.csv [--budget N | --full]", None),
    ("rm -rf build", "is not a command"),
])
def test_sh_checks_catch_what_they_should(listing, problem):
    problems = [check_command(words) for words in commands_of(listing)]
    found = [p for p in problems if p]
    if problem is None:
        assert not found
    else:
        assert found and problem in found[0]


# --- cmake ------------------------------------------------------------------------------


@pytest.mark.parametrize("block", by_language("cmake"), ids=lambda block: block.name)
def test_cmake_block_is_what_the_consumer_project_builds(block):
    consumer = {line.strip() for line in (ROOT / "tests/consumer/CMakeLists.txt").read_text().splitlines()}
    missing = [line for line in block.code.splitlines() if line.strip() and line.strip() not in consumer]
    assert not missing, f"{block.name}: lines the consumer project does not have: {missing}"

