// The engine user client's external methods: the protocol of <zelk_audio/EngineProtocol.h>.
// Inputs come from a client process: every index and id is checked, every count and size is
// checked by the dispatch table before a method runs.

#include <IOKit/audio/IOAudioEngineUserClient.h>

#include "EngineUserClientBuffer.h"

#include <IOKit/audio/IOAudioControl.h>
#include <IOKit/audio/IOAudioEngine.h>
#include <IOKit/audio/IOAudioSelectorControl.h>
#include <IOKit/audio/IOAudioStream.h>
#include <kern/Clock.h>

#include <cstring>

namespace {

using namespace zelk_audio;

// The wire structs must match the kernel types in size; to_wire and from_wire still copy field by
// field, so only a change in size, not a change in field order, stops the build.
static_assert(sizeof(IOAudioStreamFormat) == sizeof(StreamFormat), "the wire carries IOAudioStreamFormat's fields");
// A client reads the engine status through the EngineStatus layout, so the two types must have the
// same size.
static_assert(sizeof(IOAudioEngineStatus) == sizeof(EngineStatus), "the status is mapped as EngineStatus");

// externalMethod sets target to this when it takes the entry from sMethods, which is what lets
// this unchecked cast hold for every entry below.
IOAudioEngineUserClient* self(OSObject* target)
{
    return static_cast<IOAudioEngineUserClient*>(target);
}

// Copies the nine format fields one by one into a zero-initialised protocol struct, so any wire
// field the format lacks stays zero.
StreamFormat to_wire(const IOAudioStreamFormat& f)
{
    StreamFormat w{};
    w.numChannels = f.fNumChannels;
    w.sampleFormat = f.fSampleFormat;
    w.numericRepresentation = f.fNumericRepresentation;
    w.bitDepth = f.fBitDepth;
    w.bitWidth = f.fBitWidth;
    w.alignment = f.fAlignment;
    w.byteOrder = f.fByteOrder;
    w.isMixable = f.fIsMixable;
    w.driverTag = f.fDriverTag;
    return w;
}

// The inverse of to_wire, used for a client's format request; IOAudioStream applies the result
// only after checking it against the formats the stream offers.
IOAudioStreamFormat from_wire(const StreamFormat& w)
{
    IOAudioStreamFormat f{};
    f.fNumChannels = w.numChannels;
    f.fSampleFormat = w.sampleFormat;
    f.fNumericRepresentation = w.numericRepresentation;
    f.fBitDepth = w.bitDepth;
    f.fBitWidth = w.bitWidth;
    f.fAlignment = w.alignment;
    f.fByteOrder = w.byteOrder;
    f.fIsMixable = w.isMixable;
    f.fDriverTag = w.driverTag;
    return f;
}

// Under the engine's gate, so the stream table does not change while it is read.
IOReturn stream_info_action(OSObject* target, void* arg0, void* arg1, void*, void*)
{
    // Run through runOnGate: arg0 points at the caller's 64-bit index, and arg1 at the client's
    // structure output, which the dispatch entry sizes to exactly one StreamInfo.
    auto* engine = static_cast<IOAudioEngine*>(target);
    const uint64_t index = *static_cast<const uint64_t*>(arg0);
    std::vector<IOAudioStream*> streams = engine->audioStreams();
    // An index at or past the stream count, such as 2 on an engine with streams 0 and 1, answers
    // kIOReturnNotFound and leaves the output untouched.
    if (index >= streams.size())
        return kIOReturnNotFound;
    IOAudioStream* stream = streams[index];
    StreamInfo info{};
    info.streamID = stream->getStreamID();
    info.direction = stream->getDirection();
    info.startingChannel = stream->getStartingChannelID();
    info.available = stream->getStreamAvailable() ? 1 : 0;
    info.terminalType = stream->getTerminalType();
    info.format = to_wire(*stream->getFormat());
    std::memcpy(arg1, &info, sizeof(info));
    return kIOReturnSuccess;
}

// Under the engine's gate: the control at `index`, retained, or null.
IOReturn copy_control_action(OSObject* target, void* arg0, void* arg1, void*, void*)
{
    auto* engine = static_cast<IOAudioEngine*>(target);
    const uint64_t index = *static_cast<const uint64_t*>(arg0);
    std::vector<IOAudioControl*> controls = engine->defaultAudioControls();
    if (index >= controls.size())
        return kIOReturnNotFound;
    // The control is retained before the gate is left, so it outlives a concurrent removal from
    // the engine; the caller of copy_control owns this reference and must release it.
    controls[index]->retain();
    *static_cast<IOAudioControl**>(arg1) = controls[index];
    return kIOReturnSuccess;
}

// Returns a retained control or null. Because control starts null and only the action sets it,
// null covers both an index out of range and a gate call that did not run the action.
IOAudioControl* copy_control(IOAudioEngine* engine, uint64_t index)
{
    IOAudioControl* control = nullptr;
    engine->runOnGate(&copy_control_action, engine, &index, &control);
    return control;
}

} // namespace

