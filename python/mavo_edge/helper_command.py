"""How every engine runs the helper for one GPU on its machine."""


def helper_command(helper: str, seed: str, units: int, timeout: int) -> str:
    """The shell command that checks one GPU: the helper under timeout(1) (status 124 at its limit), in PCI
    bus order. --foreground keeps the helper in the caller's process group, so that whatever ends
    the caller's (a lost connection's hang-up, a job's end) ends the helper too. helper and seed
    are shell words (quoted, or parameters)."""
    return (f"CUDA_DEVICE_ORDER=PCI_BUS_ID timeout --foreground -k 5 {timeout} {helper} --seed {seed} "
            f"--units {units} --json")
