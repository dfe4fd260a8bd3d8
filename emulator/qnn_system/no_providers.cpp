// A System library that lacks QnnSystemInterface_getProviders, for the loader's look-up failure.
// It exports one unrelated symbol so that it is a well-formed library with something in it.
extern "C" __attribute__((visibility("default"))) int quorvix_emu_sys_no_providers(void) { return 0; }
