#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and plays a dialogue with it, as a person would.

Reads one JSON object on standard input:
  {"argv": [...], "cwd": "...", "env": {...}, "timeout": 30, "stdin": "pipe" (optional),
   "steps": [{"expect": "text", "send": "answer\\n"} | {"expect": "text", "interrupt": true}]}
Each step waits until the terminal shows its text (after what the previous step matched),
then types the answer or presses Ctrl+C. A step may instead, or as well, wait ("sleep":
seconds), run a command in the working directory ("run": argv) or send the command a signal
("signal": "TERM", "STOP", ...); "expect" is then optional. With "stdin": "pipe" the command
reads an empty pipe instead of the terminal (the terminal stays its controlling one, so
Ctrl+C still reaches it). Prints one JSON object: the exit status (the negated signal number
when a signal ended the command), everything the terminal showed, whether the terminal
echoed typed input and edited lines when the command ended, and the index of the step that
never saw its text (null when all did).
"""
import json
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time

spec = json.load(sys.stdin)
timeout = spec.get("timeout", 30)

stdin_pipe = os.pipe() if spec.get("stdin") == "pipe" else None
pid, fd = pty.fork()
if pid == 0:
    os.chdir(spec["cwd"])
    if stdin_pipe:
        os.dup2(stdin_pipe[0], 0)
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


def local_mode(flag):
    try:
        return bool(termios.tcgetattr(fd)[3] & flag)
    except termios.error:
        return None


stopped_at = None
position = 0
for index, step in enumerate(spec["steps"]):
    if "expect" in step:
        wanted = step["expect"].encode()
        deadline = time.monotonic() + timeout
        while shown.find(wanted, position) < 0 and not closed and time.monotonic() < deadline:
            pump(0.1)
        found = shown.find(wanted, position)
        if found < 0:
            stopped_at = index
            break
        position = found + len(wanted)
    if "sleep" in step:
        deadline = time.monotonic() + step["sleep"]
        while time.monotonic() < deadline:
            pump(max(0.0, min(0.1, deadline - time.monotonic())))
    if "run" in step:
        subprocess.run(step["run"], cwd=spec["cwd"], check=True)
    if "signal" in step:
        os.kill(pid, getattr(signal, "SIG" + step["signal"]))
    if step.get("interrupt"):
        os.write(fd, b"\x03")
    elif "send" in step:
        os.write(fd, step["send"].encode())

deadline = time.monotonic() + timeout
finished = None
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        finished = status
        break
    pump(0.1)
echo = local_mode(termios.ECHO)
canonical = local_mode(termios.ICANON)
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
    "canonical": canonical,
    "stopped_at": stopped_at,
}))
