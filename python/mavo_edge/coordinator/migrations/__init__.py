"""Alembic's migrations of the coordinator's database (run by database.upgrade)."""
