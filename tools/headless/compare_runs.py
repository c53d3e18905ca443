#!/usr/bin/env python3
"""Runs the same scripted conversation on two builds and compares what they answer and store.

    tools/headless/compare_runs.py OLD_BUILD NEW_BUILD [--dumper BUILD] [--keep FOLDER] [--screen-seconds N]

Each build folder must hold tools/relay/quorvel-relay, tools/headless/quorvel-headless and host/quorvel.
Per build it starts a local relay on a free port and drives two headless clients through one fixed
script: identities, each adds the other, texts both ways, an edit, a reaction, an unsend, a group of
the two with texts both ways, a restart of one client on its data folder and texts after it. Every
command, its answer and the events the script waited on make the transcript; the other events are
compared as a set per client, since their order and the statuses skipped between two walks depend on
timing. The script needs the commands editMessage, react and unsend in both clients.

After both runs the stored rows of each client's folder are read with the "dump" command of the
--dumper build (NEW_BUILD by default), offline, so an older build without that command is read by the
newer reader. Last, `quorvel --report-screens` runs offscreen on a fresh folder with an in-memory secure
store for a few seconds on each build and its screen lines are compared.

What differs by nature between runs (ids, keys, account ids, times) is replaced by placeholders in order
of first appearance before comparing. Exits 0 when everything matches, 1 when something differs (the
differences are printed), 2 when a run could not be completed. Python 3 standard library only.
"""

import argparse
import difflib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

WAIT_S = 30.0


class RunError(Exception):
    pass


# --- processes ---------------------------------------------------------------------------------------


class Client:
    """One quorvel-headless process: commands out, every line it writes kept."""

    def __init__(self, exe, data, relay, name, log):
        self.name = name
        self.log = log  # the run's transcript list
        self.lines = []
        self.cond = threading.Condition()
        self.next_id = 0
        self.proc = subprocess.Popen([exe, "--data", data, "--relay", relay], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.err = []
        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            raw = raw.strip()
            if not raw:
                continue
            try:
                line = json.loads(raw)
            except ValueError:
                line = {"unparsed": raw}
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_for(self, match, what, timeout=WAIT_S, record=True):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if match(line):
                        if record:
                            self.log.append((self.name, "event", line))
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise RunError("%s: no %s; stderr: %s" % (self.name, what, "".join(self.err)[-2000:]))
                self.cond.wait(min(left, 0.2))

    def event(self, name, **fields):
        return self.wait_for(lambda l: l.get("event") == name and all(l.get(k) == v for k, v in fields.items()),
                             "event " + name)

    def call(self, cmd, record=True, **params):
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd}
        request.update(params)
        self.proc.stdin.write(json.dumps(request, ensure_ascii=False) + "\n")
        self.proc.stdin.flush()
        rid = self.next_id
        answer = self.wait_for(lambda l: l.get("id") == rid and "ok" in l, "answer to " + cmd, record=False)
        if record:
            self.log.append((self.name, "call", request))
            self.log.append((self.name, "answer", answer))
        if not answer.get("ok"):
            raise RunError("%s: %s refused: %s" % (self.name, cmd, answer.get("error")))
        return answer

    def poll(self, cmd, test, what, **params):
        """Asks until the answer passes the test; records only the last answer."""
        deadline = time.monotonic() + WAIT_S
        while True:
            answer = self.call(cmd, record=False, **params)
            if test(answer):
                self.log.append((self.name, "call", dict({"cmd": cmd}, **params)))
                self.log.append((self.name, "answer", answer))
                return answer
            if time.monotonic() > deadline:
                raise RunError("%s: %s never came" % (self.name, what))
            time.sleep(0.1)

    def quit(self):
        self.call("quit")
        try:
            self.proc.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            raise RunError("%s: still running after quit" % self.name)
        self.reader.join(5)
        if self.proc.returncode != 0:
            raise RunError("%s: ended with %d" % (self.name, self.proc.returncode))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def events(self):
        with self.cond:
            return [l for l in self.lines if "event" in l]


