"""Requests to the coordinator: JSON over HTTPS (the system's CAs, or the CA file), no redirects,
and retries with exponential backoff and jitter while it is away, busy or restarting."""

import json
import random
import ssl
import sys
import time
import urllib.error
import urllib.request
from email.utils import parsedate_to_datetime
from typing import Any, Dict, NamedTuple, Optional

#: Seconds one request may take.
REQUEST_SECONDS = 30
#: The longest backoff between two tries.
BACKOFF_CAP = 60.0
_LARGEST_ANSWER = 1 << 20


class Reply(NamedTuple):
    status: int
    body: Any
    retry_after: Optional[float]
    server_time: Optional[float]


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args: Any, **kwargs: Any) -> None:
        return None  # a redirect is answered as its own status, never followed


def _seconds(value: Optional[str]) -> Optional[float]:
    try:
        return None if value is None else max(0.0, float(value))
    except ValueError:
        return None


def _date(value: Optional[str]) -> Optional[float]:
    try:
        return None if value is None else parsedate_to_datetime(value).timestamp()
    except (TypeError, ValueError):
        return None


class Client:
    def __init__(self, base: str, token: str, ca_file: Optional[str]):
        self.base, self.token = base, token
        handlers: list = [_NoRedirects()]  # type: ignore[type-arg]
        if base.startswith("https:"):
            handlers.append(urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=ca_file)))
        self.opener = urllib.request.build_opener(*handlers)

    def once(self, method: str, path: str, body: Dict[str, Any]) -> Reply:
        """One request; OSError when the coordinator cannot be reached."""
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method=method,
                                         headers={"Authorization": f"Bearer {self.token}",
                                                  "Content-Type": "application/json"})
        try:
            response = self.opener.open(request, timeout=REQUEST_SECONDS)
        except urllib.error.HTTPError as error:
            response = error
        with response:
            data = response.read(_LARGEST_ANSWER)
            try:
                parsed = json.loads(data) if data else None
            except ValueError:
                parsed = None
            return Reply(response.status, parsed, _seconds(response.headers.get("Retry-After")),
                         _date(response.headers.get("Date")))

    def send(self, method: str, path: str, body: Dict[str, Any], give_up_at: Optional[float]) -> Optional[Reply]:
        """The coordinator's answer, tried again (backoff with jitter, Retry-After when it says) while
        it cannot be reached, answers 5xx or 429; None when give_up_at passed first."""
        tries = 0
        while True:
            try:
                reply: Optional[Reply] = self.once(method, path, body)
                why = "" if reply is None or not (reply.status >= 500 or reply.status == 429) else \
                    f"status {reply.status}"
            except (OSError, ValueError) as error:  # refused, reset, timed out, TLS, torn answer
                reason = getattr(error, "reason", error)
                if isinstance(reason, ssl.SSLCertVerificationError):  # not a coordinator to trust: no retry
                    print(f"mavo-edge-agent: {method} {path}: {reason}", file=sys.stderr)
                    return None
                reply, why = None, str(reason)
            if not why and reply is not None:
                return reply
            delay = min(BACKOFF_CAP, 2.0 ** tries) * random.uniform(0.5, 1.0)
            if reply is not None and reply.retry_after is not None:
                delay = reply.retry_after + random.uniform(0, 1)
            tries += 1
            if give_up_at is not None and time.time() + delay > give_up_at:
                print(f"mavo-edge-agent: {method} {path}: {why}; giving up", file=sys.stderr)
                return None
            print(f"mavo-edge-agent: {method} {path}: {why}; again in {delay:.1f} s", file=sys.stderr)
            time.sleep(delay)
