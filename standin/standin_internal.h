// How libmex reaches the host state that lives in libmx.
//
// These are C++ names, so an extension that only includes mex_host.h can
// never bind to them; libmex is their one client.
#ifndef STANDIN_INTERNAL_H
#define STANDIN_INTERNAL_H

#include <string>

namespace standin {
namespace internal {

// What ends a call: thrown by mexErrMsgTxt and by the host's own refusals,
// caught where call() entered mexFunction.  Deliberately not derived from
// std::exception, so an extension's catch (std::exception &) cannot swallow it.
struct call_ended {
    std::string message;
    bool host_error;
};

// Ends the running call with the message; host_error marks misuse that the
// host noticed, which is also kept for take_host_errors().
[[noreturn]] void end_call(const std::string &message, bool host_error);

// Appends printed text to whatever the running call or clear captures.
void print(const std::string &text);

void make_persistent(void *block);
int register_exit_handler(void (*handler)(void));

}  // namespace internal
}  // namespace standin

#endif  // STANDIN_INTERNAL_H
