#include "krel_exception.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace krel::exception {

std::deque<std::string> base::trace_names;

namespace {

// Guards trace_names and the sink: exceptions are constructed on every kit thread.
std::mutex& trace_mutex()
{
    static std::mutex mutex;
    return mutex;
}

base::trace_sink g_trace_sink = nullptr;

} // namespace

base::base() = default;

base::base(std::string source_file, int source_line, std::string failed_function,
           std::string class_description, std::string class_chain)
    : file(std::move(source_file))
    , chain(std::move(class_chain))
    , function(std::move(failed_function))
    , description(std::move(class_description))
    , line(source_line)
{
    trace_sink sink = nullptr;
    {
        std::lock_guard<std::mutex> hold(trace_mutex());
        bool traced = std::any_of(trace_names.begin(), trace_names.end(),
                                  [this](const std::string& name) { return name == "*" || name == chain; });
        if (traced)
            sink = g_trace_sink;
    }
    // Outside the lock: a sink may itself raise and catch a kit exception.
    if (sink)
        sink(trace_text());
}

void base::set_trace_names(const std::string names[])
{
    std::lock_guard<std::mutex> hold(trace_mutex());
    trace_names.clear();
    for (const std::string* name = names; !name->empty(); ++name)
        trace_names.push_back(*name);
}

void base::set_trace_sink(trace_sink sink)
{
    std::lock_guard<std::mutex> hold(trace_mutex());
    g_trace_sink = sink;
}

std::string base::trace_text() const
{
    return file + ": " + chain + "\n" + function + ": " + description;
}

std::string base::function_text(const char* signature, const char* expression)
{
    std::string text(signature);
    text += ": \"";
    text += expression;
    text += '"';
    return text;
}

std::string base::expression() const
{
    // A signature holds no quote: the first one opens the expression, the last closes it.
    const size_t open = function.find(": \"");
    if (open == std::string::npos || function.size() < open + 4 || function.back() != '"')
        return {};
    return function.substr(open + 3, function.size() - open - 4);
}

} // namespace krel::exception
