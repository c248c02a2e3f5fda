#pragma once
// Kernel memory that the descriptor itself allocates (page-aligned, zero-filled), and the mapping
// a driver takes of it. Here every mapping is the kernel's own address, so map() returns the
// buffer's address. Used for isochronous program buffers.
//
// Lives with the FireWire stand-in because isochronous buffers are its only user; it does not
// derive from IOMemoryDescriptor (whose stand-in describes memory it does not own).

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

// The kernel's own task, the only one buffers are made for here.
extern task_t kernel_task;

class IOMemoryMap;

class IOBufferMemoryDescriptor : public OSObject {
    OSDeclareDefaultStructors(IOBufferMemoryDescriptor);

public:
    // `capacity` bytes for `inTask` (kernel_task). `physicalMask` limits the addresses a DMA
    // engine can reach: its low zero bits give the alignment (at least a page here). Null when the
    // memory cannot be had (or a fault knob of the isochronous bus says so).
    static IOBufferMemoryDescriptor* inTaskWithPhysicalMask(task_t inTask, IOOptionBits options,
                                                            mach_vm_size_t capacity,
                                                            mach_vm_address_t physicalMask);

    IOReturn prepare(IODirection forDirection = kIODirectionNone);
    IOReturn complete(IODirection forDirection = kIODirectionNone);
    // A new mapping of the whole buffer, retained for the caller.
    IOMemoryMap* map(IOOptionBits options = 0);

    void* getBytesNoCopy() const { return m_bytes; }
    IOByteCount getLength() const { return m_length; }
    IOByteCount getCapacity() const { return m_length; }

protected:
    void free() override;

private:
    void* m_bytes = nullptr;
    IOByteCount m_length = 0;
    IOByteCount m_allocated = 0;
    IOOptionBits m_options = 0;
};

class IOMemoryMap : public OSObject {
    OSDeclareDefaultStructors(IOMemoryMap);

public:
    IOVirtualAddress getVirtualAddress() const { return m_address; }
    IOByteCount getLength() const { return m_length; }
    IOBufferMemoryDescriptor* getMemoryDescriptor() const { return m_memory; }

    // Family: made by IOBufferMemoryDescriptor::map.
    static IOMemoryMap* withBuffer(IOBufferMemoryDescriptor* memory);

protected:
    void free() override;

private:
    IOBufferMemoryDescriptor* m_memory = nullptr;   // retained: a map keeps its memory alive
    IOVirtualAddress m_address = 0;
    IOByteCount m_length = 0;
};
