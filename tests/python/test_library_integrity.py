"""A library never answers from damaged or foreign files, and its changes are
never seen half done.

Every damage below (a bit flipped at a seeded position of every file, a file
of another library copied in, a manifest of the wrong shape, a name outside
the library, a link, a FIFO) must give the intact library's answers or one
LibraryError naming the file: never other answers. The blocks of the large
arrays are made small here, so that a short library has many and a query
reads only some of them.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile

pytest.importorskip("pyarrow")
pytest.importorskip("soxr")

import quorvel  # noqa: E402
from quorvel.cli import main  # noqa: E402
from quorvel.identify import Library, LibraryError, storage  # noqa: E402
from quorvel.identify import descriptors as d  # noqa: E402
from quorvel.identify import library as lib_module  # noqa: E402
from quorvel.identify.storage import answering  # noqa: E402

RATE = d.RATE
BLOCK = 256


def recording(seed, seconds=6.0):
    return np.random.default_rng(seed).standard_normal(int(seconds * RATE)).astype(np.float32)


SIGNALS = {f"r{i}": recording(i) for i in range(3)}
OTHERS = {f"x{i}": recording(10 + i) for i in range(3)}  # the same lengths, other codes
QUERIES = [x[RATE : 4 * RATE] for x in SIGNALS.values()] + [recording(99, 3.0)]


@pytest.fixture(scope="module", autouse=True)
def small_blocks():
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(storage, "BLOCK_BYTES", BLOCK)
        yield


@pytest.fixture(scope="module")
def made(tmp_path_factory, small_blocks):
    root = tmp_path_factory.mktemp("libraries")
    Library.build(root / "lib", [(k, x, RATE) for k, x in SIGNALS.items()])
    Library.build(root / "other", [(k, x, RATE) for k, x in OTHERS.items()])
    expected = answers(root / "lib")
    assert [m[0].key for m in expected[:3]] == list(SIGNALS) and expected[3] == []
    return root, expected


@pytest.fixture
def lib(made, tmp_path):
    root, _ = made
    shutil.copytree(root / "lib", tmp_path / "lib", symlinks=True)
    return tmp_path / "lib"


def answers(folder):
    library = Library.open(folder, verify=False)
    return [library.match(q, RATE) for q in QUERIES]


def assert_same_or_refused(folder, expected, name):
    """The intact library's answers, or one line naming ``name``."""
    try:
        got = answers(folder)
    except LibraryError as err:
        assert name in str(err) and "\n" not in str(err), str(err)
        return "refused"
    assert got == expected
    return "same"


def generation_files(folder):
    return sorted(p.name for p in answering(folder).iterdir())


def _path_of(folder, name):
    return folder / name if name == storage.CURRENT else answering(folder) / name


def _flip(path, seed):
    data = bytearray(path.read_bytes())
    rng = np.random.default_rng(seed)
    position = int(rng.integers(len(data)))
    data[position] ^= 1 << int(rng.integers(8))
    path.write_bytes(bytes(data))


NAMES = [*storage.expected_names(), storage.MANIFEST, storage.CURRENT]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("name", NAMES)
def test_a_flipped_bit_anywhere_gives_the_same_answers_or_an_error_naming_the_file(
    made, lib, name, seed
):
    _, expected = made
    _flip(_path_of(lib, name), seed * 1000 + NAMES.index(name))
    assert_same_or_refused(lib, expected, name)
    # Checking every byte always finds it.
    report = quorvel.verify(lib)
    assert not report.sound and name in report.problems[0].message


@pytest.mark.parametrize("name", storage.expected_names())
def test_a_file_of_another_library_copied_in_is_refused(made, lib, name):
    root, expected = made
    same = (answering(root / "other") / name).read_bytes() == (answering(lib) / name).read_bytes()
    shutil.copyfile(answering(root / "other") / name, answering(lib) / name)
    # Refused, unless the two libraries hold the same bytes there (neither
    # has silent frames).
    assert assert_same_or_refused(lib, expected, name) == ("same" if same else "refused")
    assert quorvel.verify(lib).sound == same


