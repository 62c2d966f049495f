#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and plays a dialogue with it, as a person would.

Reads one JSON object on standard input:
  {"argv": [...], "cwd": "...", "env": {...}, "timeout": 30,
   "steps": [{"expect": "text", "send": "answer\\n"} | {"expect": "text", "interrupt": true}]}
Each step waits until the terminal shows its text (after what the previous step matched),
then types the answer or presses Ctrl+C. Prints one JSON object: the exit status (the
negated signal number when a signal ended the command), everything the terminal showed,
whether the terminal echoed typed input when the command ended, and the index of the step
that never saw its text (null when all did).
"""
import json
import os
import pty
import select
import signal
import sys
import termios
import time

spec = json.load(sys.stdin)
timeout = spec.get("timeout", 30)

pid, fd = pty.fork()
if pid == 0:
    os.chdir(spec["cwd"])
    os.execve(spec["argv"][0], spec["argv"], spec["env"])

shown = b""
closed = False


def pump(wait):
    global shown, closed
    ready, _, _ = select.select([fd], [], [], wait)
    if not ready:
        return
    try:
        data = os.read(fd, 4096)
    except OSError:
        data = b""
    if data:
        shown += data
    else:
        closed = True


def echo_on():
    try:
        return bool(termios.tcgetattr(fd)[3] & termios.ECHO)
    except termios.error:
        return None


stopped_at = None
position = 0
for index, step in enumerate(spec["steps"]):
    wanted = step["expect"].encode()
    deadline = time.monotonic() + timeout
    while shown.find(wanted, position) < 0 and not closed and time.monotonic() < deadline:
        pump(0.1)
    found = shown.find(wanted, position)
    if found < 0:
        stopped_at = index
        break
    position = found + len(wanted)
    if step.get("interrupt"):
        os.write(fd, b"\x03")
    else:
        os.write(fd, step["send"].encode())

deadline = time.monotonic() + timeout
finished = None
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        finished = status
        break
    pump(0.1)
echo = echo_on()
while not closed:
    before = len(shown)
    pump(0.2)
    if len(shown) == before:
        break
if finished is None:
    os.kill(pid, signal.SIGKILL)
    _, finished = os.waitpid(pid, 0)
code = os.waitstatus_to_exitcode(finished)

print(json.dumps({
    "status": code,
    "output": shown.decode("utf-8", "replace"),
    "echo": echo,
    "stopped_at": stopped_at,
}))
