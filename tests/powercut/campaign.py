#!/usr/bin/python3
"""Power cuts against the real relay: its whole working root on powercut_fs.py, mixed traffic
from the back office and the bank, and cuts aimed at the moments where something is being made
durable. After the last cut the relay runs until everything is delivered, and the campaign
counts what the cuts cost.

    campaign.py --build DIR [--cuts N] [--models file,folder] [--seed S] [--work DIR]
                [--kill-every K] [--torn-every K] [--keep]

--cuts N        cuts per entry model (default 100)
--models        which entry models of powercut_fs.py to run (default both)
--kill-every K  about one cycle in K also SIGKILLs the relay (no cut) and restarts it (4)
--torn-every K  about one cut in K lets unsynced data leave a torn tail (4; 0: never)

Traffic: request files of two kinds (KE cut to 350 bytes, YE sent whole) written into Send,
now and then while the relay runs, by a back office that hands each over with an fsync of
the file and of Send; pushes from the bank of four kinds: BIR (filed in the day's file),
V_RECV (a file of its own per message), V_KE and V_JE (filed, answered automatically, and the
answers recorded in Response). Cuts aim at start-up, the scan, just after a move to Sent,
mid-send, mid-receive and during a receive-file write.

Counted, per model: request records lost, extra copies sent, acknowledged messages lost, torn
records, request files in neither Send nor Sent, unclean restarts; and, for information,
messages filed twice, response records logged as saved and then lost, answers never sent.
Exit 0 when every model meets the goal (nothing lost, nothing torn, at most one extra copy
per cut or kill, every restart clean), 1 otherwise, 77 when this machine cannot run it
(no /dev/fuse, not root, no python3-fusepy).
"""
import argparse
import datetime
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FS = os.path.join(HERE, "powercut_fs.py")
SKIP = 77

REQUEST_KINDS = [("KE", "0100100", 350), ("YE", "0200100", 352)]  # prefix, type code, bytes sent
# type code, its answer's code, the answer's response file. 0300300 goes to a file of its own
# per message (the single-files option is on), so receive files are created all the time.
PUSH_KINDS = [("0110330", None, None), ("0300300", None, None), ("0800100", "0810100", "V_KE_RSP"),
              ("0800300", "0810300", "V_JE_RSP")]
PHASES = ["start", "scan", "moved", "send", "receive", "write"]


def cannot_run():
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if subprocess.run(["/usr/bin/python3", "-c", "import fusepy"], capture_output=True).returncode != 0:
        return "no python3-fusepy (scripts/install-deps.sh installs it)"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def field(msg, start, end):
    return msg[start:end].decode("ascii", "replace")


def message(type_code, seq, length=350, tag=b"REQ"):
    m = bytearray(b" " * length)
    m[12:15] = b"VAS"
    m[58:65] = type_code.encode()
    m[65:71] = b"%06d" % seq
    m[120:130] = tag + b"%06d" % seq + b" "
    return bytes(m)