def test_another_librarys_manifest_and_pointer_do_not_vouch_for_these_files(made, lib):
    root, expected = made
    shutil.copyfile(answering(root / "other") / storage.MANIFEST, answering(lib) / storage.MANIFEST)
    assert assert_same_or_refused(lib, expected, storage.MANIFEST) == "refused"
    shutil.copyfile(root / "other" / storage.CURRENT, lib / storage.CURRENT)
    # Now the manifest is vouched for, and the files it lists are not its own.
    with pytest.raises(LibraryError, match="recordings.parquet: damaged: its SHA-256"):
        Library.open(lib, verify=False)


def _rewrite_manifest(folder, text):
    """Writes ``text`` as the manifest and vouches for it in ``current``, as a
    hostile editor would: only the manifest's own check can refuse it."""
    here = answering(folder)
    (here / storage.MANIFEST).write_text(text)
    digest = hashlib.sha256(text.encode()).hexdigest()
    (folder / storage.CURRENT).write_text(f"{here.name} {digest}\n")


def _edit(change):
    def edit(manifest):
        change(manifest)
        return json.dumps(manifest)

    return edit


def _entry(manifest):
    return dict(manifest["files"]["codes.npy"])


MANIFESTS = {
    "files a string": _edit(lambda m: m.update(files="x")),
    "null": lambda m: "null",
    "a list": lambda m: "[1, 2]",
    "no files": _edit(lambda m: m.pop("files")),
    "a size as a string": _edit(lambda m: m["files"]["codes.npy"].update(bytes="1040")),
    "a size true": _edit(lambda m: m["files"]["codes.npy"].update(bytes=True)),
    "a negative size": _edit(lambda m: m["files"]["codes.npy"].update(bytes=-1)),
    "a digest of other letters": _edit(lambda m: m["files"]["codes.npy"].update(sha256="x" * 64)),
    "hours as a string": _edit(lambda m: m.update(hours="1")),
    "recordings as null": _edit(lambda m: m.update(recordings=None)),
    "an absolute name": _edit(lambda m: m["files"].update({"/etc/hostname": _entry(m)})),
    "a name outside": _edit(lambda m: m["files"].update({"../../../etc/hostname": _entry(m)})),
    "a file of no format": _edit(lambda m: m["files"].update({"notes.txt": _entry(m)})),
    "a file missing": _edit(lambda m: m["files"].pop("silent.npy")),
    "another block size": _edit(lambda m: m.update(block_bytes=4096)),
    "100,000 nested brackets": lambda m: "[" * 100_000 + "]" * 100_000,
    "20,000 nested brackets": lambda m: "[" * 20_000 + "]" * 20_000,
    "not UTF-8": lambda m: json.dumps(m).replace("codes", "c\udcffdes"),
}


@pytest.mark.parametrize("edit", MANIFESTS.values(), ids=MANIFESTS)
def test_a_manifest_of_the_wrong_shape_is_one_line_naming_it(lib, capsys, edit):
    manifest = json.loads((answering(lib) / storage.MANIFEST).read_text())
    try:
        text = edit(manifest)
        _rewrite_manifest(lib, text)
    except UnicodeEncodeError:
        here = answering(lib)
        data = json.dumps(manifest).encode().replace(b"codes", b"c\xffdes")
        (here / storage.MANIFEST).write_bytes(data)
        digest = hashlib.sha256(data).hexdigest()
        (lib / storage.CURRENT).write_text(f"{here.name} {digest}\n")
    with pytest.raises(LibraryError, match="library.json") as refused:
        Library.open(lib)
    assert "\n" not in str(refused.value)


def _query_file(folder):
    path = folder.parent / "query.wav"
    soundfile.write(path, QUERIES[0], RATE)
    return path


