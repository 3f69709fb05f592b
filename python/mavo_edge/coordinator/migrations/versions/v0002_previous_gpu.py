"""Checks keep the GPU that the slot's previous trusted report named, when it was another.

Revision ID: 0002
Revises: 0001
"""

import sqlalchemy as sa
from alembic import op

revision = "0002"
down_revision = "0001"
branch_labels = None
depends_on = None


def upgrade() -> None:
    op.add_column("checks", sa.Column("previous_gpu", sa.Text, nullable=True))


def downgrade() -> None:
    with op.batch_alter_table("checks") as table:
        table.drop_column("previous_gpu")
