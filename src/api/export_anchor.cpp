// The shared library's own translation unit; its code comes whole from quorvix_core.
