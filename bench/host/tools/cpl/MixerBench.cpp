// The mixer's costs, against the driver in the kernel host (in this process) with two Zelk-i
// mixers:
//  - BM_MeterUpdate: one meter update of every mixer page of both devices (each page reads its
//    device's 34 peaks and saturation word over the bus, then every strip's meters take them);
//  - BM_FaderMove: one fader message to the Blender until the two coefficient rows are written;
//  - BM_PagePaint: painting one whole mixer page into an image (the most a meter tick repaints);
//  - BM_PanelCpuWithMetersRunning: the message thread's CPU share (of one core) while two mixer
//    pages run their meter timers for two seconds ("message_thread_core_share"; paints excluded,
//    see BM_PagePaint), and BM_PanelCpuWithoutMeters the same with the pages stopped.

#include <Blender.h>
#include <DefaultsProperties.h>
#include <DeviceMixerComponent.h>
#include <EapProperties.h>
#include <KRELLookAndFeel.h>
#include <KitKernel.h>
#include <TheSystemBase.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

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

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return double (t.tv_sec) + double (t.tv_nsec) / 1e9;
}

// The kernel host with two Zelk-i mixers, a Blender per mixer and the pages of every mixer.
struct Rig {
    juce::ScopedJuceInitialiser_GUI juce;
    juce::TemporaryFile settings { ".bench-settings" };
    std::unique_ptr<kit_test::KitKernel> kernel;
    DefaultsProperties defaults;
    krel::sorn::reference<TheSystemBase> system;
    std::vector<std::unique_ptr<Blender>> blenders;
    juce::Component holder;
    juce::OwnedArray<DeviceMixerComponent> pages;
    std::string error;

    bool start()
    {
        settings.getFile().createDirectory();
        mixer::EapProperties::getInstance()->setBaseFolder (settings.getFile());
        kit_test::kernel_socket_path();
        kernel = kit_test::KitKernel::start (error);
        if (! kernel)
            return false;
        kernel->plug (kit_test::mixer_kind::zelk_i);
        kernel->plug (kit_test::mixer_kind::zelk_i);
        defaults.setFileName ("cpl", "defs");
        defaults.registerBuiltInDefaults();
        DefaultsProperties::setInstance (&defaults);
        juce::LookAndFeel::setDefaultLookAndFeel (KRELLookAndFeel::getInstance());
        system = krel::sorn::system<event_bus>::static_create<TheSystemBase>();
        krel::sorn::reference<event_bus> bus;
        if (! pumpUntil ([&] {
                auto buses = system->buses();
                if (! buses.empty() && buses.front()->devices().size() == 2 && buses.front()->is_ready())
                    bus = buses.front();
                return bool (bus);
            })) {
            error = "no settled bus";
            return false;
        }
        holder.setVisible (true);
        holder.setSize (1400, 800);
        for (const auto& device : bus->devices()) {
            auto blender = std::make_unique<Blender>();
            blender->selectDevice (device->guid(), bus);
            blender->activate();
            if (! pumpUntil ([&] { return blender->getModel().numMixers > 0; })) {
                error = "no mixers";
                return false;
            }
            const auto& model = blender->getModel();
            for (int m = 0; m < model.numMixers; ++m) {
                auto* page = pages.add (new DeviceMixerComponent (m, *blender));
                for (int i = 0; i < model.mixers[m].numChannels; ++i) {
                    page->addChannel (i, model.mixers[m].channels[i].name);
                    page->setChannelXOffset (i, model.mixers[m].channels[i].xOffset);
                }
                page->setMasterXOffset (model.mixers[m].master.xOffset);
                page->setBounds (0, 0, 700, 420);
                holder.addChildComponent (page);
            }
            blenders.push_back (std::move (blender));
        }
        return true;
    }

    ~Rig()
    {
        for (auto* page : pages)
            holder.removeChildComponent (page);
        pages.clear();
        blenders.clear();
        system.reset();
        kernel.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        DefaultsProperties::setInstance (nullptr);
        settings.getFile().deleteRecursively();
    }
};

