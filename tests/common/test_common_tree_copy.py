"""Directory-tree copies (`common.cpr`): links inside the tree are copied as
links and never followed, links leading into the destination (or into a place
the caller names) are left out, and the copy holds at most what the tree holds."""
import os

import pytest

import Vesk.Utils.common as cm


def tree_of(top):
    """Every entry below `top` as (relative path, kind, link text), links not
    followed."""
    out = set()
    for where, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(where, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                out.add((rel, "link", os.readlink(path)))
            elif os.path.isdir(path):
                out.add((rel, "dir", None))
            else:
                with open(path) as f:
                    out.add((rel, "file", f.read()))
    return out


@pytest.fixture
def lab(tmp_path):
    """lab/settings (files and a sub-folder), lab/data (where copies go) and a
    file outside both."""
    settings = tmp_path / "lab" / "settings"
    (settings / "sub").mkdir(parents=True)
    (tmp_path / "lab" / "data").mkdir()
    (settings / "a.json").write_text("a")
    (settings / "sub" / "b.json").write_text("b")
    (tmp_path / "shared.json").write_text("shared")
    return tmp_path


# link name inside settings, its target text ({tmp} the test folder), kept as a link?
LINKS = [
    ("loop", ".", True),                            # a loop onto its own folder
    ("sub/back", "../..", False),                   # to lab, which holds the destination
    ("sub/self", "../sub", True),
    ("results", "../data", False),                  # the folder the copy goes into
    ("abs_results", "{tmp}/lab/data", False),
    ("into_copy", "../data/copy", False),           # the destination itself
    ("root", "/", False),                           # holds every destination
    ("cal.json", "{tmp}/shared.json", True),        # a file outside: the link, not its contents
    ("rel_cal.json", "../../shared.json", True),
    ("inner.json", "sub/b.json", True),
    ("dangling", "nowhere/at/all", True),
    ("a_to_b", "b_to_a", True),                     # two links leading to each other
]


@pytest.mark.parametrize("name, target, kept", LINKS)
def test_links_are_copied_as_links_or_left_out(lab, name, target, kept):
    settings = lab / "lab" / "settings"
    target = target.format(tmp=lab)
    os.symlink(target, settings / name)
    if name == "a_to_b":
        os.symlink("a_to_b", settings / "b_to_a")
    dst = lab / "lab" / "data" / "copy"
    cm.cpr(str(settings), str(dst))
    source, copy = tree_of(settings), tree_of(dst)
    assert copy <= source  # nothing more than the folder holds, nothing followed
    assert ((name, "link", target) in copy) is kept
    assert source - copy == ({(name, "link", target)} if not kept else set())
    assert (settings / "a.json").read_text() == "a"


def test_places_named_by_the_caller_are_left_out(lab):
    root = lab / "lab"
    os.symlink("../data", root / "settings" / "results")
    os.symlink("data/run_1", root / "latest")
    save = root / "data" / "run_1"
    save.mkdir()
    (save / "DATA.hdf5").write_text("run")
    # the whole lab, copied into the save folder that lies inside it
    cm.cpr(str(root), str(save / "lab"), leave_out=[str(save)])
    copy = tree_of(save / "lab")
    assert ("settings/a.json", "file", "a") in copy
    assert ("data", "dir", None) in copy
    assert not any(rel.startswith("data/run_1") or rel in ("latest", "settings/results")
                   for rel, _, _ in copy)
    # a link to the data folder is no way into the save folder when it is not named
    other = lab / "other"
    cm.cpr(str(root / "settings"), str(other))
    assert ("results", "link", "../data") in tree_of(other)


def test_names_taken_in_an_earlier_copy_are_replaced_never_written_through(lab):
    settings = lab / "lab" / "settings"
    dst = lab / "lab" / "data" / "copy"
    outside = lab / "shared.json"
    (dst / "sub").mkdir(parents=True)
    os.symlink(str(outside), dst / "a.json")                 # a file name held by a link
    os.symlink(str(lab / "elsewhere"), dst / "sub" / "deep")  # a folder name held by a link
    (lab / "elsewhere").mkdir()
    (settings / "sub" / "deep").mkdir()
    (settings / "sub" / "deep" / "c.json").write_text("c")
    os.symlink("a.json", settings / "x")
    (dst / "x").write_text("an earlier file")                 # a link's name held by a file
    (dst / "kept.txt").write_text("merged")
    assert cm.cpr(str(settings), str(dst)) == str(dst)
    assert outside.read_text() == "shared" and os.listdir(lab / "elsewhere") == []
    assert (dst / "a.json").read_text() == "a" and not (dst / "a.json").is_symlink()
    assert (dst / "sub" / "deep" / "c.json").read_text() == "c"
    assert os.readlink(dst / "x") == "a.json"
    assert (dst / "kept.txt").read_text() == "merged"


def test_times_and_modes_are_copied(lab):
    settings = lab / "lab" / "settings"
    os.chmod(settings / "sub" / "b.json", 0o640)
    os.utime(settings / "sub", (1_000_000, 1_000_000))
    dst = lab / "copy"
    cm.cpr(settings, dst)  # path objects too
    assert os.stat(dst / "sub" / "b.json").st_mode & 0o777 == 0o640
    assert os.stat(dst / "sub").st_mtime == 1_000_000


def test_a_folder_holding_its_destination_is_copied_once(lab):
    root = lab / "lab"
    cm.cpr(str(root), str(root / "data" / "copy"))
    copy = tree_of(root / "data" / "copy")
    assert ("settings/sub/b.json", "file", "b") in copy
    assert ("data", "dir", None) in copy and not any(rel.startswith("data/") for rel, _, _ in copy)


def test_a_folder_inside_a_place_left_out_is_not_copied(lab):
    root = lab / "lab"
    save = root / "data" / "run_1"
    (save / "notes").mkdir(parents=True)
    (save / "DATA.hdf5").write_text("run")
    os.symlink("data/run_1", root / "latest")
    for src in (save, save / "notes", root / "latest"):
        cm.cpr(str(src), str(save / "copy"), leave_out=[str(save)])
        assert sorted(os.listdir(save)) == ["DATA.hdf5", "notes"]
    # a folder holding it is copied without it
    cm.cpr(str(root / "data"), str(lab / "copy"), leave_out=[str(save)])
    assert os.listdir(lab / "copy") == []
