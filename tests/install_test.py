"""make and make install, into temporary directories.

make alone builds the two programs and nothing else, quietly, or says what to
install when CMake or a compiler is missing. The installed gate must run, nothing
may land outside DESTDIR/PREFIX but the gate's default map and configuration
directories, under DESTDIR. $KELVARN_BUILD names the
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


@pytest.mark.parametrize("hidden", [("cmake",), ("cc", "c++"), ("cmake", "cc", "c++")])
def test_make_says_what_to_install_when_the_build_tools_are_missing(tmp_path, hidden):
    """A machine without CMake or a compiler: plain make names what is missing and
    how to install it, builds nothing and leaves no build directory."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # Every program of the usual PATH but the hidden ones.
    for directory in ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"):
        if not os.path.isdir(directory):
            continue
        for name in os.listdir(directory):
            link = bin_dir / name
            if name not in hidden and not os.path.lexists(link):
                link.symlink_to(os.path.join(directory, name))
    build = tmp_path / "build"
    result = subprocess.run(["make", f"BUILD={build}"], cwd=TOP, stdin=subprocess.DEVNULL,
                            env={"PATH": str(bin_dir)}, capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert result.stderr.splitlines()[:2] == [
        "make: kelvarn needs CMake and a C and C++ compiler; not found: " + " ".join(hidden),
        "make: install them with: scripts/install-deps build   (Debian: apt-get install cmake make g++)",
    ]
    assert result.stdout == ""
    assert not build.exists()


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
    # Section-8 programs go to sbin, and the refresh script beside them, naming the
    # map tool installed with it.
    for program in ("sbin/kelvarn", "sbin/kelvarn-map", "sbin/kelvarn-refresh"):
        assert os.access(root / program, os.X_OK), f"{program} not installed"
    with open(os.path.join(TOP, "examples", "refresh", "kelvarn-refresh")) as f:
        script = f.read()
    assert "/usr/local/sbin/kelvarn-map" in script
    assert (root / "sbin/kelvarn-refresh").read_text() == script.replace(
        "/usr/local/sbin/kelvarn-map", f"{PREFIX}/sbin/kelvarn-map")
    # The directories the gate reads by default, under DESTDIR whatever the prefix.
    for directory in ("var/cache/skerrow", "etc/corvane/control"):
        assert (dest / directory).is_dir(), f"{directory} not made"
        assert (dest / directory).stat().st_mode & 0o777 == 0o755, directory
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
