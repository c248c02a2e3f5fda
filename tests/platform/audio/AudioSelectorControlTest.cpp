// The clock-source selector: selections, the value-change handler on the engine's gate, and the
// control reached through an engine connection.

#include "AudioTestRig.h"

#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioSelectorControl.h>
#include <libkern/c++/OSNumber.h>
#include <zelk_audio/EngineClient.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace zelk_audio;

namespace {

// Stands for the driver: records the handler's calls and answers with `answer`.
class ClockTarget : public OSObject {
    // ClockTarget stands in for the driver and records each call the handler receives. Each Call
    // keeps the old and new values and whether the engine's work-loop gate was held during the
    // call.
    OSDeclareDefaultStructors(ClockTarget);

public:
    struct Call {
        SInt32 oldValue;
        SInt32 newValue;
        bool inGate;
    };
    std::vector<Call> calls;
    IOReturn answer = kIOReturnSuccess;
    // While this is null, every recorded call has inGate false; the test sets it to the engine's
    // work loop before installing the handler.
    IOWorkLoop* loop = nullptr;

    // The selector calls this handler. It casts the target back, records the call, and returns
    // `answer`. That return value decides whether setValue succeeds and whether the new value is
    // stored.
    static IOReturn changed(OSObject* target, IOAudioControl*, SInt32 oldValue, SInt32 newValue)
    {
        auto* self = static_cast<ClockTarget*>(target);
        self->calls.push_back(Call{oldValue, newValue, self->loop && self->loop->inGate()});
        return self->answer;
    }
};

} // namespace

OSDefineMetaClassAndStructors(ClockTarget, OSObject)

