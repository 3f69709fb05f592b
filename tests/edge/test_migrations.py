"""The schema as the migrations leave it is the one the coordinator's tables describe, on SQLite and
PostgreSQL, and migrating again keeps the data."""

from pathlib import Path

import pytest
from alembic.autogenerate import compare_metadata
from alembic.migration import MigrationContext
from sqlalchemy import select

from mavo_edge.coordinator.database import engine_for, upgrade
from mavo_edge.coordinator.machines import authenticate, enroll
from mavo_edge.coordinator.tables import machines, metadata

# (name, the database)
DATABASES = [("sqlite", "sqlite"), ("postgresql", "postgresql")]


@pytest.mark.parametrize("name, database", DATABASES, ids=[row[0] for row in DATABASES])
def test_migrated_schema_is_the_tables(tmp_path: Path, request: pytest.FixtureRequest, name: str,
                                       database: str) -> None:
    url = f"sqlite:///{tmp_path}/m.db" if database == "sqlite" else \
        request.getfixturevalue("postgres").create("migrations")
    engine = engine_for(url)
    upgrade(engine)
    token = enroll(engine, "kept")
    upgrade(engine)  # again: nothing to do, nothing lost
    with engine.connect() as connection:
        assert compare_metadata(MigrationContext.configure(connection), metadata) == []
        assert connection.execute(select(machines.c.name)).scalars().all() == ["kept"]
    found = authenticate(engine, token)
    assert found is not None and found.name == "kept"
    engine.dispose()