// Each entry is {function, scalar inputs, structure input size, scalar outputs, structure output
// size}, indexed by selector. IOUserClient::externalMethod refuses a call whose counts or sizes
// differ, so the methods below read scalarInput and write structureOutput without checking
// lengths.
const IOExternalMethodDispatch IOAudioEngineUserClient::sMethods[kSelectorCount] = {
    {&IOAudioEngineUserClient::methodGetEngineInfo, 0, 0, 0, sizeof(EngineInfo)},
    {&IOAudioEngineUserClient::methodGetStreamInfo, 1, 0, 0, sizeof(StreamInfo)},
    {&IOAudioEngineUserClient::methodSetStreamFormat, 0, sizeof(FormatRequest), 0, 0},
    {&IOAudioEngineUserClient::methodRegisterBuffer, 3, 0, 1, 0},
    {&IOAudioEngineUserClient::methodUnregisterBuffer, 1, 0, 0, 0},
    {&IOAudioEngineUserClient::methodStartClient, 0, 0, 0, 0},
    {&IOAudioEngineUserClient::methodStopClient, 0, 0, 0, 0},
    {&IOAudioEngineUserClient::methodPerformClientIO, 6, 0, 0, 0},
    {&IOAudioEngineUserClient::methodGetControlInfo, 1, 0, 0, sizeof(ControlInfo)},
    {&IOAudioEngineUserClient::methodSetControlValue, 2, 0, 0, 0},
};

IOReturn IOAudioEngineUserClient::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                                 IOExternalMethodDispatch* dispatch, OSObject* target,
                                                 void* reference)
{
    // A caller-supplied dispatch is used as it stands. Otherwise the selector picks an entry from
    // sMethods, and any selector from kSelectorCount up is refused before the table is read.
    if (!dispatch) {
        if (selector >= kSelectorCount)
            return kIOReturnBadArgument;
        dispatch = const_cast<IOExternalMethodDispatch*>(&sMethods[selector]);
        target = this;
        reference = nullptr;
    }
    // A connection whose engine was terminated (its device went away or was replaced) serves
    // nothing more: the client learns it and opens the engine published next.
    if (isInactive() || audioEngine->isInactive())
        return kIOReturnNoDevice;
    // Reached only while both this client and its engine are active; the base class checks the
    // argument shapes and then calls the entry's function.
    return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
}