@pytest.mark.parametrize("command", ["match", "index", "verify"])
@pytest.mark.parametrize(
    "edit", [MANIFESTS["files a string"], MANIFESTS["a name outside"]], ids=["shape", "outside"]
)
def test_the_commands_refuse_a_malformed_manifest_in_one_line(lib, capsys, command, edit):
    manifest = json.loads((answering(lib) / storage.MANIFEST).read_text())
    _rewrite_manifest(lib, edit(manifest))
    query = _query_file(lib)
    args = {
        "match": ["match", os.fspath(query), "--against", os.fspath(lib)],
        "index": ["index", os.fspath(query), "-o", os.fspath(lib), "-q"],
        "verify": ["verify", os.fspath(lib)],
    }[command]
    capsys.readouterr()
    status = main(args)
    out, err = capsys.readouterr()
    said = (out + err).strip()
    assert status == 1 and "library.json" in said and len(said.splitlines()) == 1, said


def _link_to_other(folder, name, root):
    target = answering(folder) / name
    target.unlink()
    target.symlink_to(answering(root / "other") / name)


def _fifo(folder, name, root):
    target = answering(folder) / name
    target.unlink()
    os.mkfifo(target)


def _device(folder, name, root):
    target = answering(folder) / name
    target.unlink()
    try:
        os.mknod(target, 0o600 | 0o020000, os.makedev(1, 5))  # /dev/zero
    except PermissionError:
        pytest.skip("cannot make a device node here")


def _generation_link(folder, name, root):
    here = answering(folder)
    shutil.rmtree(here)
    here.symlink_to(answering(root / "other"))


def _generations_link(folder, name, root):
    shutil.move(folder / storage.GENERATIONS, folder.parent / "moved")
    (folder / storage.GENERATIONS).symlink_to(folder.parent / "moved")


LINKS = {
    "codes a link to another library's": (_link_to_other, "codes.npy", "symbolic link"),
    "the manifest a link": (_link_to_other, "library.json", "symbolic link"),
    "the recordings a FIFO": (_fifo, "recordings.parquet", "not a regular file"),
    "the frames a FIFO": (_fifo, "low-frames.npy", "not a regular file"),
    "the codes a device": (_device, "codes.npy", "not a regular file"),
    "the generation a link": (_generation_link, "g-", "symbolic link"),
    "the generations a link": (_generations_link, "generations", "symbolic link"),
}


@pytest.mark.parametrize(("damage", "name", "words"), LINKS.values(), ids=LINKS)
def test_links_fifos_and_devices_are_refused_without_being_read(made, lib, damage, name, words):
    root, _ = made
    damage(lib, name, root)
    with pytest.raises(LibraryError, match=words) as refused:
        Library.open(lib, verify=False)
    assert name in str(refused.value)


def test_an_add_does_not_write_through_a_link_to_another_dataset(made, lib, capsys):
    root, _ = made
    outside = root.parent / "outside-codes.parquet"
    if not outside.exists():
        shutil.copytree(root / "other" / "descriptors.parquet", outside)
    before = sorted(p.name for p in outside.iterdir())
    shutil.rmtree(lib / "descriptors.parquet")
    (lib / "descriptors.parquet").symlink_to(outside)
    status = main(["index", os.fspath(_query_file(lib)), "-o", os.fspath(lib), "-q"])
    err = capsys.readouterr().err
    assert status == 1 and "symbolic link" in err and len(err.strip().splitlines()) == 1
    assert sorted(p.name for p in outside.iterdir()) == before


# ------------------------------------------------------------------ the earlier format


