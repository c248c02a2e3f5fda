#pragma once
// Root of every exception the device access kit raises, and the raising convention.
//
// A raise records where it happened (source file and line), what failed (the raising
// function's full signature followed by the failed condition as written in the source), the
// fixed description of the raised class and its class chain. Catchers show `description`;
// `what()` is deliberately left as the standard library's text.
//
// Raise only through the macros at the end of this file, so that every site builds the five
// values the same way:
//     KREL_THROW_IF(krel::sorn::xptn_device_timeout, err != 0);
//     KREL_THROW(krel::sorn::xptn_resource_firmware, true);   // no condition of its own
//
// Threads: exceptions are raised on every kit thread; construction reads the trace list under
// a lock of its own, so set_trace_names may be called at any time.

#include <deque>
#include <exception>
#include <string>

namespace krel::exception {

class base : public virtual std::exception {
public:
    // Empty texts and line 0: a slot into which a thread stores the error it hands back.
    base();
    // The arguments come in raise order; they are stored in the field order below.
    base(std::string file, int line, std::string function, std::string description,
         std::string chain);
    base(const base&) = default;
    base& operator=(const base&) = default;
    ~base() override = default;

    std::string file;        // source path as the build names it
    std::string chain;       // "class->direct base"
    std::string function;    // signature + ": \"" + failed expression + "\""
    std::string description; // fixed text of the raised class
    int line = 0;

    // Chains whose construction is traced; "*" traces every exception. Empty at start.
    static std::deque<std::string> trace_names;

    // Replaces trace_names with the strings of `names` up to, not including, the first empty
    // string (the array must hold one).
    static void set_trace_names(const std::string names[]);

    // Where traced exceptions go. The kit composes the text but writes it nowhere of its own;
    // a program (or a test) installs a sink. Null (the default) drops traces.
    using trace_sink = void (*)(const std::string& text);
    static void set_trace_sink(trace_sink sink);

    // The trace text: file, chain, line break, function, description.
    std::string trace_text() const;

    // The `function` field for a raise in `signature` that failed on `expression`.
    static std::string function_text(const char* signature, const char* expression);
    // The failed expression (or the text raised with it) back out of `function`.
    std::string expression() const;
};

} // namespace krel::exception

#if defined(__GNUC__) || defined(__clang__)
#define KREL_FUNCTION_SIGNATURE __PRETTY_FUNCTION__
#else
#define KREL_FUNCTION_SIGNATURE __func__
#endif

// Raises `xptn_class` with `expression_text` as the quoted expression. The class supplies its
// table texts as kDescription and kChain, so a class that is never raised by itself (it has
// neither) cannot be raised by mistake.
#define KREL_THROW_TEXT(xptn_class, expression_text)                                             \
    throw xptn_class(__FILE__, __LINE__,                                                         \
                     ::krel::exception::base::function_text(KREL_FUNCTION_SIGNATURE,             \
                                                            expression_text),                    \
                     xptn_class::kDescription, xptn_class::kChain)

// Raises `xptn_class`, quoting `expression` exactly as written (macros in it stay unexpanded).
#define KREL_THROW(xptn_class, expression) KREL_THROW_TEXT(xptn_class, #expression)

// Raises `xptn_class` when `condition` holds, quoting the condition exactly as written.
#define KREL_THROW_IF(xptn_class, condition)                                                     \
    do {                                                                                         \
        if (condition)                                                                           \
            KREL_THROW_TEXT(xptn_class, #condition);                                             \
    } while (false)
