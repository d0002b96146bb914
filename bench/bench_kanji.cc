/*
 * bench_kanji.cc --
 *
 *	Throughput of kanji code conversion over 10 MB of Japanese text:
 *	whole conversions between two codes as the library performs them
 *	(encode into units, size and decode into a new text), and the encode
 *	and decode halves on their own.  Figures are bytes of input per
 *	second.
 */

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "qelInt.h"

namespace {

constexpr size_t kTextBytes = 10 * 1000 * 1000;

/*
 * Text shaped like Japanese prose: runs of kanji and hiragana, some
 * katakana, ASCII words and digits, punctuation and line ends.
 */
std::vector<QelWChar> MakeUnits() {
    std::mt19937 rng(20240601);
    std::vector<QelWChar> units;
    size_t eucBytes = 0;
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    while (eucBytes < kTextBytes) {
        unsigned kind = pick(10);
        unsigned run = 1 + pick(8);
        for (unsigned i = 0; i < run; ++i) {
            QelWChar u;
            if (kind < 4) {
                u = static_cast<QelWChar>(((0xB0 + pick(40)) << 8) | (0xA1 + pick(94)));
            } else if (kind < 7) {
                u = static_cast<QelWChar>(0xA4A1 + pick(83));
            } else if (kind < 8) {
                u = static_cast<QelWChar>(0xA5A1 + pick(86));
            } else {
                u = static_cast<QelWChar>("abcdefghij0123456789 -_/."[pick(25)]);
            }
            units.push_back(u);
            eucBytes += u < 0x80 ? 1 : 2;
        }
        if (pick(12) == 0) {
            units.push_back(0xA1A3);    /* ideographic full stop */
            units.push_back('\n');
            eucBytes += 3;
        }
    }
    units.push_back(0);
    return units;
}

const std::vector<QelWChar> &Units() {
    static const std::vector<QelWChar> units = MakeUnits();
    return units;
}

const std::string &TextIn(int code) {
    static std::string texts[QEL_ANY];
    if (texts[code].empty()) {
        const auto &units = Units();
        int n = Qel_KanjiDecode(code, units.data(), nullptr);
        texts[code].resize(static_cast<size_t>(n));
        Qel_KanjiDecode(code, units.data(), texts[code].data());
    }
    return texts[code];
}

/* A whole conversion, allocation and sizing included. */
void BM_Convert(benchmark::State &state) {
    int from = static_cast<int>(state.range(0));
    int to = static_cast<int>(state.range(1));
    const std::string &text = TextIn(from);
    for (auto _ : state) {
        int length;
        char *out = QelKanjiConvert(from, to, text.c_str(), &length);
        benchmark::DoNotOptimize(out);
        Qel_Free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.SetLabel(std::string(Qel_KanjiCodeStr[from]) + " -> " + Qel_KanjiCodeStr[to]);
}
BENCHMARK(BM_Convert)
    ->ArgsProduct({{QEL_SJIS, QEL_EUC, QEL_JIS}, {QEL_SJIS, QEL_EUC, QEL_JIS}})
    ->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State &state) {
    int code = static_cast<int>(state.range(0));
    const std::string &text = TextIn(code);
    std::vector<QelWChar> wide(text.size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Qel_KanjiEncode(code, text.c_str(), wide.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.SetLabel(Qel_KanjiCodeStr[code]);
}
BENCHMARK(BM_Encode)->DenseRange(QEL_JIS, QEL_EUC)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State &state) {
    int code = static_cast<int>(state.range(0));
    const auto &units = Units();
    std::vector<char> out(TextIn(code).size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Qel_KanjiDecode(code, units.data(), out.data()));
        benchmark::ClobberMemory();
    }
    /* Counted in bytes of the decoded text, to compare with encoding. */
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(out.size() - 1));
    state.SetLabel(Qel_KanjiCodeStr[code]);
}
BENCHMARK(BM_Decode)->DenseRange(QEL_JIS, QEL_EUC)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
