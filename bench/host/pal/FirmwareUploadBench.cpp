// Uploading a 1 MiB image to a simulated mixer's loader through the kit (the FireWire user
// library, the kernel host's device access, the simulated bus), as the firmware pages do it:
// 1024-byte chunks, each a parameter write, a command write and a status read, then the checksum.
//
// `ratio_to_bus` is the upload's time over the bus's own time for the same bytes: one S400 write
// request per 1024-byte chunk, counted in the bus's bandwidth units (6144 to the 125 us cycle)
// with the packet's framing and arbitration overhead.

#include <SimulatedKernel.h>
#include <firewire/IsochBus.h>
#include <krel_sorn_pal_device.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

constexpr uint32_t kImageBytes = 1 << 20;
constexpr uint32_t kChunkBytes = 1024;
constexpr uint32_t kS400 = 2;

double busSeconds()
{
    constexpr double unitSeconds = 125e-6 / 6144.0;
    const uint32_t chunks = kImageBytes / kChunkBytes;
    // The chunk's offset and count words travel with its data.
    return chunks * fw::IsochBus::bandwidth_units(kChunkBytes + 8, kS400) * unitSeconds;
}

void BM_Upload1MiB(benchmark::State& state)
{
    std::string error;
    auto kernel = fwuser_test::SimulatedKernel::start(error);
    if (!kernel) {
        state.SkipWithError(error.c_str());
        return;
    }
    const uint64_t guid = kernel->plug(sim::Product::zelk_i_mixer);
    krel::sorn::device device;
    device.open_interface(guid);
    std::vector<unsigned char> image(kImageBytes);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 31 + (i >> 8));

    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(device.firmware_upload(image.data(), kImageBytes, "bench", false));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double perUpload = total / double(state.iterations());
    state.counters["upload_ms"] = perUpload * 1e3;
    state.counters["bus_ms"] = busSeconds() * 1e3;
    state.counters["ratio_to_bus"] = perUpload / busSeconds();
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
}
BENCHMARK(BM_Upload1MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
