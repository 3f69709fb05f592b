"""mavo-edge-coordinator: the service that edge machines' agents check in with.

An agent connects out, asks for a round (a fresh seed per GPU, issued to its machine alone), runs
the helper once per GPU and puts each answer back before the check's deadline; the coordinator
judges it with :func:`mavo_edge.verdicts.judge` (engine ``agent``) and keeps it as a record of
docs/fleet.md. Every bit of state is in the database, so several processes can share one
PostgreSQL. Needs the package's extra ``coordinator``; the package's core never imports this.
"""
