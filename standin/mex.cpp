// The stand-in host's extension library (libmex.so): printing, ending a call
// with an error, persistence and the exit handler.  The state they touch is
// libmx's; this file only forwards the extension's C calls to it.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "mex_host.h"
#include "standin_internal.h"

extern "C" {

int mexPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        text.resize((size_t)length + 1);
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize((size_t)length);
    }
    va_end(again);
    standin::internal::print(text);
    return length;
}

void mexErrMsgTxt(const char *message)
{
    standin::internal::end_call(message ? message : "", false);
}

void mexMakeMemoryPersistent(void *block)
{
    standin::internal::make_persistent(block);
}

int mexAtExit(void (*handler)(void))
{
    return standin::internal::register_exit_handler(handler);
}

}  // extern "C"