class Relay:
    def __init__(self, exe):
        self.proc = subprocess.Popen([exe, "--port", "0", "--listen", "127.0.0.1"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        found = queue.Queue()
        threading.Thread(target=lambda: found.put(self.proc.stdout.readline()), daemon=True).start()
        try:
            first = found.get(timeout=WAIT_S)
        except queue.Empty:
            first = ""
        m = re.search(r"listening on (\S+)", first)
        if not m:
            self.stop()
            raise RunError("the relay did not start")
        self.url = m.group(1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def exe(build, rel):
    path = os.path.join(build, rel)
    if not os.access(path, os.X_OK):
        raise RunError("not built: " + path)
    return path


# --- the script ---------------------------------------------------------------------------------------


def mine_message(client, conversation, text):
    line = client.wait_for(lambda l: l.get("event") == "message" and l.get("conversation") == conversation
                           and l["message"].get("mine") and l["message"].get("text") == text,
                           "own message " + text)
    return line["message"]["id"]


def received(client, conversation, text):
    line = client.wait_for(lambda l: l.get("event") == "message" and l.get("conversation") == conversation
                           and not l["message"].get("mine") and l["message"].get("text") == text,
                           "received " + text)
    return line["message"]["id"]


def find_message(answer, text):
    for m in answer.get("messages", []):
        if m.get("text") == text:
            return m
    return None


def converse(build, folder):
    """The fixed conversation on one build; answers the transcript and the clients' events."""
    headless = exe(build, "tools/headless/quorvel-headless")
    log = []
    relay = Relay(exe(build, "tools/relay/quorvel-relay"))
    data = {n: os.path.join(folder, n) for n in ("a", "b")}
    clients = []
    events = {}
    try:
        a = Client(headless, data["a"], relay.url, "a", log)
        clients.append(a)
        b = Client(headless, data["b"], relay.url, "b", log)
        clients.append(b)
        ids = {}
        for c in (a, b):
            c.event("dataReady")
            ids[c.name] = c.call("generateIdentity")["accountId"]
        for c in (a, b):
            c.event("connected")
        ab = a.call("addContactById", accountId=ids["b"], nickname="Bea")["conversation"]
        ba = b.call("addContactById", accountId=ids["a"], nickname="Al")["conversation"]

        # Texts both ways.
        a.call("sendMessage", conversation=ab, text="hello from a")
        first = mine_message(a, ab, "hello from a")
        first_at_b = received(b, ba, "hello from a")
        b.call("sendMessage", conversation=ba, text="hello from b")
        reply = mine_message(b, ba, "hello from b")
        received(a, ab, "hello from b")

        # An edit, seen by the other side.
        a.call("editMessage", conversation=ab, messageId=first, text="hello from a, edited")
        b.poll("messages", lambda r: find_message(r, "hello from a, edited") is not None, "the edit",
               conversation=ba)

        # A reaction; a text after it on the same channel tells it has been handled.
        b.call("react", conversation=ba, messageId=first_at_b, emoji="\U0001F44D")
        b.call("sendMessage", conversation=ba, text="after the reaction")
        received(a, ab, "after the reaction")

        # An unsend of a text the other side has received.
        a.call("sendMessage", conversation=ab, text="soon gone")
        gone = mine_message(a, ab, "soon gone")
        received(b, ba, "soon gone")
        a.call("unsend", conversation=ab, messageId=gone)
        a.call("sendMessage", conversation=ab, text="after the unsend")
        received(b, ba, "after the unsend")
        a.call("markRead", conversation=ab)
        b.call("markRead", conversation=ba)

        # A group of the two, texts both ways.
        made = a.call("createGroup", name="Pair", accountIds=[ids["b"]])
        group = made["conversation"]
        b.poll("conversations", lambda r: any(c["id"] == group for c in r["conversations"]), "the group")
        b.poll("group", lambda r: r.get("name") == "Pair", "the group's name", conversation=group)
        a.call("sendGroupMessage", conversation=group, text="group hello from a")
        mine_message(a, group, "group hello from a")
        received(b, group, "group hello from a")
        b.call("sendGroupMessage", conversation=group, text="group hello from b")
        received(a, group, "group hello from b")
        a.call("group", conversation=group)

        # b restarts on its folder; texts after it both ways.
        b.call("state")
        events["b-before-restart"] = b.events()
        b.quit()
        clients.remove(b)
        b = Client(headless, data["b"], relay.url, "b2", log)
        clients.append(b)
        b.event("dataReady")
        b.event("connected")
        b.call("state")
        a.call("sendMessage", conversation=ab, text="after the restart")
        received(b, ba, "after the restart")
        b.call("sendMessage", conversation=ba, text="back again")
        received(a, ab, "back again")
        b.call("sendGroupMessage", conversation=group, text="group after the restart")
        received(a, group, "group after the restart")

        # What each holds at the end.
        for c in (a, b):
            for conv in c.call("conversations")["conversations"]:
                c.call("messages", conversation=conv["id"])
            c.call("state")
        events["a"] = a.events()
        events["b"] = b.events()
        for c in (a, b):
            c.quit()
            clients.remove(c)
    finally:
        for c in clients:
            c.kill()
        relay.stop()
    return log, events, data


def dump_rows(dumper_build, data):
    """The stored rows of one client's folder, read offline by the dumper's headless client."""
    log = []
    # A closed port: the reader never reaches a relay, so it changes nothing there.
    c = Client(exe(dumper_build, "tools/headless/quorvel-headless"), data, "http://127.0.0.1:9", "dump", log)
    try:
        c.event("dataReady")
        rows = c.call("dump", record=False)
        rows.pop("id", None)
        rows.pop("ok", None)
        c.quit()
    finally:
        c.kill()
    return rows


def report_screens(build, folder, seconds, account=None):
    """The screen lines of the application run offscreen: on a fresh folder with an in-memory secure
    store, or on a copy of a headless client's folder (its secure store is a file there)."""
    data = os.path.join(folder, "screens-account" if account else "screens-fresh")
    if account:
        shutil.copytree(account, data)
        store = ["--secure-store-file", os.path.join(data, "secure-store.json")]
    else:
        store = ["--memory-secure-store"]
    runtime = os.path.join(folder, "runtime")  # the single-instance socket of this run alone
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=runtime)
    proc = subprocess.Popen([exe(build, "host/quorvel"), "--report-screens", "--data", data, "--relay",
                             "http://127.0.0.1:9"] + store, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True, env=env)
    out = []
    reader = threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True)
    reader.start()
    time.sleep(seconds)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    reader.join(5)
    lines = []
    for raw in out:
        raw = raw.strip()
        if raw.startswith("{"):
            try:
                lines.append(json.loads(raw))
            except ValueError:
                pass
    return lines


# --- normalising and comparing -------------------------------------------------------------------------

# Tokens that differ by nature between runs: UUIDs, long hexadecimal or base64/base32 runs, long digit
# runs (account numbers), received messages' ids (taken from the clock), the hex of a default handle and
# the relay's port. Times are numbers of milliseconds since 2001 or later.
TOKEN = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
                   r"|(?<![A-Za-z0-9+/_-])(?=[A-Za-z0-9+/_=-]*[0-9])(?=[A-Za-z0-9+/_=-]*[A-Za-z])"
                   r"[A-Za-z0-9+/_=-]{12,}"
                   r"|\b\d{9,}\b|\bin\d{5,}\b|(?<=quorvel:)[0-9a-f]+\b|(?<=127\.0\.0\.1:)\d+")
