/*
 * bench_host.cc --
 *
 *	What the interpreter costs a host application: a C command called
 *	from a script, Qel_EvalObj of a cached script that calls one
 *	procedure, and a timer handler created and serviced through the event
 *	loop.  Each benchmark reports the time of one such operation (the
 *	loops in scripts report it as the counter per_call or per_step).
 */

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "qel.h"

namespace {

int NopObjCmd(Qel_ClientData, Qel_Interp *, int, Qel_Obj *const[]) { return QEL_OK; }

/* An interpreter with the script evaluated once, so that its bytecode is
 * cached in the value; released at the end. */
struct Host {
    Qel_Interp *interp = Qel_CreateInterp();
    Qel_Obj *script = nullptr;

    Host(const char *setup, const char *text) {
        Qel_CreateObjCommand(interp, "nop", NopObjCmd, nullptr, nullptr);
        if (Qel_Eval(interp, setup) != QEL_OK) {
            std::abort();
        }
        script = Qel_NewStringObj(text, -1);
        Qel_IncrRefCount(script);
        if (Qel_EvalObj(interp, script) != QEL_OK) {
            std::abort();
        }
    }
    ~Host() {
        Qel_DecrRefCount(script);
        Qel_DeleteInterp(interp);
    }
};

/* A C command invoked from compiled code, inside a loop of a procedure:
 * the cost of one invocation (looking up the cached command, calling it,
 * popping its words and pushing its result) plus its share of the loop. */
void BM_CCommandFromScript(benchmark::State &state) {
    constexpr int kCalls = 1000;
    Host host("proc calls {n} {for {set i 0} {$i < $n} {incr i} {nop a b}}",
              "calls 1000");
    for (auto _ : state) {
        Qel_EvalObj(host.interp, host.script);
    }
    state.counters["per_call"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kCalls,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CCommandFromScript);

/* The loop of the benchmark above without the call, to subtract. */
void BM_EmptyLoopInScript(benchmark::State &state) {
    constexpr int kSteps = 1000;
    Host host("proc loop {n} {for {set i 0} {$i < $n} {incr i} {}}", "loop 1000");
    for (auto _ : state) {
        Qel_EvalObj(host.interp, host.script);
    }
    state.counters["per_step"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kSteps,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmptyLoopInScript);

/* Qel_EvalObj of a cached script that calls one procedure. */
void BM_EvalObjCallingAProcedure(benchmark::State &state) {
    Host host("proc p {x} {return $x}", "p 1");
    for (auto _ : state) {
        Qel_EvalObj(host.interp, host.script);
    }
}
BENCHMARK(BM_EvalObjCallingAProcedure);

/* Qel_EvalObj of a cached script that calls the C command. */
void BM_EvalObjCallingACCommand(benchmark::State &state) {
    Host host("", "nop a b");
    for (auto _ : state) {
        Qel_EvalObj(host.interp, host.script);
    }
}
BENCHMARK(BM_EvalObjCallingACCommand);

void TimerFired(Qel_ClientData data) { *static_cast<int *>(data) = 1; }

/* A timer handler due at once, created and serviced by the event loop. */
void BM_TimerRoundTrip(benchmark::State &state) {
    for (auto _ : state) {
        int fired = 0;
        Qel_CreateTimerHandler(0, TimerFired, &fired);
        while (!fired) {
            Qel_DoOneEvent(QEL_EVENTS_TIMER);
        }
    }
}
BENCHMARK(BM_TimerRoundTrip);

}  // namespace

BENCHMARK_MAIN();
