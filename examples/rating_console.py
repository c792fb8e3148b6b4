"""The main job's console: standard output and standard error as streams that may go away while the job runs (a
pipe whose reader has quit, a closed terminal, a full disk). The job then stops printing to it and goes on to
write its picture and files, and its exit code says what became of the console."""

import errno
import os
import signal
import sys

# What a shell shows for a command its closed pipe ended (128 + SIGPIPE, as `set -o pipefail` reports `yes | head
# -1`) and for one its closed terminal ended (128 + SIGHUP).
CLOSED_PIPE = 128 + signal.SIGPIPE
HUNG_UP = 128 + signal.SIGHUP


def _to_null(fd):
    """Points the descriptor `fd` at /dev/null: what a stream still buffers for it is then dropped at exit instead
    of failing there again, and a file the job opens never takes the number of a closed standard stream."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    if null != fd:
        os.dup2(null, fd)
        os.close(null)


class Stream:
    """A text stream that stops at its first failure instead of raising it: `failure` keeps the error, and what is
    written after it goes nowhere. A stream the job started without (a closed descriptor) has failed from the
    start."""

    def __init__(self, stream, fd, failure=None):
        self._stream, self._fd, self.failure = stream, fd, failure

    def write(self, text):
        if self.failure is None:
            try:
                return self._stream.write(text)
            except OSError as e:
                self._lose(e)
        return len(text)

    def flush(self):
        if self.failure is None:
            try:
                self._stream.flush()
            except OSError as e:
                self._lose(e)

    def isatty(self):
        return self.failure is None and self._stream.isatty()

    def fileno(self):
        return self._fd

    def __getattr__(self, name):
        return getattr(self._stream, name)

    def _lose(self, error):
        self.failure = error
        _to_null(self._fd)


class Console:
    """The job's standard output and standard error, and whether its terminal has hung up."""

    def __init__(self, out, err):
        self.out, self.err = out, err
        self.hung_up = False

    def exit_code(self, code, prog):
        """The exit code of a job that ended with `code`: an error's or Ctrl-C's as it is; a job that did its work
        with its standard output gone ends as a command its console ended, or, where standard output failed for
        another reason than a closed pipe or terminal (a full disk), with one error line and exit code 2.
        Standard error alone does not count: it holds no output of a job that ends well."""
        failure = self.out.failure
        if code != 0 or failure is None:
            return code
        if self.hung_up:
            return HUNG_UP
        if failure.errno == errno.EPIPE:
            return CLOSED_PIPE
        self.err.write(f"{prog}: error: cannot write standard output: {failure.strerror or failure}; the job went on "
                       "without it and wrote its picture and files\n")
        self.err.flush()
        return 2

    def end(self, code):
        """Ends the process with `code` once standard output and standard error have written what they hold: at
        once, past the interpreter's shutdown, which puts back the default action of every signal it handles and
        would let a late Ctrl-C, kill or hangup end the process by it, with that signal's code in place of the
        job's. A code that is not a number is written on standard error and ends the process with 1, as sys.exit
        has it."""
        if code is not None and not isinstance(code, int):
            self.err.write(f"{code}\n")
            code = 1
        self.out.flush()
        self.err.flush()
        os._exit(code or 0)


def keep_going_without_console():
    """Puts the job's console in place: sys.stdout and sys.stderr as Streams, standard output written line by line
    (also through a pipe or tee), and a hangup (the terminal closed) noted instead of ending the job, unless it is
    ignored already (nohup). Returns the Console."""
    streams = []
    for fd, stream in ((1, sys.stdout), (2, sys.stderr)):
        try:
            os.fstat(fd)
        except OSError as e:
            _to_null(fd)
            streams.append(Stream(None, fd, failure=OSError(e.errno, os.strerror(e.errno))))
            continue
        streams.append(Stream(stream, fd))
    if streams[0].failure is None:
        sys.stdout.reconfigure(line_buffering=True)
    sys.stdout, sys.stderr = streams
    console = Console(*streams)
    if signal.getsignal(signal.SIGHUP) is not signal.SIG_IGN:
        signal.signal(signal.SIGHUP, lambda *_: setattr(console, "hung_up", True))
    return console
