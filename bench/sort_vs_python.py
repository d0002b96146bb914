#!/usr/bin/env python3
"""Times Python's sorted() on the data bench_lists.cc sorts (same
generator, same elements), then runs the lsort benchmarks of
qel_bench_lists so that both figures come from one run.

Usage: sort_vs_python.py path/to/qel_bench_lists
"""
import subprocess
import sys
import time

MASK = (1 << 64) - 1


def generator(seed):
    state = seed
    while True:
        state = (state * 6364136223846793005 + 1442695040888963407) & MASK
        yield state >> 32


def integers(count):
    g = generator(1)
    return [next(g) % 2000000000 - 1000000000 for _ in range(count)]


def strings(count):
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    g = generator(2)
    return ["".join(alphabet[next(g) % 36] for _ in range(12)) for _ in range(count)]


def best_of(data, rounds=5):
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        sorted(data)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best * 1000.0


def main():
    count = 1000000
    print("python3 sorted(), 1,000,000 integers: %.1f ms" % best_of(integers(count)))
    print("python3 sorted(), 1,000,000 strings:  %.1f ms" % best_of(strings(count)))
    if len(sys.argv) > 1:
        subprocess.run([sys.argv[1], "--benchmark_filter=BM_Lsort"], check=True)


if __name__ == "__main__":
    main()
