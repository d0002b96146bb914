/*
 * bench_values.cc --
 *
 *	The cost of value records: allocation from the free list and release,
 *	one value at a time and in batches that make the list refill.
 */

#include <benchmark/benchmark.h>

#include <vector>

#include "qelInt.h"

namespace {

/* One value made and released: the steady state of the free list. */
void BM_NewAndFree(benchmark::State &state) {
    for (auto _ : state) {
        Qel_Obj *v = Qel_NewObj();
        Qel_IncrRefCount(v);
        benchmark::DoNotOptimize(v);
        Qel_DecrRefCount(v);
    }
}
BENCHMARK(BM_NewAndFree);

/* Ten million values alive at once, then all released. */
void BM_TenMillion(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<Qel_Obj *> values(static_cast<size_t>(count));
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            Qel_Obj *v = Qel_NewIntObj(i);
            Qel_IncrRefCount(v);
            values[static_cast<size_t>(i)] = v;
        }
        for (int i = 0; i < count; ++i) {
            Qel_DecrRefCount(values[static_cast<size_t>(i)]);
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_TenMillion)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(5);

/* A short string value: the record and its text. */
void BM_NewStringObj(benchmark::State &state) {
    for (auto _ : state) {
        Qel_Obj *v = Qel_NewStringObj("hello world", 11);
        Qel_IncrRefCount(v);
        benchmark::DoNotOptimize(v);
        Qel_DecrRefCount(v);
    }
}
BENCHMARK(BM_NewStringObj);

}  // namespace

BENCHMARK_MAIN();
