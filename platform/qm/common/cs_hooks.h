// Common services the stand-in queue manager tells about its state. They
// are bound weakly so the queue manager also runs against a common-services
// library that does not offer them; each call checks that it is there.
#pragma once

#include <cstdint>

#include "zvo/base.h"

extern "C" {
struct HSUBPOOL;
__attribute__((weak)) uint32_t kvzSubpoolForQM(const char *pQMName, HSUBPOOL *pSubpool);
__attribute__((weak)) uint32_t kvzSetQMEnding(const char *pQMName, uint32_t Ending);
__attribute__((weak)) uint32_t kvzRemoveQMSharedMem(const char *pQMName);
}
