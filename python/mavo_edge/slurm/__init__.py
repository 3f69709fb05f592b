"""Every GPU of a Slurm cluster's nodes, each with a seed of its own, checked through Slurm's own
client commands: the GPUs in jobs of bounded size side by side (srun --multi-prog, a task per GPU),
every answer verified here as it arrives, one record per GPU, and on request each node whose own
answers show a fault drained as soon as they are in.

A failure costs only its own: a job that cannot get its nodes is split into one job a node, a node
that cannot be allocated or launched gets "unreached" records in Slurm's words, and only a node's
own answers (verdicts.EVIDENCE) drain it.

inventory (the nodes) -> plan (tasks, jobs, program lines) -> supervisor (the sruns, their
srun_output and each job's life) -> collect (each node's records) -> drain; command wires them."""
