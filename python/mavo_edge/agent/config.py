"""The agent's settings: the command line over the config file. The token file must be the
owner's alone (as ssh wants of a key); plain http is spoken only to a loopback address."""

import ipaddress
import os
import stat
from typing import Dict, NamedTuple, Optional
from urllib.parse import urlsplit

DEFAULT_CONFIG = "/etc/mavo-edge/agent.conf"
DEFAULT_HELPER = "mavo-edge-gpu-helper"
KEYS = ("coordinator", "token_file", "ca_file", "helper")


class ConfigError(Exception):
    """A setting that cannot be used; the message says which and why."""


class Settings(NamedTuple):
    coordinator: str
    token: str
    ca_file: Optional[str]
    helper: str


def read_config(path: str) -> Dict[str, str]:
    """`key = value` lines (# starts a comment line); an unknown key is an error."""
    try:
        with open(path, encoding="utf-8") as file:
            text = file.read()
    except OSError as error:
        raise ConfigError(f"cannot read {path}: {error.strerror or error}") from None
    values: Dict[str, str] = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, equals, value = (part.strip() for part in line.partition("="))
        if not equals or key not in KEYS:
            raise ConfigError(f"{path}:{number}: not a setting ({', '.join(KEYS)}): {line[:80]!r}")
        values[key] = value
    return values


def loopback(host: str) -> bool:
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_url(url: str) -> str:
    parts = urlsplit(url)
    if parts.scheme not in ("https", "http") or not parts.hostname:
        raise ConfigError(f"the coordinator must be an https:// URL, not {url!r}")
    if parts.scheme == "http" and not loopback(parts.hostname):
        raise ConfigError(f"plain http:// is spoken only to a loopback address; use https:// for {parts.hostname}")
    return url.rstrip("/")


def read_token(path: str) -> str:
    """The token in the file, which nobody but its owner may read or write."""
    try:
        with open(path, encoding="utf-8") as file:
            mode = os.fstat(file.fileno()).st_mode
            if mode & 0o077:
                raise ConfigError(f"the token file {path} is open to others (mode {stat.S_IMODE(mode):04o}): "
                                  f"chmod 600 {path}")
            token = file.read().strip()
    except OSError as error:
        raise ConfigError(f"cannot read the token file {path}: {error.strerror or error}") from None
    if not token or any(not 33 <= ord(character) < 127 for character in token):
        raise ConfigError(f"the token file {path} holds no token on one line")
    return token


def settings(config: Optional[str], options: Dict[str, Optional[str]]) -> Settings:
    """The settings of the options given, then of the config file (the default one when it exists)."""
    values: Dict[str, str] = {}
    if config is not None:
        values = read_config(config)
    elif os.path.exists(DEFAULT_CONFIG):
        values = read_config(DEFAULT_CONFIG)
    values.update({key: value for key, value in options.items() if value is not None})
    for key in ("coordinator", "token_file"):
        if not values.get(key):
            raise ConfigError(f"no {key}: give --{key.replace('_', '-')} or set it in the config file")
    return Settings(check_url(values["coordinator"]), read_token(values["token_file"]),
                    values.get("ca_file") or None, values.get("helper") or DEFAULT_HELPER)