TEST(AudioSelectorControl, OffersSelectionsAndAppliesOnlyOfferedChangesThroughTheHandler)
{
    Rig rig;
    // The selector starts at value 8, which is later offered as "Internal", so the selector begins
    // on a value that is on offer.
    IOAudioSelectorControl* selector = IOAudioSelectorControl::create(
        8, kIOAudioControlChannelIDAll, kIOAudioControlChannelNameAll, 0, kIOAudioSelectorControlSubTypeClockSource,
        kIOAudioControlUsageInput);
    ASSERT_NE(selector, nullptr);
    EXPECT_EQ(selector->getType(), kIOAudioControlTypeSelector);
    EXPECT_EQ(selector->getSubType(), 0x636C636Bu);
    EXPECT_EQ(selector->getUsage(), 0x696E7074u);
    EXPECT_STREQ(selector->getChannelName(), "All Channels");
    EXPECT_EQ(selector->getIntValue(), 8);

    const char* names[] = {"AES 1", "AES 2", "ADAT", "Word Clock"};
    for (SInt32 v = 0; v < 4; ++v)
        ASSERT_EQ(selector->addAvailableSelection(v, names[v]), kIOReturnSuccess);
    ASSERT_EQ(selector->addAvailableSelection(8, "Internal"), kIOReturnSuccess);
    // Offering a value that is already offered is refused, and the first name is kept; the client
    // later reads "Internal" for it.
    EXPECT_EQ(selector->addAvailableSelection(8, "Again"), kIOReturnBadArgument);
    // Removing value 2 leaves values 0, 1, 3 and 8 on offer. That is why the client later sees
    // four selections and finds value 3 at index 2.
    EXPECT_EQ(selector->removeAvailableSelection(2), kIOReturnSuccess);
    EXPECT_EQ(selector->removeAvailableSelection(2), kIOReturnNotFound);
    EXPECT_FALSE(selector->valueExists(2));
    EXPECT_TRUE(selector->valueExists(3));

    ClockTarget* target = OSTypeAlloc(ClockTarget);
    target->loop = rig.engine()->getWorkLoop();
    selector->setValueChangeHandler(&ClockTarget::changed, target);
    ASSERT_EQ(rig.engine()->addDefaultAudioControl(selector), kIOReturnSuccess);
    // Adding the same control a second time still succeeds, but the next line checks that the
    // engine lists it only once.
    EXPECT_EQ(rig.engine()->addDefaultAudioControl(selector), kIOReturnSuccess);
    EXPECT_EQ(rig.engine()->defaultAudioControls(), (std::vector<IOAudioControl*>{selector}));
    EXPECT_EQ(selector->getProvider(), rig.engine());

    struct Case {
        const char* what;
        SInt32 value;
        IOReturn answer;
        IOReturn expected;
        bool handlerCalled;
        SInt32 after;
    };
    // The case order matters. Every case expects oldValue 8, so only the last case may move the
    // value, to 3. Setting the current value or a value not on offer never reaches the handler. A
    // refusal from the handler leaves the value unchanged.
    const Case cases[] = {
        {"the current value", 8, kIOReturnSuccess, kIOReturnSuccess, false, 8},
        {"not offered", 2, kIOReturnSuccess, kIOReturnNotFound, false, 8},
        {"the driver refuses", 3, kIOReturnBadArgument, kIOReturnBadArgument, true, 8},
        {"the driver applies it", 3, kIOReturnSuccess, kIOReturnSuccess, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty call record and its own handler answer.
        target->calls.clear();
        target->answer = c.answer;
        EXPECT_EQ(selector->setValue(c.value), c.expected);
        ASSERT_EQ(target->calls.size(), c.handlerCalled ? 1u : 0u);
        if (c.handlerCalled) {
            EXPECT_EQ(target->calls[0].oldValue, 8);
            EXPECT_EQ(target->calls[0].newValue, c.value);
            EXPECT_TRUE(target->calls[0].inGate) << "the handler runs under the engine's gate";
        }
        EXPECT_EQ(selector->getIntValue(), c.after);
    }

    // The hardware's own change is stored without asking the driver.
    target->calls.clear();
    // The value is currently 3 and this moves it back to 8, with no handler call. A null number is
    // refused, and the value stays at 8.
    OSNumber* eight = OSNumber::withNumber(8, 32);
    EXPECT_EQ(selector->hardwareValueChanged(eight), kIOReturnSuccess);
    eight->release();
    EXPECT_EQ(selector->hardwareValueChanged(nullptr), kIOReturnBadArgument);
    EXPECT_EQ(selector->getIntValue(), 8);
    EXPECT_TRUE(target->calls.empty());

    // A client reads the selector and picks a source through its engine connection.
    {
        IOAudioEngineUserClient* uc = rig.open();
        InProcessTransport transport(uc);
        RigHostClock clock(rig);
        EngineClient client(transport, clock);
        ASSERT_EQ(client.open(), kResultSuccess);
        ControlInfo info{};
        // The index starts at 99, so the check below shows that clock_source wrote it. The result
        // is 0 because the selector is the engine's only default control.
        uint32_t index = 99;
        ASSERT_EQ(client.clock_source(&info, &index), kResultSuccess);
        EXPECT_EQ(index, 0u);
        EXPECT_EQ(info.value, 8);
        ASSERT_EQ(info.selectionCount, 4u);
        EXPECT_STREQ(info.selections[3].name, "Internal");
        EXPECT_EQ(info.selections[2].value, 3);
        target->answer = kIOReturnSuccess;
        // The handler's answer is success, so a client's set reaches the handler and the new value
        // is stored.
        EXPECT_EQ(client.set_control_value(index, 1), kResultSuccess);
        EXPECT_EQ(selector->getIntValue(), 1);
        // Value 2 was removed, so the kIOReturnNotFound from setValue reaches the client as
        // kResultNotFound.
        EXPECT_EQ(client.set_control_value(index, 2), kResultNotFound);
        EXPECT_EQ(client.set_control_value(5, 1), kResultNotFound) << "no such control";
        rig.close(uc);
    }

    EXPECT_EQ(rig.engine()->removeDefaultAudioControl(selector), kIOReturnSuccess);
    // A second removal finds nothing, which confirms that the first removal took out the only
    // entry.
    EXPECT_EQ(rig.engine()->removeDefaultAudioControl(selector), kIOReturnNotFound);
    selector->release();
    target->release();
}
