/*
 * Fills the process-wide online state. download fetches the document with libcurl into a
 * size-capped buffer, and parse turns it with libxml2 into controller records, field by field
 * through store. Settings and results live in the one ohci1394_online instance and are read and
 * written under its mutex, which download holds for the whole transfer. ohci1394_copy_field fits
 * text into the fixed-size record fields for both the online and the built-in paths.
 */
#include "fwi_ohci1394_online.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

namespace fwi {

ohci1394_online& ohci1394_online::instance()
{
    // A function-local static, so it is built once on first use, even when first reached from
    // several threads at the same time.
    static ohci1394_online state;
    return state;
}

namespace {

constexpr uint64_t kDownloadIntervalMinutes = 11;

uint64_t now_seconds()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Monotonic seconds, so changes of the wall-clock time do not affect the download interval;
    // fractions of a second are dropped.
    return uint64_t(t.tv_sec);
}

struct body {
    std::string text;
    size_t max_bytes;
    bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* into = static_cast<body*>(user);
    const size_t bytes = size * count;
    // With the default cap of 1048576 bytes, a body already holding 1048000 bytes that receives a
    // 1000-byte chunk refuses it whole. Returning fewer bytes than given makes libcurl end the
    // transfer with an error.
    if (into->text.size() + bytes > into->max_bytes) {
        into->too_large = true;
        return 0; // ends the transfer
    }
    into->text.append(data, bytes);
    return bytes;
}

// A decimal integer of the document, held within int32.
int32_t read_int(const char* text)
{
    char* end = nullptr;
    // Text without leading digits reads as 0. Where long is wider than 32 bits, "99999999999" is
    // clamped to INT32_MAX instead of wrapping.
    long value = std::strtol(text, &end, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return int32_t(value);
}

void store(OHCI1394_DEV_INFO& record, const char* name, const char* text, bool messages)
{
    // Unknown element names are ignored, and a field given twice keeps its last value.
    if (!std::strcmp(name, "vendorid"))
        ohci1394_copy_field(record.vendorid, sizeof(record.vendorid), text);
    else if (!std::strcmp(name, "deviceid"))
        ohci1394_copy_field(record.deviceid, sizeof(record.deviceid), text);
    else if (!std::strcmp(name, "vendorname"))
        ohci1394_copy_field(record.vendorname, sizeof(record.vendorname), text);
    else if (!std::strcmp(name, "chipset")) {
        ohci1394_copy_field(record.chipset, sizeof(record.chipset), text);
        if (messages)
            std::printf(" chipset: %s\n", record.chipset);
    } else if (!std::strcmp(name, "maxtx"))
        ohci1394_copy_field(record.maxtx, sizeof(record.maxtx), text);
    else if (!std::strcmp(name, "maxrx"))
        ohci1394_copy_field(record.maxrx, sizeof(record.maxrx), text);
    else if (!std::strcmp(name, "notes"))
        ohci1394_copy_field(record.notes, sizeof(record.notes), text);
    else if (!std::strcmp(name, "maxspeed"))
        record.maxspeed = read_int(text);
    else if (!std::strcmp(name, "support"))
        record.support = read_int(text);
}

// Error sink for libxml2 that swallows its generic error messages.
void quiet_errors(void*, const char*, ...) {}

// Asks the owner's stop check while a transfer runs; non-zero ends it.
int ask_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* check = static_cast<const std::function<bool()>*>(user);
    // libcurl calls this during the transfer; a non-zero return aborts it with
    // CURLE_ABORTED_BY_CALLBACK, which download does not count as an attempt.
    return (*check)() ? 1 : 0;
}

} // namespace

