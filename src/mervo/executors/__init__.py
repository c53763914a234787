"""How jobs run: each executor only starts and watches workers (see `base`).

Nothing is imported here: Dask workers import `dask_remote` by name and need nothing else.
"""