IOReturn IOAudioEngineUserClient::methodGetEngineInfo(OSObject* target, void*, IOExternalMethodArguments* arguments)
{
    // The structure output is checked for null even though its size was checked, because the
    // method writes through it with memcpy.
    if (!arguments->structureOutput)
        return kIOReturnBadArgument;
    IOAudioEngine* engine = self(target)->audioEngine;
    EngineInfo info{};
    info.protocolVersion = kEngineProtocolVersion;
    info.state = engine->getState();
    info.framesPerBuffer = engine->getNumSampleFramesPerBuffer();
    const IOAudioSampleRate* rate = engine->getSampleRate();
    info.sampleRateWhole = rate->whole;
    info.sampleRateFraction = rate->fraction;
    info.inputSampleOffset = engine->getInputSampleOffset();
    info.outputSampleOffset = engine->getOutputSampleOffset();
    info.inputSampleLatency = engine->getInputSampleLatency();
    info.outputSampleLatency = engine->getOutputSampleLatency();
    // The counts are the sizes of the engine's lists at this call. If the lists change before a
    // later GetStreamInfo or GetControlInfo, an index below these counts can still answer
    // kIOReturnNotFound.
    info.streamCount = static_cast<uint32_t>(engine->audioStreams().size());
    info.controlCount = static_cast<uint32_t>(engine->defaultAudioControls().size());
    info.configurationGeneration = engine->getConfigurationGeneration();
    info.uptimeNs = kern::now_ns();
    info.startCount = engine->getStartCount();
    std::memcpy(arguments->structureOutput, &info, sizeof(info));
    return kIOReturnSuccess;
}

IOReturn IOAudioEngineUserClient::methodGetStreamInfo(OSObject* target, void*, IOExternalMethodArguments* arguments)
{
    if (!arguments->structureOutput)
        return kIOReturnBadArgument;
    IOAudioEngine* engine = self(target)->audioEngine;
    // Copied to a local because stream_info_action reads the index through a pointer; the action
    // runs on the engine's gate and writes the reply straight into the structure output.
    uint64_t index = arguments->scalarInput[0];
    return engine->runOnGate(&stream_info_action, engine, &index, arguments->structureOutput);
}

IOReturn IOAudioEngineUserClient::methodSetStreamFormat(OSObject* target, void*, IOExternalMethodArguments* arguments)
{
    if (!arguments->structureInput)
        return kIOReturnBadArgument;
    FormatRequest request{};
    // The dispatch table has checked the structure input size against sizeof(FormatRequest), so
    // this copy reads exactly the client's bytes.
    std::memcpy(&request, arguments->structureInput, sizeof(request));
    // A null result means no stream has that id. A stream that is found is released below, after
    // setFormat returns, so it stays alive for the whole call.
    IOAudioStream* stream = self(target)->audioEngine->copyAudioStreamWithID(request.streamID);
    if (!stream)
        return kIOReturnNotFound;
    const IOAudioStreamFormat format = from_wire(request.format);
    const IOAudioSampleRate rate{request.rateWhole, request.rateFraction};
    // A zero rateWhole means no rate: setFormat then checks only the format and keeps the engine's
    // rate. Any other rate, such as 48000.0, must lie within an offered range and is applied.
    // callDriver is true, so the engine's driver carries out the change.
    IOReturn result = stream->setFormat(&format, request.rateWhole ? &rate : nullptr, true);
    stream->release();
    return result;
}

IOReturn IOAudioEngineUserClient::methodRegisterBuffer(OSObject* target, void*, IOExternalMethodArguments* arguments)
{
    const uint64_t* in = arguments->scalarInput;
    // Each scalar must fit in 32 bits before the narrowing casts, so a value such as 0x100000001
    // is refused rather than read as 1.
    if (in[0] > UINT32_MAX || in[1] > UINT32_MAX || in[2] > UINT32_MAX)
        return kIOReturnBadArgument;
    UInt32 memoryType = 0;
    IOReturn result = self(target)->registerClientBuffer(UInt32(in[0]), UInt32(in[1]), UInt32(in[2]), &memoryType);
    if (result == kIOReturnSuccess)
        arguments->scalarOutput[0] = memoryType;
    return result;
}