void ohci1394_copy_field(char* field, size_t size, const char* text)
{
    if (size == 0)
        return;
    // A null text gives an empty field.
    size_t length = text ? std::strlen(text) : 0;
    if (length > size - 1) {
        length = size - 1;
        // Never end inside a UTF-8 character: step back over continuation bytes.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    if (length)
        std::memcpy(field, text, length);
    field[length] = '\0';
}

std::vector<OHCI1394_DEV_INFO> ohci1394_devices::parse(const char* text, size_t length)
{
    std::vector<OHCI1394_DEV_INFO> controllers;
    const bool messages = ohci1394_online::instance().messages;
    // xmlReadMemory takes the length as an int, hence the INT_MAX bound.
    if (!text || length == 0 || length > INT_MAX) {
        if (messages)
            std::fprintf(stderr, "Document not parsed successfully. \n");
        return controllers;
    }
    // Outside input: no network, no entity expansion, no parser chatter.
    xmlSetGenericErrorFunc(nullptr, quiet_errors);
    xmlDocPtr doc = xmlReadMemory(text, int(length), "ohci1394db.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        if (messages)
            std::fprintf(stderr, "Document not parsed successfully. \n");
        return controllers;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) {
        if (messages)
            std::printf("empty document\n");
        xmlFreeDoc(doc);
        return controllers;
    }
    if (xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("ohci1394devices")) != 0) {
        if (messages)
            std::printf("document of the wrong type");
        xmlFreeDoc(doc);
        return controllers;
    }
    // Only direct children of the root named "controller" become records, in document order. Each
    // element inside one is passed to store with the text directly under it, or "" when it is
    // empty.
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE || xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>("controller")))
            continue;
        OHCI1394_DEV_INFO record {};
        for (xmlNodePtr field = node->children; field; field = field->next) {
            if (field->type != XML_ELEMENT_NODE)
                continue;
            xmlChar* value = xmlNodeListGetString(doc, field->children, 1);
            store(record, reinterpret_cast<const char*>(field->name),
                  value ? reinterpret_cast<const char*>(value) : "", messages);
            if (value)
                xmlFree(value);
        }
        controllers.push_back(record);
    }
    xmlFreeDoc(doc);
    return controllers;
}

void ohci1394_devices::download()
{
    ohci1394_online& online = ohci1394_online::instance();
    std::lock_guard<std::mutex> guard(online.lock);
    const uint64_t now = now_seconds();
    // The interval is counted in whole minutes from the end of the last attempt. With
    // last_attempt_s 1000, a look-up at 1659 gives 10 and returns, while one at 1660 gives 11 and
    // downloads again.
    if (online.attempted && (now - online.last_attempt_s) / 60 < kDownloadIntervalMinutes)
        return;

    body received { {}, online.max_bytes };
    // Counted so the destructor can pair each init with a cleanup.
    curl_global_init(CURL_GLOBAL_ALL);
    ++m_http_inits;
    CURLcode result = CURLE_FAILED_INIT;
    if (CURL* curl = curl_easy_init()) {
        curl_easy_setopt(curl, CURLOPT_URL, online.url.c_str());
        // Only http and https are allowed, also for each of up to five redirects, so any other
        // scheme set as the URL fails the transfer.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        // An HTTP error page is no database.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, online.connect_ms);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, online.total_ms);
        // Keeps libcurl from using signals for its timeouts, as multi-threaded programs need.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        // libcurl's progress callbacks stay off unless a stop check is set.
        if (m_stop_check) {
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ask_stop);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &m_stop_check);
        }
        result = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }
    if (received.too_large && online.messages)
        std::printf("not enough memory (realloc returned NULL)\n");
    if (result != CURLE_OK && online.messages)
        std::printf("curl error %d \n", int(result));

    // A stopped download is no attempt: the next look-up tries again.
    online.attempted = result != CURLE_ABORTED_BY_CALLBACK;
    online.last_attempt_s = now_seconds();
    online.download_failed = result != CURLE_OK;
    // On failure the previous text and list are dropped rather than kept.
    online.text = result == CURLE_OK ? received.text : std::string();
    online.controllers.clear();
    if (!online.download_failed)
        online.controllers = parse(online.text.data(), online.text.size());
}

void ohci1394_devices::set_database_url(const std::string& url)
{
    ohci1394_online& online = ohci1394_online::instance();
    std::lock_guard<std::mutex> guard(online.lock);
    online.url = url;
}

std::string ohci1394_devices::database_url()
{
    ohci1394_online& online = ohci1394_online::instance();
    std::lock_guard<std::mutex> guard(online.lock);
    return online.url;
}

void ohci1394_devices::set_transfer_limits(long connect_ms, long total_ms, size_t max_bytes)
{
    ohci1394_online& online = ohci1394_online::instance();
    std::lock_guard<std::mutex> guard(online.lock);
    // New limits apply from the next download; a running download holds the lock, so this call
    // waits for it to end.
    online.connect_ms = connect_ms;
    online.total_ms = total_ms;
    online.max_bytes = max_bytes;
}

void ohci1394_devices::set_messages(bool on)
{
    ohci1394_online& online = ohci1394_online::instance();
    std::lock_guard<std::mutex> guard(online.lock);
    online.messages = on;
}

} // namespace fwi
