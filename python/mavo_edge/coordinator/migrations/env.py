"""Alembic's environment: the connection comes from database.upgrade, never from a file."""

from alembic import context

from mavo_edge.coordinator.tables import metadata

connection = context.config.attributes["connection"]
context.configure(connection=connection, target_metadata=metadata, render_as_batch=True)
with context.begin_transaction():
    context.run_migrations()
