"""The gate's manual page: it renders cleanly and stays in step with the program.

Its SYNOPSIS is the usage text, every option has an entry, and DIAGNOSTICS
names every line that the gate can log ($KELVARN names the built gate).
"""
import os
import re
import subprocess

import pytest

from conftest import TOP, built

PAGE = os.path.join(TOP, "man", "kelvarn.8")
KELVARN = built("KELVARN")

WAIT = 30
SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS",
            "DIAGNOSTICS", "EXAMPLES", "SEE ALSO"]


def man(*options):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C", "MANWIDTH": "200"}
    return subprocess.run(["man", *options, "-l", PAGE], env=env, capture_output=True, text=True, timeout=WAIT)


@pytest.fixture(scope="module")
def sections():
    """The rendered page as plain text, by section heading."""
    result = man()
    assert result.returncode == 0, result.stderr
    text = re.sub(r".\x08", "", result.stdout)
    parts = re.split(r"^([A-Z][A-Z ]+)$", text, flags=re.M)
    return {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}


def flat(text):
    return " ".join(text.split())


def test_renders_without_warnings():
    result = man("--warnings")
    assert result.returncode == 0
    assert result.stderr == ""


def test_has_every_section_in_order(sections):
    assert list(sections) == SECTIONS


def usage_text():
    result = subprocess.run([KELVARN], capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 1
    assert result.stderr.startswith("Usage: ")
    return result.stderr[len("Usage: "):].strip()


def option_entries(sections):
    """The entries of OPTIONS by option letter, as flat text."""
    parts = re.split(r"^ {7}-(\w)\b", sections["OPTIONS"], flags=re.M)
    return {parts[i]: flat(parts[i + 1]) for i in range(1, len(parts) - 1, 2)}


LEFT_OUT = "The usage text does not list the option."


def test_synopsis_is_the_usage_text_with_the_options_it_leaves_out(sections):
    """The SYNOPSIS is the usage text plus the options whose entries say that the usage
    text does not list them (the usage text stays as it always was)."""
    entries = option_entries(sections)
    left_out = sorted(letter for letter, text in entries.items() if LEFT_OUT in text)
    assert left_out
    synopsis = flat(sections["SYNOPSIS"])
    pattern = r"\[-(%s)(?: <\w+>)?\]" % "|".join(left_out)
    assert sorted(re.findall(pattern, synopsis)) == left_out
    assert re.sub(pattern, "", synopsis) == usage_text()


def test_every_option_has_an_entry(sections):
    letters = re.findall(r"\[-(\w)", flat(sections["SYNOPSIS"]))
    assert set(re.findall(r"\[-(\w)", usage_text())) < set(letters)
    for letter in letters:
        assert re.search(rf"^ {{7}}-{letter}\b", sections["OPTIONS"], re.M), f"-{letter} has no entry"


def test_options_left_out_of_the_usage_text_are_taken(sections):
    """Each option that only the manual lists is accepted: no usage text, the child runs."""
    entries = option_entries(sections)
    valued = set(re.findall(r"\[-(\w) <\w+>\]", flat(sections["SYNOPSIS"])))
    for letter in [l for l, text in entries.items() if LEFT_OUT in text]:
        value = ["1"] if letter in valued else []
        result = subprocess.run([KELVARN, f"-{letter}", *value, "--", "/bin/true"], capture_output=True,
                                text=True, timeout=WAIT, env={"PATH": "/usr/bin:/bin"})
        assert (result.returncode, "Usage:" in result.stderr) == (0, False), letter


def source(name):
    with open(os.path.join(TOP, "src", name)) as f:
        return f.read()


def formats(text, function):
    """The format strings of the calls of function in C++ source text."""
    return [bytes(m, "ascii").decode("unicode_escape") for m in re.findall(rf'\b{function}\("((?:[^"\\]|\\.)*)"', text)]


def documented_lines():
    """Every line the gate can write to its log or, on a failed mapping, to the client."""
    lines = []
    for fmt in formats(source("kelvarn.cpp"), "logLine"):
        fixed = fmt.split("%")[0].rstrip("\n")
        if fixed:  # "%s" alone is the client's address
            lines.append("kelvarn[pid]: " + fixed.strip())
    # The lookup module's own lines that the gate can bring: perror's "name: error"
    # and the mapping failure on standard output (lookupMaps's lines are not the gate's).
    lines += [f + ":" for f in formats(source("lookup.cpp"), "perror")]
    for fmt in formats(source("lookup.cpp"), "printf"):
        if "my_mmap" in fmt:
            lines += [fmt.rstrip("\n").replace("%d", str(level)) for level in (1, 2, 3)]
    return lines


def test_diagnostics_name_every_log_line(sections):
    lines = documented_lines()
    assert {"kelvarn[pid]: found on list", "mmap():", "failed 2 my_mmap()"} <= set(lines)
    diagnostics = flat(sections["DIAGNOSTICS"])
    missing = [line for line in lines if line not in diagnostics]
    assert missing == []
