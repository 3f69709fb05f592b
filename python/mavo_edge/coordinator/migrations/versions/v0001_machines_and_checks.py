"""The first schema: machines and their checks.

Revision ID: 0001
Revises:
"""

import sqlalchemy as sa
from alembic import op

revision = "0001"
down_revision = None
branch_labels = None
depends_on = None


def upgrade() -> None:
    op.create_table(
        "machines",
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=True),
        sa.Column("name", sa.Text, nullable=False, unique=True),
        sa.Column("token_hash", sa.String(64), nullable=False, unique=True),
        sa.Column("revoked", sa.Boolean, nullable=False),
        sa.Column("enrolled_at", sa.Float, nullable=False),
        sa.Column("last_round_at", sa.Float, nullable=True),
    )
    op.create_table(
        "checks",
        sa.Column("id", sa.String(32), primary_key=True),
        sa.Column("machine_id", sa.Integer, sa.ForeignKey("machines.id"), nullable=False),
        sa.Column("slot", sa.Integer, nullable=False),
        sa.Column("bus_id", sa.Text, nullable=False),
        sa.Column("gpu_name", sa.Text, nullable=False),
        sa.Column("seed", sa.String(64), nullable=False),
        sa.Column("seed_key", sa.String(16), nullable=False, unique=True),
        sa.Column("units", sa.BigInteger, nullable=False),
        sa.Column("issued_at", sa.Float, nullable=False),
        sa.Column("deadline_at", sa.Float, nullable=False),
        sa.Column("state", sa.String(16), nullable=False),
        sa.Column("answered_at", sa.Float, nullable=True),
        sa.Column("exit_status", sa.Integer, nullable=True),
        sa.Column("stdout", sa.Text, nullable=True),
        sa.Column("stderr", sa.Text, nullable=True),
        sa.Column("verdict", sa.String(16), nullable=True),
        sa.Column("detail", sa.Text, nullable=True),
        sa.Column("record", sa.Text, nullable=True),
    )
    op.create_index("checks_state_deadline", "checks", ["state", "deadline_at"])
    op.create_index("checks_machine_slot_answered", "checks", ["machine_id", "slot", "answered_at"])
    op.create_index("checks_answered", "checks", ["answered_at"])


def downgrade() -> None:
    op.drop_table("checks")
    op.drop_table("machines")
