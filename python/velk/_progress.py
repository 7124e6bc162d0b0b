"""Progress of velk's long file calls (label_file, file_statistics, isosurface_file): a
bar on standard error, drawn by tqdm where it is installed (Debian's python3-tqdm), a
plain line otherwise, or the caller's own function."""

import contextlib
import sys


@contextlib.contextmanager
def reporting(progress, what):
    """The function (done, total) -> None to hand a compiled call for the argument
    `progress`: None for False or None, `progress` itself when it is callable, a bar on
    standard error named `what` for True (closed on leaving the block). TypeError for
    anything else."""
    if progress is None or progress is False:
        yield None
    elif progress is True:
        bar = _Bar(what)
        try:
            yield bar
        finally:
            bar.close()
    elif callable(progress):
        yield progress
    else:
        raise TypeError(f"progress must be True, False or a function (done, total), "
                        f"not {type(progress).__name__}")


class _Bar:
    """Slices done of total on standard error: tqdm's bar, or a line rewritten at each
    whole percent."""

    def __init__(self, what):
        self._what = what
        self._bar = None
        self._shown = -1
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        self._tqdm = tqdm

    def __call__(self, done, total):
        if self._tqdm is not None:
            if self._bar is None:
                self._bar = self._tqdm(total=total, desc=self._what, unit="slice",
                                       file=sys.stderr)
            self._bar.update(done - self._bar.n)
            return
        percent = 100 * done // total if total else 100
        if percent != self._shown:
            self._shown = percent
            sys.stderr.write(f"\r{self._what}: {done}/{total} slices ({percent}%)")
            sys.stderr.flush()

    def close(self):
        if self._bar is not None:
            self._bar.close()
        elif self._shown >= 0:
            sys.stderr.write("\n")
            sys.stderr.flush()
