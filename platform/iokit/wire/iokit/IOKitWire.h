#pragma once
// The messages between the user-side IOKit library (platform/iokit) and the user-client bridge
// of the kernel host (tools/kerneld), over one ipc::Channel per process.
//
// Every request body starts with a 32-bit request id chosen by the user side; the one reply
// (kind kReply) echoes it, then carries the IOReturn result and the request's own answer.
// Asynchronous messages (kAsyncResult, kMatchingEvent) travel the other way on the same channel.
//
// Handles on the wire: service ids and connection ids are the bridge's; port ids and notifier
// ids are the user side's. A service id names the same IOService for the life of the process's
// connection as long as the user side holds it: the bridge counts every time it sends an id and
// forgets the service only when the user side has released as many as were sent (kObjectRelease
// carries the count), so an id in flight is never forgotten under the user's feet.
//
// Neither end trusts the other: every decode checks each length and count against what is left
// of the body and against the limits below, and answers false for anything malformed.
//
// This header is used by both ends, so it includes no IOKit header of either side.

#include <ipc/Message.h>

#include <cstdint>
#include <string>
#include <vector>

namespace iokit_wire {

constexpr uint32_t kKindBase = 0x494F4B00; // "IOK"

enum Kind : uint32_t {
    // Requests, user -> bridge.
    kGetMatchingServices = kKindBase + 1,
    kServiceOpen = kKindBase + 2,
    kServiceClose = kKindBase + 3,
    kCallMethod = kKindBase + 4,
    kSetNotificationPort = kKindBase + 5,
    kMapMemory = kKindBase + 6,
    kAddMatchingNotification = kKindBase + 7,
    kRemoveMatchingNotification = kKindBase + 8,
    kObjectRelease = kKindBase + 9,
    kServiceGetProperty = kKindBase + 10,
    // Bridge -> user.
    kReply = kKindBase + 0x20,
    kAsyncResult = kKindBase + 0x21,
    kMatchingEvent = kKindBase + 0x22,
};

// True for the kinds this protocol uses (the kernel host routes them to the bridge).
constexpr bool is_iokit_kind(uint32_t kind) { return kind > kKindBase && kind <= kKindBase + 0x22; }

// Limits both ends hold the peer to.
constexpr uint32_t kMaxNameBytes = 256;           // class names, property keys
constexpr uint32_t kMaxStringValueBytes = 4096;   // string property values
constexpr uint32_t kMaxScalars = 16;              // scalar inputs or outputs of one call
constexpr uint32_t kMaxStructureBytes = 1u << 20; // structure input or output of one call
constexpr uint32_t kMaxAsyncArgs = 16;            // arguments of one asynchronous result
constexpr uint32_t kMaxServices = 4096;           // service ids in one message

// Matching-notification types, as the user side names them ("IOServicePublish", ...).
enum class NotificationType : uint32_t {
    Publish = 1,
    FirstPublish = 2,
    Terminated = 3,
};

// Which match a service lookup asks for: a class (or superclass) name, and optionally a "GUID"
// property equal to a 64-bit number.
struct Matching {
    std::string class_name;
    bool has_guid = false;
    uint64_t guid = 0;
};

//==== Requests
struct GetMatchingServices {
    Matching matching;
};
struct ServiceOpen {
    uint32_t service = 0;
    uint32_t type = 0;
};
struct ServiceClose {
    uint32_t connection = 0;
};
struct CallMethod {
    uint32_t connection = 0;
    uint32_t selector = 0;
    std::vector<uint64_t> scalar_input;
    std::vector<uint8_t> structure_input;
    uint32_t scalar_output_count = 0;   // the most the caller takes
    uint32_t structure_output_size = 0; // the most the caller takes
};
struct SetNotificationPort {
    uint32_t connection = 0;
    uint32_t type = 0;
    uint32_t port = 0; // 0: none
    uint64_t reference = 0;
};
struct MapMemory {
    uint32_t connection = 0;
    uint32_t memory_type = 0;
    uint32_t options = 0;
};
struct AddMatchingNotification {
    uint32_t port = 0;
    uint32_t notifier = 0;
    NotificationType type = NotificationType::Publish;
    Matching matching;
};
struct RemoveMatchingNotification {
    uint32_t notifier = 0;
};
struct ObjectRelease {
    uint32_t service = 0;
    uint32_t count = 0; // how many receptions of the id the user side gives back
};
struct ServiceGetProperty {
    uint32_t service = 0;
    std::string key;
};

//==== Reply payloads (after request id and result)
struct ServicesReply { // get-matching-services, add-matching-notification (initial services)
    std::vector<uint32_t> services;
};
struct OpenReply {
    uint32_t connection = 0;
};
struct CallReply {
    std::vector<uint64_t> scalar_output;
    std::vector<uint8_t> structure_output; // only what the call wrote
};
struct MapReply { // plus one descriptor on success
    uint64_t offset = 0; // of the range within the descriptor's memory
    uint64_t size = 0;
    bool read_only = false;
};
enum class PropertyType : uint8_t { None = 0, Number = 1, String = 2 };
struct PropertyReply {
    PropertyType type = PropertyType::None;
    uint64_t number = 0;
    std::string text;
};

//==== Asynchronous messages
struct AsyncResult {
    uint32_t port = 0;
    uint64_t callback = 0;
    uint64_t refcon = 0;
    int32_t result = 0;
    std::vector<uint64_t> args;
};
struct MatchingEvent {
    uint32_t port = 0;
    uint32_t notifier = 0;
    std::vector<uint32_t> services;
};

//==== Encoding
namespace detail {

inline void put_string(ipc::BodyWriter& w, const std::string& s)
{
    w.put(uint32_t(s.size()));
    w.put_bytes(s.data(), s.size());
}

inline bool get_string(ipc::BodyReader& r, std::string& s, uint32_t max)
{
    uint32_t len = 0;
    if (!r.get(len) || len > max || len > r.remaining())
        return false;
    s.assign(reinterpret_cast<const char*>(r.cursor()), len);
    r.skip(len);
    return true;
}

template<typename T>
inline void put_vector(ipc::BodyWriter& w, const std::vector<T>& v)
{
    w.put(uint32_t(v.size()));
    if (!v.empty())
        w.put_bytes(v.data(), v.size() * sizeof(T));
}

template<typename T>
inline bool get_vector(ipc::BodyReader& r, std::vector<T>& v, uint32_t max_count)
{
    uint32_t count = 0;
    if (!r.get(count) || count > max_count || size_t(count) * sizeof(T) > r.remaining())
        return false;
    v.resize(count);
    return count == 0 || r.get_bytes(v.data(), size_t(count) * sizeof(T));
}

inline void put(ipc::BodyWriter& w, const Matching& m)
{
    put_string(w, m.class_name);
    w.put(uint8_t(m.has_guid ? 1 : 0)).put(m.guid);
}

inline bool get(ipc::BodyReader& r, Matching& m)
{
    uint8_t has_guid = 0;
    if (!get_string(r, m.class_name, kMaxNameBytes) || !r.get(has_guid) || has_guid > 1 || !r.get(m.guid))
        return false;
    m.has_guid = has_guid != 0;
    return true;
}

} // namespace detail

// One function pair per message: encode_X builds the message, decode(reader, X&) reads the part
// after the request id (or the whole body of an asynchronous message) and answers false for a
// malformed body, including trailing bytes.

inline ipc::BodyWriter start_request(uint32_t request_id)
{
    ipc::BodyWriter w;
    w.put(request_id);
    return w;
}

inline ipc::Message encode(uint32_t request_id, const GetMatchingServices& m)
{
    ipc::BodyWriter w = start_request(request_id);
    detail::put(w, m.matching);
    return ipc::Message(kGetMatchingServices, w.take());
}
inline bool decode(ipc::BodyReader& r, GetMatchingServices& m)
{
    return detail::get(r, m.matching) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const ServiceOpen& m)
{
    ipc::BodyWriter w = start_request(request_id);
    w.put(m.service).put(m.type);
    return ipc::Message(kServiceOpen, w.take());
}
inline bool decode(ipc::BodyReader& r, ServiceOpen& m)
{
    return r.get(m.service) && r.get(m.type) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const ServiceClose& m)
{
    ipc::BodyWriter w = start_request(request_id);
    w.put(m.connection);
    return ipc::Message(kServiceClose, w.take());
}
inline bool decode(ipc::BodyReader& r, ServiceClose& m)
{
    return r.get(m.connection) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const CallMethod& m)
{
    ipc::BodyWriter w = start_request(request_id);
    w.put(m.connection).put(m.selector);
    detail::put_vector(w, m.scalar_input);
    detail::put_vector(w, m.structure_input);
    w.put(m.scalar_output_count).put(m.structure_output_size);
    return ipc::Message(kCallMethod, w.take());
}
inline bool decode(ipc::BodyReader& r, CallMethod& m)
{
    return r.get(m.connection) && r.get(m.selector) && detail::get_vector(r, m.scalar_input, kMaxScalars)
        && detail::get_vector(r, m.structure_input, kMaxStructureBytes) && r.get(m.scalar_output_count)
        && r.get(m.structure_output_size) && m.scalar_output_count <= kMaxScalars
        && m.structure_output_size <= kMaxStructureBytes && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const SetNotificationPort& m)
{
    ipc::BodyWriter w = start_request(request_id);
    w.put(m.connection).put(m.type).put(m.port).put(m.reference);
    return ipc::Message(kSetNotificationPort, w.take());
}
inline bool decode(ipc::BodyReader& r, SetNotificationPort& m)
{
    return r.get(m.connection) && r.get(m.type) && r.get(m.port) && r.get(m.reference) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const MapMemory& m)
{
    ipc::BodyWriter w = start_request(request_id);
    w.put(m.connection).put(m.memory_type).put(m.options);
    return ipc::Message(kMapMemory, w.take());
}
inline bool decode(ipc::BodyReader& r, MapMemory& m)
{
    return r.get(m.connection) && r.get(m.memory_type) && r.get(m.options) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const AddMatchingNotification& m)
{
    ipc::BodyWriter w = start_request(request_id);
    w.put(m.port).put(m.notifier).put(uint32_t(m.type));
    detail::put(w, m.matching);
    return ipc::Message(kAddMatchingNotification, w.take());
}
inline bool decode(ipc::BodyReader& r, AddMatchingNotification& m)
{
    uint32_t type = 0;
    if (!r.get(m.port) || !r.get(m.notifier) || !r.get(type) || type < uint32_t(NotificationType::Publish)
        || type > uint32_t(NotificationType::Terminated))
        return false;
    m.type = NotificationType(type);
    return detail::get(r, m.matching) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const RemoveMatchingNotification& m)
{
    ipc::BodyWriter w = start_request(request_id);
    w.put(m.notifier);
    return ipc::Message(kRemoveMatchingNotification, w.take());
}
inline bool decode(ipc::BodyReader& r, RemoveMatchingNotification& m)
{
    return r.get(m.notifier) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const ObjectRelease& m)
{
    ipc::BodyWriter w = start_request(request_id);
    w.put(m.service).put(m.count);
    return ipc::Message(kObjectRelease, w.take());
}
inline bool decode(ipc::BodyReader& r, ObjectRelease& m)
{
    return r.get(m.service) && r.get(m.count) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const ServiceGetProperty& m)
{
    ipc::BodyWriter w = start_request(request_id);
    w.put(m.service);
    detail::put_string(w, m.key);
    return ipc::Message(kServiceGetProperty, w.take());
}
inline bool decode(ipc::BodyReader& r, ServiceGetProperty& m)
{
    return r.get(m.service) && detail::get_string(r, m.key, kMaxNameBytes) && r.remaining() == 0;
}

//==== Replies: {request id, result, payload}
inline ipc::BodyWriter start_reply(uint32_t request_id, int32_t result)
{
    ipc::BodyWriter w;
    w.put(request_id).put(result);
    return w;
}

// A reply with no payload.
inline ipc::Message encode_reply(uint32_t request_id, int32_t result)
{
    return ipc::Message(kReply, start_reply(request_id, result).take());
}

inline ipc::Message encode_reply(uint32_t request_id, int32_t result, const ServicesReply& p)
{
    ipc::BodyWriter w = start_reply(request_id, result);
    detail::put_vector(w, p.services);
    return ipc::Message(kReply, w.take());
}
inline bool decode(ipc::BodyReader& r, ServicesReply& p)
{
    return detail::get_vector(r, p.services, kMaxServices) && r.remaining() == 0;
}

inline ipc::Message encode_reply(uint32_t request_id, int32_t result, const OpenReply& p)
{
    ipc::BodyWriter w = start_reply(request_id, result);
    w.put(p.connection);
    return ipc::Message(kReply, w.take());
}
inline bool decode(ipc::BodyReader& r, OpenReply& p)
{
    return r.get(p.connection) && r.remaining() == 0;
}

inline ipc::Message encode_reply(uint32_t request_id, int32_t result, const CallReply& p)
{
    ipc::BodyWriter w = start_reply(request_id, result);
    detail::put_vector(w, p.scalar_output);
    detail::put_vector(w, p.structure_output);
    return ipc::Message(kReply, w.take());
}
inline bool decode(ipc::BodyReader& r, CallReply& p)
{
    return detail::get_vector(r, p.scalar_output, kMaxScalars)
        && detail::get_vector(r, p.structure_output, kMaxStructureBytes) && r.remaining() == 0;
}

inline ipc::Message encode_reply(uint32_t request_id, int32_t result, const MapReply& p)
{
    ipc::BodyWriter w = start_reply(request_id, result);
    w.put(p.offset).put(p.size).put(uint8_t(p.read_only ? 1 : 0));
    return ipc::Message(kReply, w.take());
}
inline bool decode(ipc::BodyReader& r, MapReply& p)
{
    uint8_t read_only = 0;
    if (!r.get(p.offset) || !r.get(p.size) || !r.get(read_only) || read_only > 1 || r.remaining() != 0)
        return false;
    p.read_only = read_only != 0;
    return true;
}

inline ipc::Message encode_reply(uint32_t request_id, int32_t result, const PropertyReply& p)
{
    ipc::BodyWriter w = start_reply(request_id, result);
    w.put(uint8_t(p.type)).put(p.number);
    detail::put_string(w, p.text);
    return ipc::Message(kReply, w.take());
}
inline bool decode(ipc::BodyReader& r, PropertyReply& p)
{
    uint8_t type = 0;
    if (!r.get(type) || type > uint8_t(PropertyType::String) || !r.get(p.number)
        || !detail::get_string(r, p.text, kMaxStringValueBytes) || r.remaining() != 0)
        return false;
    p.type = PropertyType(type);
    return true;
}

//==== Asynchronous messages
inline ipc::Message encode(const AsyncResult& m)
{
    ipc::BodyWriter w;
    w.put(m.port).put(m.callback).put(m.refcon).put(m.result);
    detail::put_vector(w, m.args);
    return ipc::Message(kAsyncResult, w.take());
}
inline bool decode(ipc::BodyReader& r, AsyncResult& m)
{
    return r.get(m.port) && r.get(m.callback) && r.get(m.refcon) && r.get(m.result)
        && detail::get_vector(r, m.args, kMaxAsyncArgs) && r.remaining() == 0;
}

inline ipc::Message encode(const MatchingEvent& m)
{
    ipc::BodyWriter w;
    w.put(m.port).put(m.notifier);
    detail::put_vector(w, m.services);
    return ipc::Message(kMatchingEvent, w.take());
}
inline bool decode(ipc::BodyReader& r, MatchingEvent& m)
{
    return r.get(m.port) && r.get(m.notifier) && detail::get_vector(r, m.services, kMaxServices)
        && r.remaining() == 0;
}

} // namespace iokit_wire