def _as_earlier_format(folder):
    """The library rewritten as earlier versions wrote it: its files beside
    their manifest in the folder, sizes and SHA-256 only."""
    here = answering(folder)
    manifest = json.loads((here / storage.MANIFEST).read_text())
    files = {}
    for name in [*storage.SMALL, *storage.LARGE]:
        data = (here / name).read_bytes()
        (folder / name).write_bytes(data)
        files[name] = {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    old = {key: manifest[key] for key in ("settings", "recordings", "frames", "hours")}
    old.update(format=storage.LEGACY_FORMAT, files=files)
    (folder / storage.MANIFEST).write_text(json.dumps(old, indent=1, sort_keys=True) + "\n")
    shutil.rmtree(folder / storage.GENERATIONS)
    (folder / storage.CURRENT).unlink()
    return old


def test_a_library_of_the_earlier_format_answers_and_an_add_makes_it_a_generation(
    made, lib, tmp_path
):
    root, expected = made
    old = _as_earlier_format(lib)
    assert answers(lib) == expected
    assert quorvel.verify(lib).sound
    Library.open(lib).add([("x0", OTHERS["x0"], RATE)])
    assert Library.open(lib).keys == [*SIGNALS, "x0"]
    assert sorted(p.name for p in lib.iterdir()) == [
        "current",
        "descriptors.parquet",
        "generations",
    ]
    # Its names are checked as this format's are.
    _as_earlier_format(lib)
    old["files"]["../../../etc/hostname"] = old["files"]["codes.npy"]
    (lib / storage.MANIFEST).write_text(json.dumps(old))
    with pytest.raises(LibraryError, match="library.json.*etc/hostname"):
        Library.open(lib)


# ------------------------------------------------------------------ changes


def _files(folder):
    here = answering(folder)
    return {p.name: p.read_bytes() for p in here.iterdir()}


WRITES = len(storage.expected_names()) + 2  # every file, the manifest and the pointer


class Killed(BaseException):
    """Stands for SIGKILL at one write: nothing after it runs."""


@pytest.mark.parametrize("write", range(WRITES + 1))
def test_an_add_killed_at_any_write_leaves_the_old_library_and_resumes_to_the_same_files(
    made, lib, tmp_path, monkeypatch, capsys, write
):
    root, expected = made
    paths = []
    for key, x in OTHERS.items():
        paths.append(tmp_path / f"{key}.wav")
        soundfile.write(paths[-1], x, RATE)
    monkeypatch.chdir(tmp_path)
    names = [p.name for p in paths]
    assert main(["index", *names, "-o", "whole", "-q"]) == 0
    reference = tmp_path / "grown"
    shutil.copytree(lib, reference, symlinks=True)
    assert main(["index", *names, "-o", "grown", "-q"]) == 0
    calls = {"writes": 0, "stale": 0}
    real_write, real_stale = storage._write_file, storage.remove_stale

    def write_file(path, chunks):
        if calls["writes"] == write:
            raise Killed
        calls["writes"] += 1
        return real_write(path, chunks)

    def remove_stale(folder):
        calls["stale"] += 1
        if calls["stale"] == 2 and write == WRITES:  # just after the switch
            raise Killed
        real_stale(folder)

    with monkeypatch.context() as patch:
        patch.setattr(storage, "_write_file", write_file)
        patch.setattr(storage, "remove_stale", remove_stale)
        # A killed run cleans nothing up.
        patch.setattr(storage, "rmtree", lambda *args, **kwargs: None)
        with pytest.raises(Killed):
            main(["index", *names, "-o", os.fspath(lib), "-q"])
    if write < WRITES:
        assert answers(lib) == expected and Library.open(lib).keys == list(SIGNALS)
    capsys.readouterr()
    assert main(["index", *names, "-o", os.fspath(lib), "--resume", "-q"]) == 0, (
        capsys.readouterr().err
    )
    assert _files(lib) == _files(reference)
    assert Library.open(lib).keys == [*SIGNALS, *names]
    assert [p.name for p in (lib / storage.GENERATIONS).iterdir()] == [answering(lib).name]


ADDER = textwrap.dedent(
    """
    import sys
    import numpy as np
    from quorvel.identify import Library, storage
    storage.BLOCK_BYTES = {block}
    library = Library.open(sys.argv[1], verify=False)
    for seed in range(20, 26):
        x = np.random.default_rng(seed).standard_normal(6 * 8000).astype(np.float32)
        library.add([(f"y{{seed}}", x, 8000)])
    """
)


def test_matches_during_adds_see_only_whole_generations(made, lib):
    _, expected = made
    adder = subprocess.Popen(
        [sys.executable, "-c", ADDER.format(block=BLOCK), os.fspath(lib)],
        stderr=subprocess.PIPE,
        text=True,
    )
    seen = set()
    try:
        while adder.poll() is None:
            library = Library.open(lib, verify=False)
            # Each opened generation answers as the library did before, or
            # with the recordings of whole adds after its own.
            assert library.keys[:3] == list(SIGNALS)
            assert all(key.startswith("y") for key in library.keys[3:])
            # (Its key and place: a score may depend on the library's size.)
            found = library.match(QUERIES[0], RATE)[:1]
            assert [(m.key, m.offset) for m in found] == [(m.key, m.offset) for m in expected[0]]
            seen.add(len(library))
    finally:
        _, err = adder.communicate(timeout=120)
    assert adder.returncode == 0, err
    assert Library.open(lib).keys == [*SIGNALS, *(f"y{seed}" for seed in range(20, 26))]
    assert len(seen) >= 1


def test_a_file_added_by_a_later_change_is_checked_and_older_generations_still_open(
    made, lib, monkeypatch
):
    _, expected = made
    monkeypatch.setattr(storage, "OPTIONAL_SMALL", ("null-model.json",))
    assert answers(lib) == expected  # written before the file existed
    here = answering(lib)
    arrays = {name: np.load(here / name) for name in storage.ARRAYS}
    manifest = json.loads((here / storage.MANIFEST).read_text())
    totals = (manifest["recordings"], manifest["frames"], manifest["hours"])
    settings = lib_module._settings()
    recordings = (here / "recordings.parquet").read_bytes()
    extra = {"null-model.json": b'{"scores": []}'}
    storage.write_generation(lib, settings, totals, arrays, recordings, extra=extra)
    generation = storage.open_generation(lib, settings)
    assert generation.small["null-model.json"] == extra["null-model.json"]
    assert answers(lib) == expected
    _flip(answering(lib) / "null-model.json", 7)
    with pytest.raises(LibraryError, match="null-model.json: damaged"):
        Library.open(lib, verify=False)
    with pytest.raises(ValueError, match="not a file of this format"):
        storage.write_generation(lib, settings, totals, arrays, recordings, extra={"x.json": b""})


def test_verify_of_a_sound_library_says_what_it_read(lib, capsys):
    capsys.readouterr()
    assert main(["verify", os.fspath(lib)]) == 0
    # 6 s at 8 kHz: 187 whole hops of 256 samples, of which the last 11
    # start no whole frame of 12 hops; three recordings.
    frames = 3 * (6 * RATE // 256 - 12 + 1)
    assert capsys.readouterr().out == (
        f"{lib}: sound (3 recordings, {frames} frames; sizes and SHA-256 digests match)\n"
    )


def test_match_reports_a_damaged_block_in_one_line_naming_the_file(lib, capsys):
    codes = answering(lib) / "codes.npy"
    data = bytearray(codes.read_bytes())
    data[-1] ^= 0x10  # the last recording's last frame
    codes.write_bytes(bytes(data))
    query = lib.parent / "end.wav"
    soundfile.write(query, SIGNALS["r2"][3 * RATE :], RATE)
    capsys.readouterr()
    status = main(["match", os.fspath(query), "--against", os.fspath(lib)])
    out, err = capsys.readouterr()
    assert (status, out) == (1, "")
    assert f"{codes}: damaged: bytes" in err and len(err.strip().splitlines()) == 1
