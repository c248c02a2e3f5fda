// How soon the control panel shows a change another program makes: the panel's components run
// against the driver in the kernel host with two mixers, another kit client in the same process
// changes the operation mode, and the time is taken until the panel's combo box shows it.
//
// Reported per change: the time from the other client's call returning (the driver has taken the
// change and restarts streaming) to the box showing it (the manual time), and the same measured
// from the moment the other client's own view shows it ("after_other_client_ms"): what the panel
// adds to what the driver and the kit take.

#include <ContentComp.h>
#include <DefaultsProperties.h>
#include <KRELLookAndFeel.h>
#include <KitKernel.h>
#include <TheSystemBase.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;

bool pumpUntil (const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds (20))
{
    const auto deadline = Clock::now() + limit;
    while (! done()) {
        if (Clock::now() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return true;
}

double ms (Clock::duration d) { return std::chrono::duration<double, std::milli> (d).count(); }

void BM_ChangeShownInPanel (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    kit_test::kernel_socket_path();
    std::string error;
    auto kernel = kit_test::KitKernel::start (error);
    if (! kernel) {
        state.SkipWithError (error.c_str());
        return;
    }
    kernel->plug (kit_test::mixer_kind::zelk_i);
    kernel->plug (kit_test::mixer_kind::quennet);

    DefaultsProperties defaults;
    defaults.setFileName ("cpl", "defs");
    defaults.registerBuiltInDefaults();
    DefaultsProperties::setInstance (&defaults);
    juce::LookAndFeel::setDefaultLookAndFeel (KRELLookAndFeel::getInstance());
    {
        ContentComp content ({ [] (const juce::String&) {}, [] {} });
        content.setSize (698, 612);
        auto& box = content.getBusWindow()->getGeneralPage().getOpModeBox();
        auto other = krel::sorn::system<event_bus>::static_create<TheSystemBase>();
        auto bus = other->buses().front();
        if (! pumpUntil ([&] { return box.getSelectedId() > 0 && bus->is_ready(); })) {
            state.SkipWithError ("the panel did not settle");
        } else {
            double afterOther = 0.0;
            juce::uint32 mode = bus->op_mode();
            for (auto _ : state) {
                mode = mode == 1 ? 2 : 1;
                bus->op_mode (mode);
                const auto taken = Clock::now();
                Clock::time_point otherSaw {};
                const bool shown = pumpUntil ([&] {
                    if (otherSaw == Clock::time_point {} && bus->op_mode() == mode)
                        otherSaw = Clock::now();
                    return box.getSelectedId() == (int) mode + 1;
                });
                const auto seen = Clock::now();
                if (! shown) {
                    state.SkipWithError ("the change did not show");
                    break;
                }
                state.SetIterationTime (std::chrono::duration<double> (seen - taken).count());
                afterOther += ms (seen - (otherSaw == Clock::time_point {} ? seen : otherSaw));
                // Let the driver's restart settle before the next change.
                pumpUntil ([&] { return bus->is_ready(); });
            }
            state.counters["after_other_client_ms"] = benchmark::Counter (afterOther / (double) std::max<juce::int64> (1, state.iterations()));
        }
        other->close();
    }
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    DefaultsProperties::setInstance (nullptr);
}

BENCHMARK (BM_ChangeShownInPanel)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);

} // namespace

BENCHMARK_MAIN();
