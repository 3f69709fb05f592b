"""The schema as the migrations leave it is the one the coordinator's tables describe, on SQLite and
PostgreSQL; a database of the first schema, with a machine and a check in it, keeps them when
brought to the newest; and migrating again changes nothing."""

from pathlib import Path

import pytest
import mavo_edge.coordinator.database
from alembic import command
from alembic.autogenerate import compare_metadata
from alembic.config import Config
from alembic.migration import MigrationContext
from sqlalchemy import select, text

from mavo_edge.coordinator.database import engine_for, upgrade
from mavo_edge.coordinator.machines import authenticate, enroll
from mavo_edge.coordinator.tables import checks, machines, metadata

# (name, the database)
DATABASES = [("sqlite", "sqlite"), ("postgresql", "postgresql")]


@pytest.mark.parametrize("name, database", DATABASES, ids=[row[0] for row in DATABASES])
def test_migrated_schema_is_the_tables(tmp_path: Path, request: pytest.FixtureRequest, name: str,
                                       database: str) -> None:
    url = f"sqlite:///{tmp_path}/m.db" if database == "sqlite" else \
        request.getfixturevalue("postgres").create("migrations")
    engine = engine_for(url)
    config = Config()
    config.set_main_option("script_location", str(Path(mavo_edge.coordinator.database.__file__).with_name("migrations")))
    with engine.begin() as connection:
        config.attributes["connection"] = connection
        command.upgrade(config, "0001")
    token = enroll(engine, "kept")
    with engine.begin() as connection:
        connection.execute(text(
            "INSERT INTO checks (id, machine_id, slot, bus_id, gpu_name, seed, seed_key, units, issued_at, "
            "deadline_at, state) SELECT 'c1', id, 0, 'b', 'n', :seed, :key, 5, 1.0, 2.0, 'issued' FROM machines"),
            {"seed": "a" * 64, "key": "a" * 16})
    upgrade(engine)
    upgrade(engine)  # again: nothing to do, nothing lost
    with engine.connect() as connection:
        assert compare_metadata(MigrationContext.configure(connection), metadata) == []
        assert connection.execute(select(machines.c.name)).scalars().all() == ["kept"]
        assert connection.execute(select(checks.c.id, checks.c.units, checks.c.previous_gpu)).all() == \
            [("c1", 5, None)]
    found = authenticate(engine, token)
    assert found is not None and found.name == "kept"
    engine.dispose()
