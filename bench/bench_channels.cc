/*
 * bench_channels.cc --
 *
 *	Throughput of file channels over a 100 MB file: fcopy in binary mode
 *	from one file to another, and reading a text file line by line with
 *	gets (the command, invoked once per line as a script loop would, and
 *	Qel_GetsObj beneath it).  Figures are bytes of the input per second;
 *	the files sit in the page cache after the first pass.
 */

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qelInt.h"

namespace {

constexpr size_t kFileBytes = 100 * 1000 * 1000;

struct Files {
    std::filesystem::path dir;
    std::string binary, text;
    Files() {
        /* In memory when there is a tmpfs: the figures are of the library, not of a disk. */
        char templ[] = "/dev/shm/qelbench.XXXXXX";
        char fallback[] = "/tmp/qelbench.XXXXXX";
        const char *made = mkdtemp(templ);
        dir = made != nullptr ? made : mkdtemp(fallback);
        binary = (dir / "binary").string();
        text = (dir / "text").string();
        std::string chunk;
        for (unsigned i = 0; chunk.size() < (1u << 20); ++i) {
            chunk += "line " + std::to_string(i * 2654435761u) + " of a text file, with some words\n";
        }
        WriteRepeated(text, chunk);
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>(i * 131 + 7);
        }
        WriteRepeated(binary, chunk);
    }
    ~Files() { std::filesystem::remove_all(dir); }
    static void WriteRepeated(const std::string &name, const std::string &chunk) {
        FILE *f = std::fopen(name.c_str(), "wb");
        for (size_t n = 0; n < kFileBytes; n += chunk.size()) {
            std::fwrite(chunk.data(), 1, std::min(chunk.size(), kFileBytes - n), f);
        }
        std::fclose(f);
    }
};

Files &TheFiles() {
    static Files files;
    return files;
}

Qel_Interp *TheInterp() {
    static Qel_Interp *interp = Qel_CreateInterp();
    return interp;
}

Qel_Channel Open(const std::string &name, const char *access) {
    Qel_Interp *interp = TheInterp();
    Qel_Channel chan = Qel_OpenFileChannel(interp, name.c_str(), access, 0644);
    if (chan == nullptr) {
        std::fprintf(stderr, "%s\n", Qel_GetStringResult(interp));
        std::abort();
    }
    Qel_RegisterChannel(interp, chan);
    return chan;
}

void BM_FcopyBinary(benchmark::State &state) {
    Files &files = TheFiles();
    Qel_Interp *interp = TheInterp();
    std::string out = (files.dir / "copy").string();
    for (auto _ : state) {
        Qel_Channel in = Open(files.binary, "r");
        Qel_Channel copy = Open(out, "w");
        Qel_SetChannelOption(interp, in, "-translation", "binary");
        Qel_SetChannelOption(interp, copy, "-translation", "binary");
        if (QelCopyChannel(interp, in, copy, -1, nullptr) != QEL_OK) {
            state.SkipWithError(Qel_GetStringResult(interp));
        }
        Qel_UnregisterChannel(interp, in);
        Qel_UnregisterChannel(interp, copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FcopyBinary)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/* gets through the command, one invocation per line. */
void BM_GetsCommand(benchmark::State &state) {
    Files &files = TheFiles();
    Qel_Interp *interp = TheInterp();
    for (auto _ : state) {
        Qel_Channel in = Open(files.text, "r");
        Qel_Obj *words[3] = {Qel_NewStringObj("gets", -1), Qel_NewStringObj(Qel_GetChannelName(in), -1),
                             Qel_NewStringObj("line", -1)};
        for (Qel_Obj *w : words) {
            Qel_IncrRefCount(w);
        }
        long lines = 0;
        for (;;) {
            if (QelObjInvoke(interp, 3, words, 0) != QEL_OK) {
                state.SkipWithError(Qel_GetStringResult(interp));
                break;
            }
            int n;
            Qel_GetIntFromObj(nullptr, Qel_GetObjResult(interp), &n);
            if (n < 0) {
                break;
            }
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
        for (Qel_Obj *w : words) {
            Qel_DecrRefCount(w);
        }
        Qel_UnregisterChannel(interp, in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_GetsCommand)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/* The line reader alone. */
void BM_GetsObj(benchmark::State &state) {
    Files &files = TheFiles();
    Qel_Interp *interp = TheInterp();
    for (auto _ : state) {
        Qel_Channel in = Open(files.text, "r");
        long lines = 0;
        for (;;) {
            Qel_Obj *line = Qel_NewObj();
            Qel_IncrRefCount(line);
            int n = Qel_GetsObj(in, line);
            Qel_DecrRefCount(line);
            if (n < 0) {
                break;
            }
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
        Qel_UnregisterChannel(interp, in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_GetsObj)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