class Model:
    """One entry model: the mount, the bank, the relay, and what was handed over and answered."""

    def __init__(self, args, entries, work):
        self.args, self.entries, self.work = args, entries, work
        self.build = os.path.abspath(args.build)
        self.relay_bin = os.path.join(self.build, "karvent")
        self.bank_bin = os.path.join(self.build, "karvent-banksim")
        self.state = os.path.join(work, "state")
        self.mnt = os.path.join(work, "root")
        self.live = os.path.join(self.state, "live")
        self.store = os.path.join(work, "bank")
        self.send_port, self.recv_port = free_port(), free_port()
        self.today = datetime.date.today().strftime("%Y%m%d")
        self.fs = self.relay = self.bank = None
        self.push_procs = []
        self.next_request_seq, self.next_push_seq, self.file_no = 100000, 500000, 0
        self.requests = {}        # (type, seq) -> bytes the bank must get
        self.request_files = []   # names handed over durably
        self.acked = {}           # (type, seq) -> acknowledged by the relay
        self.pushed = {}          # (type, seq) -> pushed, acknowledged or not
        self.response_claims = set()  # (file, text) logged as saved
        self.counts = dict(cuts=0, kills=0, unclean=0, phases={})
        self.notes = []
        self.lost_responses = 0
        self.handing = threading.Lock()
        self.back_office = None
        self.back_office_stop = threading.Event()

    # -- processes -------------------------------------------------------------------------------
    def log(self, text):
        if self.args.verbose:
            print("[%s] %s" % (self.entries, text), flush=True)

    def mount(self, seed=None):
        cmd = ["/usr/bin/python3", FS, self.state, self.mnt, "--entries", self.entries]
        if seed:
            cmd += ["--seed", seed]
        self.fs = subprocess.Popen(cmd, stdout=open(os.path.join(self.work, "fs.log"), "ab"), stderr=subprocess.STDOUT)
        for _ in range(300):
            if os.path.ismount(self.mnt):
                return
            if self.fs.poll() is not None:
                raise SystemExit("powercut_fs.py did not mount (see %s/fs.log)" % self.work)
            time.sleep(0.05)
        raise SystemExit("powercut_fs.py did not mount in time")

    def control(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(60)
            s.connect(os.path.join(self.state, "ctl.sock"))
            s.sendall(command.encode())
            return s.recv(16).decode().strip()

    def unmount(self):
        for _ in range(100):
            if subprocess.run(["umount", self.mnt], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            try:
                busy = subprocess.run(["fuser", "-vm", self.mnt], capture_output=True, text=True)
                self.notes.append("unmount of %s: busy %s %s" % (self.mnt, busy.stdout, busy.stderr))
            except OSError:
                self.notes.append("unmount of %s: busy" % self.mnt)
            subprocess.run(["umount", "-l", self.mnt], capture_output=True)
        self.fs.wait(timeout=60)

    def start_relay(self):
        """Starts the relay and waits until it listens; False (counted unclean) when it does not."""
        out = open(os.path.join(self.work, "relay.out"), "ab")
        self.relay = subprocess.Popen([self.relay_bin, "--headless", "--app-dir", self.mnt],
                                      stdout=out, stderr=out, env=dict(os.environ, QT_FORCE_STDERR_LOGGING="1"))
        state = os.path.join(self.live, "karvent-state.json")
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.relay.poll() is not None:
                break
            try:
                with open(state) as f:
                    s = json.load(f)
                if s.get("pid") == self.relay.pid and s.get("listening"):
                    return True
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        self.counts["unclean"] += 1
        self.notes.append("unclean start (exit %s), see %s/relay.out" % (self.relay.poll(), self.work))
        self.log("unclean start: %s" % self.relay.poll())
        if self.relay.poll() is None:
            self.relay.kill()
            self.relay.wait()
        self.relay = None
        return False

    def kill_relay(self):
        if self.relay and self.relay.poll() is None:
            self.relay.kill()
        if self.relay:
            self.relay.wait()
        self.relay = None

    def reap_pushes(self):
        for p, kinds in self.push_procs:
            try:
                out, _ = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                out, _ = p.communicate()
            for line in out.decode("ascii", "replace").splitlines():
                parts = line.split()
                # One line per acknowledged message: TYPE SEQNO LENGTH
                if len(parts) == 3 and parts[0].isdigit() and len(parts[0]) == 7 and parts[2].isdigit():
                    key = (parts[0], parts[1])
                    if key in self.pushed:
                        self.acked[key] = self.pushed[key]
        self.push_procs = []

    # -- traffic ---------------------------------------------------------------------------------
    def start_back_office(self):
        """Hands over a file now and then while the relay runs, moves to Sent included."""
        def run():
            while not self.back_office_stop.wait(random.uniform(0.2, 1.5)):
                self.hand_over(1)
        self.back_office_stop.clear()
        self.back_office = threading.Thread(target=run, daemon=True)
        self.back_office.start()

    def stop_back_office(self):
        if self.back_office:
            self.back_office_stop.set()
            self.back_office.join()
            self.back_office = None

    def hand_over(self, count):
        with self.handing:
            self.hand_over_locked(count)

    def hand_over_locked(self, count):
        """The back office: writes request files into Send, each handed over with its syncs."""
        send = os.path.join(self.mnt, "Send")
        for _ in range(count):
            prefix, type_code, sent_len = random.choice(REQUEST_KINDS)
            self.file_no += 1
            name = "%s%s_%05d.dat" % (prefix, self.today, self.file_no)
            records, keys = [], []
            for _ in range(random.randint(1, 4)):
                seq = self.next_request_seq
                self.next_request_seq += 1
                rec = message(type_code, seq) + b"\r\n"
                records.append(rec)
                keys.append(((type_code, "%06d" % seq), rec[:sent_len]))
            try:
                fd = os.open(os.path.join(send, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                try:
                    os.write(fd, b"".join(records))
                    os.fsync(fd)
                finally:
                    os.close(fd)
                d = os.open(send, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.fsync(d)
                finally:
                    os.close(d)
            except OSError as e:
                self.log("hand-over of %s failed: %s" % (name, e))
                continue
            self.request_files.append(name)
            for key, sent in keys:
                self.requests[key] = sent

    def push(self, count):
        type_code = random.choice(PUSH_KINDS)[0]
        seq = self.next_push_seq
        self.next_push_seq += count
        for i in range(count):
            self.pushed[(type_code, "%06d" % (seq + i))] = True
        p = subprocess.Popen([self.bank_bin, "push", "--port", str(self.recv_port), "--type", type_code,
                              "--count", str(count), "--seq", str(seq), "--service", "VAS", "--body",
                              "REQ", "--timeout", "5000"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.push_procs.append((p, type_code))
        return p

    # -- watching the live tree ------------------------------------------------------------------
    def listing(self, folder):
        try:
            return os.listdir(os.path.join(self.live, folder))
        except OSError:
            return []

    def bank_count(self):
        try:
            return len(os.listdir(self.store))
        except OSError:
            return 0

    def recv_bytes(self):
        total = 0
        for n in self.listing("Recv"):
            try:
                total += os.path.getsize(os.path.join(self.live, "Recv", n))
            except OSError:
                pass
        return total

    def wait_for(self, check, limit):
        deadline = time.time() + limit
        while time.time() < deadline:
            if self.relay is None or self.relay.poll() is not None:
                return False
            if check():
                return True
            time.sleep(0.002)
        return False

    # -- one cycle -------------------------------------------------------------------------------
    def plain_kill(self):
        self.hand_over(random.randint(1, 4))
        self.push(random.randint(5, 30))
        time.sleep(random.uniform(0.05, 2.0))
        self.kill_relay()
        self.reap_pushes()
        self.counts["kills"] += 1
        self.log("SIGKILL")
        self.start_relay()

    def aim(self, phase):
        """Brings the relay to the phase's moment; the cut follows at once."""
        if phase == "start":
            self.hand_over(random.randint(1, 5))
            if self.relay:
                self.kill_relay()
                self.counts["kills"] += 1
            out = open(os.path.join(self.work, "relay.out"), "ab")
            self.relay = subprocess.Popen([self.relay_bin, "--headless", "--app-dir", self.mnt], stdout=out, stderr=out)
            time.sleep(random.uniform(0.0, 1.5))
        elif phase == "scan":
            self.hand_over(random.randint(4, 12))
            time.sleep(random.uniform(0.0, 4.5))
        elif phase == "moved":
            before = len(self.listing("Sent"))
            self.hand_over(random.randint(1, 6))
            self.wait_for(lambda: len(self.listing("Sent")) > before, 10)
        elif phase == "send":
            self.hand_over(random.randint(2, 6))
            before = self.bank_count()
            goal = random.randint(1, 4)
            self.wait_for(lambda: self.bank_count() >= before + goal, 15)
        elif phase == "receive":
            self.push(random.randint(40, 120))
            time.sleep(random.uniform(0.05, 1.5))
        elif phase == "write":
            p = self.push(random.randint(20, 200))
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            before = self.recv_bytes()
            self.wait_for(lambda: self.recv_bytes() != before, random.uniform(0.0, 0.5))

    def cut(self, phase):
        torn = self.args.torn_every > 0 and random.randrange(self.args.torn_every) == 0
        if self.relay and self.relay.poll() is None:
            self.relay.send_signal(signal.SIGSTOP)  # nothing more reaches the disk or the bank
        with self.handing:  # a hand-over is whole before the cut or not made
            self.control("freeze %s" % ("0.5" if torn else "0"))
        self.stop_back_office()
        self.kill_relay()
        self.reap_pushes()
        self.unmount()
        self.counts["cuts"] += 1
        self.counts["phases"][phase] = self.counts["phases"].get(phase, 0) + 1
        self.log("cut %d at %s%s" % (self.counts["cuts"], phase, " (torn tails)" if torn else ""))
        self.note_response_claims()
        self.mount()
        self.check_response_claims()

    def note_response_claims(self):
        """Response records the relay logged as saved before the cut (the log itself is lost)."""
        log = os.path.join(self.state, "precut", "ZezOradedFRecv.log")
        try:
            lines = open(log, "rb").read().split(b"\r\n")
        except OSError:
            return
        for i, line in enumerate(lines[:-1]):
            at = line.find(b"Recv File Save : [")
            if at < 0 or b"/Response/" not in line:
                continue
            path = line[at + len(b"Recv File Save : ["):line.rfind(b"]")].decode()
            text = lines[i + 1]
            text = text[text.find(b"[") + 1:text.rfind(b"]")]
            # A log line cut by an earlier cut and continued by the next run is no claim.
            if len(text) == 350:
                self.response_claims.add((os.path.basename(path), text))

    def check_response_claims(self):
        self.lost_responses = 0
        for name, text in self.response_claims:
            try:
                data = open(os.path.join(self.live, "Response", name), "rb").read()
            except OSError:
                data = b""
            if text not in data:
                self.lost_responses += 1

    # -- the end ---------------------------------------------------------------------------------
    def drain(self):
        """Runs the relay until every request and every received message is delivered."""
        if not self.start_relay():
            return False
        status = [self.relay_bin, "status", "--app-dir", self.mnt, "--json"]
        quiet_since, last = None, None
        deadline = time.time() + 300
        while time.time() < deadline:
            time.sleep(0.5)
            try:
                s = json.loads(subprocess.run(status, capture_output=True, timeout=30).stdout)
            except (ValueError, subprocess.TimeoutExpired):
                continue
            todays = [n for n in self.listing("Send") if self.today in n]
            now = (s["queue"]["count"], s["received"]["count"], len(todays), self.bank_count())
            if now[:3] == (0, 0, 0):
                if now != last:
                    quiet_since, last = time.time(), now
                elif time.time() - quiet_since > 3:
                    break
            else:
                quiet_since, last = None, now
        else:
            self.notes.append("the relay did not deliver everything within 300 s: %s" % (last,))
        self.relay.send_signal(signal.SIGTERM)
        self.relay.wait(timeout=30)
        self.relay = None
        return True

    def tally(self):
        got = {}
        for n in sorted(os.listdir(self.store)):
            m = open(os.path.join(self.store, n), "rb").read()
            if len(m) < 350:
                continue  # cut short on the wire: not a copy the bank could take
            key = (field(m, 58, 65), field(m, 65, 71))
            got[key] = got.get(key, 0) + 1
        extra = sum(c - 1 for c in got.values() if c > 1)
        lost_requests = sum(1 for k in self.requests if got.get(k, 0) == 0)
        replies = {t: r for t, r, _ in PUSH_KINDS if r}
        unanswered = sum(1 for (t, seq) in self.acked if t in replies and got.get((replies[t], seq), 0) == 0)

        filed, torn = {}, 0
        lengths = {"Recv": 352, "Response": 352}
        for folder in ("Recv", "Response"):
            for n in self.listing(folder):
                data = open(os.path.join(self.live, folder, n), "rb").read()
                size = lengths[folder]
                whole = len(data) // size
                if len(data) % size:
                    torn += 1
                for i in range(whole):
                    rec = data[i * size:(i + 1) * size]
                    if not rec.endswith(b"\r\n"):
                        torn += 1
                        continue
                    key = (field(rec, 58, 65), field(rec, 65, 71))
                    if folder == "Response":
                        # An answer: the pushed message's sequence number under the reply's code.
                        key = ({r: t for t, r, _ in PUSH_KINDS if r}.get(key[0], "?"), key[1])
                    if key not in self.pushed or rec[120:123] != b"REQ":
                        torn += 1
                        continue
                    if folder == "Recv":
                        filed[key] = filed.get(key, 0) + 1
        lost_acked = sum(1 for k in self.acked if filed.get(k, 0) == 0)
        twice = sum(c - 1 for c in filed.values() if c > 1)
        sent_names = set(n[:n.rfind("_")] for n in self.listing("Sent") if "_" in n)
        in_send = set(self.listing("Send"))
        missing_files = sum(1 for n in self.request_files if n not in in_send and n not in sent_names)
        self.check_response_claims()
        return dict(
            cuts=self.counts["cuts"], kills=self.counts["kills"], phases=self.counts["phases"],
            request_records=len(self.requests), request_records_lost=lost_requests,
            extra_copies_sent=extra, acknowledged=len(self.acked), acknowledged_lost=lost_acked,
            torn_records=torn, request_files=len(self.request_files),
            request_files_in_neither_send_nor_sent=missing_files, unclean_restarts=self.counts["unclean"],
            filed_twice=twice, response_records_logged_saved_then_lost=self.lost_responses,
            answers_never_sent=unanswered, notes=self.notes)

    def run(self):
        seed = os.path.join(self.work, "seed")
        os.makedirs(seed)
        subprocess.run([self.relay_bin, "config", "--app-dir", seed, "--send-port", str(self.send_port),
                        "--recv-port", str(self.recv_port), "--pacing", "100", "--single-files", "on"],
                       check=True, capture_output=True)
        os.makedirs(self.mnt)
        self.bank = subprocess.Popen([self.bank_bin, "serve", "--port", str(self.send_port), "--store", self.store],
                                     stdout=open(os.path.join(self.work, "bank.out"), "ab"), stderr=subprocess.STDOUT)
        time.sleep(0.3)
        self.mount(seed)
        try:
            for i in range(self.args.cuts):
                if self.relay is None or self.relay.poll() is not None:
                    self.start_relay()
                self.start_back_office()
                if self.args.kill_every > 0 and random.randrange(self.args.kill_every) == 0:
                    self.plain_kill()
                phase = PHASES[i % len(PHASES)]
                self.aim(phase)
                self.cut(phase)
            # Everything delivered, then one more cut and everything delivered again (what a
            # cut put back is sent and filed then); the counts are made on what survives a
            # last cut.
            for _ in range(2):
                self.drain()
                self.control("freeze 0")
                self.unmount()
                self.counts["cuts"] += 1
                self.mount()
            return self.tally()
        finally:
            self.stop_back_office()
            self.kill_relay()
            for p, _ in self.push_procs:
                p.kill()
            if os.path.ismount(self.mnt):
                self.unmount()
            self.bank.terminate()
            self.bank.wait()


def meets_goal(r):
    return (r["request_records_lost"] == 0 and r["acknowledged_lost"] == 0 and r["torn_records"] == 0 and
            r["request_files_in_neither_send_nor_sent"] == 0 and r["unclean_restarts"] == 0 and
            r["response_records_logged_saved_then_lost"] == 0 and
            r["extra_copies_sent"] <= r["cuts"] + r["kills"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--cuts", type=int, default=100)
    ap.add_argument("--models", default="file,folder")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--work", default=None)
    ap.add_argument("--kill-every", type=int, default=4)
    ap.add_argument("--torn-every", type=int, default=4)
    ap.add_argument("--keep", action="store_true", help="keep the working folder")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    why = cannot_run()
    if why:
        print("SKIP: power-cut campaign needs root, /dev/fuse and python3-fusepy: %s" % why)
        return SKIP
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    work = args.work or tempfile.mkdtemp(prefix="karvent-powercut-")
    print("power-cut campaign: %d cuts per model, seed %d, in %s" % (args.cuts, seed, work), flush=True)
    ok = True
    for entries in args.models.split(","):
        folder = os.path.join(work, entries)
        os.makedirs(folder)
        start = time.time()
        r = Model(args, entries, folder).run()
        good = meets_goal(r)
        ok &= good
        print("model %s (%s) in %.0f s: %s" % (entries, {"file": "fsync of a file keeps its name",
                                                          "folder": "only a folder fsync keeps a name"}[entries],
                                                time.time() - start, "goal met" if good else "GOAL MISSED"))
        for k, v in r.items():
            print("  %-42s %s" % (k, v))
    if ok and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