// One rig for the whole program: the user side's FireWire link does not find a kernel host
// started again in the same process.
std::unique_ptr<Rig> theRig;
bool rigStarted = false;

Rig* sharedRig()
{
    if (! theRig) {
        theRig = std::make_unique<Rig>();
        rigStarted = theRig->start();
    }
    return theRig.get();
}

void BM_MeterUpdate (benchmark::State& state)
{
    Rig& rig = *sharedRig();
    if (! rigStarted) {
        state.SkipWithError (rig.error.c_str());
        return;
    }
    for (auto _ : state) {
        for (auto* page : rig.pages) {
            page->pollMeters();
            for (int i = 0; i < page->getNumChannels(); ++i)
                page->getStrip (i)->tick();
            page->getMaster().tick();
        }
    }
    state.counters["pages"] = double (rig.pages.size());
}
BENCHMARK (BM_MeterUpdate)->Unit (benchmark::kMicrosecond);

void BM_FaderMove (benchmark::State& state)
{
    Rig& rig = *sharedRig();
    if (! rigStarted) {
        state.SkipWithError (rig.error.c_str());
        return;
    }
    int position = 100;
    for (auto _ : state) {
        position = position == 100 ? 101 : 100;
        rig.blenders.front()->actionListenerCallback ("gain:00+02=" + juce::String (position));
    }
}
BENCHMARK (BM_FaderMove)->Unit (benchmark::kMicrosecond);

void BM_PagePaint (benchmark::State& state)
{
    Rig& rig = *sharedRig();
    if (! rigStarted) {
        state.SkipWithError (rig.error.c_str());
        return;
    }
    auto* page = rig.pages.getFirst();
    page->setVisible (true);
    juce::Image image (juce::Image::ARGB, page->getWidth(), page->getHeight(), true);
    for (auto _ : state) {
        juce::Graphics g (image);
        page->paintEntireComponent (g, false);
    }
}
BENCHMARK (BM_PagePaint)->Unit (benchmark::kMicrosecond);

void BM_PanelCpuWithMetersRunning (benchmark::State& state)
{
    Rig& rig = *sharedRig();
    if (! rigStarted) {
        state.SkipWithError (rig.error.c_str());
        return;
    }
    // Two pages of the first device, shown and running, as the window shows one at a time per
    // device; both here to count twice what a user sees.
    for (int i = 0; i < 2; ++i) {
        rig.pages[i]->setVisible (true);
        rig.pages[i]->setEnabled (false);
        rig.pages[i]->setEnabled (true);
    }
    double share = 0.0;
    for (auto _ : state) {
        const double cpu0 = threadCpuSeconds();
        const auto wall0 = Clock::now();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2000);
        const double wall = std::chrono::duration<double> (Clock::now() - wall0).count();
        share = (threadCpuSeconds() - cpu0) / wall;
    }
    state.counters["message_thread_core_share"] = share;
}
BENCHMARK (BM_PanelCpuWithMetersRunning)->Iterations (1)->Unit (benchmark::kMillisecond);

// The same with every page stopped: what the message loop and the kit cost without meters.
void BM_PanelCpuWithoutMeters (benchmark::State& state)
{
    Rig& rig = *sharedRig();
    if (! rigStarted) {
        state.SkipWithError (rig.error.c_str());
        return;
    }
    for (auto* page : rig.pages)
        page->setEnabled (false);
    double share = 0.0;
    for (auto _ : state) {
        const double cpu0 = threadCpuSeconds();
        const auto wall0 = Clock::now();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2000);
        const double wall = std::chrono::duration<double> (Clock::now() - wall0).count();
        share = (threadCpuSeconds() - cpu0) / wall;
    }
    state.counters["message_thread_core_share"] = share;
}
BENCHMARK (BM_PanelCpuWithoutMeters)->Iterations (1)->Unit (benchmark::kMillisecond);

} // namespace

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    theRig.reset();
    return 0;
}
