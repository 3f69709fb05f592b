"""The coordinator's HTTP service: the routes of the protocol, /metrics and the status page.

Routes are plain functions, which FastAPI runs in its thread pool: database calls and the
verification of reports never run on the event loop, so one long check stalls no other request.
"""

import asyncio
import contextlib
from typing import Any, AsyncIterator, Dict, Optional, Union

from fastapi import Depends, FastAPI, Request, Response
from fastapi.exceptions import RequestValidationError
from fastapi.responses import HTMLResponse, JSONResponse
from fastapi.security import HTTPAuthorizationCredentials, HTTPBearer
from prometheus_client import CONTENT_TYPE_LATEST
from sqlalchemy import Engine
from sqlalchemy.exc import InterfaceError, OperationalError
from sqlalchemy.exc import TimeoutError as PoolTimeout
from starlette.concurrency import run_in_threadpool

from .. import __version__
from . import machines, page, reports, rounds, views
from .clock import stamp
from .exposition import exposition
from .lifecycle import Answer
from .limits import BodyLimit
from .protocol import BODY_LIMIT, CheckAnswer, IssuedCheck, Problem, RoundAnswer, RoundRequest, Verdict
from .settings import Settings
from .sweep import sweep

#: Seconds between two sweeps for overdue checks (each process sweeps; each check changes once).
SWEEP_SECONDS = 10
_bearer = HTTPBearer(auto_error=False, description="the machine's token, from `mavo-edge-coordinator enroll`")


class Refused(Exception):
    def __init__(self, status: int, detail: str, headers: Optional[Dict[str, str]] = None):
        self.status, self.detail, self.headers = status, detail, headers or {}


def _problems(*statuses: int) -> Dict[Union[int, str], Dict[str, Any]]:
    words = {400: "malformed JSON or wrong types", 401: "unknown or revoked token", 404: "no such check of this machine",
             409: "the check was judged on another answer", 410: "the check's deadline has passed",
             413: f"a body over {BODY_LIMIT} bytes", 429: "asked before the interval was over (see Retry-After)",
             503: "the database is away; try again (see Retry-After)"}
    return {status: {"model": Problem, "description": words[status]} for status in statuses}


def _one_line(error: RequestValidationError) -> str:
    first = error.errors()[0] if error.errors() else {"loc": (), "msg": "invalid request"}
    if first.get("type") == "json_invalid":
        context: Any = first.get("ctx") or {}
        return f"malformed JSON at character {first['loc'][-1]}: {context.get('error', '')}"
    where = ".".join(str(part) for part in first.get("loc", ()) if part != "body")
    return f"{where + ': ' if where else ''}{first.get('msg', 'invalid')}".replace("\n", " ")[:300]


