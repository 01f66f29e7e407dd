"""Where the desktop application keeps its files under a home folder, after the XDG base directories: its data
in $XDG_DATA_HOME/<identifier> (else ~/.local/share/<identifier>), its logs in $XDG_STATE_HOME/<identifier>/logs
(else ~/.local/state/...), its caches in $XDG_CACHE_HOME/<identifier> (else ~/.cache/...), and the shared
"Velmora" folder of the data home (the connector's payloads, the code agent's agent.json). A variable counts
only when it holds an absolute path. `home` is a velkit Home or a path; `env` the environment the
application runs with (None: the tests' own, which set no XDG variable).

    places.companion(home, "setup.json")     # ~/.local/share/co.velmora.desktop.preview/companion/setup.json
    places.log_dir(home, {"XDG_STATE_HOME": "/x"})   # /x/co.velmora.desktop.preview/logs
"""

import os

IDENTIFIER = "co.velmora.desktop.preview"
SHARED = "Velmora"
DEFAULTS = {"XDG_DATA_HOME": ".local/share", "XDG_STATE_HOME": ".local/state", "XDG_CACHE_HOME": ".cache"}


def _home(home):
    return home if isinstance(home, str) else home.path


def base(home, var, env=None):
    """The base folder the variable `var` names for this home and environment."""
    value = (env or {}).get(var, "")
    if value.startswith("/"):
        return value
    return os.path.join(_home(home), DEFAULTS[var])


def data_home(home, env=None):
    return base(home, "XDG_DATA_HOME", env)


def app_data(home, *parts, env=None):
    """The application's data folder (joined with `parts`)."""
    return os.path.join(data_home(home, env), IDENTIFIER, *parts)


def companion(home, *parts, env=None):
    """The `companion` folder of the data folder, where the application's JSON records lie."""
    return app_data(home, "companion", *parts, env=env)


def log_dir(home, env=None):
    return os.path.join(base(home, "XDG_STATE_HOME", env), IDENTIFIER, "logs")


def cache_dir(home, env=None):
    return os.path.join(base(home, "XDG_CACHE_HOME", env), IDENTIFIER)


def shared(home, *parts, env=None):
    """The shared "Velmora" folder of the data home (joined with `parts`)."""
    return os.path.join(data_home(home, env), SHARED, *parts)


def agent_file(home, env=None):
    return shared(home, "Code", "agent.json", env=env)


def connector_versions(home, env=None):
    return shared(home, "Connector", "versions", env=env)


def launcher_entry(home, env=None):
    """The launcher entry that placing the application writes."""
    return os.path.join(data_home(home, env), "applications", IDENTIFIER + ".desktop")


def relative(home, path):
    """`path` relative to the home folder (for Home.mkdir and Home.write)."""
    return os.path.relpath(path, _home(home))
