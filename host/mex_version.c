/* The version stamp a MATLAB host asks every extension for, compiled into each. */
#include "mex_host.h"

const char *mexVersion(void)
{
    return "MATLAB R14 native";
}
