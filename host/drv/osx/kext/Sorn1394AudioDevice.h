#pragma once
// ZelkFireWireAudio: the driver of one supported mixer's FireWire unit. It decides by the unit's
// GUID whether the device is supported, hands itself to the driver object's device table, passes
// bus resets on, and is the driver's only path to the device's registers.
//
// Context: probe/start/stop/willTerminate run in IOKit's matching and termination threads; the
// register operations block their caller (the driver's work loop) until the transaction ends or
// its 1 s limit passes.

#include <IOKit/IOService.h>
#include <IOKit/firewire/IOFireWireUnit.h>

#include <atomic>
#include <cstdint>

class ZelkFireWireAudio : public IOService {
    OSDeclareDefaultStructors(ZelkFireWireAudio);

public:
    // Supported devices: GUID bits 32-39 must be 0x10; the product id is GUID bits 22-31.
    static constexpr uint64_t kGuidClassShift = 32;
    static constexpr uint64_t kGuidClass = 0x10;
    static constexpr uint64_t kGuidProductShift = 22;
    static constexpr uint64_t kGuidProductMask = 0x3FF;
    // The name a supported GUID is logged with; null for an unsupported one.
    static const char* SupportedDeviceName(uint64_t guid);

    // ^IOService
    bool init(OSDictionary* properties) override;
    void free() override;
    IOService* probe(IOService* provider, SInt32* score) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    bool willTerminate(IOService* provider, IOOptionBits options) override;
    void detach(IOService* provider) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument) override;

    // Register access at {the device's node, addressHi, addressLo}; whole quadlets, host order on
    // this side, big-endian on the bus. False while terminating, without the driver object, or
    // when the transaction fails or times out.
    bool AsyncRead(uint32_t length, void* buffer, uint16_t addressHi, uint32_t addressLo);
    bool AsyncWrite(uint32_t length, const void* buffer, uint16_t addressHi, uint32_t addressLo);
    // One 64-bit lock transaction. `oldValue`, when given, receives the value the device held
    // (the swap took place only if it equals `compareValue`).
    bool AsyncCompareSwap(uint64_t compareValue, uint64_t newValue, uint16_t addressHi, uint32_t addressLo,
                          uint64_t* oldValue = nullptr);

    uint32_t Slot() const { return m_slot; }
    IOFireWireUnit* GetFireWireUnit() const { return m_unit; }
    uint64_t HostControllerGUID() const { return m_hostControllerGuid; }
    const char* ProductName() const { return m_productName; }
    const char* Manufacturer() const { return m_manufacturer; }
    const char* ShortName() const { return m_shortName; }

private:
    bool CanTransfer() const;
    FWAddress DeviceAddress(uint16_t addressHi, uint32_t addressLo) const;
    void ReadProductInfo();
    void ReadHostControllerGUID();

    uint64_t m_hostControllerGuid;
    uint32_t m_slot;
    IOFireWireUnit* m_unit;
    char m_productName[64];
    char m_manufacturer[64];
    char m_shortName[64];
    std::atomic<bool> m_terminating;
};
