#!/usr/bin/env python3
"""Flares every picture of a folder with Dask distributed, one task per picture.

    dask_folder.py IN_DIR OUT_DIR [--workers N | --scheduler ADDRESS] [--threshold T] ...

Without --scheduler it starts a cluster of N worker processes on this
machine.  With --scheduler it sends the same tasks to a running cluster
(`dask scheduler` on one machine, `dask worker ADDRESS --nthreads 1` on each
of the others): IN_DIR and OUT_DIR must then be paths every worker sees (a
shared file system), and every worker must be able to import gleamix.

Each output has the input's name, and so its format and, as on the command
line, its depth (a 16-bit TIFF or a float FITS stays one); its bytes are what
`gleamix` on the command line writes for the same picture and settings,
whichever machine made it.
"""
import argparse
import os
import pathlib

from dask.distributed import Client, LocalCluster

import gleamix

PICTURES = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp", ".ppm", ".pnm", ".pam", ".pgm", ".pfm", ".fits", ".fit",
            ".fts", ".tga"}


def flare_file(source, target, settings, threads=None):
    """One task, run on a worker: the picture goes file to file, metadata kept."""
    result = gleamix.flare_file(source, target, **settings, threads=threads)
    return {"source": source, "target": target, "level": result.level, "flares": result.flares,
            "worker": os.getpid()}


def flare_folder(client, in_dir, out_dir, settings, threads=None):
    """Flares every picture of in_dir into out_dir on the client's cluster."""
    # Absolute, since a worker's working directory is its own.
    in_dir, out_dir = pathlib.Path(in_dir).absolute(), pathlib.Path(out_dir).absolute()
    out_dir.mkdir(parents=True, exist_ok=True)
    sources = sorted(p for p in in_dir.iterdir() if p.suffix.lower() in PICTURES)
    futures = [client.submit(flare_file, str(p), str(out_dir / p.name), settings, threads,
                             key=f"gleamix-{p.name}", pure=False) for p in sources]
    return client.gather(futures)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", type=int, default=4, help="worker processes of a local cluster (default 4)")
    for name, default in gleamix.DEFAULTS.items():
        if type(default) is bool:  # a flag, as on the command line
            parser.add_argument("--" + name, action="store_true", help="off unless given")
        else:
            parser.add_argument("--" + name, type=type(default), default=default, help=f"default {default}")
    parser.add_argument("--threads", type=int, default=None, help="threads per picture (default: all of a worker's)")
    args = parser.parse_args()
    settings = {name: getattr(args, name) for name in gleamix.DEFAULTS}

    threads, cluster = args.threads, None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # One task at a time per worker process, each with its share of the cores.
        threads = threads or max(1, (os.cpu_count() or 1) // args.workers)
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    with client:
        results = flare_folder(client, args.in_dir, args.out_dir, settings, threads)
        for r in results:
            print(f"{r['source']} -> {r['target']}: level {r['level']:.3f}, {r['flares']} flares"
                  f" (worker process {r['worker']})")
        workers = len({r["worker"] for r in results})
        print(f"{len(results)} pictures by {workers} worker processes; this process is {os.getpid()}")
    if cluster:
        cluster.close()


if __name__ == "__main__":
    main()
