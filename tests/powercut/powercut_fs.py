#!/usr/bin/python3
"""A FUSE file system that keeps only what was made durable, for power-cut tests of the relay.

    powercut_fs.py STATE MOUNTPOINT [--seed DIR] [--entries file|folder]

Runs in the foreground until unmounted (root: `umount MOUNTPOINT`). Needs /dev/fuse, root and
Debian's python3-fusepy (scripts/install-deps.sh installs it); run it with /usr/bin/python3.

What the programs on the mount see lives in a live tree, STATE/live. Beside it the file system
keeps what a disk would still hold after a power cut, and only that:

  - a file's data as of its last fsync or fdatasync (through any descriptor), or written through
    an O_SYNC/O_DSYNC descriptor; a file never synced is empty;
  - a folder's entries as of its last fsync; with --entries file (the default, as a journaling
    file system behaves) an fsync of a file also makes the names it has now durable and drops
    the names it no longer has; with --entries folder only a sync of the folder does;
  - a file or folder that no durable entry names is gone.

STATE/ctl.sock takes one command per connection:
  freeze [P]     the power cut: the durable state is written to STATE/durable.json at this
                 instant; every later change or sync fails with EIO (reads go on). With P > 0,
                 each file with unsynced data keeps, with probability P, a random prefix of it
                 (the torn tail a real disk can leave).
  fail WORD      every fsync of a path containing WORD fails with EIO (nothing of it is kept)
                 until "heal"
  stall WORD     the next fsync of a path containing WORD hangs, unsynced, until "release",
                 then fails with EIO; "stalled" answers once it hangs
  ping           answers "ok"
Every command answers "ok" (or "no").

The next mount on the same STATE builds the live tree anew from the durable state alone; the
live tree of the cut is kept as STATE/precut for the checks. Inode numbers, modes and the mtime
a sync made durable are the same across cuts, so a program that tells files apart by (device,
inode, size, mtime) sees what it would see on a disk.

Not modelled: symbolic links, hard links across folders after a cut, fallocate, renameat2 flags.
"""
import errno
import json
import os
import random
import shutil
import socket
import stat
import sys
import threading

from fusepy import FUSE, FuseOSError  # Debian's python3-fusepy

WHOLE = 1 << 62  # "to the end of the file" in a range of unsynced bytes
ROOT = 1


class Hang(Exception):
    """An fsync that never finishes before the cut (see "stall")."""


class Durable:
    """What the disk holds: inodes by stable id, folder entries, file contents in STATE/data."""

    def __init__(self, state):
        self.state = state
        self.data = os.path.join(state, "data")
        os.makedirs(self.data, exist_ok=True)
        self.path = os.path.join(state, "durable.json")
        if os.path.exists(self.path):
            with open(self.path) as f:
                d = json.load(f)
            self.next_id, self.generation = d["next_id"], d["generation"] + 1
            self.inodes = {int(k): v for k, v in d["inodes"].items()}
            self.folders = {int(k): dict(v) for k, v in d["folders"].items()}
        else:
            self.next_id, self.generation = ROOT + 1, 1
            self.inodes = {ROOT: {"kind": "d", "mode": 0o755, "mtime": 0}}
            self.folders = {ROOT: {}}

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def content(self, ident):
        return os.path.join(self.data, str(ident))

    def save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"next_id": self.next_id, "generation": self.generation,
                       "inodes": self.inodes, "folders": self.folders}, f)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, self.path)

    def seed(self, src):
        """Everything in the seed folder starts out durable."""
        def walk(folder, path):
            for name in sorted(os.listdir(path)):
                p = os.path.join(path, name)
                st = os.lstat(p)
                if stat.S_ISDIR(st.st_mode):
                    ident = self.new_id()
                    self.inodes[ident] = {"kind": "d", "mode": stat.S_IMODE(st.st_mode), "mtime": 0}
                    self.folders[ident] = {}
                    walk(ident, p)
                elif stat.S_ISREG(st.st_mode):
                    ident = self.new_id()
                    self.inodes[ident] = {"kind": "f", "mode": stat.S_IMODE(st.st_mode), "mtime": st.st_mtime_ns}
                    shutil.copyfile(p, self.content(ident))
                else:
                    continue
                self.folders[folder][name] = ident
        walk(ROOT, src)