def create_app(engine: Engine, settings: Settings) -> FastAPI:
    @contextlib.asynccontextmanager
    async def lifespan(_app: FastAPI) -> AsyncIterator[None]:
        async def sweeping() -> None:
            while True:
                with contextlib.suppress(OperationalError, InterfaceError, PoolTimeout):
                    await run_in_threadpool(sweep, engine)
                await asyncio.sleep(SWEEP_SECONDS)

        task = asyncio.create_task(sweeping())
        yield
        task.cancel()

    app = FastAPI(title="mavo-edge-coordinator", version=__version__, lifespan=lifespan,
                  description="Edge machines' agents check in here: a round of fresh seeds, one per GPU, "
                              f"and a verdict for each answer. Request bodies are at most {BODY_LIMIT} bytes.")

    @app.exception_handler(Refused)
    async def refused(_request: Request, error: Refused) -> JSONResponse:
        return JSONResponse({"detail": error.detail}, error.status, headers=error.headers)

    @app.exception_handler(RequestValidationError)
    async def malformed(_request: Request, error: RequestValidationError) -> JSONResponse:
        return JSONResponse({"detail": _one_line(error)}, 400)

    async def database_away(_request: Request, _error: Exception) -> JSONResponse:
        return JSONResponse({"detail": "the database is away; try again"}, 503, headers={"Retry-After": "5"})

    for away in (OperationalError, InterfaceError, PoolTimeout):
        app.add_exception_handler(away, database_away)

    def unknown() -> Refused:
        return Refused(401, "unknown or revoked token", {"WWW-Authenticate": "Bearer"})

    def bearer(credentials: Optional[HTTPAuthorizationCredentials] = Depends(_bearer)) -> str:
        """A token of an enrolled machine, checked before the body is (an unknown caller learns
        nothing of what it sent); the routes' own statements find the machine again."""
        if credentials is None or machines.authenticate(engine, credentials.credentials) is None:
            raise unknown()
        return credentials.credentials

    @app.post("/v1/rounds", status_code=201, response_model=RoundAnswer,
              responses=_problems(400, 401, 413, 429, 503))
    def open_round(body: RoundRequest, token: str = Depends(bearer)) -> RoundAnswer:
        """Asks for a round: a fresh seed for each GPU listed, with the deadline of its answer."""
        gpus = [rounds.Gpu(gpu.slot, gpu.bus_id, gpu.name) for gpu in body.gpus]
        issued = rounds.open_round(engine, token, gpus, settings)
        if isinstance(issued, machines.Unknown):
            raise unknown()
        if isinstance(issued, rounds.TooSoon):
            raise Refused(429, f"the next round is due in {issued.retry_after} s",
                          {"Retry-After": str(issued.retry_after)})
        return RoundAnswer(checks=[IssuedCheck(id=check.id, slot=check.slot, seed=check.seed, units=check.units,
                                               deadline=stamp(check.deadline_at)) for check in issued],
                           next_round_seconds=settings.interval)

    def check_of(check_id: str, credentials: Optional[HTTPAuthorizationCredentials] = Depends(_bearer)) -> Any:
        """The check, when the token is its machine's, read with the token in one statement before
        the body is: 401 for a token of no machine, 404 for a check not its machine's."""
        if credentials is None:
            raise unknown()
        found = reports.find(engine, credentials.credentials, check_id)
        if found is None:
            raise unknown() if machines.authenticate(engine, credentials.credentials) is None else \
                Refused(404, "no such check")
        return found

    @app.put("/v1/checks/{check_id}", response_model=Verdict, responses=_problems(400, 401, 404, 409, 410, 413, 503))
    def answer(check_id: str, body: CheckAnswer, found: Any = Depends(check_of),
               credentials: Optional[HTTPAuthorizationCredentials] = Depends(_bearer)) -> JSONResponse:
        """The helper's answer to a check, judged as every engine judges; the same answer again
        gets the same verdict."""
        token = credentials.credentials if credentials else ""
        result = reports.answer_check(engine, token, check_id, Answer(body.exit_status, body.stdout, body.stderr),
                                      found)
        if isinstance(result, machines.Unknown):
            raise unknown()
        if isinstance(result, reports.Judged):  # as documented by Verdict, without validating it again
            return JSONResponse({"verdict": result.verdict, "detail": result.detail})
        status = {reports.Outcome.NOT_FOUND: 404, reports.Outcome.CONFLICT: 409, reports.Outcome.GONE: 410}[result]
        raise Refused(status, {404: "no such check", 409: "this check was judged on another answer",
                               410: "the check's deadline has passed: recorded unreached"}[status])

    @app.get("/metrics", response_class=Response, responses={200: {"content": {CONTENT_TYPE_LATEST: {}}},
                                                             **_problems(503)})
    def metrics() -> Response:
        """The latest check of every GPU and machine as Prometheus metrics (mavo-edge-fleet metrics')."""
        return Response(exposition(views.latest(engine, settings)), media_type=CONTENT_TYPE_LATEST)

    @app.get("/", response_class=HTMLResponse, responses=_problems(503))
    def status_page() -> HTMLResponse:
        """Machines, their GPUs, latest verdicts and when: failures first."""
        return HTMLResponse(page.render(views.latest(engine, settings)))

    return app


def asgi(engine: Engine, settings: Settings) -> Any:
    """The service with its body limit in front, for uvicorn."""
    return BodyLimit(create_app(engine, settings), BODY_LIMIT)