TIME_KEYS = {"time", "t", "ts", "mainMs", "sortTs", "expiresAt", "expires", "duration", "at", "sentAt"}
EPOCH_MS = 978307200000  # 2001-01-01
# Values that are random ids whatever they look like (a device id may hold no digit).
ID_KEYS = {"deviceId", "device_id"}
# Counters that follow the wall clock or the machine's speed rather than the script.
VOLATILE_KEYS = {"mainMs", "localCounter", "wireCounter"}


LOCAL_ID = re.compile(r"in\d+")


class Normaliser:
    def __init__(self):
        self.names = {}
        # Received messages' ids are each client's own: two clients may give the same id to different
        # messages, so these are named per client.
        self.scope = ""

    def name(self, token):
        if LOCAL_ID.fullmatch(token):
            token = (self.scope, token)
        if token not in self.names:
            self.names[token] = "<%d>" % (len(self.names) + 1)
        return self.names[token]

    def within(self, scope):
        self.scope = scope
        return self

    def text(self, s):
        return TOKEN.sub(lambda m: self.name(m.group(0)), s)

    def value(self, v, key=None):
        if isinstance(v, dict):
            return {k: self.value(x, k) for k, x in v.items()}
        if isinstance(v, list):
            return [self.value(x) for x in v]
        if isinstance(v, bool) or v is None:
            return v
        if isinstance(v, (int, float)):
            if key in VOLATILE_KEYS or (key in TIME_KEYS and v != 0) or v >= EPOCH_MS:
                return "<time>" if key not in VOLATILE_KEYS else "<n>"
            return v
        if isinstance(v, str):
            if key in VOLATILE_KEYS:
                return "<n>"
            if key in ID_KEYS:
                return self.name(v)
            return self.text(v)
        return v