IOReturn IOAudioEngineUserClient::methodUnregisterBuffer(OSObject* target, void*,
                                                         IOExternalMethodArguments* arguments)
{
    // An id wider than 32 bits cannot name a buffer, since unregisterClientBuffer takes a UInt32,
    // so it answers kIOReturnNotFound like any unknown id.
    if (arguments->scalarInput[0] > UINT32_MAX)
        return kIOReturnNotFound;
    return self(target)->unregisterClientBuffer(UInt32(arguments->scalarInput[0]));
}

IOReturn IOAudioEngineUserClient::methodStartClient(OSObject* target, void*, IOExternalMethodArguments*)
{
    return self(target)->startClient();
}

IOReturn IOAudioEngineUserClient::methodStopClient(OSObject* target, void*, IOExternalMethodArguments*)
{
    return self(target)->stopClient();
}

IOReturn IOAudioEngineUserClient::methodPerformClientIO(OSObject* target, void*,
                                                        IOExternalMethodArguments* arguments)
{
    const uint64_t* in = arguments->scalarInput;
    // All six scalars are checked, including in[2], which is passed on as a bool: 0x100000000 is
    // refused even though it is non-zero.
    for (uint32_t i = 0; i < 6; ++i) {
        if (in[i] > UINT32_MAX)
            return kIOReturnBadArgument;
    }
    return self(target)->performClientIO(UInt32(in[0]), UInt32(in[1]), in[2] != 0, UInt32(in[3]), UInt32(in[4]),
                                         UInt32(in[5]));
}

IOReturn IOAudioEngineUserClient::methodGetControlInfo(OSObject* target, void*, IOExternalMethodArguments* arguments)
{
    if (!arguments->structureOutput)
        return kIOReturnBadArgument;
    // The control comes back retained and is released once its fields have been copied into info.
    IOAudioControl* control = copy_control(self(target)->audioEngine, arguments->scalarInput[0]);
    if (!control)
        return kIOReturnNotFound;
    ControlInfo info{};
    info.type = control->getType();
    info.subType = control->getSubType();
    info.usage = control->getUsage();
    info.controlID = control->getControlID();
    info.value = control->getIntValue();
    // Only selector controls fill in selections; for any other control selectionCount stays 0.
    if (auto* selector = OSDynamicCast(IOAudioSelectorControl, control)) {
        // availableSelections returns a copy, so this loop does not hold the selector's lock.
        for (const IOAudioSelectorControl::Selection& selection : selector->availableSelections()) {
            // At most kMaxSelections entries are sent; any further selections are dropped without
            // an error.
            if (info.selectionCount == kMaxSelections)
                break;
            ControlInfo::Selection& out = info.selections[info.selectionCount++];
            out.value = selection.value;
            // At most sizeof(name) - 1 bytes go into a zeroed struct, so the last byte stays zero
            // and a longer name is cut short.
            std::strncpy(out.name, selection.name.c_str(), sizeof(out.name) - 1);
        }
    }
    control->release();
    std::memcpy(arguments->structureOutput, &info, sizeof(info));
    return kIOReturnSuccess;
}

IOReturn IOAudioEngineUserClient::methodSetControlValue(OSObject* target, void*, IOExternalMethodArguments* arguments)
{
    // The value arrives as 64 bits. Only values that fit in 32 bits are accepted, and they are
    // then reinterpreted as signed, so 4294967295 sets -1.
    const uint64_t value = arguments->scalarInput[1];
    if (value > UINT32_MAX)
        return kIOReturnBadArgument;
    // copy_control_action checks the index. The value is checked first, so a value that is out of
    // range never takes the gate.
    IOAudioControl* control = copy_control(self(target)->audioEngine, arguments->scalarInput[0]);
    if (!control)
        return kIOReturnNotFound;
    IOReturn result = control->setValue(static_cast<SInt32>(static_cast<UInt32>(value)));
    control->release();
    return result;
}
