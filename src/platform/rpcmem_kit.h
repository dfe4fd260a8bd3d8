// The rpcmem kit's set-up and tear-down calls. In this library they only write one debug record
// each, under the process's name; they are internal and never exported.
#pragma once

extern "C" {
void rpcmem_init();
void rpcmem_deinit();
}