class PowerCutFS:
    use_ns = True

    def __init__(self, state, seed=None, entries="file"):
        self.state = os.path.abspath(state)
        self.entries = entries
        self.mutex = threading.RLock()
        self.frozen = False
        self.failing = None          # "fail WORD"
        self.stall = None            # "stall WORD": the next fsync of such a path hangs
        self.hanging = threading.Event()
        self.released = threading.Event()
        fresh = not os.path.exists(os.path.join(self.state, "durable.json"))
        os.makedirs(self.state, exist_ok=True)
        self.disk = Durable(self.state)
        if fresh and seed:
            self.disk.seed(seed)
        self.build_live()

    # -- the live tree, rebuilt from the disk at every mount --------------------------------
    def build_live(self):
        live = os.path.join(self.state, "live")
        precut = os.path.join(self.state, "precut")
        if os.path.exists(live):
            shutil.rmtree(precut, ignore_errors=True)
            os.rename(live, precut)
        os.mkdir(live)
        self.live = live
        self.ident_of = {}   # inode number in the live tree -> stable id
        self.names = {}      # stable id -> {(folder id, name)} in the live tree
        self.disk_names = {}  # stable id -> {(folder id, name)} on disk
        self.unsynced = {}   # stable id -> [(start, end)] written since its last sync
        self.open_ids = {}   # descriptor -> stable id
        self.sync_fds = set()  # descriptors opened O_SYNC/O_DSYNC
        disk = self.disk
        made = {}
        kept_inodes = {ROOT: disk.inodes.get(ROOT, {"kind": "d", "mode": 0o755, "mtime": 0})}
        kept_folders = {}

        def build(folder, path):
            self.ident_of[os.lstat(path).st_ino] = folder
            entries = {}
            for name, ident in sorted(disk.folders.get(folder, {}).items()):
                node = disk.inodes.get(ident)
                if node is None:
                    continue
                p = os.path.join(path, name)
                if node["kind"] == "d":
                    if ident in made:
                        continue  # a folder has one name
                    os.mkdir(p)
                    os.chmod(p, node["mode"])
                    made[ident] = p
                    build(ident, p)
                elif ident in made:
                    os.link(made[ident], p)
                else:
                    if os.path.exists(disk.content(ident)):
                        shutil.copyfile(disk.content(ident), p)
                    else:
                        open(p, "wb").close()
                    os.chmod(p, node["mode"])
                    os.utime(p, ns=(node["mtime"], node["mtime"]))
                    made[ident] = p
                    self.ident_of[os.lstat(p).st_ino] = ident
                kept_inodes[ident] = node
                entries[name] = ident
                self.names.setdefault(ident, set()).add((folder, name))
            kept_folders[folder] = entries

        build(ROOT, live)
        disk.inodes, disk.folders = kept_inodes, kept_folders
        for folder, entries in disk.folders.items():
            for name, ident in entries.items():
                self.disk_names.setdefault(ident, set()).add((folder, name))
        for f in os.listdir(disk.data):
            if int(f) not in disk.inodes:
                os.unlink(os.path.join(disk.data, f))

    # -- helpers ------------------------------------------------------------------------------
    def real(self, path):
        return self.live + path

    def ident(self, ino):
        ident = self.ident_of.get(ino)
        if ident is None:
            ident = self.ident_of[ino] = self.disk.new_id()
        return ident

    def entry(self, path):
        parent, name = os.path.split(path)
        return self.ident(os.lstat(self.real(parent)).st_ino), name

    def made(self, path):
        # A reused inode number of the live tree is a new file.
        ident = self.disk.new_id()
        self.ident_of[os.lstat(self.real(path)).st_ino] = ident
        self.names.setdefault(ident, set()).add(self.entry(path))
        return ident

    def changing(self):
        if self.frozen:
            raise FuseOSError(errno.EIO)

    def touched(self, ident, start, end):
        self.unsynced.setdefault(ident, []).append((start, end))

    def keep_data(self, ident, fd, upto=None):
        """Copies the unsynced ranges (up to `upto` bytes of the file) to the disk."""
        st = os.fstat(fd)
        size = st.st_size if upto is None else min(upto, st.st_size)
        content = self.disk.content(ident)
        ranges = self.unsynced.pop(ident, []) if upto is None else self.unsynced.get(ident, [])
        if not os.path.exists(content):
            ranges = [(0, WHOLE)]
        out = os.open(content, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            if upto is None or os.fstat(out).st_size < size:
                os.ftruncate(out, size)
            for start, end in ranges:
                end = min(end, size)
                while start < end:
                    chunk = os.pread(fd, min(end - start, 1 << 20), start)
                    if not chunk:
                        break
                    os.pwrite(out, chunk, start)
                    start += len(chunk)
        finally:
            os.close(out)
        node = self.disk.inodes.get(ident)
        mtime = st.st_mtime_ns if upto is None or node is None else node["mtime"]
        self.disk.inodes[ident] = {"kind": "f", "mode": stat.S_IMODE(st.st_mode), "mtime": mtime}

    def keep_names(self, ident):
        now = self.names.get(ident, set())
        for folder, name in list(self.disk_names.get(ident, set()) - now):
            if self.disk.folders.get(folder, {}).get(name) == ident:
                del self.disk.folders[folder][name]
            self.disk_names[ident].discard((folder, name))
        for folder, name in now:
            entries = self.disk.folders.setdefault(folder, {})
            old = entries.get(name)
            if old is not None and old != ident:
                self.disk_names.get(old, set()).discard((folder, name))
            entries[name] = ident
            self.disk_names.setdefault(ident, set()).add((folder, name))

    def keep_folder(self, path):
        real = self.real(path)
        folder = self.ident(os.lstat(real).st_ino)
        entries = {}
        for name in os.listdir(real):
            st = os.lstat(os.path.join(real, name))
            ident = self.ident(st.st_ino)
            if ident not in self.disk.inodes:
                if stat.S_ISDIR(st.st_mode):
                    self.disk.inodes[ident] = {"kind": "d", "mode": stat.S_IMODE(st.st_mode), "mtime": 0}
                    self.disk.folders.setdefault(ident, {})
                elif stat.S_ISREG(st.st_mode):
                    # Its data is what was synced of it: nothing yet.
                    self.disk.inodes[ident] = {"kind": "f", "mode": stat.S_IMODE(st.st_mode), "mtime": st.st_mtime_ns}
                else:
                    continue
            entries[name] = ident
        for name, ident in self.disk.folders.get(folder, {}).items():
            self.disk_names.get(ident, set()).discard((folder, name))
        for name, ident in entries.items():
            self.disk_names.setdefault(ident, set()).add((folder, name))
        self.disk.folders[folder] = entries
        if folder not in self.disk.inodes:
            self.disk.inodes[folder] = {"kind": "d", "mode": 0o755, "mtime": 0}

    def torn_tails(self, chance):
        """At the cut, a file with unsynced data keeps a random prefix of it."""
        paths = {}
        for d, _, names in os.walk(self.live):
            for n in names:
                p = os.path.join(d, n)
                paths.setdefault(self.ident_of.get(os.lstat(p).st_ino), p)
        for ident, ranges in list(self.unsynced.items()):
            if ident not in paths or not ranges or random.random() >= chance:
                continue
            p = paths[ident]
            size = os.lstat(p).st_size
            low = min(a for a, _ in ranges)
            if low >= size:
                continue
            fd = os.open(p, os.O_RDONLY)
            try:
                self.keep_data(ident, fd, random.randint(low, size))
            finally:
                os.close(fd)

    def freeze(self, chance=0.0):
        with self.mutex:
            if not self.frozen:
                self.frozen = True
                if chance > 0:
                    self.torn_tails(chance)
                self.disk.save()

    # -- FUSE operations ----------------------------------------------------------------------
    def __call__(self, op, *args):
        try:
            with self.mutex:
                return getattr(self, op)(*args)
        except Hang:
            self.hanging.set()
            self.released.wait(120)
            raise FuseOSError(errno.EIO)

    def init(self, path):
        pass

    def destroy(self, path):
        self.freeze()

    def statfs(self, path):
        sv = os.statvfs(self.live)
        return {k: getattr(sv, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                            "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def getattr(self, path, fh=None):
        st = os.fstat(fh) if fh is not None else os.lstat(self.real(path))
        d = {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks")}
        d.update(st_ino=self.ident(st.st_ino), st_atime=st.st_atime_ns, st_mtime=st.st_mtime_ns,
                 st_ctime=st.st_ctime_ns)
        return d

    def access(self, path, amode):
        if not os.access(self.real(path), amode):
            raise FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def mkdir(self, path, mode):
        self.changing()
        os.mkdir(self.real(path), mode)
        self.made(path)

    def rmdir(self, path):
        self.changing()
        ident, where = self.ident(os.lstat(self.real(path)).st_ino), self.entry(path)
        os.rmdir(self.real(path))
        self.names.get(ident, set()).discard(where)

    def unlink(self, path):
        self.changing()
        ident, where = self.ident(os.lstat(self.real(path)).st_ino), self.entry(path)
        os.unlink(self.real(path))
        self.names.get(ident, set()).discard(where)

    def rename(self, old, new):
        self.changing()
        ident = self.ident(os.lstat(self.real(old)).st_ino)
        src, dst = self.entry(old), self.entry(new)
        try:
            replaced = self.ident(os.lstat(self.real(new)).st_ino)
        except FileNotFoundError:
            replaced = None
        os.rename(self.real(old), self.real(new))
        if replaced is not None and replaced != ident:
            self.names.get(replaced, set()).discard(dst)
        names = self.names.setdefault(ident, set())
        names.discard(src)
        names.add(dst)

    def link(self, target, source):
        self.changing()
        os.link(self.real(source), self.real(target))
        ident = self.ident(os.lstat(self.real(source)).st_ino)
        self.names.setdefault(ident, set()).add(self.entry(target))

    def chmod(self, path, mode):
        self.changing()
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        self.changing()
        os.chown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        self.changing()
        os.utime(self.real(path), ns=times) if times else os.utime(self.real(path))

    def opened(self, fd, flags):
        self.open_ids[fd] = self.ident(os.fstat(fd).st_ino)
        if flags & (os.O_SYNC | os.O_DSYNC):
            self.sync_fds.add(fd)
        return fd

    def create(self, path, mode, fi=None):
        self.changing()
        fd = os.open(self.real(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
        self.unsynced[self.made(path)] = []
        return self.opened(fd, 0)

    def open(self, path, flags):
        access = flags & os.O_ACCMODE
        keep = flags & ~(os.O_ACCMODE | os.O_APPEND | os.O_CREAT | os.O_EXCL | os.O_TRUNC | os.O_DIRECT)
        if access != os.O_RDONLY or flags & os.O_TRUNC:
            self.changing()
        fd = os.open(self.real(path), keep | (os.O_RDONLY if access == os.O_RDONLY else os.O_RDWR))
        self.opened(fd, flags)
        if flags & os.O_TRUNC:
            os.ftruncate(fd, 0)
            self.touched(self.open_ids[fd], 0, WHOLE)
        return fd

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self.changing()
        n = os.pwrite(fh, data, offset)
        ident = self.open_ids[fh]
        self.touched(ident, offset, offset + n)
        if fh in self.sync_fds:
            self.keep_data(ident, fh)
        return n

    def truncate(self, path, length, fh=None):
        self.changing()
        if fh is not None:
            old = os.fstat(fh).st_size
            os.ftruncate(fh, length)
            ident = self.open_ids[fh]
        else:
            old = os.lstat(self.real(path)).st_size
            os.truncate(self.real(path), length)
            ident = self.ident(os.lstat(self.real(path)).st_ino)
        self.touched(ident, min(old, length), WHOLE)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        self.open_ids.pop(fh, None)
        self.sync_fds.discard(fh)
        os.close(fh)

    def sync_refused(self, path):
        if self.failing and path and self.failing in path:
            raise FuseOSError(errno.EIO)
        if self.stall and path and self.stall in path:
            self.stall = None
            raise Hang()

    def fsync(self, path, datasync, fh):
        self.changing()
        self.sync_refused(path)
        ident = self.open_ids[fh]
        self.keep_data(ident, fh)
        if self.entries == "file":
            self.keep_names(ident)

    def fsyncdir(self, path, datasync, fh):
        self.changing()
        self.sync_refused(path)
        self.keep_folder(path)


def serve_control(fs, sock_path):
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(sock_path)
    srv.listen(4)
    while True:
        conn, _ = srv.accept()
        try:
            words = conn.recv(256).decode().split()
            cmd, arg = (words[0] if words else ""), (words[1] if len(words) > 1 else "")
            answer = b"ok\n"
            if cmd == "freeze":
                fs.freeze(float(arg) if arg else 0.0)
            elif cmd == "fail":
                fs.failing = arg
            elif cmd == "heal":
                fs.failing = None
            elif cmd == "stall":
                fs.hanging.clear()
                fs.released.clear()
                fs.stall = arg
            elif cmd == "stalled":
                answer = b"ok\n" if fs.hanging.wait(30) else b"no\n"
            elif cmd == "release":
                fs.released.set()
            elif cmd != "ping":
                answer = b"unknown\n"
            conn.sendall(answer)
        finally:
            conn.close()


def main(argv):
    seed, entries, rest = None, "file", []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--seed" and args:
            seed = args.pop(0)
        elif a == "--entries" and args:
            entries = args.pop(0)
        else:
            rest.append(a)
    if len(rest) != 2 or entries not in ("file", "folder"):
        sys.stderr.write(__doc__)
        return 2
    state, mountpoint = rest
    fs = PowerCutFS(state, seed, entries)
    threading.Thread(target=serve_control, args=(fs, os.path.join(fs.state, "ctl.sock")), daemon=True).start()
    FUSE(fs, mountpoint, foreground=True, nothreads=True, use_ino=True, hard_remove=True, fsname="powercut",
         attr_timeout=1.0, entry_timeout=1.0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
