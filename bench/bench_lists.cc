/*
 * bench_lists.cc --
 *
 *	The cost of the list commands on large lists: lsort -integer and
 *	lsort on a million elements, and a million lappends to one variable
 *	(which must stay linear: the unshared list grows in place).  The
 *	data come from a small fixed generator that sort_vs_python.py
 *	repeats, so that both sorts see the same elements.
 */

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qelInt.h"

namespace {

/* A 64-bit linear congruential generator; the high bits are used. */
struct Generator {
    uint64_t state;
    explicit Generator(uint64_t seed) : state(seed) {}
    uint32_t Next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state >> 32);
    }
};

std::vector<int> Integers(int count) {
    Generator g(1);
    std::vector<int> out(static_cast<size_t>(count));
    for (int &v : out) {
        v = static_cast<int>(g.Next() % 2000000000u) - 1000000000;
    }
    return out;
}

std::vector<std::string> Strings(int count) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    Generator g(2);
    std::vector<std::string> out(static_cast<size_t>(count));
    for (std::string &s : out) {
        s.resize(12);
        for (char &c : s) {
            c = kAlphabet[g.Next() % 36];
        }
    }
    return out;
}

/* Runs "lsort ?option? list" on a list value; the result is checked once. */
void RunSort(benchmark::State &state, Qel_Obj *list, const char *option) {
    Qel_Interp *interp = Qel_CreateInterp();
    std::vector<Qel_Obj *> words;
    words.push_back(Qel_NewStringObj("lsort", -1));
    if (option != nullptr) {
        words.push_back(Qel_NewStringObj(option, -1));
    }
    words.push_back(list);
    for (Qel_Obj *w : words) {
        Qel_IncrRefCount(w);
    }
    for (auto _ : state) {
        if (QelObjInvoke(interp, static_cast<int>(words.size()), words.data(), 0) != QEL_OK) {
            state.SkipWithError(Qel_GetStringResult(interp));
            break;
        }
        Qel_ResetResult(interp);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    for (Qel_Obj *w : words) {
        Qel_DecrRefCount(w);
    }
    Qel_DeleteInterp(interp);
}

void BM_LsortInteger(benchmark::State &state) {
    std::vector<int> data = Integers(static_cast<int>(state.range(0)));
    std::vector<Qel_Obj *> values;
    values.reserve(data.size());
    for (int v : data) {
        values.push_back(Qel_NewIntObj(v));
    }
    Qel_Obj *list = Qel_NewListObj(static_cast<int>(values.size()), values.data());
    RunSort(state, list, "-integer");
}
BENCHMARK(BM_LsortInteger)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LsortStrings(benchmark::State &state) {
    std::vector<std::string> data = Strings(static_cast<int>(state.range(0)));
    std::vector<Qel_Obj *> values;
    values.reserve(data.size());
    for (const std::string &s : data) {
        values.push_back(Qel_NewStringObj(s.data(), static_cast<int>(s.size())));
    }
    Qel_Obj *list = Qel_NewListObj(static_cast<int>(values.size()), values.data());
    RunSort(state, list, nullptr);
}
BENCHMARK(BM_LsortStrings)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(5);

/* N lappends of one small value to one variable, through the command. */
void BM_Lappend(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    Qel_Interp *interp = Qel_CreateInterp();
    Qel_Obj *words[] = {Qel_NewStringObj("lappend", -1), Qel_NewStringObj("x", -1),
                        Qel_NewStringObj("item", -1)};
    for (Qel_Obj *w : words) {
        Qel_IncrRefCount(w);
    }
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            QelObjInvoke(interp, 3, words, 0);
        }
        state.PauseTiming();
        int length = 0;
        Qel_ListObjLength(nullptr, Qel_ObjGetVar2(interp, words[1], nullptr, 0), &length);
        if (length != count) {
            state.SkipWithError("wrong length");
        }
        Qel_UnsetVar(interp, "x", 0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    for (Qel_Obj *w : words) {
        Qel_DecrRefCount(w);
    }
    Qel_DeleteInterp(interp);
}
BENCHMARK(BM_Lappend)->Arg(250000)->Arg(1000000)->Arg(4000000)->Unit(benchmark::kMillisecond);

/* The same through a generated script of N lines: compiled, then run. */
void BM_LappendScript(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "lappend x item\n";
    }
    Qel_Interp *interp = Qel_CreateInterp();
    for (auto _ : state) {
        Qel_Obj *script = Qel_NewStringObj(text.data(), static_cast<int>(text.size()));
        Qel_IncrRefCount(script);
        if (Qel_EvalObj(interp, script) != QEL_OK) {
            state.SkipWithError(Qel_GetStringResult(interp));
        }
        Qel_DecrRefCount(script);
        state.PauseTiming();
        Qel_UnsetVar(interp, "x", 0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    Qel_DeleteInterp(interp);
}
BENCHMARK(BM_LappendScript)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