def dumps(v):
    return json.dumps(v, ensure_ascii=False, sort_keys=False)


def without_status(line):
    """A message event without the status its message had when the client's walk saw it: how far a
    send has come by then depends on timing. The statuses are compared at the end and in the rows."""
    if line.get("event") == "message" and isinstance(line.get("message"), dict):
        line = dict(line, message={k: v for k, v in line["message"].items() if k != "status"})
    return line


def transcript_lines(log, norm):
    out = []
    for who, kind, line in log:
        norm.scope = who.rstrip("0123456789")  # b2 is b after its restart
        line = dict(without_status(line))
        line.pop("id", None)
        out.append("%s %s %s" % (who, kind, dumps(norm.value(line))))
    return out


def event_set(events, norm):
    """A client's events as a sorted set; the message events without their status and the status
    events only as the last status reported per message."""
    last_status = {}
    other = set()
    for line in events:
        if line.get("event") == "status":
            last_status[(line.get("conversation"), line.get("id"))] = line.get("status")
        else:
            if line.get("event") == "message":
                message = line.get("message", {})
                last_status[(line.get("conversation"), message.get("id"))] = message.get("status")
            other.add(dumps(norm.value(without_status(line))))
    for (conversation, message), status in last_status.items():
        other.add(dumps(norm.value({"last status": [conversation, message, status]})))
    return sorted(other)


def row_lines(rows, norm):
    out = []
    for table, entries in rows.items():
        for entry in entries:
            if table == "conversations":
                messages = entry.get("messages", [])
                head = {k: v for k, v in entry.items() if k != "messages"}
                out.append("conversation %s" % dumps(norm.value(head)))
                for m in messages:
                    out.append("  message %s" % dumps(norm.value(m)))
            else:
                out.append("%s %s" % (table, dumps(norm.value(entry))))
    return out


def compare(title, old, new, failures):
    print("%s: %d lines old, %d new" % (title, len(old), len(new)))
    if old == new:
        print("  same")
        return
    failures.append(title)
    for line in difflib.unified_diff(old, new, "old", "new", lineterm="", n=1):
        print("  " + line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old_build")
    parser.add_argument("new_build")
    parser.add_argument("--dumper", help="build whose headless client reads the stored rows (default: new)")
    parser.add_argument("--keep", help="run in this folder and keep it (default: a temporary one)")
    parser.add_argument("--screen-seconds", type=float, default=6.0)
    args = parser.parse_args()
    builds = {"old": os.path.abspath(args.old_build), "new": os.path.abspath(args.new_build)}
    dumper = os.path.abspath(args.dumper or args.new_build)
    root = args.keep or tempfile.mkdtemp(prefix="quorvel-compare-")
    os.makedirs(root, exist_ok=True)
    results = {}
    try:
        for side, build in builds.items():
            folder = os.path.join(root, side)
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            log, events, data = converse(build, folder)
            rows = {n: dump_rows(dumper, d) for n, d in data.items()}
            screens = {"fresh": report_screens(build, folder, args.screen_seconds),
                       "a's folder": report_screens(build, folder, args.screen_seconds, data["a"])}
            results[side] = (log, events, rows, screens)
    except RunError as error:
        print("run failed: %s" % error)
        return 2
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)

    failures = []
    parts = {}
    for side, (log, events, rows, screens) in results.items():
        norm = Normaliser()  # one naming per run: transcript first, then events, rows and screens
        parts[side] = {
            "transcript": transcript_lines(log, norm),
            "events": {k: event_set(v, norm.within(k[0])) for k, v in events.items()},
            "rows": {k: row_lines(v, norm.within(k)) for k, v in rows.items()},
            "screens": {k: [dumps(norm.value(l)) for l in v] for k, v in screens.items()},
        }
    old, new = parts["old"], parts["new"]
    compare("transcript (commands, answers, awaited events)", old["transcript"], new["transcript"], failures)
    for key in old["events"]:
        compare("other events of %s" % key, old["events"][key], new["events"].get(key, []), failures)
    for key in old["rows"]:
        compare("stored rows of %s" % key, old["rows"][key], new["rows"][key], failures)
    for key in old["screens"]:
        compare("screens on %s" % key, old["screens"][key], new["screens"][key], failures)
    print("differences in: %s" % (", ".join(failures) if failures else "none"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
