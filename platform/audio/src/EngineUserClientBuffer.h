#pragma once
// One buffer a client registered with an engine user client (private to the connection).

#include <IOKit/audio/IOAudioEngineUserClient.h>
#include <zelk_audio/EngineProtocol.h>

struct IOAudioEngineUserClient::Buffer {
    IOAudioStream* stream = nullptr; // retained
    void* address = nullptr;         // kernel address of the shared memory
    UInt32 size = 0;                 // bytes
    UInt32 bufferSetID = 0;
    UInt32 memoryType = 0;           // what the client maps it as
    bool owned = false;              // allocated by the connection (IOMallocPageable)
};
