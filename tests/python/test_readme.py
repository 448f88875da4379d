"""The README's example runs as written and prints exactly the output the README shows
after it, so the first code a newcomer pastes cannot drift from the library; the
demonstration runs through every part it announces."""

import contextlib
import io
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def fenced_blocks(text):
    """The fenced blocks of a Markdown text as (language, body) pairs, in order."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL)


def test_readme_example_prints_the_output_it_shows():
    blocks = fenced_blocks(README.read_text(encoding="utf-8"))
    languages = [language for language, _ in blocks]
    assert languages.count("python") == 1, languages
    position = languages.index("python")
    assert position + 1 < len(blocks) and languages[position + 1] == "text", "the example's output block"
    code, expected = blocks[position][1], blocks[position + 1][1]

    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, str(README), "exec"), {"__name__": "readme_example"})
    assert printed.getvalue() == expected


def test_readme_names_every_debian_package_the_commands_install():
    script = (README.parent / "tools" / "common.sh").read_text(encoding="utf-8")
    function = re.search(r"^missing_debian_packages\(\) \{\n(.*?)^\}", script, flags=re.MULTILINE | re.DOTALL)
    installed = {name for names in re.findall(r"\becho ([\w.+ -]+)$", function.group(1), flags=re.MULTILINE)
                 for name in names.split()}
    text = README.read_text(encoding="utf-8")
    named = set(re.findall(r"`([\w.+-]+)`", text[:text.index("## Example")]))
    assert installed and installed <= named, installed - named


def test_the_demonstration_runs_through_every_part():
    demo = README.parent / "tools" / "demo.py"
    headings = re.findall(r'^part\("(.*)"\)$', demo.read_text(encoding="utf-8"), flags=re.MULTILINE)
    finished = subprocess.run([sys.executable, "-P", str(demo)], capture_output=True, text=True, timeout=300)
    assert finished.returncode == 0, finished.stderr
    assert headings and re.findall(r"^== (.*)$", finished.stdout, flags=re.MULTILINE) == headings
