"""make and make install, into temporary directories.

make alone builds the two programs and nothing else, quietly. The installed gate
must run, and nothing may land outside DESTDIR/PREFIX. $KELVARN_BUILD names the
build directory that the Makefile installs from.
"""
import os
import subprocess

import pytest

from conftest import TOP

BUILD = os.environ.get("KELVARN_BUILD", "")
if not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")):
    pytest.exit("KELVARN_BUILD must name a configured build directory", returncode=2)

PREFIX = "/opt/kelvarn-install-test"
VERSION = "$Id: kelvarn,v 1.7 2004/09/28 22:16:42 dorran Exp $\n"


def test_make_builds_only_the_two_programs(tmp_path):
    build = tmp_path / "build"
    result = subprocess.run(["make", f"BUILD={build}"], cwd=TOP, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Entering directory" not in result.stdout + result.stderr
    programs = sorted(str(p.relative_to(build)) for p in build.rglob("*")
                      if p.is_file() and os.access(p, os.X_OK) and "CMakeFiles" not in p.parts)
    assert programs == ["src/kelvarn", "tools/kelvarn-map"]
    with open(build / "CMakeCache.txt") as f:
        assert "KELVARN_TESTS:BOOL=OFF\n" in f.read()


def test_make_install_honours_prefix_and_destdir(tmp_path):
    dest = tmp_path / "dest"
    result = subprocess.run(
        ["make", "-C", TOP, "install", f"BUILD={BUILD}", f"PREFIX={PREFIX}", f"DESTDIR={dest}"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert not os.path.exists(PREFIX), "installed outside DESTDIR"
    root = dest / PREFIX.lstrip("/")
    installed = sorted(str(p.relative_to(dest)) for p in dest.rglob("*") if not p.is_dir())
    assert installed and all(path.startswith(PREFIX.lstrip("/") + "/") for path in installed), installed
    # Section-8 programs go to sbin.
    for program in ("sbin/kelvarn", "sbin/kelvarn-map"):
        assert os.access(root / program, os.X_OK), f"{program} not installed"
    # Every manual page in man/, in the directory of its section.
    pages = sorted(os.listdir(os.path.join(TOP, "man")))
    assert "kelvarn.8" in pages
    for page in pages:
        section = page.rsplit(".", 1)[1]
        with open(os.path.join(TOP, "man", page), "rb") as f:
            assert (root / f"share/man/man{section}" / page).read_bytes() == f.read(), page

    # The examples under the documentation directory, byte for byte, scripts still
    # executable.
    examples = os.path.join(TOP, "examples")
    shipped = sorted(os.path.relpath(os.path.join(d, f), examples)
                     for d, _, files in os.walk(examples) for f in files)
    doc = root / "share/doc/kelvarn/examples"
    assert sorted(str(p.relative_to(doc)) for p in doc.rglob("*") if not p.is_dir()) == shipped
    for name in shipped:
        source = os.path.join(examples, name)
        with open(source, "rb") as f:
            assert (doc / name).read_bytes() == f.read(), name
        assert os.access(doc / name, os.X_OK) == os.access(source, os.X_OK), name

    run = subprocess.run([str(root / "sbin/kelvarn"), "-v"], capture_output=True, text=True, timeout=30)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", VERSION)
