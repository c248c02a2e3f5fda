// Sample conversion against a memcpy of the same bytes, run side by side so the ratio holds on any
// machine. A typical buffer is one Core Audio I/O cycle: 512 frames of 8 channels (16 KiB each
// way); the larger sizes are a cycle of 18 channels with 2048-frame buffers, and 1 MiB each way
// (outside the first two cache levels). The conversions run on the widest code path the processor
// has; the *Path benchmarks run each path at the typical size.

#include "Sorn1394AudioBlitter.h"
#include "Sorn1394AudioClip.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int64_t kTypicalSamples = 512 * 8;
constexpr int64_t kLargeSamples = 2048 * 18;
constexpr int64_t kHugeSamples = 262'144;

std::vector<int32_t> int_samples(size_t n)
{
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int32_t>((i * 2654435761u) & 0xFFFFFF00u);
    return v;
}

std::vector<float> float_samples(size_t n)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(static_cast<int32_t>(i * 2654435761u % 2000001u) - 1000000) / 1000000.0f;
    return v;
}

void set_counters(benchmark::State& state, int64_t samples)
{
    state.SetItemsProcessed(state.iterations() * samples);
    state.SetBytesProcessed(state.iterations() * samples * 4);
}

void BM_Memcpy(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    const std::vector<int32_t> src = int_samples(n);
    std::vector<int32_t> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * 4);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, state.range(0));
}

void BM_NativeInt32ToFloat32(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    const std::vector<int32_t> src = int_samples(n);
    std::vector<float> dst(n);
    for (auto _ : state) {
        NativeInt32ToFloat32_X86(src.data(), dst.data(), static_cast<uint32_t>(n));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, state.range(0));
}

void BM_Float32ToSwapInt24(benchmark::State& state)
{
    const auto n = static_cast<size_t>(state.range(0));
    const std::vector<float> src = float_samples(n);
    std::vector<int32_t> dst(n);
    for (auto _ : state) {
        Float32ToSwapInt24_In_32_X86(src.data(), dst.data(), static_cast<uint32_t>(n));
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, state.range(0));
}

// The clip hook as the engine calls it: 512 frames into blocks of channels + 1 quadlets, 8 blocks
// per packet. Compared with memcpy of the same sample bytes.
void BM_ClipOutputSamples(benchmark::State& state)
{
    const auto channels = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kFrames = 512, kBlocks = 8, kSlots = kFrames / kBlocks;
    const uint32_t block_quadlets = channels + 1;
    std::vector<std::vector<uint32_t>> payloads(kSlots, std::vector<uint32_t>(2 + kBlocks * block_quadlets));
    std::vector<uint8_t*> table;
    for (auto& p : payloads)
        table.push_back(reinterpret_cast<uint8_t*>(p.data()));
    const std::vector<float> mix = float_samples(size_t { kFrames } * channels);
    const krel::sorn::CLIP_SEND_STREAM stream { table.data(), kSlots, 0, 0, kFrames, kBlocks, block_quadlets, channels, false, true };
    for (auto _ : state) {
        krel::sorn::ClipOutputSamples(mix.data(), 0, kFrames, &stream);
        benchmark::ClobberMemory();
    }
    set_counters(state, int64_t { kFrames } * channels);
}

// Each code path at the typical size, for machines whose best path is a narrower one. The argument
// is the AudioFloatPath; a path this processor lacks is skipped.
template <bool kToFloat>
void BM_Path(benchmark::State& state)
{
    const auto path = static_cast<AudioFloatPath>(state.range(0));
    const AudioFloatPath saved = AudioFloatActivePath();
    if (!AudioFloatUsePath(path)) {
        state.SkipWithError("path not supported here");
        return;
    }
    const std::vector<int32_t> ints = int_samples(kTypicalSamples);
    const std::vector<float> floats = float_samples(kTypicalSamples);
    std::vector<float> to_float(kTypicalSamples);
    std::vector<int32_t> to_int(kTypicalSamples);
    for (auto _ : state) {
        if (kToFloat)
            NativeInt32ToFloat32_X86(ints.data(), to_float.data(), static_cast<uint32_t>(kTypicalSamples));
        else
            Float32ToSwapInt24_In_32_X86(floats.data(), to_int.data(), static_cast<uint32_t>(kTypicalSamples));
        benchmark::ClobberMemory();
    }
    AudioFloatUsePath(saved);
    set_counters(state, kTypicalSamples);
}

void BM_NativeInt32ToFloat32Path(benchmark::State& state) { BM_Path<true>(state); }
void BM_Float32ToSwapInt24Path(benchmark::State& state) { BM_Path<false>(state); }

void path_args(benchmark::internal::Benchmark* b)
{
    b->ArgName("path");
    for (AudioFloatPath p : { AudioFloatPath::kScalar, AudioFloatPath::kSSE2, AudioFloatPath::kAVX2, AudioFloatPath::kAVX512 })
        b->Arg(static_cast<int64_t>(p));
}

}   // namespace

BENCHMARK(BM_Memcpy)->Arg(kTypicalSamples)->Arg(kLargeSamples)->Arg(kHugeSamples);
BENCHMARK(BM_NativeInt32ToFloat32)->Arg(kTypicalSamples)->Arg(kLargeSamples)->Arg(kHugeSamples);
BENCHMARK(BM_Float32ToSwapInt24)->Arg(kTypicalSamples)->Arg(kLargeSamples)->Arg(kHugeSamples);
BENCHMARK(BM_Memcpy)->Arg(512 * 2)->Arg(512 * 18);
BENCHMARK(BM_ClipOutputSamples)->Arg(2)->Arg(8)->Arg(18);
BENCHMARK(BM_NativeInt32ToFloat32Path)->Apply(path_args);
BENCHMARK(BM_Float32ToSwapInt24Path)->Apply(path_args);

BENCHMARK_MAIN();
