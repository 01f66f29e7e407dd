"""Helpers for the peer-access tests: process chains that give `vel proxy` a known calling app."""

import os

# One shell of the chain: it runs the next shell (or, at depth 0, the command) as a child and waits for it. The
# script passes itself on as $0.
_CHAIN = 'n=$1; shift; if [ "$n" -gt 0 ]; then /bin/sh -c "$0" "$0" $((n - 1)) "$@"; else "$@"; fi; exit $?'


def app_chain(argv, depth=9, top=None, scratch=None):
    """`argv` run under depth + 1 nested shells, each waiting for its child, so `vel proxy` (or ssh) sees known
    ancestors: its direct parent stands where the ssh client would, and the walk for the calling app looks at
    the 8 processes above that. With `top`, the outermost shell runs under that name (a link to /bin/sh made
    in `scratch`), as an app of that name would start the chain; without it, 9 shells fill the walk, which
    then finds no app and names "Terminal" whatever runs the tests."""
    shell = "/bin/sh"
    if top:
        shell = os.path.join(scratch, top)
        if not os.path.lexists(shell):
            os.symlink("/bin/sh", shell)
    return [shell, "-c", _CHAIN, _CHAIN, str(depth)] + list(argv)
