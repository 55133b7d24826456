#!/usr/bin/env python3
"""Drives a console program through a pseudo-terminal.

usage: dialogue.py TRANSCRIPT ANSWERS PROGRAM [ARGS...]

Each time the program's output goes quiet after a prompt (text ending in
"? "), the next line of the ANSWERS file is typed, followed by Enter. An
answer line "<secret>TEXT" types TEXT only once the terminal's echo has been
switched off; "<eof>" types the end-of-input character (Ctrl-D). After the
last answer every further prompt gets end-of-input. Everything the terminal
showed (output and echo) is written to TRANSCRIPT.

Exit status: the program's exit status, or 124 when it had to be killed
(overall limit 30 s, or more than 50 prompts after the last answer).
"""
import os
import pty
import select
import signal
import sys
import termios
import time


def main():
    transcript_path, answers_path, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(answers_path) as f:
        answers = f.read().split("\n")
    if answers and answers[-1] == "":
        answers.pop()

    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(command[0], command)
        finally:
            os._exit(127)

    out = b""
    since_answer = 0
    extra_eofs = 0
    killed = False
    deadline = time.monotonic() + 30
    while True:
        if time.monotonic() > deadline or extra_eofs > 50:
            os.kill(pid, signal.SIGKILL)
            killed = True
            break
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                break  # the program closed the terminal (it ended)
            out += data
            continue
        if not out[since_answer:].endswith(b"? "):
            continue
        if answers:
            answer = answers.pop(0)
        else:
            answer = "<eof>"
            extra_eofs += 1
        if answer == "<eof>":
            os.write(fd, b"\x04")
        else:
            if answer.startswith("<secret>"):
                answer = answer[len("<secret>"):]
                wait_until = time.monotonic() + 5
                while termios.tcgetattr(fd)[3] & termios.ECHO and time.monotonic() < wait_until:
                    time.sleep(0.01)
            os.write(fd, answer.encode() + b"\n")
        since_answer = len(out)

    _, status = os.waitpid(pid, 0)
    with open(transcript_path, "wb") as f:
        f.write(out)
    if killed:
        sys.exit(124)
    sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)


if __name__ == "__main__":
    main()
