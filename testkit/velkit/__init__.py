"""velkit: the harness every end-to-end test uses to drive the real binaries.

It builds nothing: binaries are found under $VEL_BUILD (the CMake build directory). Daemons refuse root and
CI runs as root, so processes run as an unprivileged user (`nobody`, through setpriv) with a short temporary
HOME under /tmp that the user owns (the control socket's path must fit in 108 bytes).

    from velkit import Home, Daemon, run, binary
    with Home() as home:
        d = Daemon.start(home)
        d.wait_locked()
        line = d.wait_for_log(r"native: .*")
        assert d.stop() == 0
"""

from . import places  # noqa: F401
from .fake import Fake, LogTail, log_records  # noqa: F401
from .ports import free_entry, free_port  # noqa: F401
from .proc import (  # noqa: F401
    LOG_STAMP,
    STATE_DIR,
    USAGE,
    Daemon,
    Home,
    Process,
    User,
    base_env,
    binary,
    build_dir,
    poll,
    run,
    source_dir,
    test_user,
)
